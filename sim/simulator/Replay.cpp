/*
 * Reads a pcap capture, turns each record into an IPv4 UDP datagram according to the capture's
 * link type, and sorts the datagrams by time. The first heartbeat request between two server ports
 * fixes which address is the terminal and which the server. build then keeps the server's requests
 * and the requests to the daemon's control endpoint as steps, each paired with the first later
 * matching answer, with times counted from the first step. play resends every step at the captured
 * pace, compares the daemon's answer now with the captured one through difference, and traces and
 * counts what differs.
 */
#include "Replay.h"

// The server's records before libpcap's headers: these bring netdb.h, whose h_addr
// macro would rename the address fields of the query records.
#include "ServerEmu.h"
#include "ServerProto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "BusBody.h"
#include "BusProto.h"
#include "CaptureFile.h"
#include "Hex.h"
#include "Trace.h"
#include "UdpCapture.h"

namespace vsim {

namespace {

// Linux cooked capture (tcpdump -i any): packet type, link type, address, protocol.
const size_t SLL_HEAD = 16;
// Cooked header: bytes 0-1 are the packet type, 2-3 the ARPHRD link type, 14-15 the protocol; the
// IPv4 packet starts at byte 16.
const uint16_t SLL_OUTGOING = 4;
const uint16_t ARPHRD_LOOPBACK_TYPE = 772;
const uint16_t ETHERTYPE_IPV4 = 0x0800;

uint16_t be16(const uint8_t* p)
{
    // Big-endian read: the bytes 0x08 0x00 give 0x0800, the IPv4 ethertype.
    return uint16_t((p[0] << 8) | p[1]);
}

// The IPv4 UDP datagram in one captured record; false for anything else.
bool datagram_of(int link, const uint8_t* p, size_t n, UdpDatagram* out)
{
    switch (link) {
    case DLT_EN10MB:
        return UdpCapture::decode(p, n, out);
    case DLT_RAW:
        return UdpCapture::decode_ip(p, n, out);
    case DLT_LINUX_SLL:
        // On "any" a loopback datagram is seen leaving and arriving: it is taken once.
        if (n < SLL_HEAD || be16(p + 14) != ETHERTYPE_IPV4 ||
            (be16(p) == SLL_OUTGOING && be16(p + 2) == ARPHRD_LOOPBACK_TYPE))
            return false;
        return UdpCapture::decode_ip(p + SLL_HEAD, n - SLL_HEAD, out);
    case DLT_USER0: {
        // A simulator record holds CaptureFile::HEAD fixed bytes plus p[2] more before its
        // Ethernet frame; records that are not Ethernet, or are shorter than their own header, are
        // skipped.
        if (n < CaptureFile::HEAD || p[0] != CaptureFile::ETHERNET || n < CaptureFile::HEAD + size_t(p[2]))
            return false;
        size_t head = CaptureFile::HEAD + p[2];
        return UdpCapture::decode(p + head, n - head, out);
    }
    }
    return false;
}

uint8_t cmd_of(const std::vector<uint8_t>& p)
{
    // Reads without a bounds check; the callers test that the payload holds at least CID_SIZE + 2
    // bytes before using it.
    return p[offsetof(server::Header, cmd)];
}

uint8_t type_of(const std::vector<uint8_t>& p)
{
    return p[offsetof(server::Header, type)];
}

int control_port()
{
    // The same port classifies captured datagrams in build and addresses the live requests in
    // exchange.
    return bus::endpoint_named(bus::CONTROL)->port;
}

// One request to the daemon's bus endpoint exactly as captured, and its answer.
bool exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>* answer)
{
    // Each exchange opens its own socket, so the only answer it reads is one sent back to this
    // socket.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(control_port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool got = false;
    if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
        ssize_t(request.size())) {
        pollfd p = {s, POLLIN, 0};
        // A timeout or poll failure leaves got false and *answer untouched.
        if (poll(&p, 1, bus::ANSWER_WAIT_MS) > 0) {
            answer->resize(bus::BUFFER_SIZE);
            // One datagram is read into a BUFFER_SIZE buffer, and the vector is then cut to the
            // length received.
            ssize_t n = recv(s, answer->data(), answer->size(), 0);
            got = n >= 0;
            answer->resize(got ? size_t(n) : 0);
        }
    }
    close(s);
    return got;
}

std::string first_line(const std::vector<uint8_t>& text)
{
    std::string s(text.begin(), text.end());
    // Up to the first CRLF, or the whole text when there is none, quoted to at most 80 characters.
    return BusBody::quote(s.substr(0, s.find("\r\n")), 80);
}

}  // namespace

