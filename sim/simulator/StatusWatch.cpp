/*
 * Collects changes to the files of one directory through a non-blocking inotify descriptor.
 * take_in drains the pending events, reads each changed file's content at once, and queues the
 * changes under a mutex. changes hands the queue over and empties it. wait_changes blocks on a
 * condition variable that take_in signals, so another thread has to keep calling take_in, for
 * instance when fd() becomes readable, or the wait only ends at its timeout.
 */
#include "StatusWatch.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

#include "Posix.h"

namespace vsim {

StatusWatch::StatusWatch(const std::string& dir) : m_dir(dir)
{
    // When either call fails, m_fd stays negative: ok() is false and take_in does nothing.
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    // IN_CLOSE_WRITE rather than a modify event, so a file is read once its writer closes it and
    // not halfway through a write.
    if (inotify_add_watch(m_fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
        close(m_fd);
        m_fd = -1;
    }
}

StatusWatch::~StatusWatch()
{
    if (m_fd >= 0)
        close(m_fd);
}

std::vector<StatusChange> StatusWatch::changes()
{
    take_in();
    std::vector<StatusChange> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out.swap(m_kept);
    return out;
}

bool StatusWatch::wait_changes(size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts the changes queued and not yet taken by changes(), so changes queued before this call
    // count toward count too.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_kept.size() >= count; });
}

void StatusWatch::take_in()
{
    if (m_fd < 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Room for sixteen events whose names are of the longest length, per read.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        ssize_t n = read(m_fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        // Every event from one read gets the same stamp.
        int64_t now = monotonic_us();
        for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
            // e->len includes the name's padding, so off lands on the next event.
            off += ssize_t(sizeof(inotify_event) + e->len);
            // An event without a name concerns the watched directory itself.
            if (e->len == 0 || (e->mask & IN_ISDIR))
                continue;
            StatusChange c;
            c.t_us = now;
            c.path = m_dir + "/" + e->name;
            c.removed = (e->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
            if (!c.removed) {
                int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd >= 0) {
                    char text[MAX_TEXT];
                    // A single read of at most MAX_TEXT bytes: a longer file is cut, and an empty
                    // or unreadable one leaves text empty.
                    ssize_t got = read(fd, text, sizeof(text));
                    if (got > 0)
                        c.text.assign(text, size_t(got));
                    close(fd);
                }
            }
            m_kept.push_back(c);
        }
    }
    // Signals even when nothing new was read; the waiters' predicate decides.
    m_cond.notify_all();
}

}  // namespace vsim
