#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vsim {

// A change of a status file in a watched directory.
struct StatusChange {
    std::string path;
    bool removed = false;
    std::string text;  // what the file holds when the change is noticed (cut to MAX_TEXT)
    int64_t t_us = 0;  // CLOCK_MONOTONIC, when it was noticed
};

// Watches one directory (the terminal's "/var/etc") with inotify and reports every
// file that was written and closed, moved in or out, or removed, with its content.
// A file written again with the same content is reported again: the write is the
// news. (The kernel merges identical events that follow each other unread.)
class StatusWatch {
public:
    explicit StatusWatch(const std::string& dir);
    ~StatusWatch();
    StatusWatch(const StatusWatch&) = delete;
    StatusWatch& operator=(const StatusWatch&) = delete;

    bool ok() const { return m_fd >= 0; }
    // The inotify descriptor, for an ArrivalThread that calls take_in as it wakes.
    int fd() const { return m_fd; }
    // Takes in the changes noticed so far, each stamped right after its event was
    // read; never blocks.
    void take_in();
    // The changes taken in since the last call and any noticed now; never blocks.
    std::vector<StatusChange> changes();
    // Waits until at least count changes are taken in and not asked for yet; false when
    // they are not within timeout_ms.
    bool wait_changes(size_t count, int timeout_ms);

    enum { MAX_TEXT = 1024 };

private:
    std::string m_dir;
    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<StatusChange> m_kept;
};

}  // namespace vsim
