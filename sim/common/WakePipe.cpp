/*
 * Owns a non-blocking, close-on-exec pipe: wake() writes one byte, drain() reads until the pipe is
 * empty, and the destructor closes both ends.
 */
#include "WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace vsim {

WakePipe::WakePipe()
{
    if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        m_fds[0] = m_fds[1] = -1;
}

WakePipe::~WakePipe()
{
    for (int fd : m_fds)
        if (fd >= 0)
            close(fd);
}

void WakePipe::wake() const
{
    char c = 0;
    if (m_fds[1] >= 0)
        (void)!::write(m_fds[1], &c, 1);
}

void WakePipe::drain() const
{
    char buf[64];
    while (m_fds[0] >= 0 && ::read(m_fds[0], buf, sizeof(buf)) > 0) {
    }
}

}  // namespace vsim
