/*
 * Runs a UDP SNTP server thread in the sandbox's LAN namespace. The constructor binds the socket
 * and starts loop, which drains every waiting datagram into handle. handle records each request
 * under the mutex, wakes wait, calls the trace outside the lock and logs malformed requests as
 * rejects. Otherwise it builds a reply with answer_to from a snapshot of the current SntpAnswer.
 * Replies leave through the main socket or a one-off socket bound elsewhere and are recorded as
 * outgoing after the send.
 */
#include "SntpEmu.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Posix.h"
#include "Sandbox.h"
#include "UdpLoop.h"

namespace vsim {

using namespace sntp;

namespace {

bool address_of(const std::string& text, int port, sockaddr_in* out)
{
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(port));
    // False for text that is not an IPv4 address, so callers never use a half-filled address.
    return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

bool receive(int fd, int local_port, SntpPacket* out)
{
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // Non-blocking so loop can drain every queued datagram and go back to poll once the socket is
    // empty; a datagram over 2048 bytes is cut to that size.
    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return false;
    out->bytes.assign(buf, buf + n);
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
    out->peer = addr;
    out->peer_port = ntohs(from.sin_port);
    out->local_port = local_port;
    out->t_us = monotonic_us();
    out->wall_us = wall_us();
    return true;
}

}  // namespace

SntpEmu::SntpEmu(Sandbox& sb, const std::string& address, int port) : m_sb(sb), m_address(address), m_port(port)
{
    int s = sb.lan_socket(SOCK_DGRAM);
    if (s < 0)
        return;
    sockaddr_in a;
    if (!address_of(address, port, &a)) {
        close(s);
        return;
    }
    // On failure m_socket stays -1, so ok() is false and no thread is started.
    if (!udp_loop_open(s, a, m_wake))
        return;
    m_socket = s;
    m_thread = std::thread(&SntpEmu::loop, this);
    pthread_setname_np(m_thread.native_handle(), "vsim-sntp");
}

SntpEmu::~SntpEmu()
{
    udp_loop_close(m_thread, m_socket, m_wake);
}

void SntpEmu::set_answer(const SntpAnswer& a)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = a;
}

std::vector<SntpPacket> SntpEmu::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SntpPacket> out;
    for (const SntpPacket& p : m_packets)
        if (!p.outgoing)
            out.push_back(p);
    return out;
}

std::vector<SntpPacket> SntpEmu::packets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

size_t SntpEmu::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool SntpEmu::wait(SntpPacket* out, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers spurious wakeups; m_requests counts requests only, so from = 2 waits
    // for the third request.
    bool came = m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_requests > from; });
    if (!came)
        return false;
    if (out) {
        size_t seen = 0;
        // Counts incoming entries only, skipping outgoing ones, to pick the request with index
        // from; from = 0 gives the first request ever received.
        for (const SntpPacket& p : m_packets)
            if (!p.outgoing && seen++ == from) {
                *out = p;
                break;
            }
    }
    return true;
}

void SntpEmu::set_trace(std::function<void(const SntpPacket&)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace = std::move(fn);
}

