#pragma once

#include <stdint.h>

// SNTP (version 3) with the building server: one request every five minutes, first
// on the server's own time port, then on the standard one; the system clock and the
// hardware clocks are set when the answer is more than a few seconds away.
enum {
    NTP_PORT_SERVER = 9123,
    NTP_PORT = 123,
    NTP_PACKET_SIZE = 48,
    NTP_REQUEST_MODE = 0x1B,  // leap indicator 0, version 3, mode 3 (client)
    NTP_MODE_MASK = 0x07,
    NTP_MODE_SERVER = 4,
    NTP_MODE_BROADCAST = 5,
    NTP_STRATUM_KISS = 0,  // a kiss-of-death: the server refuses, its timestamps mean nothing
    NTP_ANSWER_WAIT_MS = 2000,
    NTP_EXCHANGE_S = 300,
    NTP_TOLERANCE_S = 3,
    NTP_JUMP_S = 600,
    NTP_LOOP_PAUSE_S = 2,
    NTP_BOOT_WAIT_TRIES = 30,
    NTP_AFTER_BOOT_S = 3,
};

// Seconds from 1900, where NTP time begins, to 1970, where Unix time does.
const uint32_t NTP_UNIX_EPOCH = 2208988800u;
// An NTP era is 2^32 seconds; timestamps of era 0 (until 2036) have the high bit set.
const int64_t NTP_ERA_SECONDS = int64_t(1) << 32;
const uint32_t NTP_ERA0_BIT = 0x80000000u;

// The packet, 48 bytes, every multi-byte field in network byte order.
struct ntp_packet {
    uint8_t li_vn_mode;  // leap indicator (2 bits), version (3 bits), mode (3 bits)
    uint8_t stratum;
    int8_t poll;
    int8_t precision;
    uint32_t root_delay;
    uint32_t root_dispersion;
    uint32_t ref_identifier;
    uint32_t ref_ts_secs;
    uint32_t ref_ts_fraq;
    uint32_t orig_ts_secs;
    uint32_t orig_ts_fraq;
    uint32_t recv_ts_secs;
    uint32_t recv_ts_fraq;
    uint32_t tx_ts_secs;
    uint32_t tx_ts_fraq;
};

static_assert(sizeof(ntp_packet) == NTP_PACKET_SIZE, "the packet is 48 bytes on the wire");

class __sys_ntp {
public:
    __sys_ntp() = default;

    int start();
    void process();
    int doClient(const char* ip, int port);

    // The Unix time that an answer of length bytes gives, its transmit timestamp
    // rounded to the nearest second; -1 when the answer is not one to set a clock by.
    static int answerTime(const ntp_packet& answer, int length, int64_t* unix_time);

private:
    static void* thread(void* arg);
};

extern __sys_ntp sys_ntp;
