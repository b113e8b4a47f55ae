#pragma once

#include <stdint.h>

#include <atomic>

enum {
    SLAVES_MAX = 4,          // board addresses 0 to 3
    SLAVES_INPUTS = 4,       // alarm inputs of a board
    SLAVES_FRAME_EXTRA = 7,  // sync (2), length, command, address, direction, checksum
    SLAVES_REPLY_MAX = 128,  // a reply must fit this buffer whole
    SLAVES_PAYLOAD_MAX = SLAVES_REPLY_MAX - SLAVES_FRAME_EXTRA,
    SLAVES_READS = 11,       // reads of the bus for one reply
    SLAVES_READ_MS = 50,
    SLAVES_TRIES = 3,        // exchanges of one command
    SLAVES_IO_NONE = 16,     // an input report value: unchanged
};

// A board's reply as it is collected, read by read.
struct slaves_reply_t {
    uint8_t buf[SLAVES_REPLY_MAX];
    int have;
};

// The IO extension boards on the RS485 bus: each has an extension handset (hook
// switch, unlock and call buttons, ringer), four alarm inputs and a hooter. They are
// found, polled when the MCU signals an interrupt, and told to ring, stop, answer and
// sound their hooters.
class __slaves {
public:
    // Frame bytes.
    enum {
        SYNC1 = 0xAF,
        SYNC2 = 0xD0,
        REQUEST = 0,
        REPLY = 1,
    };
    // Commands; a reply carries the code of its request.
    enum {
        CMD_INT = 1,
        CMD_HOOK = 2,
        CMD_ULOCK = 3,
        CMD_CALL = 4,
        CMD_RING = 5,
        CMD_STOP = 6,
        CMD_ANSWER = 7,
        CMD_IO = 32,
        CMD_HOOTER = 33,
    };
    // Bits of a board's 64-bit interrupt word.
    enum {
        INT_HK_ON = 0,
        INT_HK_OFF = 1,
        INT_UNLOCK = 2,
        INT_CALL = 3,
        INT_IO = 4,
    };
    // Results of take() besides a payload count.
    enum { RX_FAILED = -1, RX_MORE = -2 };

    __slaves();

    int start();
    void process();

    int tx(int addr, uint8_t cmd, const uint8_t* payload, uint8_t size);
    // The payload count delivered into buffer (at most size), or -1.
    int rx(int addr, uint8_t cmd, uint8_t* buffer, uint8_t size);
    // Adds one read's bytes to a reply being collected for (addr, cmd): the payload
    // count delivered when the reply is whole and sound, RX_FAILED when the bytes cannot
    // be the reply, RX_MORE when more bytes are needed. Sound frames of other exchanges
    // that come first are set aside.
    static int take(slaves_reply_t* reply, const uint8_t* chunk, int length, int addr, uint8_t cmd,
                    uint8_t* buffer, uint8_t size);

    int query_intb(int addr, uint64_t* word);
    int query_io(int addr);
    void search();
    void process_intb(int addr, uint64_t word);
    void ringing();
    void stop();
    void answer();
    void hooter(int state);

    int m_exist[SLAVES_MAX];
    int m_hook[SLAVES_MAX];
    int m_used[SLAVES_MAX];
    std::atomic<int> m_intb;
    std::atomic<int> m_ring;
    std::atomic<int> m_stop;
    std::atomic<int> m_answer;
    std::atomic<int> m_hooter;
    int m_io[SLAVES_MAX][SLAVES_INPUTS];
    int m_ring_st;

private:
    static void* thread(void* arg);
    // tx and rx, up to SLAVES_TRIES times until a reply is accepted.
    int exchange(int addr, uint8_t cmd, const uint8_t* payload, uint8_t size, uint8_t* reply, uint8_t reply_size);
    void start_delay();
};

extern __slaves slaves;