std::vector<uint8_t> SntpEmu::answer_to(const std::vector<uint8_t>& request, const SntpAnswer& a, int64_t now_us)
{
    std::vector<uint8_t> p(PACKET, 0);
    // The reply uses the request's version, or 3 when the request is empty.
    uint8_t version = request.empty() ? 3 : version_of(request[LI_VN_MODE]);
    p[LI_VN_MODE] = li_vn_mode(a.leap, version, a.mode);
    p[STRATUM] = a.stratum;
    // The poll field is echoed when the request is long enough to hold it, otherwise 6.
    p[POLL] = request.size() > POLL ? request[POLL] : 6;
    p[PRECISION] = uint8_t(-20);
    put_be32(&p[ROOT_DELAY], 0x00000200);       // about 8 ms
    put_be32(&p[ROOT_DISPERSION], 0x00000400);  // about 16 ms
    if (a.stratum == STRATUM_KISS && a.kiss.size() == 4)
        memcpy(&p[REFERENCE_ID], a.kiss.data(), 4);
    else
        put_be32(&p[REFERENCE_ID], 0xC0A80C01);  // its own source, 192.168.12.1
    int64_t server_us = now_us + a.offset_us;
    // The reference timestamp lies one minute before the server's time.
    put_ts(p.data(), REFERENCE_TS, ts_of_unix_us(server_us - 60 * 1000000LL));
    // The originate timestamp is the request's transmit timestamp.
    if (request.size() >= PACKET)
        memcpy(&p[ORIGINATE_TS], &request[TRANSMIT_TS], 8);
    put_ts(p.data(), RECEIVE_TS, ts_of_unix_us(server_us));
    // Later steps override earlier ones: fixed or current time, then fraction_byte, then
    // zero_transmit. For example, fraction_byte 0x80 makes the fraction 0x80000000, half a second.
    Timestamp tx = a.fixed ? a.transmit : ts_of_unix_us(server_us);
    if (a.fraction_byte >= 0)
        tx.fraction = uint32_t(a.fraction_byte & 0xFF) << 24;
    if (a.zero_transmit)
        tx = Timestamp();
    put_ts(p.data(), TRANSMIT_TS, tx);
    // Cut only after every field is written, so a shorter length drops the trailing bytes; a
    // length above PACKET is capped at PACKET.
    p.resize(a.length < PACKET ? a.length : PACKET);
    return p;
}

int SntpEmu::reply_socket(const SntpAnswer& a)
{
    // With no override the reply leaves from the socket the request came in on.
    if (a.from_address.empty() && a.from_port == 0)
        return m_socket;
    int s = m_sb.lan_socket(SOCK_DGRAM);
    sockaddr_in from;
    if (s < 0)
        return -1;
    // Either override alone is enough; the other part falls back to the server's own address or
    // port.
    if (!address_of(a.from_address.empty() ? m_address : a.from_address, a.from_port ? a.from_port : m_port, &from) ||
        bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) < 0) {
        report("bind the other answer socket of the SNTP server", a.from_address);
        close(s);
        return -1;
    }
    return s;
}

void SntpEmu::handle(const SntpPacket& in)
{
    SntpAnswer a;
    std::function<void(const SntpPacket&)> trace;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before validation, so rejected requests are counted and wake wait too.
        m_packets.push_back(in);
        m_requests++;
        a = m_answer;
        trace = m_trace;
    }
    m_cond.notify_all();
    // Called outside the lock, so a trace may call requests() or packets() without deadlocking.
    if (trace)
        trace(in);
    std::string why;
    if (!request_ok(in.bytes, &why)) {
        m_rejects.add(why + " from " + in.peer + ":" + std::to_string(in.peer_port));
        return;
    }
    if (a.silent)
        return;
    SntpPacket out;
    out.outgoing = true;
    // Time comes from the sandbox's wall clock, so offset_us shifts the terminal's own clock.
    out.bytes = answer_to(in.bytes, a, wall_us());
    out.peer = in.peer;
    out.peer_port = in.peer_port;
    out.local_port = a.from_port ? a.from_port : m_port;
    int s = reply_socket(a);
    // Without a reply socket the answer is neither sent nor recorded.
    if (s < 0)
        return;
    sockaddr_in to;
    if (address_of(in.peer, in.peer_port, &to)) {
        out.t_us = monotonic_us();
        out.wall_us = wall_us();
        sendto(s, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // A one-off socket is closed after its single send; the main socket stays open for the loop.
    if (s != m_socket)
        close(s);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.push_back(out);
    }
    if (trace)
        trace(out);
}

void SntpEmu::loop()
{
    for (;;) {
        pollfd p[2] = {{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents)
            return;
        SntpPacket in;
        while (receive(m_socket, m_port, &in))
            handle(in);
    }
}

}  // namespace vsim
