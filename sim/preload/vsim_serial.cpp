// Serial ports in the sandbox: the line-status request of the UART, input flushes and
// line settings reach the emulator that holds the port's pty, through the device
// server. A connection per request: they are rare, and a port needs nothing kept open.
// Line-status polls are not: a UART answers them from a register, so while the
// emulator has said how long the transmitter still needs, the polls before then are
// answered here.

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "Baud.h"
#include "vsim_next.h"
#include "vsim_proto.h"
#include "vsim_serial.h"

using namespace vsim_preload;

namespace {

const int k_answer_timeout_s = 30;
const int k_busy_ports = 16;

// A port whose transmitter is known to be busy until a moment.
struct Busy {
    int fd;
    int64_t until_us;
};

Busy g_busy[k_busy_ports] = {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0},
                             {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
pthread_mutex_t g_busy_lock = PTHREAD_MUTEX_INITIALIZER;

// Only bytes written later can make it busy for longer, so "not yet" stays true.
bool known_busy(int fd)
{
    int64_t now = monotonic_us();
    bool busy = false;
    pthread_mutex_lock(&g_busy_lock);
    for (Busy& b : g_busy)
        if (b.fd == fd) {
            busy = now < b.until_us;
            if (!busy)
                b.fd = -1;
            break;
        }
    pthread_mutex_unlock(&g_busy_lock);
    return busy;
}

void note_busy(int fd, int64_t until_us)
{
    pthread_mutex_lock(&g_busy_lock);
    Busy* slot = nullptr;
    for (Busy& b : g_busy) {
        if (b.fd == fd) {
            slot = &b;
            break;
        }
        if (b.fd < 0 && !slot)
            slot = &b;
    }
    if (slot) {
        slot->fd = fd;
        slot->until_us = until_us;
    }
    pthread_mutex_unlock(&g_busy_lock);
}

// One request about the port behind fd; false when there is no one to ask. On true,
// *answer holds the server's answer and *value (when given) the line status.
bool ask(int fd, uint32_t request, int32_t arg, uint32_t flags, vsim_answer* answer, vsim_serial_status* value)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    struct stat run;
    if (stat(VSIM_RUN_DIR, &run) != 0 || !S_ISDIR(run.st_mode))
        return false;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", VSIM_RUN_DIR, VSIM_SERIAL_SOCKET);
    int errno_before = errno;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool ok = false;
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
        struct timeval tv = {k_answer_timeout_s, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        vsim_request head = {};
        head.magic = VSIM_MAGIC;
        head.request = request;
        head.t_us = monotonic_us();
        head.length = sizeof(vsim_serial_arg);
        vsim_serial_arg a = {};
        a.rdev = static_cast<uint64_t>(st.st_rdev);
        a.value = arg;
        a.flags = flags;
        ok = vsim_send_all(s, &head, sizeof(head)) && vsim_send_all(s, &a, sizeof(a)) &&
             vsim_recv_all(s, answer, sizeof(*answer)) && answer->magic == VSIM_MAGIC;
        if (ok && answer->result >= 0 && answer->length == sizeof(vsim_serial_status)) {
            vsim_serial_status v = {};
            ok = vsim_recv_all(s, &v, sizeof(v));
            if (value)
                *value = v;
        } else if (ok && answer->length != 0) {
            ok = false;
        }
    }
    real_close(s);
    errno = errno_before;
    return ok;
}

}  // namespace

namespace vsim_preload {

bool serial_line_status(int fd, void* arg, int* result)
{
    if (known_busy(fd)) {
        if (is_null(arg)) {
            errno = EFAULT;
            *result = -1;
            return true;
        }
        *static_cast<unsigned int*>(arg) = 0;
        *result = 0;
        return true;
    }
    int64_t asked_us = monotonic_us();
    vsim_answer answer;
    vsim_serial_status status = {};
    if (!ask(fd, TIOCSERGETLSR, 0, 0, &answer, &status))
        return false;
    if (answer.result < 0) {
        errno = answer.err > 0 ? answer.err : EIO;
        *result = -1;
        return true;
    }
    if (is_null(arg)) {
        errno = EFAULT;
        *result = -1;
        return true;
    }
    if (status.busy_us > 0)
        note_busy(fd, asked_us + status.busy_us);
    *static_cast<unsigned int*>(arg) = status.status;
    *result = 0;
    return true;
}

void serial_forget(int fd)
{
    pthread_mutex_lock(&g_busy_lock);
    for (Busy& b : g_busy)
        if (b.fd == fd)
            b.fd = -1;
    pthread_mutex_unlock(&g_busy_lock);
}

}  // namespace vsim_preload

extern "C" {

// The flush is the kernel's; the emulator only hears of it once it is done.
int tcflush(int fd, int queue) noexcept
{
    int rc = real_ioctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(queue)));
    if (rc == 0) {
        int e = errno;
        vsim_answer answer;
        ask(fd, TCFLSH, queue, 0, &answer, nullptr);
        errno = e;
    }
    return rc;
}

// A pty keeps neither parity nor character size, so the emulator hears what was asked.
int tcsetattr(int fd, int action, const struct termios* t) noexcept
{
    int rc = real_tcsetattr(fd, action, t);
    if (rc == 0 && !is_null(t)) {
        int e = errno;
        vsim_answer answer;
        ask(fd, TCSETS, vsim::baud_of(cfgetospeed(t)), uint32_t(t->c_cflag), &answer, nullptr);
        errno = e;
    }
    return rc;
}

}  // extern "C"
