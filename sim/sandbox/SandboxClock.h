#pragma once

#include <stdint.h>

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

struct vsim_clock_page;

namespace vsim {

// A setting of the wall clock that the daemon (or anything inside) asked for.
struct ClockSet {
    int64_t sec;
    int64_t usec;
    int64_t host_us = 0;  // when, on the host's clock; 0 when the log does not say
    std::string call;     // settimeofday, clock_settime or stime
    std::string by;       // the program's command line and its thread: "vesko-hwd (thread sys_ntp)"
};

// The terminal's wall clock: the host's real-time clock plus an offset in microseconds
// kept in a small shared file (<run_dir>/clock). Every process inside that has the
// interposition library (the daemon, the test program itself, anything they exec)
// maps the same file, so moving the offset moves all their views of time(),
// gettimeofday(), clock_gettime(CLOCK_REALTIME) and std::chrono::system_clock at once.
// The file also keeps the latest moves with their moments, by which the library puts
// the kernel's arrival stamps of datagrams on the terminal's clock as it was when they
// came. CLOCK_MONOTONIC and the host's clock are never touched.
//
// A settimeofday() or clock_settime(CLOCK_REALTIME) made inside sets the offset so the
// view becomes the requested time and appends one line to <log_dir>/clock.log
// ("settimeofday <sec> <usec> <host_us> <by>" or "clock_settime <sec> <nsec> <host_us>
// <by>", host_us the host's clock at that moment, by the program's command line and
// "(thread <name>)"); sets() reads that log.
//
// Inside the sandbox the directories are "/sim/run" and "/sim/log"; a test of the
// clock alone may point them anywhere.
class SandboxClock {
public:
    SandboxClock(const std::string& run_dir, const std::string& log_dir);
    ~SandboxClock();
    SandboxClock(const SandboxClock&) = delete;
    SandboxClock& operator=(const SandboxClock&) = delete;

    // Creates (or joins) the shared file with offset 0 when new; false (errno set) on
    // failure. In the sandbox this process's own view then follows the file too.
    bool open();

    int64_t offset_us() const;
    int64_t offset_at_us(int64_t host_us) const;  // the offset at that time of the host's clock
    void advance(int64_t usec);  // negative moves the clock back
    void set(int64_t sec);       // the view becomes sec (microseconds 0)
    int64_t now_us() const;      // the view, microseconds since the epoch
    int64_t now() const;         // the view, whole seconds
    std::vector<ClockSet> sets() const;  // the settings asked for inside, oldest first

    const std::string& path() const { return m_path; }
    const std::string& log_path() const { return m_log; }

private:
    std::string m_path;
    std::string m_log;
    vsim_clock_page* m_page = nullptr;  // the mapped file
    // The log as read so far: it only grows, so each call reads what came since, and a
    // call when nothing came costs one fstat.
    mutable std::mutex m_log_mutex;
    mutable int m_log_fd = -1;
    mutable off_t m_log_read = 0;
    mutable std::string m_log_partial;
    mutable std::vector<ClockSet> m_sets;
};

}  // namespace vsim
