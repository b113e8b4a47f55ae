/*
 * Maps the shared clock page from the run directory, reads and moves the offset it holds, and
 * reads the clock log of settings made inside. Until open() succeeds m_page is null: offset_us and
 * offset_at_us return 0, advance and set do nothing, and now_us is the host's clock. sets() keeps
 * its own read position into the log under m_log_mutex, so each call parses only what was appended
 * since the previous one.
 */
#include "SandboxClock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "Posix.h"
#include "Sandbox.h"
#include "vsim_proto.h"

namespace vsim {

namespace {

// Rounds toward negative infinity, where C++ division truncates. For -1500000 / 1000000, q is -1
// and the remainder -500000 is nonzero with signs differing, so the result is -2. This keeps now()
// right for views before the epoch.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// One line of the clock log, when it is a setting.
void parse_set(const std::string& line, std::vector<ClockSet>* sets)
{
    std::istringstream words(line);
    std::string call;
    long long sec = 0;
    long long frac = 0;
    long long host_us = 0;
    // Name, seconds and fraction are required, and a line lacking them is dropped. host_us is
    // optional and becomes 0, and the rest of the line after leading blanks is `by`.
    if (!(words >> call >> sec >> frac))
        return;
    if (!(words >> host_us))
        host_us = 0;
    std::string by;
    std::getline(words >> std::ws, by);
    // clock_settime logs nanoseconds, so "clock_settime 100 2500000" gives usec 2500. Lines naming
    // any other call add nothing.
    if (call == "clock_settime")
        sets->push_back(ClockSet{sec, frac / 1000, host_us, call, by});
    else if (call == "settimeofday" || call == "stime")
        sets->push_back(ClockSet{sec, frac, host_us, call, by});
}

}  // namespace

SandboxClock::SandboxClock(const std::string& run_dir, const std::string& log_dir)
    : m_path(run_dir + "/" VSIM_CLOCK_FILE), m_log(log_dir + "/" VSIM_CLOCK_LOG)
{
}

SandboxClock::~SandboxClock()
{
    if (m_log_fd >= 0)
        close(m_log_fd);
    if (m_page)
        munmap(m_page, sizeof(vsim_clock_page));
}

bool SandboxClock::open()
{
    if (m_page)
        return true;
    // There is no O_TRUNC, so joining an existing file keeps its offset.
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    void* p = MAP_FAILED;
    // The file is only extended when it is shorter than a page. ftruncate fills the new bytes with
    // zeros, which is how a new file starts at offset 0.
    if (fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(vsim_clock_page)) ||
                                ftruncate(fd, sizeof(vsim_clock_page)) == 0))
        p = mmap(nullptr, sizeof(vsim_clock_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // errno is saved because close() may overwrite the cause of a failed fstat, ftruncate or mmap.
    int e = errno;
    close(fd);
    if (p == MAP_FAILED) {
        errno = e;
        return false;
    }
    m_page = static_cast<vsim_clock_page*>(p);
    vsim_clock_attach();
    return true;
}

int64_t SandboxClock::offset_us() const
{
    // The load is atomic because other processes mapping the same file write this field
    // concurrently.
    return m_page ? __atomic_load_n(&m_page->offset_us, __ATOMIC_RELAXED) : 0;
}

int64_t SandboxClock::offset_at_us(int64_t host_us) const
{
    return m_page ? vsim_clock_offset_at(m_page, host_us) : 0;
}

void SandboxClock::advance(int64_t usec)
{
    if (m_page)
        vsim_clock_move_offset(m_page, host_realtime_us(), usec, true);
}

void SandboxClock::set(int64_t sec)
{
    if (m_page) {
        int64_t host_us = host_realtime_us();
        // The move is the requested time minus the host's time now. For sec 10 and host_us 4000000
        // that is 6000000, so the view at that moment is exactly 10 s.
        vsim_clock_move_offset(m_page, host_us, sec * 1000000 - host_us, false);
    }
}

int64_t SandboxClock::now_us() const
{
    return host_realtime_us() + offset_us();
}

int64_t SandboxClock::now() const
{
    return floor_div(now_us(), 1000000);
}

std::vector<ClockSet> SandboxClock::sets() const
{
    std::lock_guard<std::mutex> lock(m_log_mutex);
    if (m_log_fd < 0)
        m_log_fd = ::open(m_log.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (m_log_fd < 0 || fstat(m_log_fd, &st) != 0)
        return m_sets;
    // A log shorter than what was already read has been replaced, so everything parsed from it is
    // discarded.
    if (st.st_size < m_log_read) {  // a new log: read it from its start
        m_log_read = 0;
        m_log_partial.clear();
        m_sets.clear();
    }
    char buf[4096];
    ssize_t n;
    // pread at the remembered position reads only the bytes appended since the last call, and
    // leaves the descriptor's file offset unused.
    while ((n = pread(m_log_fd, buf, sizeof(buf), m_log_read)) > 0) {
        m_log_read += n;
        m_log_partial.append(buf, size_t(n));
    }
    size_t start = 0, nl;
    while ((nl = m_log_partial.find('\n', start)) != std::string::npos) {
        parse_set(m_log_partial.substr(start, nl - start), &m_sets);
        start = nl + 1;
    }
    m_log_partial.erase(0, start);
    // A last line without its line feed counts, and is read again once it has one.
    if (m_log_partial.empty())
        return m_sets;
    // The unterminated tail is parsed into a copy, so m_sets only ever holds lines that ended with
    // a line feed.
    std::vector<ClockSet> out = m_sets;
    parse_set(m_log_partial, &out);
    return out;
}

}  // namespace vsim
