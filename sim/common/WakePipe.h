#pragma once

namespace vsim {

// Wakes a thread that waits in poll: it polls fd() for POLLIN beside its own
// descriptors, and another thread calls wake(). Both ends are non-blocking, so a
// burst of wakes never blocks the waker and one drain() takes them all.
class WakePipe {
public:
    WakePipe();  // ok() is false when the pipe cannot be made
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool ok() const { return m_fds[0] >= 0; }
    int fd() const { return m_fds[0]; }
    void wake() const;
    void drain() const;

private:
    int m_fds[2] = {-1, -1};
};

}  // namespace vsim
