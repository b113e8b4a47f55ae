#include "BusPeer.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <tinyxml.h>

#include <chrono>

#include "BusBody.h"
#include "BusProto.h"
#include "Posix.h"
#include "UdpLoop.h"

namespace vsim {

namespace {

std::string endpoint_at(int port)
{
    // An empty path means no endpoint has this port; the peer then takes any valid path and names
    // its reject log "bus".
    const bus::Endpoint* e = bus::endpoint_at(port);
    return e ? e->path : "";
}

}  // namespace

bool bus_parse(const std::string& datagram, BusMessage* out)
{
    // The version word only fills out the three words; judge checks the whole request line
    // separately, so a wrong version still parses and is reported there.
    bus::Split s = bus::split(datagram);
    std::string version;
    if (!bus::words(s.head, &out->method, &out->path, &version))
        return false;
    out->has_body = s.has_body;
    out->body = s.body;
    return true;
}

bool bus_body_well_formed(const std::string& body, std::string* why)
{
    // An empty body counts as no body, which the protocol allows.
    if (body.empty())
        return true;
    // Checked before parsing because Parse gets c_str(), which ends at the first NUL, so the
    // parser would see only the text before it.
    if (body.find('\0') != std::string::npos) {
        *why = "the body holds a NUL byte";
        return false;
    }
    TiXmlDocument doc;
    doc.Parse(body.c_str());
    if (doc.Error()) {
        *why = std::string("the body is not XML (") + doc.ErrorDesc() + ")";
        return false;
    }
    // Every top-level element is counted because RootElement gives only the first, and a second
    // root must be caught too.
    int roots = 0;
    for (const TiXmlElement* e = doc.FirstChildElement(); e; e = e->NextSiblingElement())
        roots++;
    const TiXmlElement* root = doc.RootElement();
    // root is read only when exactly one element exists; with none, the first test already fails
    // and the message uses the count.
    if (roots != 1 || root->ValueStr() != bus::BODY_ROOT) {
        *why = roots == 1 ? "the body's root element is <" + root->ValueStr() + ">, not <params>"
                          : "the body has " + std::to_string(roots) + " root elements";
        return false;
    }
    return true;
}

// Rejects are logged under the endpoint's path, or under "bus" for a port no endpoint has.
BusPeer::BusPeer(int port) : m_port(port), m_endpoint(endpoint_at(port)), m_rejects(m_endpoint.empty() ? "bus" : m_endpoint)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // On any failure m_socket stays -1, so ok() is false and no thread runs.
    if (s < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each request is stamped with its arrival, not with when this thread got to it.
    stamp_arrivals(s);
    if (!udp_loop_open(s, a, m_wake))
        return;
    // The socket is stored and the thread started only after the socket is open, so loop never
    // sees an unbound socket.
    m_socket = s;
    m_thread = std::thread(&BusPeer::loop, this);
    pthread_setname_np(m_thread.native_handle(), "vsim-bus");
}

BusPeer::~BusPeer()
{
    udp_loop_close(m_thread, m_socket, m_wake);
}

void BusPeer::set_answer(int code, const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_code = code;
    m_answer = body;
    m_raw = false;
}

void BusPeer::set_raw_answer(const std::string& datagram)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = datagram;
    m_raw = true;
}

void BusPeer::set_silent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

std::vector<BusMessage> BusPeer::messages(size_t from) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An index past the end gives an empty list, so a caller can pass the count it saw earlier and
    // get only newer requests.
    if (from >= m_messages.size())
        return {};
    return std::vector<BusMessage>(m_messages.begin() + long(from), m_messages.end());
}

void BusPeer::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

bool BusPeer::wait(const std::string& path, BusMessage* out, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The deadline is fixed once, so wakeups for other paths do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t i = from; i < m_messages.size(); i++) {
            if (m_messages[i].path == path) {
                if (out)
                    *out = m_messages[i];
                return true;
            }
        }
        // After a timeout the lock is held again and the list is scanned once more, so a request
        // recorded just as the time ran out still counts. With from = 3 and five requests, only
        // indices 3 and 4 are examined.
        if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (size_t i = from; i < m_messages.size(); i++)
                if (m_messages[i].path == path) {
                    if (out)
                        *out = m_messages[i];
                    return true;
                }
            return false;
        }
    }
}

void BusPeer::loop()
{
    std::vector<char> buf(65536);
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll(fds, 2, -1) < 0)
            continue;
        // The wake pipe is checked first, so the thread stops as soon as closing begins, even with
        // datagrams still queued.
        if (fds[1].revents)
            return;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        int64_t late = 0;
        ssize_t n = recv_stamped(m_socket, buf.data(), buf.size(), 0, &from, &len, &late);
        if (n < 0)
            continue;
        // Carried over to the monotonic clock by how long ago it arrived.
        int64_t received_us = monotonic_us() - late;
        BusMessage m;
        Reply reply = judge(std::string(buf.data(), size_t(n)), &m);
        m.t_us = received_us;
        // A datagram with no request line is neither recorded nor answered.
        if (reply == UNREAD)
            continue;
        std::string answer;
        bool silent;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(m);
            // A DROPPED request is recorded but, like every request while silent, gets no answer.
            silent = m_silent || reply == DROPPED;
            // A 400 carries an empty body, whatever code or raw answer is configured.
            if (reply == NO_HANDLER)
                answer = bus::answer(bus::NO_HANDLER, "");
            else
                answer = m_raw ? m_answer : bus::answer(m_code, m_answer);
        }
        // Waiters are woken before the answer goes out, so a test may see the request before its
        // answer is sent.
        m_cond.notify_all();
        if (!silent)
            sendto(m_socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

BusPeer::Reply BusPeer::judge(const std::string& datagram, BusMessage* m)
{
    // The raw bytes are kept first, so even a rejected datagram carries what arrived.
    m->raw = datagram;
    if (datagram.empty()) {
        m_rejects.add("an empty datagram (dropped)");
        return UNREAD;
    }
    if (!bus_parse(datagram, m)) {
        m_rejects.add("not a request (dropped): " + BusBody::quote(datagram));
        return UNREAD;
    }
    if (m->method != bus::METHOD) {
        m_rejects.add("method " + m->method + ", not POST (dropped): " + BusBody::quote(datagram));
        return DROPPED;
    }
    Reply reply = HANDLER;
    bus::Split s = bus::split(datagram);
    // A wrong request line is only reported; the request still reaches the handler.
    if (!bus::request_head(s.head, m->path))
        m_rejects.add("request line " + BusBody::quote(s.head) + " is not \"POST <path> MSG/1.0\"");
    // No handler can have a path that the request line cannot carry.
    if (!bus::valid_path(m->path)) {
        m_rejects.add("path " + BusBody::quote(m->path) + " is no bus path (answered 400)");
        reply = NO_HANDLER;
    } else if (!m_endpoint.empty() && !bus::below(*bus::endpoint_named(m_endpoint), m->path)) {
        m_rejects.add("path " + m->path + " is not below " + m_endpoint + " (answered 400)");
        reply = NO_HANDLER;
    }
    // A missing blank line and a malformed body are only reported and leave the reply unchanged.
    if (!m->has_body)
        m_rejects.add("no blank line after the request line of " + m->path);
    std::string why;
    if (!bus_body_well_formed(m->body, &why))
        m_rejects.add(why + ": " + m->path + " " + BusBody::quote(m->body));
    return reply;
}

}  // namespace vsim