bool Replay::load(FILE* file, std::string* error)
{
    char err[PCAP_ERRBUF_SIZE] = {0};
    // pcap takes over the FILE: on failure it is closed here, and on success pcap_close closes it,
    // so the caller must not close it in either case.
    pcap_t* p = pcap_fopen_offline(file, err);
    if (!p) {
        fclose(file);
        *error = err;
        return false;
    }
    int link = pcap_datalink(p);
    if (link != DLT_EN10MB && link != DLT_RAW && link != DLT_LINUX_SLL && link != DLT_USER0) {
        *error = std::string("the capture's link type ") + (pcap_datalink_val_to_name(link) ? pcap_datalink_val_to_name(link) : "?") +
                 " is none of Ethernet, Linux cooked, raw IPv4 and the simulator's own";
        pcap_close(p);
        return false;
    }
    std::vector<Seen> seen;
    pcap_pkthdr* h;
    const u_char* data;
    int rc;
    // pcap_next_ex gives 1 per record, PCAP_ERROR on a read error and PCAP_ERROR_BREAK at the end.
    // Times become microseconds: 3 s and 250 us give 3000250.
    while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
        UdpDatagram d;
        if (!datagram_of(link, data, h->caplen, &d))
            continue;
        seen.push_back({d.src, d.dst, d.src_port, d.dst_port, std::vector<uint8_t>(d.payload.begin(), d.payload.end()),
                        int64_t(h->ts.tv_sec) * 1000000 + h->ts.tv_usec});
    }
    if (rc == PCAP_ERROR) {
        *error = pcap_geterr(p);
        pcap_close(p);
        return false;
    }
    pcap_close(p);
    // A capture may hold its records out of time order (the simulator's does: it polls
    // its interfaces one after the other).
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.t_us < b.t_us; });
    for (const Seen& s : seen)
        if (s.src_port == server::PORT && s.dst_port == server::PORT && s.payload.size() >= server::CID_SIZE + 2 &&
            server::cid_ok(s.payload.data(), s.payload.size()) && cmd_of(s.payload) == server::HEARTBEAT &&
            type_of(s.payload) == server::REQUEST) {
            m_terminal = s.src;
            m_server = s.dst;
            break;
        }
    if (m_terminal.empty()) {
        *error = "the capture holds no heartbeat of a terminal, so which side is the terminal is not known";
        return false;
    }
    build(seen);
    return true;
}

void Replay::build(const std::vector<Seen>& seen)
{
    m_steps.clear();
    for (size_t i = 0; i < seen.size(); i++) {
        const Seen& s = seen[i];
        Step step;
        // A server request goes from the server to the terminal, port to port, with a valid cid
        // and type REQUEST; any command qualifies.
        bool server_request = s.src == m_server && s.dst == m_terminal && s.src_port == server::PORT &&
                              s.dst_port == server::PORT && s.payload.size() >= server::CID_SIZE + 2 &&
                              server::cid_ok(s.payload.data(), s.payload.size()) &&
                              type_of(s.payload) == server::REQUEST;
        if (server_request) {
            step.kind = SERVER_REQUEST;
            ServerDatagram d;
            d.bytes = s.payload;
            step.what = ServerEmu::describe(d) + " from the server";
            // The answer is the first later datagram from the terminal to the server with the same
            // cmd and type ANSWER; requests are not matched by sequence, so two pending requests
            // of one command both take that same answer.
            for (size_t j = i + 1; j < seen.size() && !step.answered; j++) {
                const Seen& a = seen[j];
                if (a.src == m_terminal && a.dst == m_server && a.dst_port == server::PORT &&
                    a.payload.size() >= server::CID_SIZE + 2 && cmd_of(a.payload) == cmd_of(s.payload) &&
                    type_of(a.payload) == server::ANSWER) {
                    step.answered = true;
                    step.answer = a.payload;
                }
            }
        } else if (s.dst_port == control_port() && s.dst == s.src && !s.payload.empty()) {
            step.kind = CONTROL_REQUEST;
            std::string text(s.payload.begin(), s.payload.end());
            std::string method, path, version;
            bus::words(bus::split(text).head, &method, &path, &version);
            step.what = path.empty() ? std::string("a datagram to /control") : path;
            for (size_t j = i + 1; j < seen.size() && !step.answered; j++) {
                const Seen& a = seen[j];
                if (a.src_port == control_port() && a.dst_port == s.src_port && a.dst == s.src) {
                    step.answered = true;
                    step.answer = a.payload;
                }
            }
        } else {
            // Every other datagram, including answers, is left out of the steps.
            continue;
        }
        step.bytes = s.payload;
        step.at_us = s.t_us;
        m_steps.push_back(step);
    }
    // Rebasing makes the first step 0: steps at 5000000 and 5200000 us become 0 and 200000.
    if (!m_steps.empty()) {
        int64_t first = m_steps.front().at_us;
        for (Step& st : m_steps)
            st.at_us -= first;
    }
}

