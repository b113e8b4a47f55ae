#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTail.h"

namespace vsim {

// A line of a log with when it was seen (CLOCK_MONOTONIC).
struct LogLine {
    int64_t t_us = 0;
    std::string text;
};

// Follows logs that other processes append to (the daemon's standard output and error,
// the command log), all in one directory, which inotify watches: each time they grow,
// an ArrivalThread calls take_in, which reads the new lines and stamps them with the
// time right after the read. Lines that no thread took in are read and stamped when
// they are asked for.
class LogWatch {
public:
    LogWatch(const std::string& dir, const std::vector<std::string>& paths);
    ~LogWatch();
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // The inotify descriptor, for an ArrivalThread; -1 when the directory cannot be
    // watched.
    int fd() const { return m_fd; }
    // Follows one more log of the directory (one already followed stays as it is).
    void follow(const std::string& path);
    // Drains the descriptor and takes in the new lines of every log.
    void take_in();
    // The lines of path taken in since the last call, and any that came since, stamped
    // now; with flush, a last line without its line feed too.
    std::vector<LogLine> lines(const std::string& path, bool flush = false);
    // Waits until the logs hold at least count lines not asked for yet, all logs
    // together; false when they do not within timeout_ms.
    bool wait_lines(size_t count, int timeout_ms);

private:
    struct Log {
        std::string path;
        std::unique_ptr<FileTail> tail;
        std::vector<LogLine> kept;
    };
    void read_locked(Log& log, bool flush);
    size_t kept_locked() const;

    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Log> m_logs;
};

}  // namespace vsim
