#include "QuitWatch.h"

#include <poll.h>

#include <chrono>

namespace vsim {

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
        if (left <= 0)
            return true;
        if (m_fd >= 0 ? ::poll(&p, 1, left) > 0 : ::poll(nullptr, 0, left) > 0) {
            m_quit = true;
            return false;
        }
    }
}

}  // namespace vsim
