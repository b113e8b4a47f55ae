/*
 * Talks to the terminal's bridge over one loopback UDP socket. It receives on the listen port and
 * sends bus bytes to bridge::TO_BUS. The constructor opens the socket and starts a thread that
 * records each datagram with its monotonic arrival time under the mutex and wakes waiters; the
 * destructor stops it through the wake pipe. If setup fails, m_socket stays -1, no thread is
 * started, and send returns false.
 */
#include "BridgeClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Posix.h"
#include "UdpLoop.h"

namespace vsim {

BridgeClient::BridgeClient(int listen_port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    stamp_arrivals(s);
    if (!udp_loop_open(s, loopback_address(listen_port), m_wake))
        return;
    m_socket = s;
    m_thread = std::thread(&BridgeClient::loop, this);
}

BridgeClient::~BridgeClient()
{
    udp_loop_close(m_thread, m_socket, m_wake);
}

bool BridgeClient::send(const std::vector<uint8_t>& bytes)
{
    if (m_socket < 0)
        return false;
    sockaddr_in to = loopback_address(bridge::TO_BUS);
    return sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           ssize_t(bytes.size());
}

std::vector<BridgeDatagram> BridgeClient::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool BridgeClient::wait_received(size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The test is strictly more than count: passing received().size() waits for the next datagram,
    // and passing 0 waits for the first.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&]() { return m_received.size() > count; });
}

void BridgeClient::loop()
{
    for (;;) {
        pollfd p[2] = {{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A wake on the pipe ends the thread before it reads, even if a datagram is waiting.
        if (p[1].revents)
            return;
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        int64_t late = 0;
        ssize_t n = recv_stamped(m_socket, buf, sizeof(buf), 0, &from, &from_len, &late);
        if (n < 0)
            continue;
        // The arrival time is now moved back by late, so the time a datagram is stamped with does
        // not depend on how soon this thread got to it.
        int64_t arrived = monotonic_us() - late;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back({std::vector<uint8_t>(buf, buf + n), arrived});
        }
        m_cond.notify_all();
    }
}

}  // namespace vsim
