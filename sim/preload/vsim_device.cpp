// Device nodes that only answer ioctls: inside the sandbox, opening /dev/gpio or
// /dev/i2c-N connects to the device server's socket for it, and every ioctl on that
// descriptor becomes one request and answer there; opening /dev/adc does the same for
// its reads. An input-event node (a FIFO here) reads as the kernel's event devices
// read: whole records only, and a read too short for one fails with EINVAL. Anything
// else passes through.

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/input.h>
#include <net/if.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "vsim_next.h"
#include "vsim_proto.h"
#include "vsim_serial.h"

using namespace vsim_preload;

namespace {

enum Kind { KIND_NONE, KIND_GPIO, KIND_I2C, KIND_ADC };

struct Entry {
    int fd;
    Kind kind;
    // Once set, every later ioctl or read on the descriptor fails with EIO and never touches the
    // socket again. A half-read answer would leave the stream out of step, so nothing after it
    // could be trusted.
    bool broken;  // the connection lost step with the server
    dev_t dev;
    ino_t ino;
    // Held by device_ioctl and adc_read across the whole send and receive. Without it, two threads
    // could interleave their requests and answers on the one stream.
    pthread_mutex_t lock;  // one exchange at a time on the connection
};

// At most this many emulated devices can be open at once; one more makes open_device close the
// socket and fail with ENFILE.
const int k_entries = 64;
// Used for both SO_RCVTIMEO and SO_SNDTIMEO. A server that stops answering makes the call fail and
// marks the entry broken after this long, instead of blocking the program forever.
const int k_answer_timeout_s = 30;

// Plain static initializers, since PTHREAD_MUTEX_INITIALIZER can only appear in one. Eight groups
// of eight give exactly k_entries slots, each with fd -1 (free).
#define VSIM_ENTRY_INIT {-1, KIND_NONE, false, 0, 0, PTHREAD_MUTEX_INITIALIZER}
#define VSIM_ENTRIES_8 VSIM_ENTRY_INIT, VSIM_ENTRY_INIT, VSIM_ENTRY_INIT, VSIM_ENTRY_INIT, \
                       VSIM_ENTRY_INIT, VSIM_ENTRY_INIT, VSIM_ENTRY_INIT, VSIM_ENTRY_INIT

Entry g_entries[k_entries] = {VSIM_ENTRIES_8, VSIM_ENTRIES_8, VSIM_ENTRIES_8, VSIM_ENTRIES_8,
                              VSIM_ENTRIES_8, VSIM_ENTRIES_8, VSIM_ENTRIES_8, VSIM_ENTRIES_8};
// g_table guards the fd, kind, dev and ino of every entry. g_open_count is the number of used
// slots, so that find and forget can return at once, without the lock, when no device is open.
pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_open_count{0};

// "/dev/gpio", "/dev/adc", or "/dev/i2c-" with a bus number of one to three digits.
Kind device_kind(const char* path, int* bus)
{
    if (is_null(path) || strncmp(path, "/dev/", 5) != 0)
        return KIND_NONE;
    if (strcmp(path, "/dev/gpio") == 0)
        return KIND_GPIO;
    if (strcmp(path, "/dev/adc") == 0)
        return KIND_ADC;
    if (strncmp(path, "/dev/i2c-", 9) != 0)
        return KIND_NONE;
    const char* p = path + 9;
    int n = 0;
    int digits = 0;
    // The loop stops at a fourth digit, so that case is refused below. For example, "/dev/i2c-12"
    // gives bus 12 and "/dev/i2c-007" gives bus 7. "/dev/i2c-1234" stops with four digits and
    // "/dev/i2c-1a" stops on 'a'; both are KIND_NONE.
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits)
        n = n * 10 + (*p - '0');
    if (digits == 0 || digits > 3 || *p != '\0')
        return KIND_NONE;
    *bus = n;
    return KIND_I2C;
}

// Input-event descriptors are kept in a lock-free table. When all sixteen slots are taken,
// note_event_fd keeps nothing, and reads of the new descriptor pass straight through.
const int k_event_fds = 16;
std::atomic<int> g_event_fds[k_event_fds] = {{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1},
                                            {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}};
