/*
 * Emulates the protocol's server over one UDP socket, with a thread that reads the terminal's
 * datagrams and answers them. Datagrams are read zero-padded through ServerDatagram. Every
 * outgoing datagram is first registered with the ServerCheck of its peer, then sent and traced.
 * Each incoming one goes through handle on the loop thread: it picks a reply under m_mutex,
 * collects card-list pages, traces and checks the datagram, then sends its answer or queues it in
 * m_later. Only after that is the datagram appended to m_received and the waiters woken. Answers
 * held back in m_later are sent by the loop once poll times out on their due time.
 */
#include "ServerEmu.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "Posix.h"
#include "Sandbox.h"
#include "ServerCheck.h"
#include "UdpLoop.h"

namespace vsim {

using namespace server;

uint8_t ServerDatagram::u8(size_t off) const
{
    // Reading zero past the end lets the wider readers and the records decode a short datagram
    // without their own bounds checks.
    return off < bytes.size() ? bytes[off] : 0;
}

uint16_t ServerDatagram::le16(size_t off) const
{
    // Little-endian: bytes 0x34 0x12 at off give 0x1234.
    return uint16_t(u8(off) | (u8(off + 1) << 8));
}

uint32_t ServerDatagram::le32(size_t off) const
{
    return uint32_t(u8(off)) | (uint32_t(u8(off + 1)) << 8) | (uint32_t(u8(off + 2)) << 16) |
           (uint32_t(u8(off + 3)) << 24);
}

// Big-endian, the order card numbers are written in: bytes 00 00 01 02 give 258.
uint32_t ServerDatagram::be32(size_t off) const
{
    return (uint32_t(u8(off)) << 24) | (uint32_t(u8(off + 1)) << 16) | (uint32_t(u8(off + 2)) << 8) |
           uint32_t(u8(off + 3));
}

std::string ServerDatagram::text(size_t off, size_t max) const
{
    std::string s;
    // Stops at max bytes, at the end of the datagram or at the first NUL, whichever comes first:
    // "AB\0C" gives "AB".
    for (size_t i = 0; i < max && off + i < bytes.size() && bytes[off + i]; i++)
        s += char(bytes[off + i]);
    return s;
}

std::vector<uint8_t> ServerDatagram::slice(size_t off, size_t n) const
{
    // Bytes past the end come back as zeros, so slice(size() - 2, 4) is the last two bytes
    // followed by two zeros.
    std::vector<uint8_t> s(n);
    for (size_t i = 0; i < n; i++)
        s[i] = u8(off + i);
    return s;
}

bool server_receive(int fd, ServerDatagram* out)
{
    // 65536 bytes hold any UDP payload; the buffer is cut down to the received length below.
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    int64_t late = 0;
    ssize_t n = recv_stamped(fd, buf.data(), buf.size(), MSG_DONTWAIT, &from, &from_len, &late);
    // Also the outcome when nothing is waiting, because the read does not block.
    if (n < 0)
        return false;
    // Carried over to the monotonic clock and to the terminal's view by how long ago
    // the kernel took it in.
    int64_t mono = monotonic_us();
    int64_t wall = wall_us();
    buf.resize(n);
    out->bytes = std::move(buf);
    out->outgoing = false;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
    out->peer = addr;
    out->peer_port = ntohs(from.sin_port);
    // Both clocks are moved back by the kernel delay: mono 5,000,000 and late 300 give t_us
    // 4,999,700.
    out->t_us = mono - late;
    out->wall_us = wall - late;
    return true;
}

ServerEmu::ServerEmu(Sandbox& sb, const std::string& address, const std::string& terminal, int port)
    : m_address(address), m_terminal(terminal), m_port(port), m_check(new ServerCheck)
{
    // When the sandbox gives no socket, open returns at once and ok() stays false.
    open(sb.lan_socket(SOCK_DGRAM), address, port);
}

ServerEmu::ServerEmu(const std::string& address, int port)
    : m_address(address), m_port(port), m_building(true), m_check(new ServerCheck)
{
    // The building's server is not placed in the sandbox's namespace, so it uses a plain socket.
    open(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), address, port);
}

