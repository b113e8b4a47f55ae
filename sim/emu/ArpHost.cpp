/*
 * A host on the simulated LAN that speaks ARP through a raw packet socket opened inside the LAN's
 * namespace. The thread the constructor starts polls that socket and a wake pipe. For each frame
 * received it checks the ARP-over-Ethernet rules and logs breaches as rejects, appends the frame
 * to m_heard, wakes the waiters and calls on_heard. When answering is on it also answers discovery
 * requests. The send helpers build broadcast frames from this host's MAC, and wait() scans m_heard
 * under the same mutex the thread appends under.
 */
#include "ArpHost.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LanNamespace.h"
#include "Posix.h"

namespace vsim {

using namespace arp;

ArpHost::ArpHost(LanNamespace& lan, const std::string& lan_dev, const Mac& mac, const Ip4& ip)
    : m_dev(lan_dev), m_mac(mac), m_ip(ip), m_rejects("arp host " + ip_text(ip))
{
    int ifindex = 0;
    // The interface is looked up and the socket created inside the LAN's network namespace; a
    // socket stays bound to the namespace it was made in.
    int s = lan.in_lan([&] {
        ifindex = int(if_nametoindex(lan_dev.c_str()));
        if (ifindex == 0)
            return -1;
        int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
        if (fd < 0)
            return -1;
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ARP);
        a.sll_ifindex = ifindex;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
    // On failure no thread starts and m_socket is not set from s.
    if (s < 0)
        return;
    if (!m_wake.ok()) {
        close(s);
        return;
    }
    m_ifindex = ifindex;
    m_socket = s;
    // m_socket and m_ifindex are set before the thread starts, so loop() sees them.
    m_thread = std::thread([this] { loop(); });
    pthread_setname_np(m_thread.native_handle(), "vsim-arp");
}

ArpHost::~ArpHost()
{
    if (m_socket >= 0) {
        // Wakes poll so that loop() returns, and joins the thread before closing the socket it
        // reads.
        m_wake.wake();
        m_thread.join();
        close(m_socket);
    }
}

bool ArpHost::send_raw(const std::vector<uint8_t>& bytes)
{
    // The frame must reach at least through its EtherType; the link-layer destination and protocol
    // are taken from the frame's own header.
    if (m_socket < 0 || bytes.size() < ETH_TYPE + 2)
        return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = m_ifindex;
    to.sll_halen = 6;
    memcpy(to.sll_addr, &bytes[ETH_DST], 6);
    to.sll_protocol = htons(be16(&bytes[ETH_TYPE]));
    ssize_t n = sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return n == ssize_t(bytes.size());
}

Frame ArpHost::frame(uint16_t op, const Ip4& spa, const Ip4& tpa) const
{
    Frame f;
    f.eth_dst = BROADCAST;
    f.eth_src = m_mac;
    f.op = op;
    f.sha = m_mac;
    f.spa = spa;
    f.tha = ZERO_MAC;
    f.tpa = tpa;
    return f;
}

bool ArpHost::claim(const Ip4& address)
{
    // A gratuitous ARP: sender and target address are both the claimed address.
    return send(frame(OP_REQUEST, address, address));
}

bool ArpHost::probe(const Ip4& address)
{
    return send(frame(OP_REQUEST, Ip4{0, 0, 0, 0}, address));
}

bool ArpHost::discover(int64_t id, const Ip4& target)
{
    Frame f = frame(OP_REQUEST, m_ip, target);
    f.payload = discover_payload(id, m_ip);
    return send(f);
}

void ArpHost::answer_discovery(bool on, int64_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = on;
    m_answer_id = id;
}

void ArpHost::on_heard(std::function<void(const ArpHeard&)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_on_heard = std::move(fn);
}

std::vector<ArpHeard> ArpHost::heard() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
}

void ArpHost::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heard.clear();
}

