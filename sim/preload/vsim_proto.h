#pragma once

// What the interposition library and the sandbox agree on: where the sandbox keeps its
// run-time files, the shared clock file, and the messages on a device connection.
// Both ends run on one machine, so the records are in native byte order.

#include <errno.h>
#include <stddef.h>
#include <sched.h>
#include <stdint.h>
#include <sys/socket.h>

#include "GpioProto.h"
#include "SandboxPaths.h"

#define VSIM_CLOCK_FILE "clock"
#define VSIM_CLOCK_LOG "clock.log"
#define VSIM_GPIO_SOCKET "gpio.sock"
#define VSIM_I2C_SOCKET_FORMAT "i2c-%d.sock"
#define VSIM_SERIAL_SOCKET "serial.sock"
#define VSIM_ADC_SOCKET "adc.sock"

// The shared clock file: the offset of the terminal's wall clock from the host's, and
// the latest moves of it, so that a time the kernel stamped on the host's clock (a
// datagram's arrival) is put on the terminal's clock as it was then, not as it is when
// the stamp is read. The offset starts at 0; moves are written under `seq` (odd while
// one is written), by the sandbox and by any process inside that sets the clock.
constexpr uint64_t VSIM_CLOCK_MOVES = 16;

struct vsim_clock_move {
    int64_t since_host_us;  // the host's clock when the offset became this one
    int64_t offset_us;
};

struct vsim_clock_page {
    int64_t offset_us;  // the offset now
    uint64_t seq;
    uint64_t moves;  // written so far; the latest is move[(moves - 1) % VSIM_CLOCK_MOVES]
    vsim_clock_move move[VSIM_CLOCK_MOVES];
};

// Makes the offset `value` (or the offset now plus `value` when `relative`) from the
// host's time host_us on. A writer that finds a move under way for a long time takes it
// as one whose process died in it, and writes all the same.
inline void vsim_clock_move_offset(vsim_clock_page* p, int64_t host_us, int64_t value, bool relative)
{
    uint64_t s = __atomic_load_n(&p->seq, __ATOMIC_ACQUIRE);
    for (long spins = 0;; spins++) {
        bool stale = (s & 1) != 0 && spins > 100000;
        if (((s & 1) == 0 || stale) &&
            __atomic_compare_exchange_n(&p->seq, &s, (s | 1) + 2 * ((s & 1) != 0), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
        if ((s & 1) == 0)
            continue;
        sched_yield();
        s = __atomic_load_n(&p->seq, __ATOMIC_ACQUIRE);
    }
    int64_t offset = relative ? __atomic_load_n(&p->offset_us, __ATOMIC_RELAXED) + value : value;
    uint64_t m = __atomic_load_n(&p->moves, __ATOMIC_RELAXED);
    vsim_clock_move* e = &p->move[m % VSIM_CLOCK_MOVES];
    __atomic_store_n(&e->since_host_us, host_us, __ATOMIC_RELAXED);
    __atomic_store_n(&e->offset_us, offset, __ATOMIC_RELAXED);
    __atomic_store_n(&p->moves, m + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&p->offset_us, offset, __ATOMIC_RELAXED);
    __atomic_fetch_add(&p->seq, 1, __ATOMIC_RELEASE);
}

// The offset that held at the host's time host_us. A time older than the moves kept
// gets the oldest kept.
inline int64_t vsim_clock_offset_at(const vsim_clock_page* p, int64_t host_us)
{
    for (int tries = 0; tries < 1000; tries++) {
        uint64_t s = __atomic_load_n(&p->seq, __ATOMIC_ACQUIRE);
        if (s & 1) {
            sched_yield();
            continue;
        }
        uint64_t m = __atomic_load_n(&p->moves, __ATOMIC_RELAXED);
        int64_t offset = 0;
        uint64_t kept = m < VSIM_CLOCK_MOVES ? m : VSIM_CLOCK_MOVES;
        for (uint64_t k = 0; k < kept; k++) {
            const vsim_clock_move* e = &p->move[(m - 1 - k) % VSIM_CLOCK_MOVES];
            offset = __atomic_load_n(&e->offset_us, __ATOMIC_RELAXED);
            if (__atomic_load_n(&e->since_host_us, __ATOMIC_RELAXED) <= host_us)
                break;
            // Before the first move of all, the offset was 0.
            if (k + 1 == kept && m <= VSIM_CLOCK_MOVES)
                offset = 0;
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&p->seq, __ATOMIC_RELAXED) == s)
            return offset;
    }
    return __atomic_load_n(&p->offset_us, __ATOMIC_RELAXED);
}

// One ioctl on an emulated device: a request, `length` bytes of argument, then an
// answer with `length` bytes of results. A connection carries one exchange at a time;
// a malformed message ends the connection.
enum : uint32_t { VSIM_MAGIC = 0x4d495356u };  // "VSIM"

struct vsim_request {
    uint32_t magic;
    uint32_t request;  // the ioctl request code
    int64_t t_us;      // CLOCK_MONOTONIC of the call, microseconds
    uint32_t length;
    uint32_t reserved;
};

struct vsim_answer {
    uint32_t magic;
    int32_t result;  // the ioctl result
    int32_t err;     // errno when result is negative
    uint32_t length;
};

static_assert(sizeof(vsim_request) == 24, "request header layout");
static_assert(sizeof(vsim_answer) == 16, "answer header layout");

// GPIO: the argument is the 68-byte request record, or one int for the version query;
// the answer carries the record (or int) as the driver left it, and nothing when the
// request failed. Requests of any other size carry nothing.
#define VSIM_GPIO_RECORD_SIZE ((uint32_t)sizeof(vsim::gpio::Record))

inline uint32_t vsim_gpio_arg_size(uint32_t request)
{
    int command = vsim::gpio::command_of(request);
    if (command == vsim::gpio::VERSION)
        return 4;
    return command == 0 ? 0 : VSIM_GPIO_RECORD_SIZE;
}

// I2C_RDWR: a uint32 message count, one vsim_i2c_msg per message, then the bytes of
// the write messages in order. The answer of a transfer that succeeded carries the
// bytes of the read messages in order. Limits are the kernel's.
#define VSIM_I2C_RDWR 0x0707u
#define VSIM_I2C_FUNCS 0x0705u
#define VSIM_I2C_MAX_MSGS 42u
#define VSIM_I2C_MAX_LEN 8192u
#define VSIM_I2C_M_RD 0x0001u

struct vsim_i2c_msg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    uint16_t reserved;
};