void ServerEmu::open(int s, const std::string& address, int port)
{
    // m_socket stays -1 and no thread starts, so ok() reports the failure.
    if (s < 0)
        return;
    stamp_arrivals(s);
    // A whole card list arrives unacknowledged: room for all of it, so that a slow
    // test thread never makes the server lose a page.
    int room = 8 << 20;
    // 8 << 20 is 8 MiB. SO_RCVBUFFORCE may exceed the system limit but needs privilege; the
    // SO_RCVBUF fallback is capped by that limit.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) < 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // An address that is not dotted IPv4 closes the socket and leaves ok() false.
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        close(s);
        return;
    }
    if (!udp_loop_open(s, a, m_wake))
        return;
    // m_socket is set only after a successful open, and the thread starts only after that, because
    // loop polls m_socket from its first turn.
    m_socket = s;
    m_thread = std::thread(&ServerEmu::loop, this);
    pthread_setname_np(m_thread.native_handle(), "vsim-server");
}

ServerEmu::~ServerEmu()
{
    // The loop returns once m_wake's descriptor reports an event, which is what lets the thread
    // end.
    udp_loop_close(m_thread, m_socket, m_wake);
}

void ServerEmu::set_terminal(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_terminal = address;
}

std::string ServerEmu::terminal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_terminal;
}

ServerCheck& ServerEmu::check_of(const std::string& peer)
{
    // A terminal's server has a single check shared by every peer, while a building's server
    // creates one per peer address on first use. The reference is used after the lock is released;
    // map entries are never erased, so it stays valid.
    if (!m_building)
        return *m_check;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<ServerCheck>& c = m_checks[peer];
    if (!c)
        c.reset(new ServerCheck);
    return *c;
}

void ServerEmu::set_timeout(uint16_t seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeout = seconds;
}

void ServerEmu::set_date_offset(int64_t seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The later of set_date and set_date_offset decides which date the heartbeat answers carry.
    m_fixed_date = false;
    m_date_offset = seconds;
}

void ServerEmu::set_date(const ServerDate& date)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fixed_date = true;
    m_date = date;
}

void ServerEmu::set_weather(int8_t a, int8_t b, int8_t c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_weather[0] = a;
    m_weather[1] = b;
    m_weather[2] = c;
}

void ServerEmu::set_heartbeat_silent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heartbeat_silent = silent;
}

void ServerEmu::set_report_silent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report_silent = silent;
}

void ServerEmu::set_responder(std::function<bool(const ServerDatagram&, std::vector<uint8_t>*)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(fn);
}

void ServerEmu::set_directory(const std::vector<ServerZone>& zones)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_directory = zones;
}

void ServerEmu::set_trace(std::function<void(const ServerDatagram&, const std::string&)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace = std::move(fn);
}

void ServerEmu::answer_late(int delay_ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_late_ms = delay_ms;
}

void ServerEmu::stray_in_next_wait(const std::vector<uint8_t>& datagram)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stray = datagram;
}

std::vector<uint8_t> ServerEmu::header(uint8_t cmd, uint8_t type, const std::string& host)
{
    // Only sizeof(Header) bytes long; send_request pads the result up to PACKET.
    return datagram(server::header(cmd, type, host), sizeof(Header));
}

std::vector<uint8_t> ServerEmu::text_packet(uint16_t type, uint32_t seq, const std::string& text)
{
    Text t;
    memset(&t, 0, sizeof(t));
    t.head = server::header(TEXT, REQUEST, "SERVER");
    put_le16(t.type, type);
    put_le32(t.seq, seq);
    // Longer text is cut to TEXT_SIZE, and length gives the bytes actually copied; the rest of
    // data stays zero from the memset.
    size_t n = text.size() < TEXT_SIZE ? text.size() : TEXT_SIZE;
    put_le16(t.length, uint16_t(n));
    memcpy(t.data, text.data(), n);
    return datagram(t);
}

