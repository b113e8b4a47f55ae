/*
 * Relays datagrams between the terminals on the building's bridge and a real server, reached
 * through one connected socket per terminal. The constructor binds the inside socket and starts
 * loop() on its own thread only if every step succeeds and both lists match in length; otherwise
 * ok() stays false. loop() polls the wake pipe, the inside socket and each outside socket,
 * forwards each datagram to the paired side and hands a copy to the tap from set_trace(). The
 * mutex guards that tap against a concurrent change. The destructor wakes the loop, joins it, then
 * closes the sockets.
 */
#include "ServerRelay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Posix.h"

namespace vsim {

ServerRelay::ServerRelay(const std::string& address, int port, const std::vector<std::string>& terminals,
                         const std::vector<int>& outside)
    : m_port(port), m_terminals(terminals), m_outside(outside), m_terminal_port(terminals.size(), 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || !m_wake.ok() ||
        m_outside.size() != m_terminals.size()) {
        if (s >= 0)
            close(s);
        return;
    }
    m_inside = s;
    m_thread = std::thread(&ServerRelay::loop, this);
    pthread_setname_np(m_thread.native_handle(), "vsim-relay");
}

ServerRelay::~ServerRelay()
{
    if (m_thread.joinable()) {
        // The loop returns on any event on the wake fd, so the join does not wait on a blocked
        // poll.
        m_wake.wake();
        m_thread.join();
    }
    if (m_inside >= 0)
        close(m_inside);
    for (int fd : m_outside)
        if (fd >= 0)
            close(fd);
}

void ServerRelay::set_trace(Tap tap)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tap = std::move(tap);
}

void ServerRelay::tap(const std::vector<uint8_t>& bytes, bool outgoing, const std::string& peer, int port)
{
    ServerDatagram d;
    d.bytes = bytes;
    d.outgoing = outgoing;
    d.peer = peer;
    d.peer_port = port;
    d.t_us = monotonic_us();
    d.wall_us = host_realtime_us();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The tap runs under m_mutex on the relay thread, so set_trace() waits while a datagram is
    // being traced.
    if (m_tap)
        m_tap(d, ServerEmu::describe(d));
}

void ServerRelay::loop()
{
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    std::vector<pollfd> p;
    p.push_back({m_wake.fd(), POLLIN, 0});
    p.push_back({m_inside, POLLIN, 0});
    for (int fd : m_outside)
        p.push_back({fd, POLLIN, 0});
    for (;;) {
        // poll has no timeout; EINTR retries, and any other error ends the loop.
        if (poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[0].revents)
            return;
        if (p[1].revents) {
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            ssize_t n = recvfrom(m_inside, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &size);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            // A datagram from an address not in m_terminals, or a failed receive, is dropped; the
            // sender's port is kept so the server's datagrams for that terminal go back to it.
            for (size_t i = 0; n >= 0 && i < m_terminals.size(); i++)
                if (m_terminals[i] == text) {
                    std::vector<uint8_t> bytes(buf.begin(), buf.begin() + n);
                    m_terminal_port[i] = ntohs(from.sin_port);
                    tap(bytes, false, text, m_terminal_port[i]);
                    (void)!send(m_outside[i], bytes.data(), bytes.size(), MSG_DONTWAIT);
                    break;
                }
        }
        for (size_t i = 0; i < m_outside.size(); i++) {
            if (!p[2 + i].revents)
                continue;
            ssize_t n = recv(m_outside[i], buf.data(), buf.size(), MSG_DONTWAIT);
            // Until the terminal has spoken, its port is its server port.
            if (n < 0)
                continue;
            int port = m_terminal_port[i] ? m_terminal_port[i] : m_port;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, m_terminals[i].c_str(), &to.sin_addr);
            std::vector<uint8_t> bytes(buf.begin(), buf.begin() + n);
            tap(bytes, true, m_terminals[i], port);
            (void)!sendto(m_inside, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                          sizeof(to));
        }
    }
}

}  // namespace vsim
