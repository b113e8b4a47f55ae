#pragma once

#include <stdint.h>

enum {
    VT_UART_PORT = 10060,       // local applications send bus bytes here
    VT_UART_LISTENER1 = 10061,  // and hear the bus on these two
    VT_UART_LISTENER2 = 10062,
    VT_UART_DATAGRAM = 1024,
    VT_UART_PIECE = 30,         // bus bytes one MCU frame carries for the bridge
    VT_UART_PIECE_GAP_MS = 10,
};

// The UART bridge: local applications use the RS485 bus as a plain byte channel over
// UDP on 127.0.0.1. Datagrams to port 10060 go onto the bus; what the bus says while
// no request of the daemon waits for its answer goes to ports 10061 and 10062.
class __vt_uart {
public:
    __vt_uart();
    // The socket is left to the process's end: the thread that reads it is detached and
    // lives as long as the process, and a close under its recv would let the number be
    // given to another file while it still reads.
    __vt_uart(const __vt_uart&) = delete;
    __vt_uart& operator=(const __vt_uart&) = delete;

    int start();
    // Bytes heard on the bus.
    void rx(const uint8_t* data, int length);
    void process();
    // One datagram of a local application: onto the bus, whole or in pieces as the
    // board needs. Returns the number of bytes sent, 0 when it was dropped.
    int forward(const uint8_t* data, int length);

    // Whether the board reaches its bus without the MCU's frames, so that a datagram
    // goes out in one piece.
    static bool whole(int cpu, int mode);

private:
    static void* thread(void* arg);

    int m_uart;
};

extern __vt_uart vt_uart;