std::vector<uint8_t> ServerEmu::card_packet(uint8_t cmd, uint32_t seq, uint32_t idx,
                                            const std::vector<ServerCard>& cards, int64_t total_card)
{
    CardAuth a;
    memset(&a, 0, sizeof(a));
    a.head = server::header(cmd, REQUEST, "SERVER");
    // Only the first PAGE_CARDS cards are written, while total below counts every card passed in;
    // max is always 1, one page numbered idx.
    size_t n = cards.size() < PAGE_CARDS ? cards.size() : PAGE_CARDS;
    put_le32(a.seq, seq);
    put_le32(a.total, uint32_t(cards.size()));
    // A negative total_card stands for the card count: 3 cards with -1 give 3, while 0 gives 0.
    put_le32(a.total_card, uint32_t(total_card < 0 ? int64_t(cards.size()) : total_card));
    put_le32(a.max, 1);
    put_le32(a.idx, idx);
    for (size_t i = 0; i < n; i++) {
        put_be32(a.data[i].card, cards[i].card);
        put_text(a.data[i].host, HOST_SIZE, cards[i].host);
    }
    return datagram(a, RECORD);
}

std::vector<uint8_t> ServerEmu::query_answer(const std::string& h_addr, const std::vector<ServerZone>& zones,
                                             int ips)
{
    QueryAck q;
    memset(&q, 0, sizeof(q));
    q.head = server::header(QUERY, ANSWER, "SERVER");
    put_addr(q.h_addr, h_addr);
    size_t n = zones.size() < QUERY_ZONES ? zones.size() : QUERY_ZONES;
    // A negative ips means the number of zones written, which is capped at QUERY_ZONES.
    q.ips = uint8_t(ips < 0 ? int(n) : ips);
    for (size_t i = 0; i < n; i++) {
        put_text(q.zone[i].name, HOST_SIZE, zones[i].name);
        put_addr(q.zone[i].addr, zones[i].addr);
    }
    return datagram(q);
}

bool ServerEmu::send_text(uint16_t type, uint32_t seq, const std::string& text)
{
    return send_raw(text_packet(type, seq, text));
}

bool ServerEmu::add_cards(uint32_t seq, uint32_t idx, const std::vector<ServerCard>& cards)
{
    return send_raw(card_packet(CARD_ADD, seq, idx, cards));
}

bool ServerEmu::remove_cards(uint32_t seq, uint32_t idx, const std::vector<uint32_t>& cards)
{
    std::vector<ServerCard> entries;
    // Removals carry only card numbers, so each host is empty and ends up zero-filled in the
    // record.
    for (uint32_t c : cards)
        entries.push_back({c, ""});
    return send_raw(card_packet(CARD_REMOVE, seq, idx, entries));
}

std::vector<uint8_t> ServerEmu::card_list_request(uint32_t seq)
{
    CardAuth a;
    memset(&a, 0, sizeof(a));
    a.head = server::header(CARD_LIST, REQUEST, "SERVER");
    put_le32(a.seq, seq);
    // Only seq is set; every other field stays zero.
    return datagram(a);
}

bool ServerEmu::request_card_list(uint32_t seq)
{
    return send_raw(card_list_request(seq));
}

bool ServerEmu::send_request(uint8_t cmd, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> b = header(cmd, REQUEST);
    b.insert(b.end(), payload.begin(), payload.end());
    // Zeros pad the datagram up to PACKET bytes; a longer payload is kept whole.
    if (b.size() < PACKET)
        b.resize(PACKET);
    return send_raw(b);
}

bool ServerEmu::send_locked(const std::string& to, const std::vector<uint8_t>& bytes)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_port);
    // The peer is addressed on the server's own port. A missing socket or a bad address fails, and
    // so does a short send.
    if (m_socket < 0 || inet_pton(AF_INET, to.c_str(), &a.sin_addr) != 1)
        return false;
    return sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           ssize_t(bytes.size());
}

bool ServerEmu::send_raw(const std::vector<uint8_t>& bytes)
{
    return send_to(terminal(), bytes);
}

bool ServerEmu::send_to(const std::string& to, const std::vector<uint8_t>& bytes)
{
    // Stamped before it goes: the terminal may answer before send returns, and the
    // datagram must not appear to come after its own answer.
    ServerDatagram d;
    d.t_us = monotonic_us();
    d.wall_us = wall_us();
    check_of(to).sent(bytes);
    bool sent = send_locked(to, bytes);
    if (sent) {
        d.bytes = bytes;
        d.outgoing = true;
        d.peer = to;
        d.peer_port = m_port;
        // Only datagrams that left are traced, while the check above has been told of every one.
        trace(d);
    }
    return sent;
}

