#pragma once

#include <pthread.h>
#include <stdint.h>

#include "VeskoFifo.h"

// Extended-IO frames: sync 55 AA, the whole length, three bytes the units fill in
// (bus and address in a query), a big-endian command, for an alarm report one more
// byte and the sixteen zone states, and a big-endian checksum.
enum {
    EXIO_SYNC1 = 0x55,
    EXIO_SYNC2 = 0xAA,
    EXIO_LENGTH_AT = 2,
    EXIO_ADDRESS_AT = 5,
    EXIO_COMMAND_AT = 6,
    EXIO_ZONES_AT = 9,
    EXIO_ZONES = 16,
    EXIO_CHECKSUM = 2,
    EXIO_MIN = 10,  // the header and the checksum: a query's length
    EXIO_ALARM_MIN = EXIO_ZONES_AT + EXIO_ZONES + EXIO_CHECKSUM,
    EXIO_FRAME_MAX = 255,  // the length is one byte
    EXIO_FIFO = 8192,
    EXIO_CHECK_XOR = 0x55AA,
    EXIO_QUERY = 0x8008,
    EXIO_ALARM = 0x8502,  // exio_alarm
    EXIO_ADDRESS_EXTENSION = 3,
    EXIO_QUERY_BUS = 1,
    EXIO_QUERY_ADDRESS = 2,
    EXIO_UNCHANGED = 16,
};

// The extended-IO units (a main unit and an extension at address 3) on the RS485
// bus: asked for their state once the MCU link is up, their alarm reports turned into
// the sixteen-zone alarm-input message of the security application.
class __sys_aio {
public:
    __sys_aio();
    ~__sys_aio();
    __sys_aio(const __sys_aio&) = delete;
    __sys_aio& operator=(const __sys_aio&) = delete;

    int query();
    // Bytes heard on the bus: a block that begins with the sync starts a new frame,
    // any other continues the one being assembled.
    void rx(const uint8_t* data, int size);

    // The 16-bit sum of the bytes, exclusive-or 0x55AA.
    static uint16_t checksum(const uint8_t* data, int length);
    // The query frame into out (EXIO_MIN bytes).
    static void query_frame(uint8_t* out);

private:
    void process();
    // Takes the frame at the head of the buffer: true when one was taken and another
    // may follow.
    bool process_frame();

    VeskoFifo m_rx;
    uint8_t m_io[EXIO_ZONES];
    int m_init;
    uint8_t m_io_ex[EXIO_ZONES];
    int m_init_ex;
    // The local port's thread and the MCU's reader both deliver bytes: one frame is
    // assembled and parsed at a time.
    pthread_mutex_t m_mutex;
};

extern __sys_aio sys_aio;
