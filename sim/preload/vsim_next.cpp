/*
 * Calls the C library's own versions of the functions this library replaces, or the matching
 * system call when no such version can be found. Each real_ wrapper keeps the looked-up pointer in
 * its own atomic slot, filled by next_symbol on first use. A per-thread flag stops dlsym from
 * recursing into a replaced function. The two clock helpers turn real_clock_gettime readings into
 * microseconds.
 */
#include "vsim_next.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace vsim_preload {

namespace {

// Set only while this thread is inside dlsym. The initial-exec model gives it a fixed offset, so
// reading it never needs a lazy TLS allocation that might itself call a replaced function.
__thread int t_resolving __attribute__((tls_model("initial-exec")));

void* next_symbol(const char* name, std::atomic<void*>& slot)
{
    void* p = slot.load(std::memory_order_acquire);
    // A set flag means dlsym has reached a replaced function on this thread. Returning the
    // still-empty slot sends that caller to the system call instead of recursing.
    if (p || t_resolving)
        return p;
    t_resolving = 1;
    p = dlsym(RTLD_NEXT, name);
    t_resolving = 0;
    // Threads that race here all store dlsym's result for the same name. A null result leaves the
    // slot empty, so the next call looks the name up again.
    slot.store(p, std::memory_order_release);
    return p;
}

std::atomic<void*> s_open;
std::atomic<void*> s_openat;
std::atomic<void*> s_close;
std::atomic<void*> s_read;
std::atomic<void*> s_ioctl;
std::atomic<void*> s_tcsetattr;
std::atomic<void*> s_clock_gettime;
std::atomic<void*> s_clock_settime;
std::atomic<void*> s_gettimeofday;
std::atomic<void*> s_recvmsg;

}  // namespace

int real_open(const char* path, int flags, mode_t mode)
{
    using Fn = int (*)(const char*, int, ...);
    // The variadic type matches open's own declaration; mode is passed even without O_CREAT, which
    // open ignores in that case.
    if (auto fn = reinterpret_cast<Fn>(next_symbol("open", s_open)))
        return fn(path, flags, mode);
    // The fallback uses openat with AT_FDCWD, which resolves a relative path against the working
    // directory just as open does.
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int real_openat(int dirfd, const char* path, int flags, mode_t mode)
{
    using Fn = int (*)(int, const char*, int, ...);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("openat", s_openat)))
        return fn(dirfd, path, flags, mode);
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

int real_close(int fd)
{
    using Fn = int (*)(int);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("close", s_close)))
        return fn(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

ssize_t real_read(int fd, void* buf, size_t count)
{
    using Fn = ssize_t (*)(int, void*, size_t);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("read", s_read)))
        return fn(fd, buf, count);
    return static_cast<ssize_t>(syscall(SYS_read, fd, buf, count));
}

int real_ioctl(int fd, unsigned long request, void* arg)
{
    using Fn = int (*)(int, unsigned long, ...);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("ioctl", s_ioctl)))
        return fn(fd, request, arg);
    // The raw call passes arg as the third word unchanged, whether it holds a pointer or an
    // integer.
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

int real_tcsetattr(int fd, int action, const struct termios* t)
{
    using Fn = int (*)(int, int, const struct termios*);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("tcsetattr", s_tcsetattr)))
        return fn(fd, action, t);
    // TCSETS, TCSETSW and TCSETSF follow each other as the actions do; the kernel reads
    // the head of the C library's record, which is its own.
    return real_ioctl(fd, TCSETS + static_cast<unsigned long>(action), const_cast<struct termios*>(t));
}

int real_clock_gettime(clockid_t clock, struct timespec* ts)
{
    using Fn = int (*)(clockid_t, struct timespec*);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("clock_gettime", s_clock_gettime)))
        return fn(clock, ts);
    return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}

int real_clock_settime(clockid_t clock, const struct timespec* ts)
{
    using Fn = int (*)(clockid_t, const struct timespec*);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("clock_settime", s_clock_settime)))
        return fn(clock, ts);
    return static_cast<int>(syscall(SYS_clock_settime, clock, ts));
}

int real_gettimeofday(struct timeval* tv, void* tz)
{
    using Fn = int (*)(struct timeval*, void*);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("gettimeofday", s_gettimeofday)))
        return fn(tv, tz);
    return static_cast<int>(syscall(SYS_gettimeofday, tv, tz));
}

ssize_t real_recvmsg(int fd, struct msghdr* msg, int flags)
{
    using Fn = ssize_t (*)(int, struct msghdr*, int);
    if (auto fn = reinterpret_cast<Fn>(next_symbol("recvmsg", s_recvmsg)))
        return fn(fd, msg, flags);
    return static_cast<ssize_t>(syscall(SYS_recvmsg, fd, msg, flags));
}

int64_t real_realtime_us()
{
    struct timespec ts = {};
    real_clock_gettime(CLOCK_REALTIME, &ts);
    // Sub-microsecond parts are truncated, e.g. tv_sec 2, tv_nsec 1500999 gives 2000000 + 1500 =
    // 2001500. A failed read leaves ts zeroed, so the result is 0.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonic_us()
{
    struct timespec ts = {};
    real_clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool is_null(const void* p)
{
    // After the empty asm the compiler knows nothing of p, even where it inlines this
    // into a caller whose argument the C library declares non-null.
    asm volatile("" : "+r"(p));
    // The comparison is done at run time, so a null pointer the caller got from the C library
    // still yields true.
    return p == nullptr;
}

}  // namespace vsim_preload