bool ServerEmu::send_burst(const std::vector<std::vector<uint8_t>>& datagrams)
{
    std::string to = terminal();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_port);
    if (m_socket < 0 || datagrams.empty() || inet_pton(AF_INET, to.c_str(), &a.sin_addr) != 1)
        return false;
    // Each message has one iovec, and all of them share the single destination a.
    std::vector<iovec> iov(datagrams.size());
    std::vector<mmsghdr> msgs(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); i++) {
        iov[i].iov_base = const_cast<uint8_t*>(datagrams[i].data());
        iov[i].iov_len = datagrams[i].size();
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &a;
        msgs[i].msg_hdr.msg_namelen = sizeof(a);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // The whole burst gets one pair of timestamps.
    int64_t t_us = monotonic_us(), wall = wall_us();
    for (const std::vector<uint8_t>& b : datagrams)
        check_of(to).sent(b);
    // sendmmsg returns how many messages left, or -1. Only those first ones are traced, and -1
    // traces none.
    int sent = sendmmsg(m_socket, msgs.data(), unsigned(msgs.size()), 0);
    for (int i = 0; i < sent; i++) {
        ServerDatagram d;
        d.t_us = t_us;
        d.wall_us = wall;
        d.bytes = datagrams[size_t(i)];
        d.outgoing = true;
        d.peer = to;
        d.peer_port = m_port;
        trace(d);
    }
    return sent == int(datagrams.size());
}

void ServerEmu::trace(const ServerDatagram& d)
{
    // The callback is copied under the lock and called outside it, so a trace callback may call
    // methods of this class that lock m_mutex.
    std::function<void(const ServerDatagram&, const std::string&)> fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_trace;
    }
    if (fn)
        fn(d, describe(d));
}

std::vector<ServerDatagram> ServerEmu::datagrams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t ServerEmu::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

void ServerEmu::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

bool ServerEmu::wait(const std::function<bool(const ServerDatagram&)>& pred, ServerDatagram* out, int timeout_ms,
                     size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Only entries from index from onward are tested, so a test passes count() taken before
        // its action to skip older datagrams.
        for (size_t i = from; i < m_received.size(); i++) {
            if (pred(m_received[i])) {
                if (out)
                    *out = m_received[i];
                return true;
            }
        }
        // Entries already tested are not tested again after a wakeup.
        from = m_received.size() > from ? m_received.size() : from;
        // Wakes on handle's notify_all or at the deadline. When datagrams arrived just before the
        // timeout, they are scanned once more before false is returned.
        if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout && m_received.size() <= from)
            return false;
    }
}

bool ServerEmu::wait_cmd(uint8_t cmd, uint8_t type, ServerDatagram* out, int timeout_ms, size_t from)
{
    return wait([&](const ServerDatagram& d) { return d.cmd() == cmd && d.type() == type; }, out, timeout_ms,
                from);
}

std::vector<ServerCard> ServerEmu::card_list() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_card_list;
}

std::vector<ServerCard> ServerEmu::card_list(const std::string& from) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_card_lists.find(from);
    return it == m_card_lists.end() ? std::vector<ServerCard>() : it->second;
}

int ServerEmu::card_uploads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads;
}

std::string ServerEmu::describe(const ServerDatagram& d)
{
    // Without the bytes before the host field, cmd and type may not be on the wire.
    if (d.size() < offsetof(Header, host))
        return "short datagram of " + std::to_string(d.size()) + " bytes";
    bool answer = d.type() == ANSWER;
    switch (d.cmd()) {
    case ALARM:
        return answer ? "alarm answer" : "alarm";
    case ALARM_CANCEL:
        return answer ? "alarm cancel answer" : "alarm cancel";
    case TEXT:
        return answer ? "text message echo" : "text message " + std::to_string(get_le32(d.record<Text>().seq));
    case HEARTBEAT:
        return answer ? "heartbeat answer" : "heartbeat";
    case CARD_ADD:
        return answer ? "card addition echo" : "card addition";
    case CARD_LIST: {
        if (!answer)
            return "card list request";
        CardAuth p = d.record<CardAuth>();
        // Shown as idx/max, e.g. "card list page 2/3".
        return "card list page " + std::to_string(get_le32(p.idx)) + "/" + std::to_string(get_le32(p.max));
    }
    case CARD_LOG:
        return answer ? "card log answer" : "card log";
    case CARD_REMOVE:
        return answer ? "card removal echo" : "card removal";
    case CALL_LOG:
        return answer ? "call log answer" : "call log";
    case QUERY:
        return answer ? "address answer" : "address query";
    case ELEVATOR:
        return "elevator command";
    default:
        return (answer ? "echo of command " : "command ") + std::to_string(d.cmd());
    }
}