// Lets is_event_fd skip the scan on every read while no event node is open.
std::atomic<int> g_event_count{0};

bool is_event_node(const char* path)
{
    return !is_null(path) && strncmp(path, "/dev/input/event", 16) == 0;
}

void note_event_fd(int fd)
{
    for (std::atomic<int>& e : g_event_fds) {
        int free_slot = -1;
        // The slot is claimed only if it still holds -1, so two threads opening at once never take
        // the same slot.
        if (e.compare_exchange_strong(free_slot, fd)) {
            g_event_count.fetch_add(1);
            return;
        }
    }
}

bool is_event_fd(int fd)
{
    if (fd < 0 || g_event_count.load() == 0)
        return false;
    for (std::atomic<int>& e : g_event_fds)
        if (e.load() == fd)
            return true;
    return false;
}

void forget_event_fd(int fd)
{
    for (std::atomic<int>& e : g_event_fds) {
        int mine = fd;
        // Only the slot holding exactly this descriptor is cleared. The fd >= 0 test keeps
        // close(-1) from matching the free slots, which also hold -1.
        if (fd >= 0 && e.compare_exchange_strong(mine, -1)) {
            g_event_count.fetch_sub(1);
            return;
        }
    }
}

ssize_t event_read(int fd, void* buf, size_t count)
{
    const size_t record = sizeof(struct input_event);
    // If a record is 24 bytes, a read of 50 asks the FIFO for 48, and a read of 20 fails with
    // EINVAL.
    if (count < record) {
        errno = EINVAL;
        return -1;
    }
    return real_read(fd, buf, count - count % record);
}

