/*
 * Clock, socket, file and process helpers. The monotonic clock is the common time base:
 * clock_at_monotonic carries a moment on it over to another clock, and recv_stamped ages a
 * datagram by the kernel's real-time arrival stamp. stamp_arrivals turns that stamping on, and
 * once a process it runs a probe socket that sends loopback datagrams to itself until they come
 * back stamped on arrival. The kernel's UDP table is parsed for queue depth and socket counts, and
 * the file and wait helpers restart on EINTR.
 */
#include "Posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "SandboxPaths.h"

namespace vsim {

int64_t monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonic_ms()
{
    return monotonic_us() / 1000;
}

int64_t wall_us()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t host_realtime_us()
{
    timespec ts;
    // A direct syscall skips the libc wrapper, so an interposition library that moves the
    // terminal's clock does not shift this reading.
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t clock_at_monotonic(int64_t (*clock_us)(), int64_t monotonic)
{
    // A bracket this narrow is two clock reads with nothing in between; past the tries
    // the narrowest one seen still bounds the error by its width.
    const int64_t kTightUs = 20;
    const int kTries = 16;
    int64_t narrowest = INT64_MAX;
    int64_t offset = 0;
    // Stops early once a bracket is no wider than 20 µs; otherwise it keeps the narrowest of 16
    // tries.
    for (int i = 0; i < kTries && narrowest > kTightUs; i++) {
        int64_t before = monotonic_us();
        int64_t at = clock_us();
        int64_t after = monotonic_us();
        if (after - before < narrowest) {
            narrowest = after - before;
            // The other clock is taken as read at the bracket's midpoint: before 1000, at 5000050
            // and after 1010 give an offset of 5000050 - 1005 = 4999045.
            offset = at - (before + (after - before) / 2);
        }
    }
    return monotonic + offset;
}

namespace {

// A datagram sent to itself on loopback and read some time later carries a stamp that
// old once the kernel stamps on arrival.
bool arrival_stamps_on(int probe, const sockaddr_in& self)
{
    // The datagram is held 2000 µs before it is read, and the test wants an age of at least 1000
    // µs, where a stamp taken at read time would show about 0.
    const int64_t kHeldUs = 2000;
    char byte = 0;
    if (sendto(probe, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) != 1)
        return true;  // no loopback here to tell by: nothing to wait for
    int64_t sent = monotonic_us();
    while (monotonic_us() - sent < kHeldUs)
        usleep(unsigned(kHeldUs / 4));
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    int64_t late = 0;
    // MSG_DONTWAIT: a datagram that has not arrived gives false at once instead of blocking, and
    // the caller's loop tries again.
    if (recv_stamped(probe, &byte, 1, MSG_DONTWAIT, &from, &from_len, &late) != 1)
        return false;
    return late >= kHeldUs / 2;
}

bool hold_arrival_stamps()
{
    // The probe binds to port 0 on loopback, and getsockname reads back the port the kernel chose,
    // so that each datagram goes to the probe itself.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    int on = 1;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(self);
    if (setsockopt(probe, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) < 0 ||
        bind(probe, reinterpret_cast<sockaddr*>(&self), sizeof(self)) < 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&self), &len) < 0) {
        close(probe);
        return false;
    }
    // Tries for up to one second and returns true even if stamping never shows as on, so the
    // caller goes ahead with whatever stamps come.
    for (int64_t start = monotonic_us(); monotonic_us() - start < 1000000;)
        if (arrival_stamps_on(probe, self))
            break;
    // Kept open for the process's life: the stamping stays on while a socket wants it.
    return true;
}

}  // namespace

bool stamp_arrivals(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) < 0)
        return false;
    // A function-local static runs the probe once per process, thread-safely, and only after the
    // first setsockopt that succeeds.
    static const bool held = hold_arrival_stamps();
    (void)held;
    return true;
}

ssize_t recv_stamped(int fd, void* buf, size_t size, int flags, sockaddr_in* from, socklen_t* from_len,
                     int64_t* late_us)
{
    *from_len = sizeof(*from);
    // This form sets *from_len to the full sockaddr_in first, so its callers need not fill it in.
    return recv_stamped(fd, buf, size, flags, reinterpret_cast<sockaddr*>(from), from_len, late_us);
}

