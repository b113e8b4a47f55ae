// The wall clock inside the sandbox: the host's clock plus the offset in the shared
// clock file. Setting the clock moves the offset and is logged; the host's clock is
// never set, and outside a sandbox setting it is refused. The kernel's arrival stamps
// of datagrams are put on the same clock, with the offset of the moment they name.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vsim_next.h"
#include "vsim_proto.h"

using namespace vsim_preload;

namespace {

const char k_clock_path[] = VSIM_RUN_DIR "/" VSIM_CLOCK_FILE;
const char k_log_path[] = VSIM_LOG_DIR "/" VSIM_CLOCK_LOG;

// Largest time the kernel accepts for the real-time clock, in seconds.
const int64_t k_max_sec = 9223372036LL - 1;

std::atomic<vsim_clock_page*> g_page{nullptr};
std::atomic<int> g_looked{0};
pthread_mutex_t g_attach_mutex = PTHREAD_MUTEX_INITIALIZER;

vsim_clock_page* map_clock(bool create)
{
    int fd = real_open(k_clock_path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0)
        return nullptr;
    struct stat st;
    void* p = MAP_FAILED;
    bool sized = fstat(fd, &st) == 0 &&
                 (st.st_size >= static_cast<off_t>(sizeof(vsim_clock_page)) ||
                  (create && ftruncate(fd, sizeof(vsim_clock_page)) == 0));
    if (sized)
        p = mmap(nullptr, sizeof(vsim_clock_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    real_close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    return static_cast<vsim_clock_page*>(p);
}

// Looks for the clock file under the lock; an earlier mapping is kept when the file
// cannot be found. A replaced mapping is never unmapped, since a reader on another
// thread may still be using it.
vsim_clock_page* attach(bool create)
{
    pthread_mutex_lock(&g_attach_mutex);
    vsim_clock_page* p = map_clock(create);
    if (p)
        g_page.store(p, std::memory_order_release);
    else
        p = g_page.load(std::memory_order_acquire);
    g_looked.store(1, std::memory_order_release);
    pthread_mutex_unlock(&g_attach_mutex);
    return p;
}

vsim_clock_page* page()
{
    vsim_clock_page* p = g_page.load(std::memory_order_acquire);
    if (!p && !g_looked.load(std::memory_order_acquire))
        p = attach(false);
    return p;
}

int64_t offset_us()
{
    vsim_clock_page* p = page();
    return p ? __atomic_load_n(&p->offset_us, __ATOMIC_RELAXED) : 0;
}

bool in_sandbox()
{
    struct stat st;
    return stat(VSIM_RUN_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

void add_offset(struct timespec* ts, int64_t off)
{
    int64_t ns = static_cast<int64_t>(ts->tv_nsec) + (off % 1000000) * 1000;
    int64_t sec = static_cast<int64_t>(ts->tv_sec) + off / 1000000;
    if (ns < 0) {
        ns += 1000000000;
        --sec;
    } else if (ns >= 1000000000) {
        ns -= 1000000000;
        ++sec;
    }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(ns);
}

bool is_wall_clock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

// Reads a small file of /proc whole into buf (NULs, as in a command line, become
// spaces; a trailing line feed goes). Returns its length.
size_t proc_text(const char* path, char* buf, size_t size)
{
    int fd = real_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ssize_t n = real_read(fd, buf, size - 1);
    real_close(fd);
    size_t len = n > 0 ? size_t(n) : 0;
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\0'))
        len--;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == '\0' || buf[i] == '\n')
            buf[i] = ' ';
    buf[len] = '\0';
    return len;
}

// Makes the view read sec + nsec from now on and logs the request with what made it:
// the program's command line and the thread's name. Returns 0 or -1 with errno set,
// as the system call would.
int set_view(const char* call, int64_t sec, int64_t frac, int64_t frac_per_sec)
{
    if (!in_sandbox()) {
        errno = EPERM;
        return -1;
    }
    if (sec < 0 || sec > k_max_sec || frac < 0 || frac >= frac_per_sec) {
        errno = EINVAL;
        return -1;
    }
    vsim_clock_page* p = g_page.load(std::memory_order_acquire);
    if (!p)
        p = attach(true);
    if (!p) {
        errno = EIO;
        return -1;
    }
    int64_t target = sec * 1000000 + frac / (frac_per_sec / 1000000);
    int64_t host_us = real_realtime_us();
    vsim_clock_move_offset(p, host_us, target - host_us, false);

    char program[96];
    char thread[32];
    proc_text("/proc/self/cmdline", program, sizeof(program));
    proc_text("/proc/thread-self/comm", thread, sizeof(thread));
    char line[256];
    int n = snprintf(line, sizeof(line), "%s %lld %lld %lld %s (thread %s)\n", call, static_cast<long long>(sec),
                     static_cast<long long>(frac), static_cast<long long>(host_us), program, thread);
    int fd = real_open(k_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (n > 0 && n < static_cast<int>(sizeof(line)))
            (void)!write(fd, line, static_cast<size_t>(n));
        real_close(fd);
    }
    return 0;
}

// The kernel's stamp layouts: the old ones in the machine's long, the new ones (which a
// program built with a 64-bit time_t on a 32-bit machine gets) in 64 bits.
struct StampLayout {
    int type;
    bool wide;
    int count;
    int64_t per_sec;
};
const StampLayout k_stamps[] = {
    {29, false, 1, 1000000},     // SO_TIMESTAMP_OLD: seconds, microseconds
    {35, false, 1, 1000000000},  // SO_TIMESTAMPNS_OLD: seconds, nanoseconds
    {37, false, 3, 1000000000},  // SO_TIMESTAMPING_OLD: three of them
    {63, true, 1, 1000000},      // SO_TIMESTAMP_NEW
    {64, true, 1, 1000000000},   // SO_TIMESTAMPNS_NEW
    {65, true, 3, 1000000000},   // SO_TIMESTAMPING_NEW
};

template <typename Word>
void shift_stamps(unsigned char* data, size_t length, const StampLayout& layout, const vsim_clock_page* p)
{
    Word pair[2];
    int64_t per_us = layout.per_sec / 1000000;
    for (int i = 0; i < layout.count && (size_t(i) + 1) * sizeof(pair) <= length; i++) {
        memcpy(pair, data + size_t(i) * sizeof(pair), sizeof(pair));
        int64_t sec = static_cast<int64_t>(pair[0]);
        int64_t frac = static_cast<int64_t>(pair[1]);
        if (sec == 0 && frac == 0)  // a stamp the kernel did not take
            continue;
        int64_t host_us = sec * 1000000 + frac / per_us;
        int64_t us = host_us + vsim_clock_offset_at(p, host_us);
        int64_t s = us / 1000000;
        int64_t rest = us % 1000000;
        if (rest < 0) {
            rest += 1000000;
            --s;
        }
        pair[0] = static_cast<Word>(s);
        pair[1] = static_cast<Word>(rest * per_us + frac % per_us);
        memcpy(data + size_t(i) * sizeof(pair), pair, sizeof(pair));
    }
}

// The control buffer is the caller's and may lie at any address (a program's byte array
// on its stack): its headers are copied out rather than read in place.
void shift_arrival_stamps(struct msghdr* msg)
{
    const vsim_clock_page* p = page();
    if (!p || msg->msg_control == nullptr || (msg->msg_flags & MSG_CTRUNC))
        return;
    unsigned char* control = static_cast<unsigned char*>(msg->msg_control);
    size_t total = msg->msg_controllen;
    for (size_t at = 0; total - at >= sizeof(cmsghdr);) {
        cmsghdr h;
        memcpy(&h, control + at, sizeof(h));
        if (h.cmsg_len < CMSG_LEN(0) || h.cmsg_len > total - at)
            return;
        for (const StampLayout& layout : k_stamps) {
            if (h.cmsg_level != SOL_SOCKET || h.cmsg_type != layout.type)
                continue;
            unsigned char* data = control + at + CMSG_LEN(0);
            if (layout.wide)
                shift_stamps<int64_t>(data, h.cmsg_len - CMSG_LEN(0), layout, p);
            else
                shift_stamps<long>(data, h.cmsg_len - CMSG_LEN(0), layout, p);
        }
        size_t next = CMSG_ALIGN(h.cmsg_len);
        if (next > total - at)
            return;
        at += next;
    }
}

}  // namespace

extern "C" {

int vsim_clock_attach(void)
{
    return attach(false) ? 0 : -1;
}

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept
{
    int rc = real_clock_gettime(clock, ts);
    if (rc == 0 && is_wall_clock(clock) && !is_null(ts))
        add_offset(ts, offset_us());
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz) noexcept
{
    int rc = real_gettimeofday(tv, tz);
    if (rc == 0 && !is_null(tv)) {
        int64_t us = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec + offset_us();
        int64_t sec = us / 1000000;
        int64_t rest = us % 1000000;
        if (rest < 0) {
            rest += 1000000;
            --sec;
        }
        tv->tv_sec = static_cast<time_t>(sec);
        tv->tv_usec = static_cast<suseconds_t>(rest);
    }
    return rc;
}

time_t time(time_t* t) noexcept
{
    struct timespec ts = {};
    real_clock_gettime(CLOCK_REALTIME, &ts);
    add_offset(&ts, offset_us());
    if (t)
        *t = ts.tv_sec;
    return ts.tv_sec;
}

int timespec_get(struct timespec* ts, int base) noexcept
{
    if (base != TIME_UTC || is_null(ts) || clock_gettime(CLOCK_REALTIME, ts) != 0)
        return 0;
    return base;
}

int settimeofday(const struct timeval* tv, const struct timezone* tz) noexcept
{
    (void)tz;  // the kernel's time zone is not the sandbox's to change
    if (is_null(tv))
        return 0;
    return set_view("settimeofday", tv->tv_sec, tv->tv_usec, 1000000);
}

int clock_settime(clockid_t clock, const struct timespec* ts) noexcept
{
    if (clock != CLOCK_REALTIME)
        return real_clock_settime(clock, ts);
    if (is_null(ts)) {
        errno = EFAULT;
        return -1;
    }
    return set_view("clock_settime", ts->tv_sec, ts->tv_nsec, 1000000000);
}

ssize_t recvmsg(int fd, struct msghdr* msg, int flags)
{
    ssize_t n = real_recvmsg(fd, msg, flags);
    if (n >= 0 && !is_null(msg))
        shift_arrival_stamps(msg);
    return n;
}

// Older programs still bind the obsolete stime().
int stime(const time_t* t)
{
    if (is_null(t)) {
        errno = EFAULT;
        return -1;
    }
    return set_view("stime", *t, 0, 1000000);
}

}  // extern "C"
