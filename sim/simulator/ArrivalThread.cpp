/*
 * Runs one thread that polls the wake pipe and every watched descriptor, calling a source's reader
 * as soon as its descriptor is readable; stop wakes the pipe and joins. The descriptor list is
 * built once when loop begins, so watch has effect only before start.
 */
#include "ArrivalThread.h"

#include <errno.h>
#include <poll.h>

namespace vsim {

ArrivalThread::~ArrivalThread()
{
    stop();
}

void ArrivalThread::watch(int fd, std::function<void()> read)
{
    if (fd >= 0)
        m_sources.push_back({fd, std::move(read)});
}

bool ArrivalThread::start()
{
    // A second start while the thread runs is refused.
    if (!m_wake.ok() || m_thread.joinable())
        return false;
    m_thread = std::thread(&ArrivalThread::loop, this);
    return true;
}

void ArrivalThread::stop()
{
    if (!m_thread.joinable())
        return;
    m_wake.wake();
    m_thread.join();
}

void ArrivalThread::loop()
{
    std::vector<pollfd> fds;
    fds.push_back({m_wake.fd(), POLLIN, 0});
    for (const Source& s : m_sources)
        fds.push_back({s.fd, POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // An event on the wake pipe ends the loop before any ready source is read.
        if (fds[0].revents)
            return;
        // Slot 0 is the wake pipe, so poll slot i belongs to source i - 1.
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents & POLLIN)
                m_sources[i - 1].read();
    }
}

}  // namespace vsim