std::string Replay::difference(const std::vector<uint8_t>& captured, const std::vector<uint8_t>& now, bool text)
{
    // An empty text is what play counts as an answer given as captured.
    if (captured == now)
        return std::string();
    // Text answers are compared by their first lines, and only when those agree by their bodies.
    if (text) {
        std::string a = first_line(captured), b = first_line(now);
        if (a != b)
            return "captured " + a + ", now " + b;
        std::string ca(captured.begin(), captured.end()), cb(now.begin(), now.end());
        return "captured body " + BusBody::quote(bus::split(ca).body, 120) + ", now " +
               BusBody::quote(bus::split(cb).body, 120);
    }
    size_t k = 0;
    // k is the length of the common prefix. With 10 bytes captured and 12 now, first differing at
    // byte 3, this gives "captured 10 bytes, now 12 bytes; first difference at byte 3: …". When
    // one answer is a prefix of the other, only the sizes are given.
    while (k < captured.size() && k < now.size() && captured[k] == now[k])
        k++;
    std::string out = "captured " + std::to_string(captured.size()) + " bytes, now " + std::to_string(now.size());
    if (k < captured.size() && k < now.size()) {
        char buf[96];
        snprintf(buf, sizeof(buf), "; first difference at byte %zu: %02X captured, %02X now", k, captured[k], now[k]);
        out += buf;
    }
    return out;
}

int Replay::play(ServerEmu* server, Trace& trace, const std::function<bool(int ms)>& pause) const
{
    int differ = 0;
    size_t same = 0;
    int64_t last_us = 0;
    for (size_t i = 0; i < m_steps.size(); i++) {
        const Step& st = m_steps[i];
        // The gap is measured from the previous step and clamped to 0..GAP_MAX_MS: steps at 0 and
        // 12000000 us give a wait of 5000 ms, not 12000.
        int64_t gap_ms = (st.at_us - last_us) / 1000;
        last_us = st.at_us;
        if (!pause(int(gap_ms < 0 ? 0 : gap_ms > int64_t(GAP_MAX_MS) ? int64_t(GAP_MAX_MS) : gap_ms)))
            break;
        std::string head = "step " + std::to_string(i + 1) + "/" + std::to_string(m_steps.size()) + " " + st.what;
        bool got = false;
        std::vector<uint8_t> now;
        if (st.kind == SERVER_REQUEST) {
            // A server step with no emulator to send it counts as differing.
            if (!server) {
                trace.line("replay", head + ": this terminal has no building server to send it");
                differ++;
                continue;
            }
            // The emulator's count before the send is handed to wait_cmd together with the
            // request's cmd and ANSWER.
            size_t from = server->count();
            ServerDatagram out;
            if (server->send_raw(st.bytes)) {
                got = server->wait_cmd(cmd_of(st.bytes), server::ANSWER, &out, SERVER_ANSWER_WAIT_MS, from);
                now = out.bytes;
            }
        } else {
            got = exchange(st.bytes, &now);
        }
        std::string verdict;
        bool text = st.kind == CONTROL_REQUEST;
        // Four cases: both answers give difference's verdict; an answer only now, or only in the
        // capture, differs; no answer in either matches.
        if (got && st.answered)
            verdict = difference(st.answer, now, text);
        else if (got)
            verdict = "the capture holds no answer, now " + (text ? first_line(now) : hex(now));
        else if (st.answered)
            verdict = "no answer now, captured " + (text ? first_line(st.answer) : hex(st.answer));
        if (verdict.empty()) {
            same++;
            trace.line("replay", head + ": " + (got ? "answered" : "no answer") + " as captured");
        } else {
            differ++;
            trace.line("replay", head + " differs: " + verdict);
        }
    }
    // The summary names every step of the capture, also when pause ended the replay early.
    trace.line("replay", std::to_string(m_steps.size()) + " steps, " + std::to_string(same) + " as captured, " +
                             std::to_string(differ) + " differ");
    return differ;
}

}  // namespace vsim
