#pragma once

#include <atomic>

namespace vsim {

// The request to end: a descriptor that becomes readable when it comes (the pipe a
// signal handler writes to), remembered once seen. Pauses end early when it comes, so
// that a script's wait never holds up a Ctrl-C.
class QuitWatch {
public:
    explicit QuitWatch(int fd) : m_fd(fd) {}  // fd -1: only set() requests

    bool requested();
    void set() { m_quit = true; }
    // Sleeps ms; false, at once or when it comes, when the end is requested.
    bool pause_ms(int ms);

    // Makes SIGINT, SIGTERM and SIGHUP each write a byte to a pipe and ignores SIGPIPE;
    // returns the pipe's read end, for a QuitWatch, or -1 when it cannot be made. Once
    // a process: the handler writes to the one pipe.
    static int signal_pipe();

private:
    const int m_fd;
    std::atomic<bool> m_quit{false};
};

}  // namespace vsim
