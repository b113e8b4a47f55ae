/*
 * Runs one half of a datagram relay on its own thread, polling a wake pipe, a SOCK_SEQPACKET link
 * to the other half, the listening sockets and one socket per conversation. A datagram taken at a
 * listener goes over the link as a REQUEST with a 5-byte header naming the listening port and the
 * sender's port. The receiving half sends it on from that sender's conversation socket, creating
 * one as needed. What arrives at that socket returns as an ANSWER and leaves the listener toward
 * the sender. Conversations are created, refreshed and closed under m_mutex and expire after
 * IDLE_MS.
 */
#include "BusRelay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "BusProto.h"
#include "Posix.h"

namespace vsim {

namespace {

// Port 0 lets the system choose a port, as it does for conversation sockets. On failure the socket
// is closed and -1 is returned with *error set.
int udp_socket(int port, std::string* error)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    sockaddr_in a = loopback_address(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        *error = "127.0.0.1:" + std::to_string(port) + " is taken (" + strerror(errno) + ")";
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

// m_buffer holds a link header plus the largest bus datagram, so a whole link message fits in it.
// Every read shares it, and only the relay thread reads.
BusRelay::BusRelay(int link) : m_link(link), m_buffer(HEADER + bus::BUFFER_SIZE) {}

BusRelay::~BusRelay()
{
    // The thread is stopped first because it polls the sockets closed below.
    stop();
    for (auto& l : m_listeners)
        close(l.second);
    for (auto& c : m_conversations)
        close(c.second.socket);
    if (m_link >= 0)
        close(m_link);
}

bool BusRelay::listen(int port, std::string* error)
{
    int s = udp_socket(port, error);
    if (s < 0)
        return false;
    m_listeners[port] = s;
    return true;
}

void BusRelay::set_callback(std::function<void(const Event&)> fn)
{
    m_callback = std::move(fn);
}

bool BusRelay::start()
{
    // listen() must come before this: loop and from_link read m_listeners without a lock.
    if (m_link < 0 || !m_wake.ok())
        return false;
    m_thread = std::thread(&BusRelay::loop, this);
    return true;
}

void BusRelay::stop()
{
    if (!m_thread.joinable())
        return;
    m_wake.wake();
    m_thread.join();
    // The other half sees the link end.
    shutdown(m_link, SHUT_RDWR);
}

size_t BusRelay::conversations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conversations.size();
}

void BusRelay::loop()
{
    // The poll set is rebuilt on every turn because conversations come and go. Its order is wake,
    // link, listeners, then conversations, so index 2+i is ports[i] and index 2+ports.size()+i is
    // keys[i]. The 1000 ms timeout lets close_idle run even without traffic.
    std::vector<pollfd> fds;
    std::vector<int> ports;
    std::vector<Key> keys;
    for (;;) {
        fds.clear();
        ports.clear();
        keys.clear();
        fds.push_back({m_wake.fd(), POLLIN, 0});
        fds.push_back({m_link, POLLIN, 0});
        for (auto& l : m_listeners) {
            fds.push_back({l.second, POLLIN, 0});
            ports.push_back(l.first);
        }
        for (auto& c : m_conversations) {
            fds.push_back({c.second.socket, POLLIN, 0});
            keys.push_back(c.first);
        }
        int ready = poll(fds.data(), fds.size(), 1000);
        // EINTR only starts another turn; any other poll error ends the thread.
        if (ready < 0 && errno != EINTR)
            return;
        // Any event on the wake pipe ends the loop, which is how stop() ends it.
        if (fds[0].revents)
            return;
        if (fds[1].revents & (POLLHUP | POLLERR))
            return;  // the other half has ended
        if (fds[1].revents & POLLIN)
            from_link();
        for (size_t i = 0; i < ports.size(); i++)
            if (fds[2 + i].revents & POLLIN)
                from_listener(fds[2 + i].fd, ports[i]);
        for (size_t i = 0; i < keys.size(); i++)
            if (fds[2 + ports.size() + i].revents & POLLIN)
                from_conversation(keys[i], fds[2 + ports.size() + i].fd);
        close_idle(monotonic_us());
    }
}

void BusRelay::from_listener(int socket, int port)
{
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    ssize_t n = recvfrom(socket, m_buffer.data(), m_buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0)
        return;
    // The sender's port travels as the peer, so the other half keeps one conversation per sender
    // and the answer finds its way back to it.
    int peer = ntohs(from.sin_port);
    report(false, false, port, peer, m_buffer.data(), size_t(n));
    send_link(REQUEST, port, peer, m_buffer.data(), size_t(n));
}

void BusRelay::from_conversation(const Key& key, int socket)
{
    {
        // The link may have closed this conversation in the same turn, and a new one
        // may have its descriptor.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto c = m_conversations.find(key);
        if (c == m_conversations.end() || c->second.socket != socket)
            return;
        // Refreshing used_us here keeps a conversation that is still answering from being closed
        // as idle.
        c->second.used_us = monotonic_us();
    }
    ssize_t n = recv(socket, m_buffer.data(), m_buffer.size(), 0);
    if (n < 0)
        return;
    report(false, true, key.first, key.second, m_buffer.data(), size_t(n));
    send_link(ANSWER, key.first, key.second, m_buffer.data(), size_t(n));
}

void BusRelay::from_link()
{
    ssize_t n = recv(m_link, m_buffer.data(), m_buffer.size(), 0);
    // A receive error, or a message shorter than the header, is dropped.
    if (n < HEADER)
        return;
    uint8_t kind = m_buffer[0];
    int port = m_buffer[1] << 8 | m_buffer[2];
    int peer = m_buffer[3] << 8 | m_buffer[4];
    const uint8_t* data = m_buffer.data() + HEADER;
    size_t size = size_t(n) - HEADER;
    // A request goes to the same port on this loopback from the sender's conversation socket, so
    // its answer arrives at that socket. An answer leaves the listening socket toward the original
    // sender's port, so it seems to come from the port the request went to.
    if (kind == REQUEST) {
        Conversation* c = conversation({port, peer});
        if (!c)
            return;
        report(true, false, port, peer, data, size);
        sockaddr_in to = loopback_address(port);
        sendto(c->socket, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } else if (kind == ANSWER) {
        auto l = m_listeners.find(port);
        if (l == m_listeners.end())
            return;
        report(true, true, port, peer, data, size);
        sockaddr_in to = loopback_address(peer);
        sendto(l->second, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
}

BusRelay::Conversation* BusRelay::conversation(const Key& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t now = monotonic_us();
    auto c = m_conversations.find(key);
    if (c != m_conversations.end()) {
        c->second.used_us = now;
        return &c->second;
    }
    // At the limit, the least recently used conversation is closed. If the new socket then cannot
    // be made, the request is dropped.
    if (m_conversations.size() >= MAX_CONVERSATIONS) {
        auto oldest = m_conversations.begin();
        for (auto i = m_conversations.begin(); i != m_conversations.end(); ++i)
            if (i->second.used_us < oldest->second.used_us)
                oldest = i;
        close(oldest->second.socket);
        m_conversations.erase(oldest);
    }
    std::string error;
    Conversation fresh;
    fresh.socket = udp_socket(0, &error);
    if (fresh.socket < 0)
        return nullptr;
    fresh.used_us = now;
    return &(m_conversations[key] = fresh);
}

void BusRelay::close_idle(int64_t now_us)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto c = m_conversations.begin(); c != m_conversations.end();) {
        // With IDLE_MS at 60000, a conversation last used at 10 s closes on the first turn after
        // 70 s.
        if (now_us - c->second.used_us > int64_t(IDLE_MS) * 1000) {
            close(c->second.socket);
            c = m_conversations.erase(c);
        } else {
            ++c;
        }
    }
}

void BusRelay::send_link(uint8_t kind, int port, int peer, const uint8_t* data, size_t n)
{
    // Ports go most significant byte first: 5000 becomes 0x13, 0x88. The header and the datagram
    // go out as one seqpacket message, and MSG_NOSIGNAL keeps a closed link from raising SIGPIPE.
    uint8_t head[HEADER] = {kind, uint8_t(port >> 8), uint8_t(port), uint8_t(peer >> 8), uint8_t(peer)};
    iovec iov[2] = {{head, sizeof(head)}, {const_cast<uint8_t*>(data), n}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    sendmsg(m_link, &mh, MSG_NOSIGNAL);
}

void BusRelay::report(bool inbound, bool answer, int port, int peer, const uint8_t* data, size_t n)
{
    // The callback runs on the relay thread and gets a copy of the datagram as a string.
    if (!m_callback)
        return;
    Event e;
    e.inbound = inbound;
    e.answer = answer;
    e.port = port;
    e.peer = peer;
    e.datagram.assign(reinterpret_cast<const char*>(data), n);
    m_callback(e);
}

}  // namespace vsim
