#include "__sys_rs485.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "AutoMutex.h"
#include "__sys_aio.h"
#include "__vt_uart.h"
#include "sGpio.h"
#include "sys_board.h"
#include "sys_uart.h"

static const speed_t RS485_SPEEDS[RS485_SPEED_CODES] = {B1200, B2400, B4800, B9600,
                                                         B19200, B38400, B57600, B115200};
static const int RS485_BAUDS[RS485_SPEED_CODES] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// The transceiver's driver-enable line: 1 drives the bus, 0 listens.
static void rs485_de(int value)
{
    sGpio gpio;
    gpio.set("rk", "rs485-de", value);
}

__sys_rs485::__sys_rs485() : m_rx(RS485_FIFO), m_used(0), m_next(0), m_tty(-1), m_baud(0), m_parity(false)
{
    pthread_mutex_init(&m_mutex, nullptr);
}

__sys_rs485::~__sys_rs485()
{
    if (m_tty >= 0)
        ::close(m_tty);
    pthread_mutex_destroy(&m_mutex);
}

const char* __sys_rs485::device(int cpu, int mode)
{
    if (cpu == SYS_X10)
        return "/dev/ttyS2";
    if (cpu == SYS_RK3568 || (cpu == SYS_RK3566 && mode == SYS_NORMAL))
        return "/dev/ttyS4";
    if ((cpu == SYS_RK3368 || cpu == SYS_RK3368_10) && mode == SYS_NORMAL)
        return "/dev/ttyS3";
    return nullptr;
}

int __sys_rs485::baud(int br)
{
    return br >= 0 && br < RS485_SPEED_CODES ? RS485_BAUDS[br] : 0;
}

long long __sys_rs485::line_us(int length, int baud, bool parity)
{
    if (length <= 0 || baud <= 0)
        return 0;
    return (long long)length * (parity ? 11 : 10) * 1000000 / baud;
}

static long long monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int __sys_rs485::start()
{
    const char* dev = device(sys_cpu(), sys_mode);
    if (dev == nullptr)
        return 0;
    {
        // The transceiver listens until a write drives the bus.
        sGpio gpio;
        gpio.start("rk", "rs485-de");
        gpio.dir("rk", "rs485-de", 1);
        gpio.set("rk", "rs485-de", 0);
    }
    // Non-blocking only for the open itself, so that a port without carrier cannot hang it.
    int fd = ::open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "__sys_rs485::__sys_rs485 open %s error.\n", dev);
    } else {
        fcntl(fd, F_SETFL, 0);
        {
            AutoMutex lock(&m_mutex);
            m_tty = fd;
        }
        setup(RS485_PARITY_NONE, RS485_SPEED_DEFAULT);
    }
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread, this);
    if (rc != 0) {
        errno = rc;
        perror("__sys_rs485::__sys_rs485 pthread_create");
        return 0;
    }
    pthread_setname_np(tid, "sys_rs485");
    pthread_detach(tid);
    return 0;
}

void* __sys_rs485::thread(void* arg)
{
    static_cast<__sys_rs485*>(arg)->process();
    return nullptr;
}

int __sys_rs485::setup(int pb, int br)
{
    // A code outside the table would leave the port without a valid speed.
    if (baud(br) == 0) {
        fprintf(stderr, "__sys_rs485::setup speed code %d out of range\n", br);
        return -1;
    }
    AutoMutex lock(&m_mutex);
    if (m_tty < 0)
        return -1;
    struct termios tio;
    memset(&tio, 0, sizeof(tio));
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    if (pb == RS485_PARITY_EVEN)
        tio.c_cflag |= PARENB;
    else if (pb == RS485_PARITY_ODD)
        tio.c_cflag |= PARENB | PARODD;
    cfsetispeed(&tio, RS485_SPEEDS[br]);
    cfsetospeed(&tio, RS485_SPEEDS[br]);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // Bytes heard at the old speed are garbage at the new one.
    tcflush(m_tty, TCIFLUSH);
    if (tcsetattr(m_tty, TCSANOW, &tio) < 0) {
        perror("__sys_rs485::setup tcsetattr");
        return -1;
    }
    m_baud = baud(br);
    m_parity = (tio.c_cflag & PARENB) != 0;
    return 0;
}

int __sys_rs485::tx(const uint8_t* data, int length)
{
    if (length < 0 || (length > 0 && data == nullptr))
        return -1;
    int token = take();
    if (token == 0)
        return 0;
    uart.uart_w(data, length);
    release(token);
    trace("--> ", data, length);
    return length;
}

int __sys_rs485::take()
{
    int token = m_next.fetch_add(1) + 1;
    if (token <= 0) {
        // Tokens only need to differ between holders that overlap.
        m_next.store(0);
        token = m_next.fetch_add(1) + 1;
    }
    int free = 0;
    return m_used.compare_exchange_strong(free, token) ? token : 0;
}

void __sys_rs485::release(int token)
{
    int mine = token;
    m_used.compare_exchange_strong(mine, 0);
}

