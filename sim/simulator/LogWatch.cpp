/*
 * Keeps, for each followed log, the lines read but not yet asked for, each stamped with the
 * monotonic time just after its read. take_in drains the inotify descriptor, reads every log and
 * then wakes wait_lines. lines reads one log once more and hands over its kept lines, leaving that
 * log's list empty. Everything except draining the descriptor runs under m_mutex.
 */
#include "LogWatch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

#include "Posix.h"

namespace vsim {

LogWatch::LogWatch(const std::string& dir, const std::vector<std::string>& paths)
{
    for (const std::string& p : paths)
        m_logs.push_back({p, std::unique_ptr<FileTail>(new FileTail(p)), {}});
    // If inotify cannot start or the directory cannot be watched, m_fd stays -1 and lines are read
    // only when asked for.
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A log made or truncated anew shows as a modification too.
    if (m_fd >= 0 && inotify_add_watch(m_fd, dir.c_str(), IN_MODIFY | IN_CREATE) < 0) {
        close(m_fd);
        m_fd = -1;
    }
}

LogWatch::~LogWatch()
{
    if (m_fd >= 0)
        close(m_fd);
}

void LogWatch::follow(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A path already followed is left alone, so its kept lines stay.
    for (const Log& log : m_logs)
        if (log.path == path)
            return;
    m_logs.push_back({path, std::unique_ptr<FileTail>(new FileTail(path)), {}});
}

void LogWatch::take_in()
{
    // The events only say that something grew: every log is read.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    // Reads until the nonblocking descriptor has no more events, discarding them; an error ends
    // the loop too.
    while (m_fd >= 0 && read(m_fd, buf, sizeof(buf)) > 0) {
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Log& log : m_logs)
            read_locked(log, false);
    }
    // Notified after the lock is released; each waiter checks the count again under the lock.
    m_cond.notify_all();
}

void LogWatch::read_locked(Log& log, bool flush)
{
    std::vector<std::string> got = log.tail->lines(flush);
    // After the read: every line read was written by then.
    int64_t now = monotonic_us();
    for (std::string& l : got)
        log.kept.push_back({now, std::move(l)});
}

std::vector<LogLine> LogWatch::lines(const std::string& path, bool flush)
{
    std::vector<LogLine> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Log& log : m_logs)
        if (log.path == path) {
            read_locked(log, flush);
            // swap hands over the kept lines and leaves the log's list empty, so each line is
            // returned once. A path not followed gives an empty result.
            out.swap(log.kept);
        }
    return out;
}

size_t LogWatch::kept_locked() const
{
    size_t n = 0;
    for (const Log& log : m_logs)
        n += log.kept.size();
    return n;
}

bool LogWatch::wait_lines(size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate counts all logs together and covers spurious wakeups. On timeout, wait_for
    // returns its last value.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return kept_locked() >= count; });
}

}  // namespace vsim