bool in_sandbox()
{
    // The sandbox is recognised by VSIM_RUN_DIR existing as a directory. Outside it, every path
    // here opens as it normally would.
    struct stat st;
    return stat(VSIM_RUN_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the connected descriptor, or -1 with errno as opening a missing or dead
// device node would set it.
int connect_device(Kind kind, int bus, int flags)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = kind == KIND_GPIO  ? snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", VSIM_RUN_DIR, VSIM_GPIO_SOCKET)
            : kind == KIND_ADC ? snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", VSIM_RUN_DIR, VSIM_ADC_SOCKET)
                               : snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/" VSIM_I2C_SOCKET_FORMAT,
                                          VSIM_RUN_DIR, bus);
    // A socket path that would not fit sun_path is reported as a missing node, rather than
    // connecting to a cut-short name.
    if (n <= 0 || n >= static_cast<int>(sizeof(addr.sun_path))) {
        errno = ENOENT;
        return -1;
    }
    // O_CLOEXEC is the only open flag carried over to the socket.
    int fd = socket(AF_UNIX, SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        real_close(fd);
        // A missing socket file maps to ENOENT. A socket that is there but not listening maps to
        // ENXIO, as for a node with no driver behind it.
        errno = (e == ENOENT || e == ENOTDIR) ? ENOENT : ENXIO;
        return -1;
    }
    struct timeval tv = {k_answer_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

int open_device(Kind kind, int bus, int flags)
{
    int fd = connect_device(kind, bus, flags);
    if (fd < 0)
        return -1;
    // The socket's device and inode are recorded, so that find can later tell this descriptor from
    // another one given the same number.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        real_close(fd);
        errno = e;
        return -1;
    }
    pthread_mutex_lock(&g_table);
    Entry* free_entry = nullptr;
    for (Entry& e : g_entries) {
        // The kernel has just handed this number to the new socket, so any slot still holding it
        // belongs to a descriptor closed without passing through close here.
        if (e.fd == fd)  // a stale entry of a descriptor closed behind our back
            e.fd = -1;
        if (e.fd < 0 && !free_entry)
            free_entry = &e;
    }
    if (free_entry) {
        free_entry->fd = fd;
        free_entry->kind = kind;
        free_entry->broken = false;
        free_entry->dev = st.st_dev;
        free_entry->ino = st.st_ino;
        g_open_count.fetch_add(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_table);
    if (!free_entry) {
        real_close(fd);
        errno = ENFILE;
        return -1;
    }
    return fd;
}

// Returns the entry of an emulated device descriptor, or null. An entry whose
// descriptor now names something else (closed and reused behind our back) is dropped.
Entry* find(int fd)
{
    // The check on g_open_count keeps every ordinary read and ioctl free of the lock while no
    // device is open.
    if (fd < 0 || g_open_count.load(std::memory_order_acquire) == 0)
        return nullptr;
    Entry* found = nullptr;
    pthread_mutex_lock(&g_table);
    for (Entry& e : g_entries) {
        if (e.fd == fd) {
            found = &e;
            break;
        }
    }
    if (found) {
        struct stat st;
        // If the number now names a different file, or is closed, the slot is freed and the call
        // is treated as an ordinary descriptor.
        if (fstat(fd, &st) != 0 || st.st_dev != found->dev || st.st_ino != found->ino) {
            found->fd = -1;
            g_open_count.fetch_sub(1, std::memory_order_release);
            found = nullptr;
        }
    }
    pthread_mutex_unlock(&g_table);
    return found;
}

// Called by close for every descriptor; returns whether the descriptor was an emulated one.
bool forget(int fd)
{
    if (fd < 0 || g_open_count.load(std::memory_order_acquire) == 0)
        return false;
    bool found = false;
    pthread_mutex_lock(&g_table);
    for (Entry& e : g_entries) {
        if (e.fd == fd) {
            e.fd = -1;
            g_open_count.fetch_sub(1, std::memory_order_release);
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_table);
    return found;
}

bool send_all(int fd, struct iovec* iov, int count)
{
    while (count > 0) {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL makes a server that has gone away give EPIPE instead of a SIGPIPE that
        // would end the program.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        size_t left = static_cast<size_t>(n);
        // sendmsg may send only part. Pieces sent whole are dropped and the first unsent one is
        // trimmed, changing the caller's iovec array. For example, with pieces of 16 and 8 bytes
        // and 20 sent, the first is dropped, 4 bytes are left over, and the second becomes 4 bytes
        // starting 4 bytes in.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// One exchange: the request with its argument pieces, then the answer header and, in
// the same read, as much of the answer's data as came with it into out (the pieces
// the answer's data should fill; *got: how many bytes of it are there). A round trip
// is a few system calls on each side, and an input scan makes thousands a second.
// Returns false when the connection failed.
bool exchange(Entry* e, uint32_t request, struct iovec* args, int count, vsim_answer* answer,
              const struct iovec* out = nullptr, int out_count = 0, size_t* got = nullptr)
{
    struct iovec iov[2 + VSIM_I2C_MAX_MSGS];
    vsim_request head = {};
    head.magic = VSIM_MAGIC;
    head.request = request;
    // The request carries its monotonic send time, and its header length is the sum of all
    // argument pieces.
    head.t_us = monotonic_us();
    for (int i = 0; i < count; ++i)
        head.length += static_cast<uint32_t>(args[i].iov_len);
    iov[0].iov_base = &head;
    iov[0].iov_len = sizeof(head);
    for (int i = 0; i < count; ++i)
        iov[1 + i] = args[i];
    if (!send_all(e->fd, iov, 1 + count)) {
        e->broken = true;
        return false;
    }
    // The same array is reused for the answer: the header first, then the caller's pieces. One
    // recvmsg can then land the header and the data together, without an extra read.
    iov[0] = {answer, sizeof(*answer)};
    for (int i = 0; i < out_count; ++i)
        iov[1 + i] = out[i];
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(1 + out_count);
    ssize_t n;
    do
        n = recvmsg(e->fd, &msg, 0);
    while (n < 0 && errno == EINTR);
    size_t in = n > 0 ? static_cast<size_t>(n) : 0;
    // A zero read means the server closed. A header that came short is finished with
    // vsim_recv_all, and a wrong magic means the stream is out of step.
    if (n <= 0 || (in < sizeof(*answer) &&
                   !vsim_recv_all(e->fd, reinterpret_cast<char*>(answer) + in, sizeof(*answer) - in)) ||
        answer->magic != VSIM_MAGIC) {
        e->broken = true;
        return false;
    }
    // Whatever arrived past the header already sits at the front of the out pieces.
    if (got)
        *got = in > sizeof(*answer) ? in - sizeof(*answer) : 0;
    return true;
}

// Reads the rest of the answer's data into the given pieces, got bytes of it being
// there already; the answer must fill them exactly.
bool receive_data(Entry* e, const vsim_answer& answer, struct iovec* out, int count, size_t got = 0)
{
    size_t want = 0;
    for (int i = 0; i < count; ++i)
        want += out[i].iov_len;
    // The answer's data must fill the pieces exactly; any other length means the two sides
    // disagree on the reply's shape.
    if (answer.length != want || got > want) {
        e->broken = true;
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // The got bytes are skipped piece by piece. For example, with pieces of 4 and 8 bytes and
        // got 6, the first piece is skipped whole, got becomes 2, and the second receives its last
        // 6 bytes at offset 2.
        size_t skip = got < out[i].iov_len ? got : out[i].iov_len;
        got -= skip;
        if (skip < out[i].iov_len &&
            !vsim_recv_all(e->fd, static_cast<char*>(out[i].iov_base) + skip, out[i].iov_len - skip)) {
            e->broken = true;
            return false;
        }
    }
    return true;
}

int finish(const vsim_answer& answer)
{
    // A negative result takes errno from the server's err, or EIO when the server gave none; the
    // result itself is returned unchanged.
    if (answer.result < 0)
        errno = answer.err > 0 ? answer.err : EIO;
    return answer.result;
}

int fail(int err)
{
    errno = err;
    return -1;
}

int gpio_ioctl(Entry* e, uint32_t request, void* arg)
{
    // The argument is in and out: the same buffer is sent as the request's data and refilled from
    // the answer. A size of 0 sends no piece at all.
    uint32_t size = vsim_gpio_arg_size(request);
    if (size > 0 && is_null(arg))
        return fail(EFAULT);
    struct iovec io = {arg, size};
    vsim_answer answer;
    size_t got = 0;
    if (!exchange(e, request, &io, size > 0 ? 1 : 0, &answer, &io, size > 0 ? 1 : 0, &got))
        return fail(EIO);
    // A failing answer, or one to a request with no argument, must carry no data. Anything else
    // breaks the connection.
    if (answer.result < 0 || size == 0) {
        if (answer.length != 0 || got != 0) {
            e->broken = true;
            return fail(EIO);
        }
        return finish(answer);
    }
    if (!receive_data(e, answer, &io, 1, got))
        return fail(EIO);
    return finish(answer);
}

int i2c_rdwr(Entry* e, struct i2c_rdwr_ioctl_data* data)
{
    if (is_null(data))
        return fail(EFAULT);
    if (data->nmsgs > VSIM_I2C_MAX_MSGS)
        return fail(EINVAL);
    if (data->nmsgs > 0 && is_null(data->msgs))
        return fail(EFAULT);
    // The request is built as the message count in a fixed 4 bytes, then the table of messages,
    // then each write's bytes in order.
    uint32_t count = data->nmsgs;
    vsim_i2c_msg msgs[VSIM_I2C_MAX_MSGS];
    struct iovec args[2 + VSIM_I2C_MAX_MSGS];
    struct iovec reads[VSIM_I2C_MAX_MSGS];
    int nargs = 0;
    int nreads = 0;
    args[nargs++] = {&count, sizeof(count)};
    args[nargs++] = {msgs, count * sizeof(vsim_i2c_msg)};
    for (uint32_t i = 0; i < count; ++i) {
        const struct i2c_msg& m = data->msgs[i];
        if (m.len > VSIM_I2C_MAX_LEN)
            return fail(EINVAL);
        if (m.len > 0 && is_null(m.buf))
            return fail(EFAULT);
        msgs[i] = {m.addr, m.flags, m.len, 0};
        // The read buffers become the receive pieces, so the answer's data lands straight in the
        // caller's buffers in message order. For example, a 1-byte write then a 2-byte read sends
        // count 2, two table rows and 1 byte, and expects exactly 2 bytes back.
        if (m.flags & I2C_M_RD)
            reads[nreads++] = {m.buf, m.len};
        else if (m.len > 0)
            args[nargs++] = {m.buf, m.len};
    }
    vsim_answer answer;
    size_t got = 0;
    if (!exchange(e, VSIM_I2C_RDWR, args, nargs, &answer, reads, nreads, &got))
        return fail(EIO);
    if (answer.result < 0) {
        if (answer.length != 0 || got != 0) {
            e->broken = true;
            return fail(EIO);
        }
        return finish(answer);
    }
    if (!receive_data(e, answer, reads, nreads, got))
        return fail(EIO);
    return finish(answer);
}

int i2c_ioctl(Entry* e, uint32_t request, void* arg)
{
    if (request == VSIM_I2C_RDWR)
        return i2c_rdwr(e, static_cast<struct i2c_rdwr_ioctl_data*>(arg));
    vsim_answer answer;
    if (vsim_i2c_int_arg(request)) {
        // These take their value itself as the argument, not a pointer to it.
        int32_t value = static_cast<int32_t>(reinterpret_cast<uintptr_t>(arg));
        struct iovec io = {&value, sizeof(value)};
        if (!exchange(e, request, &io, 1, &answer))
            return fail(EIO);
    } else if (!exchange(e, request, nullptr, 0, &answer)) {
        return fail(EIO);
    }
    // The answer carries a 64-bit mask. It is received before arg is checked, so the stream stays
    // in step even when arg is null; it is then stored as the unsigned long the caller passed.
    if (request == VSIM_I2C_FUNCS && answer.result >= 0) {
        uint64_t funcs = 0;
        struct iovec io = {&funcs, sizeof(funcs)};
        if (!receive_data(e, answer, &io, 1))
            return fail(EIO);
        if (is_null(arg))
            return fail(EFAULT);
        *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(funcs);
        return finish(answer);
    }
    // No other request in this branch has reply data, so any reply data breaks the connection.
    if (answer.length != 0) {
        e->broken = true;
        return fail(EIO);
    }
    return finish(answer);
}

int device_ioctl(Entry* e, unsigned long request, void* arg)
{
    pthread_mutex_lock(&e->lock);
    int rc;
    if (e->broken)
        rc = fail(EIO);
    else if (e->kind == KIND_GPIO)
        rc = gpio_ioctl(e, static_cast<uint32_t>(request), arg);
    else if (e->kind == KIND_ADC)
        rc = fail(ENOTTY);
    else
        rc = i2c_ioctl(e, static_cast<uint32_t>(request), arg);
    pthread_mutex_unlock(&e->lock);
    return rc;
}

ssize_t adc_read(Entry* e, void* buf, size_t count)
{
    pthread_mutex_lock(&e->lock);
    ssize_t rc;
    // The length asked for is capped at VSIM_ADC_READ_MAX. The answer's result is the byte count,
    // and it must equal the data length and not exceed what was asked.
    uint32_t length = count > VSIM_ADC_READ_MAX ? VSIM_ADC_READ_MAX : static_cast<uint32_t>(count);
    struct iovec io = {&length, sizeof(length)};
    vsim_answer answer;
    if (e->broken || !exchange(e, VSIM_ADC_READ, &io, 1, &answer)) {
        rc = fail(EIO);
    } else if (answer.result < 0) {
        if (answer.length != 0) {
            e->broken = true;
            rc = fail(EIO);
        } else {
            rc = finish(answer);
        }
    } else if (answer.length != static_cast<uint32_t>(answer.result) || answer.length > length ||
               (answer.length > 0 && is_null(buf))) {
        e->broken = true;
        rc = fail(EIO);
    } else {
        struct iovec out = {buf, answer.length};
        rc = receive_data(e, answer, &out, 1) ? answer.result : fail(EIO);
    }
    pthread_mutex_unlock(&e->lock);
    return rc;
}

bool needs_mode(int flags)
{
    // O_TMPFILE shares bits with O_DIRECTORY, so all of its bits must be present. The mode is read
    // from the variadic arguments only in these cases.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int do_open(const char* path, int flags, mode_t mode)
{
    int bus = -1;
    Kind kind = device_kind(path, &bus);
    // In the sandbox, a device path never reaches the real open. An event node is opened normally
    // and then remembered, so that its reads go whole records at a time.
    if (kind != KIND_NONE && in_sandbox())
        return open_device(kind, bus, flags);
    int fd = real_open(path, flags, mode);
    if (fd >= 0 && is_event_node(path) && in_sandbox())
        note_event_fd(fd);
    return fd;
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode)
{
    int bus = -1;
    Kind kind = device_kind(path, &bus);  // absolute paths only, so dirfd plays no part
    if (kind != KIND_NONE && in_sandbox())
        return open_device(kind, bus, flags);
    int fd = real_openat(dirfd, path, flags, mode);
    if (fd >= 0 && is_event_node(path) && in_sandbox())
        note_event_fd(fd);
    return fd;
}

// The interface queries of the network code ("SIOCGIF..."), whose argument is an ifreq.
bool is_interface_request(unsigned long request)
{
    return request == SIOCGIFADDR || request == SIOCGIFHWADDR || request == SIOCGIFNETMASK ||
           request == SIOCGIFFLAGS || request == SIOCGIFINDEX || request == SIOCGIFBRDADDR;
}

// Names the interface a request was refused for, so that the simulator can say which
// one a bare "No such device" was about.
void log_missing_interface(const struct ifreq* req)
{
    if (!req)
        return;
    char line[IFNAMSIZ + 1];
    // ifr_name has no NUL when it fills IFNAMSIZ, hence strnlen; the buffer holds the name plus a
    // line feed.
    size_t n = strnlen(req->ifr_name, IFNAMSIZ);
    memcpy(line, req->ifr_name, n);
    line[n] = '\n';
    // errno is saved and restored around the log's open and write, so the caller still sees
    // ENODEV.
    int saved = errno;
    int fd = real_open(VSIM_MISSING_INTERFACES_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line, n + 1);
        real_close(fd);
    }
    errno = saved;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        va_end(ap);
    }
    return do_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        va_end(ap);
    }
    return do_open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        va_end(ap);
    }
    return do_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        va_end(ap);
    }
    return do_openat(dirfd, path, flags, mode);
}

// The checked variants that fortified builds call.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

// The fortified entry points take no mode, so 0 is passed.
int __open_2(const char* path, int flags)
{
    return do_open(path, flags, 0);
}

int __open64_2(const char* path, int flags)
{
    return do_open(path, flags, 0);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    return do_openat(dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    return do_openat(dirfd, path, flags, 0);
}

int close(int fd)
{
    // The descriptor is dropped from every table before the real close, so it is no longer listed
    // when the kernel hands its number out again.
    forget(fd);
    serial_forget(fd);
    forget_event_fd(fd);
    return real_close(fd);
}

ssize_t read(int fd, void* buf, size_t count)
{
    Entry* e = find(fd);
    // ADC descriptors are answered by the server, event nodes read whole records, and anything
    // else reads normally.
    if (e && e->kind == KIND_ADC)
        return adc_read(e, buf, count);
    if (is_event_fd(fd))
        return event_read(fd, buf, count);
    return real_read(fd, buf, count);
}

// The checked variant that fortified builds call.
ssize_t __read_chk(int fd, void* buf, size_t count, size_t size);

ssize_t __read_chk(int fd, void* buf, size_t count, size_t size)
{
    // Aborts, as a fortified check would, when the request exceeds the buffer. Otherwise it goes
    // through read, so emulated descriptors still apply.
    if (count > size)
        abort();
    return read(fd, buf, count);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (Entry* e = find(fd))
        return device_ioctl(e, request, arg);
    int result;
    // serial_line_status answers TIOCSERGETLSR when it claims the descriptor; otherwise the
    // request goes to the real ioctl.
    if (request == TIOCSERGETLSR && serial_line_status(fd, arg, &result))
        return result;
    result = real_ioctl(fd, request, arg);
    // A refused interface query is logged by name, so the simulator can say which interface a bare
    // "No such device" was about.
    if (result < 0 && errno == ENODEV && is_interface_request(request))
        log_missing_interface(static_cast<const struct ifreq*>(arg));
    return result;
}

}  // extern "C"
