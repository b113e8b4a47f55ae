/*
 * A self-pipe turns quit signals into a readable descriptor. The handler writes the signal number
 * as one byte to the write end, and QuitWatch polls the read end without ever reading it, so the
 * pipe stays readable and every watch on it sees the request. m_quit latches the request once it
 * has been seen, or once set() is called.
 */
#include "QuitWatch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>

namespace vsim {

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int sig)
{
    // errno is restored so that the interrupted code never sees the handler's write change it.
    int saved = errno;
    char c = char(sig);
    (void)!write(g_signal_pipe[1], &c, 1);
    errno = saved;
}

}  // namespace

int QuitWatch::signal_pipe()
{
    // Later calls return the same read end without installing the handlers again.
    if (g_signal_pipe[0] >= 0)
        return g_signal_pipe[0];
    if (pipe2(g_signal_pipe, O_CLOEXEC) < 0)
        return -1;
    // A burst of signals never blocks the handler.
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa = {};
    sa.sa_handler = on_quit_signal;
    // SA_RESTART keeps system calls interrupted elsewhere from failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return g_signal_pipe[0];
}

bool QuitWatch::requested()
{
    if (m_quit)
        return true;
    pollfd p = {m_fd, POLLIN, 0};
    if (m_fd >= 0 && ::poll(&p, 1, 0) > 0)
        m_quit = true;
    return m_quit;
}

bool QuitWatch::pause_ms(int ms)
{
    if (m_quit)
        return false;
    pollfd p = {m_fd, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                           .count());
        // The time left is worked out again on each pass, so a poll that returns early without
        // input sleeps only for the rest.
        if (left <= 0)
            return true;
        if (m_fd >= 0 ? ::poll(&p, 1, left) > 0 : ::poll(nullptr, 0, left) > 0) {
            m_quit = true;
            return false;
        }
    }
}

}  // namespace vsim
