#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "VeskoFifo.h"

enum {
    RS485_FIFO = 8192,
    RS485_READ = 128,          // bytes of one read of the local port
    RS485_BLOCK = 64,          // more than this many bytes are handed over at once
    RS485_SILENCE_MS = 20,     // a block also ends after this long without a byte
    RS485_RX_STEP_MS = 10,     // a receive transaction looks at its bytes this often
    RS485_TAKE_STEP_MS = 1,    // and at a bus another holds, until it is free
    RS485_TAIL_MS = 2,         // after the last stop bit, before the driver lets go
    RS485_DRAIN_MARGIN_MS = 20,  // beyond a write's line time before the driver lets go anyway
    RS485_POLL_MIN_US = 100,   // line-status polls are at most a character time apart,
    RS485_POLL_MAX_US = 2000,  // within these bounds
    RS485_SPEED_CODES = 8,     // 1200 to 115200 baud
    RS485_SPEED_DEFAULT = 3,   // 9600 baud
    RS485_PARITY_NONE = 0,
    RS485_PARITY_EVEN = 1,
    RS485_PARITY_ODD = 2,
};

// The terminal's RS485 bus, reached through the MCU, through a serial port of the
// processor wired to a transceiver, or both: every byte string goes out by every path
// the board has, and a request can capture what answers it for a bounded time.
class __sys_rs485 {
public:
    __sys_rs485();
    ~__sys_rs485();
    __sys_rs485(const __sys_rs485&) = delete;
    __sys_rs485& operator=(const __sys_rs485&) = delete;

    int start();
    // Parity code pb (0 none, 1 even, 2 odd) and speed code br on the local port, 8
    // data bits and one stop bit; -1, with the port unchanged, for a speed code that is
    // none of the eight or when there is no local port.
    int setup(int pb, int br);
    // length, or 0 when the bus is busy and nothing was sent.
    int tx(const uint8_t* data, int length);
    // Collects what answers the last tx: returns once length bytes are held or
    // timeout_ms have passed, with the number of bytes delivered.
    int rx(uint8_t* data, int length, int timeout_ms);
    // The local port alone; the count written, or 0 without a local port.
    int dtx(const uint8_t* data, int length);
    void process();

    // Bytes heard on the bus, from the local port or from the MCU: while a
    // transaction is in progress they belong to it. Returns whether they were taken.
    bool capture(const uint8_t* data, int length);
    bool busy() const { return m_used.load() != 0; }

    // The trace of bytes put on the bus ("--> ") or heard for the bridge ("<-- "): the
    // arrow, every byte as two hex digits and a blank, a newline, as one line.
    static void trace(const char* arrow, const uint8_t* data, int length);

    // The local RS485 port of a board, or null when it has none.
    static const char* device(int cpu, int mode);
    // The baud rate of a speed code, 0 for none of the eight.
    static int baud(int br);
    // Microseconds that length bytes take on the line: a start bit, 8 data bits, the
    // parity bit when there is one and a stop bit each.
    static long long line_us(int length, int baud, bool parity);

private:
    static void* thread(void* arg);
    void dispatch(VeskoFifo& block);

    // Takes the bus: a token for release(), or 0 when another holds it.
    int take();
    // Frees the bus if token still holds it: a holder never frees another's.
    void release(int token);
    // Waits until the last stop bit of length bytes just written has left the line.
    void drain(int length);

    VeskoFifo m_rx;
    std::atomic<int> m_used;  // 0 free, else the holder's token
    std::atomic<int> m_next;
    int m_tty;
    int m_baud;     // the local port's line, for the time a write takes on it
    bool m_parity;
    pthread_mutex_t m_mutex;
};

extern __sys_rs485 sys_rs485;