void __sys_rs485::trace(const char* arrow, const uint8_t* data, int length)
{
    // Held whole, so that another thread's output cannot land inside the line.
    flockfile(stderr);
    fputs(arrow, stderr);
    for (int i = 0; i < length; i++)
        fprintf(stderr, "%02X ", data[i]);
    fputc('\n', stderr);
    funlockfile(stderr);
}

int __sys_rs485::rx(uint8_t* data, int length, int timeout_ms)
{
    if (data == nullptr || length <= 0)
        return 0;
    struct timeval start;
    gettimeofday(&start, nullptr);
    auto elapsed_ms = [&start]() {
        struct timeval now;
        gettimeofday(&now, nullptr);
        long long ms = (long long)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
        return llabs(ms);
    };
    // A send of another thread still holds the bus: its end frees it for this one.
    int token;
    while ((token = take()) == 0) {
        if (elapsed_ms() >= timeout_ms)
            return 0;
        usleep(RS485_TAKE_STEP_MS * 1000);
    }
    m_rx.flush();
    for (;;) {
        usleep(RS485_RX_STEP_MS * 1000);
        if (m_rx.used() >= length)
            break;
        if (elapsed_ms() >= timeout_ms)
            break;
    }
    int held = m_rx.used();
    int n = held < length ? held : length;
    if (n > 0 && m_rx.get(data, n) != n)
        n = 0;
    release(token);
    return n;
}

int __sys_rs485::dtx(const uint8_t* data, int length)
{
    if (length < 0 || (length > 0 && data == nullptr))
        return -1;
    AutoMutex lock(&m_mutex);
    if (m_tty < 0)
        return 0;
    bool direction = uart.rs485_m() != 0;
    if (direction)
        rs485_de(1);
    int written = 0;
    while (written < length) {
        ssize_t n = ::write(m_tty, data + written, size_t(length - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += int(n);
    }
    drain(written);
    if (direction) {
        rs485_de(0);
        // What the receiver heard while the bus was driven is not an answer.
        tcflush(m_tty, TCIFLUSH);
    }
    return written;
}

// The driver may only let go of the bus once the last stop bit has left the line. A
// UART answers the line-status request in well under a microsecond, so a count of
// polls says nothing about time: the wait is bounded by the write's own line time.
void __sys_rs485::drain(int length)
{
    long long line = line_us(length, m_baud, m_parity);
    long long deadline = monotonic_us() + line + RS485_DRAIN_MARGIN_MS * 1000;
    long long step = line_us(1, m_baud, m_parity);
    if (step < RS485_POLL_MIN_US)
        step = RS485_POLL_MIN_US;
    if (step > RS485_POLL_MAX_US)
        step = RS485_POLL_MAX_US;
    for (;;) {
        unsigned int lsr = 0;
        if (ioctl(m_tty, TIOCSERGETLSR, &lsr) < 0) {
            // A driver without the request: the line time is all there is to go by.
            long long left = deadline - RS485_DRAIN_MARGIN_MS * 1000 - monotonic_us();
            if (left > 0)
                usleep(useconds_t(left));
            usleep(RS485_TAIL_MS * 1000);
            return;
        }
        if (lsr & TIOCSER_TEMT) {
            usleep(RS485_TAIL_MS * 1000);
            return;
        }
        if (monotonic_us() >= deadline)
            return;
        usleep(useconds_t(step));
    }
}

bool __sys_rs485::capture(const uint8_t* data, int length)
{
    if (m_used.load() == 0 || data == nullptr || length <= 0)
        return false;
    return m_rx.put(data, length) == length;
}

void __sys_rs485::dispatch(VeskoFifo& block)
{
    uint8_t bytes[RS485_FIFO];
    int n = block.used();
    if (n <= 0 || block.get(bytes, n) != n)
        return;
    vt_uart.rx(bytes, n);
    sys_aio.rx(bytes, n);
}

void __sys_rs485::process()
{
    // The port never changes after start: without one there is never anything to read.
    if (m_tty < 0)
        return;
    VeskoFifo block(RS485_FIFO);
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_tty, &set);
        struct timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = RS485_SILENCE_MS * 1000;
        int rc = select(m_tty + 1, &set, nullptr, nullptr, &tv);
        if (rc > 0) {
            uint8_t chunk[RS485_READ];
            ssize_t n;
            {
                AutoMutex lock(&m_mutex);
                n = ::read(m_tty, chunk, sizeof(chunk));
            }
            if (n > 0) {
                // Blocks are handed over before the FIFO can fill: more than
                // RS485_BLOCK bytes go at once.
                block.put(chunk, int(n));
                if (block.used() > RS485_BLOCK)
                    dispatch(block);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A hung-up line stays readable; pause as a silent one would instead of spinning.
            usleep(RS485_SILENCE_MS * 1000);
        } else if (rc < 0 && errno != EINTR) {
            usleep(RS485_SILENCE_MS * 1000);
        }
        if (block.used() > 0)
            dispatch(block);
    }
}