bool ArpHost::wait(const std::function<bool(const ArpHeard&)>& match, ArpHeard* out, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t looked = from;
    // looked persists across wakeups, so each entry is tested only once; the scan begins at from,
    // which lets a caller skip the entries heard before.
    bool found = m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (; looked < m_heard.size(); looked++)
            if (match(m_heard[looked]))
                return true;
        return false;
    });
    if (found && out)
        *out = m_heard[looked];
    return found;
}

bool ArpHost::judge(const std::vector<uint8_t>& bytes, Frame* f)
{
    if (!decode(bytes, f)) {
        m_rejects.add("frame of " + std::to_string(bytes.size()) + " bytes, shorter than ARP's " +
                      std::to_string(FRAME));
        return false;
    }
    std::string from = mac_text(f->eth_src);
    if (f->eth_type != ETHERTYPE_ARP || f->htype != HTYPE_ETHERNET || f->ptype != ETHERTYPE_IPV4 ||
        f->hlen != HLEN || f->plen != PLEN) {
        m_rejects.add("frame from " + from + " is not ARP for IPv4 over Ethernet");
        return false;
    }
    bool ok = true;
    if (f->op != OP_REQUEST && f->op != OP_REPLY) {
        m_rejects.add("frame from " + from + " has operation " + std::to_string(f->op));
        ok = false;
    }
    if (f->eth_src != f->sha) {
        m_rejects.add("frame from " + from + " names sender MAC " + mac_text(f->sha));
        ok = false;
    }
    if (f->op == OP_REQUEST && f->eth_dst == BROADCAST && f->tha != ZERO_MAC) {
        m_rejects.add("request to all from " + from + " has target MAC " + mac_text(f->tha));
        ok = false;
    }
    int64_t id;
    Ip4 ip;
    // Bytes behind the ARP body pass when all are zero (an empty payload counts) or when they are
    // a discovery record followed only by zeros.
    bool padding = std::all_of(f->payload.begin(), f->payload.end(), [](uint8_t b) { return b == 0; });
    bool record = f->payload.size() >= DISCOVER_SIZE && discover_of(f->payload, &id, &ip) &&
                  std::all_of(f->payload.begin() + DISCOVER_SIZE, f->payload.end(), [](uint8_t b) { return b == 0; });
    if (!padding && !record) {
        m_rejects.add("frame from " + from + " carries " + std::to_string(f->payload.size()) +
                      " bytes behind ARP that are neither padding nor a discovery record");
        ok = false;
    }
    return ok;
}

void ArpHost::loop()
{
    std::vector<uint8_t> buf(65536);
    for (;;) {
        pollfd p[2] = {{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        // The wake pipe is never drained, since it only signals the end.
        if (p[1].revents)
            return;
        sockaddr_ll from{};
        socklen_t len = sizeof(from);
        // A nonblocking read sends a readiness that finds nothing back to poll, where a wake can
        // still reach the thread.
        ssize_t n = recvfrom(m_socket, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // PACKET_OUTGOING marks this host's own transmissions, which a packet socket also sees.
        if (n < 0 || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        ArpHeard h;
        h.t_us = monotonic_us();
        h.bytes.assign(buf.begin(), buf.begin() + n);
        // Frames are recorded whether or not they pass; taken only decides whether a discovery is
        // answered.
        bool taken = judge(h.bytes, &h.frame);
        // The callback and the answer settings are copied under the lock and used outside it, so
        // the callback may call this host's methods.
        std::function<void(const ArpHeard&)> fn;
        bool answer = false;
        int64_t answer_id = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heard.push_back(h);
            fn = m_on_heard;
            answer = m_answer;
            answer_id = m_answer_id;
        }
        m_cond.notify_all();
        if (fn)
            fn(h);
        int64_t id;
        Ip4 asker;
        if (taken && answer && h.frame.op == OP_REQUEST && discover_of(h.frame.payload, &id, &asker)) {
            Ip4 target = asker;
            target[3] = 254;
            discover(answer_id, target);
        }
    }
}

}  // namespace vsim