ssize_t recv_stamped(int fd, void* buf, size_t size, int flags, sockaddr* from, socklen_t* from_len,
                     int64_t* late_us)
{
    iovec iov = {buf, size};
    char control[256];
    msghdr mh{};
    mh.msg_name = from;
    mh.msg_namelen = *from_len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    // The system call itself: the interposition library, where it is linked, would put
    // the stamp on the terminal's clock, and it is wanted on the host's.
    ssize_t n = syscall(SYS_recvmsg, fd, &mh, flags);
    *late_us = 0;
    if (n < 0)
        return n;
    *from_len = mh.msg_namelen;
    // The kernel's stamp is on the host's real-time clock.
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            // Age is the host's real time now minus the stamp: a stamp at 10.000000 s read at
            // 10.003500 s gives 3500 µs, and a negative difference is clamped to 0.
            int64_t late = host_realtime_us() - (int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
            *late_us = late > 0 ? late : 0;
        }
    }
    return n;
}

sockaddr_in loopback_address(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

long udp_queued(int port)
{
    // Each line of the table holds the slot, the local hex address:port, the remote address, the
    // state, then tx_queue:rx_queue in hex.
    std::string table;
    if (!read_file("/proc/thread-self/net/udp", &table))
        return -1;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues;
        if (!(words >> slot >> local >> remote >> state >> queues))
            continue;
        // The port after the colon is hex, so a local field ending in :0043 is port 67, and the
        // number after the colon of the queue field is rx_queue.
        size_t colon = local.find(':');
        size_t between = queues.find(':');
        if (colon == std::string::npos || between == std::string::npos ||
            strtol(local.c_str() + colon + 1, nullptr, 16) != port)
            continue;
        // The first matching line wins, so with several sockets on the port only one queue is
        // reported.
        return strtol(queues.c_str() + between + 1, nullptr, 16);
    }
    return -1;
}

uint32_t ipv4_host_order(const std::string& dotted)
{
    in_addr a{};
    // inet_pton returns 1 only for a full dotted quad; the 0 given for bad text is also the value
    // of 0.0.0.0.
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

std::string find_program(const std::vector<const char*>& candidates)
{
    for (const char* c : candidates)
        if (access(c, X_OK) == 0)
            return c;
    return std::string();
}

int udp_sockets_on(int port)
{
    std::string text;
    if (!read_file("/proc/thread-self/net/udp", &text))
        return -1;
    char suffix[8];
    // For port 67 this builds ":0043"; the mask keeps it to four hex digits.
    snprintf(suffix, sizeof(suffix), ":%04X", unsigned(port) & 0xFFFF);
    int n = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        // Compares the last five characters of the local address; the heading's second word does
        // not end that way and is not counted.
        if (fields >> slot >> local && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
            n++;
    }
    return n;
}

bool set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool write_all(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool read_file(const std::string& path, std::string* text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            // End of file (0) is success; a read error closes the file and returns false, with
            // *text partly filled.
            return n == 0;
        }
        text->append(buf, size_t(n));
    }
}

bool write_file(const std::string& path, const std::string& text, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // fchmod sets mode exactly, since open's mode is narrowed by the umask and ignored for a file
    // that already exists.
    bool ok = write_all(fd, text.data(), text.size()) && fchmod(fd, mode) == 0;
    return close(fd) == 0 && ok;
}

bool write_existing(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    return close(fd) == 0 && ok;
}

bool mkdir_p(const std::string& path, int mode)
{
    // Each prefix that ends before a slash is made, then the whole path: "/a/b" makes "/a" and
    // then "/a/b". Starting at 1 skips the root, and a trailing slash just meets EEXIST again.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), mode) < 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

int wait_child(pid_t pid)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        // Only EINTR is retried; any other error, such as there being no such child, gives -1.
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

int exit_code(int status)
{
    if (status < 0)
        return VSIM_SANDBOX_FAILED;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A death by a signal gives 128 plus its number, as a shell reports it: SIGKILL gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return VSIM_SANDBOX_FAILED;
}

void report(const std::string& step, const std::string& what)
{
    int err = errno;
    fprintf(stderr, "vsim: cannot %s%s%s: %s\n", step.c_str(), what.empty() ? "" : " ", what.c_str(), strerror(err));
    errno = err;
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms)
{
    // cond is tested before the deadline is checked, so a timeout of 0 still tests it once; the 5
    // ms sleep bounds how late a true cond is noticed.
    int64_t end = monotonic_ms() + timeout_ms;
    for (;;) {
        if (cond())
            return true;
        if (monotonic_ms() >= end)
            return false;
        usleep(5000);
    }
}

}  // namespace vsim