std::vector<uint8_t> ServerEmu::heartbeat_answer(const ServerDatagram& in)
{
    (void)in;
    HeartbeatAck a;
    memset(&a, 0, sizeof(a));
    a.head = server::header(HEARTBEAT, ANSWER, "SERVER");
    put_le16(a.timeout, m_timeout);
    ServerDate t = m_date;
    // The date follows the wall clock moved by m_date_offset, in local time: an offset of 3600
    // puts it one hour ahead.
    if (!m_fixed_date) {
        time_t now = time_t(wall_us() / 1000000 + m_date_offset);
        tm l;
        localtime_r(&now, &l);
        // struct tm counts years from 1900 and months from 0, hence the corrections.
        t = {l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec};
    }
    a.date = date(t.year, t.month, t.day, t.hour, t.minute, t.second);
    for (int i = 0; i < 3; i++)
        a.weather[i] = uint8_t(m_weather[i]);
    return datagram(a);
}

std::vector<uint8_t> ServerEmu::query_reply(const ServerDatagram& in)
{
    Query q = in.record<Query>();
    std::string to = text(q.to, HOST_SIZE);
    std::vector<ServerZone> found;
    // Prefix match in directory order. An empty identity matches every entry, and only the first
    // QUERY_ZONES matches are kept.
    for (const ServerZone& z : m_directory)
        if (found.size() < QUERY_ZONES && z.name.compare(0, to.size(), to) == 0)
            found.push_back(z);
    return query_answer(addr_text(q.h_addr), found);
}

void ServerEmu::collect_page(const ServerDatagram& d)
{
    CardAuth p = d.record<CardAuth>();
    uint32_t total_card = get_le32(p.total_card);
    uint32_t max = get_le32(p.max);
    uint32_t idx = get_le32(p.idx);
    // A building's server keeps one upload per peer, so uploads of two terminals do not mix.
    Upload& u = m_building ? m_uploads_of[d.peer] : m_upload;
    // Page 1, or a changed max, starts over and drops the pages of an earlier unfinished upload.
    if (idx == 1 || max != u.max) {
        u.pages.clear();
        u.max = max;
    }
    std::vector<ServerCard> cards;
    // Counts only the entries the datagram holds in full: 2.5 entries' worth of bytes after the
    // header gives 2. Cards are then never made from zero padding.
    size_t whole = d.size() < offsetof(CardAuth, data) ? 0 : (d.size() - offsetof(CardAuth, data)) / sizeof(CardEntry);
    // A page yields the smallest of total_card, PAGE_CARDS and the entries present.
    for (uint32_t i = 0; i < total_card && i < PAGE_CARDS && i < whole; i++)
        cards.push_back({get_be32(p.data[i].card), text(p.data[i].host, HOST_SIZE)});
    // A repeated page number replaces the earlier page.
    u.pages[idx] = cards;
    // Map keys are distinct and sorted, so max pages whose first key is 1 and last is max means
    // exactly pages 1..max. With max 3, pages {1,2,4} do not complete.
    if (u.pages.size() == max && u.pages.begin()->first == 1 && u.pages.rbegin()->first == max) {
        // m_card_list holds the last complete upload from any peer; m_card_lists keeps the last
        // one of each peer.
        m_card_list.clear();
        for (auto& page : u.pages)
            m_card_list.insert(m_card_list.end(), page.second.begin(), page.second.end());
        u.pages.clear();
        m_card_lists[d.peer] = m_card_list;
        m_uploads++;
    }
}

