#pragma once

// SNTP (RFC 4330) as a server takes and answers it: one 48-byte packet each way over
// UDP, every multi-byte field big-endian, timestamps as 32 bits of seconds since 1900
// and 32 bits of fraction. The packet is a byte array here and its fields are read and
// written through offsets, so nothing depends on the host's alignment or byte order.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {
namespace sntp {

const int PORT = 123;
// The building server's own time port, asked before the standard one.
const int SERVER_PORT = 9123;
const size_t PACKET = 48;

// Seconds from 1900 to 1970.
const uint64_t UNIX_EPOCH = 2208988800u;

enum Mode : uint8_t {
    MODE_SYMMETRIC_ACTIVE = 1,
    MODE_SYMMETRIC_PASSIVE = 2,
    MODE_CLIENT = 3,
    MODE_SERVER = 4,
    MODE_BROADCAST = 5,
};

enum Leap : uint8_t {
    LEAP_NONE = 0,
    LEAP_ALARM = 3,  // the server's clock is not synchronised
};

// A stratum of 0 in an answer is a kiss-of-death: the reference identifier holds a
// four-letter code ("RATE", "DENY") and the timestamps mean nothing.
const uint8_t STRATUM_KISS = 0;
const uint8_t STRATUM_MAX = 15;

// Offsets of the fields.
enum Field : size_t {
    LI_VN_MODE = 0,
    STRATUM = 1,
    POLL = 2,
    PRECISION = 3,
    ROOT_DELAY = 4,
    ROOT_DISPERSION = 8,
    REFERENCE_ID = 12,
    REFERENCE_TS = 16,
    ORIGINATE_TS = 24,
    RECEIVE_TS = 32,
    TRANSMIT_TS = 40,
};

inline uint8_t leap_of(uint8_t b) { return uint8_t(b >> 6); }
inline uint8_t version_of(uint8_t b) { return uint8_t((b >> 3) & 7); }
inline uint8_t mode_of(uint8_t b) { return uint8_t(b & 7); }
inline uint8_t li_vn_mode(uint8_t leap, uint8_t version, uint8_t mode)
{
    return uint8_t((leap << 6) | ((version & 7) << 3) | (mode & 7));
}

inline uint32_t get_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

struct Timestamp {
    uint32_t seconds = 0;   // since 1900
    uint32_t fraction = 0;  // of a second, in 2^-32
    bool zero() const { return seconds == 0 && fraction == 0; }
};

inline Timestamp get_ts(const uint8_t* packet, size_t field)
{
    Timestamp t;
    t.seconds = get_be32(packet + field);
    t.fraction = get_be32(packet + field + 4);
    return t;
}

inline void put_ts(uint8_t* packet, size_t field, Timestamp t)
{
    put_be32(packet + field, t.seconds);
    put_be32(packet + field + 4, t.fraction);
}

// Unix microseconds as an NTP timestamp (era 0, until 2036).
inline Timestamp ts_of_unix_us(int64_t us)
{
    int64_t sec = us / 1000000;
    int64_t rest = us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        sec--;
    }
    Timestamp t;
    t.seconds = uint32_t(uint64_t(sec) + UNIX_EPOCH);
    t.fraction = uint32_t((uint64_t(rest) << 32) / 1000000);
    return t;
}

inline int64_t unix_us_of_ts(Timestamp t)
{
    // To the nearest microsecond, so a time made by ts_of_unix_us comes back unchanged.
    return (int64_t(t.seconds) - int64_t(UNIX_EPOCH)) * 1000000 +
           int64_t((uint64_t(t.fraction) * 1000000 + (uint64_t(1) << 31)) >> 32);
}

// A client's request is taken when it is a whole packet (extension fields may follow)
// of mode 3 and a version from 1 to 4; why says what is wrong otherwise.
inline bool request_ok(const std::vector<uint8_t>& p, std::string* why)
{
    if (p.size() < PACKET) {
        *why = "a request of " + std::to_string(p.size()) + " bytes, not 48";
        return false;
    }
    uint8_t v = version_of(p[LI_VN_MODE]);
    if (v < 1 || v > 4) {
        *why = "a request of version " + std::to_string(v);
        return false;
    }
    if (mode_of(p[LI_VN_MODE]) != MODE_CLIENT) {
        *why = "a request of mode " + std::to_string(mode_of(p[LI_VN_MODE])) + ", not 3 (client)";
        return false;
    }
    return true;
}

// The four letters of a kiss-of-death's reference identifier.
inline std::string kiss_code(const uint8_t* packet)
{
    std::string code;
    for (size_t i = 0; i < 4; i++) {
        char c = char(packet[REFERENCE_ID + i]);
        code += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return code;
}

}  // namespace sntp
}  // namespace vsim