static_assert(sizeof(vsim_i2c_msg) == 8, "message record layout");

// I2C_FUNCS has no argument and answers a uint64; the other requests the adapter knows
// (I2C_RETRIES, I2C_TIMEOUT, I2C_SLAVE, I2C_TENBIT, I2C_SLAVE_FORCE, I2C_PEC) carry
// their argument as one int32 and answer nothing.
inline bool vsim_i2c_int_arg(uint32_t request)
{
    return request == 0x0701u || request == 0x0702u || request == 0x0703u ||
           request == 0x0704u || request == 0x0706u || request == 0x0708u;
}

// Serial ports are ptys, which know no UART line status and keep neither parity nor
// character size; an emulator that holds a port's master side answers its line-status
// request (TIOCSERGETLSR) and hears of its input flushes (TCFLSH) and line settings
// (TCSETS, for every tcsetattr), each after the kernel has done its part, over the
// serial socket. The argument names the port by its device number; the answer to the
// line-status request carries a vsim_serial_status, the others nothing. A port without an
// emulator answers ENOTTY.
struct vsim_serial_arg {
    uint64_t rdev;   // the pty slave's device number
    int32_t value;   // TCFLSH: the queue flushed; TCSETS: the output baud rate (0: none)
    uint32_t flags;  // TCSETS: c_cflag as asked for
};

static_assert(sizeof(vsim_serial_arg) == 16, "serial argument layout");

// The answer to the line-status request: the status word, and how long the transmitter
// still needs, so that the caller can answer polls before then by itself.
struct vsim_serial_status {
    uint32_t status;   // TIOCSER_TEMT once the last stop bit has left the line
    uint32_t busy_us;  // 0 when empty
};

static_assert(sizeof(vsim_serial_status) == 8, "serial status layout");

// The analogue input device, which a file cannot model (every read gives the present
// value): a read of n bytes is the request VSIM_ADC_READ with n as a uint32 argument;
// the answer carries the bytes read, as many as the result says.
#define VSIM_ADC_READ 0x52434441u  // "ADCR"
#define VSIM_ADC_READ_MAX 4096u

// Largest argument a device connection accepts.
#define VSIM_MAX_LENGTH \
    (4u + VSIM_I2C_MAX_MSGS * (uint32_t)sizeof(vsim_i2c_msg) + VSIM_I2C_MAX_MSGS * VSIM_I2C_MAX_LEN)

#ifdef __cplusplus
extern "C" {
#endif

// Exported by the interposition library: looks for the shared clock file again, so a
// process that entered the sandbox after its first clock call follows the sandbox's
// clock from now on. Returns 0 when the file is mapped, -1 when there is none.
int vsim_clock_attach(void);

#ifdef __cplusplus
}
#endif

// Sends all of length bytes; false on an error.
inline bool vsim_send_all(int fd, const void* buf, size_t length)
{
    const char* p = static_cast<const char*>(buf);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly length bytes; false on an error or an early end of the stream.
inline bool vsim_recv_all(int fd, void* buf, size_t length)
{
    char* p = static_cast<char*>(buf);
    while (length > 0) {
        ssize_t n = recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