void ServerEmu::handle(const ServerDatagram& d)
{
    std::vector<uint8_t> reply;
    std::vector<uint8_t> stray;
    bool answer = false;
    int late_ms = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool request = d.size() >= offsetof(Header, host) && d.type() == REQUEST;
        // The responder overrides every built-in answer, and sees short datagrams and answers too.
        // It runs under m_mutex, so it must not call methods of this class that lock it.
        if (m_responder && m_responder(d, &reply)) {
            answer = !reply.empty();
        } else if (request) {
            switch (d.cmd()) {
            case HEARTBEAT:
                answer = !m_heartbeat_silent;
                if (answer)
                    reply = heartbeat_answer(d);
                break;
            case ALARM:
            case ALARM_CANCEL:
            case CARD_LOG:
            case CALL_LOG:
                answer = !m_report_silent;
                if (answer) {
                    // A report is acknowledged with its own bytes, cut or zero-padded to PACKET
                    // and marked ANSWER.
                    reply = d.bytes;
                    reply.resize(PACKET);
                    reply[offsetof(Header, type)] = ANSWER;
                }
                break;
            case QUERY:
                reply = query_reply(d);
                answer = true;
                break;
            default:
                break;
            }
        }
        // Before the trace shows the page, so that whoever sees it finds the list.
        if (d.size() >= offsetof(Header, host) && d.cmd() == CARD_LIST && d.type() == ANSWER)
            collect_page(d);
        // The stray datagram is used up by the next request that awaits an answer, even when no
        // answer goes. The delay is used up only when an answer is sent, so a silenced answer
        // leaves it for the next one.
        if (request && awaits_answer(d.cmd())) {
            stray.swap(m_stray);
            if (answer) {
                late_ms = m_late_ms;
                m_late_ms = 0;
            }
        }
    }
    trace(d);
    // Faults go to the reject log after the trace, so the trace shows the datagram first.
    for (const std::string& fault : check_of(d.peer).received(d))
        m_rejects.add(fault);
    // A building's server answers whoever asked.
    std::string to = m_building ? d.peer : terminal();
    // The answer is on its way before anyone waiting sees the request, so that what
    // a test sends next comes after it.
    if (!stray.empty())
        send_to(to, stray);
    if (answer && late_ms > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Queued with its due time; next_due_ms shortens the loop's poll so it is sent on time.
        m_later.push_back({monotonic_us() + int64_t(late_ms) * 1000, to, reply});
    } else if (answer) {
        send_to(to, reply);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(d);
    }
    // Notified after the lock is released, so woken waiters can take m_mutex at once.
    m_cond.notify_all();
}

// Milliseconds until the first held-back answer is due, -1 without one.
int ServerEmu::next_due_ms()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_later.empty())
        return -1;
    // m_later is in arrival order and delays differ, so the earliest due time must be searched
    // for.
    int64_t first = m_later.front().due_us;
    for (const Later& l : m_later)
        first = l.due_us < first ? l.due_us : first;
    int64_t left = first - monotonic_us();
    // Rounded up so that poll never wakes before the time is due and spins: 1500 µs left gives 2
    // ms, and an overdue answer gives 0.
    return left <= 0 ? 0 : int((left + 999) / 1000);
}

void ServerEmu::send_due()
{
    // Due answers are taken out under the lock and sent outside it. send_to locks m_mutex itself
    // through terminal, check_of and trace, and that mutex is not recursive.
    std::vector<Later> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t now = monotonic_us();
        for (auto i = m_later.begin(); i != m_later.end();) {
            if (i->due_us <= now) {
                due.push_back(*i);
                i = m_later.erase(i);
            } else {
                ++i;
            }
        }
    }
    for (const Later& l : due)
        send_to(l.to, l.bytes);
}

void ServerEmu::loop()
{
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        // -1 blocks until a datagram or a wakeup arrives when no answer is held back.
        int ready = poll(fds, 2, next_due_ms());
        // Runs on every turn, whatever woke poll; an error or a timeout then just loops.
        send_due();
        if (ready <= 0)
            continue;
        // The wake descriptor ends the loop even when datagrams are still waiting.
        if (fds[1].revents)
            return;
        ServerDatagram d;
        // One datagram per turn; more queued ones make the next poll return at once.
        if (server_receive(m_socket, &d))
            handle(d);
    }
}

}  // namespace vsim
