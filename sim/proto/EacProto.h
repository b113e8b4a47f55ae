#pragma once

// The lock board on the RS485 bus, the same layout both ways:
//
//   offset 0      sync     AC
//   offset 1      length   the whole frame: payload + 4
//   offset 2      command  EACC_...
//   offset 3      payload
//   length - 1    check    exclusive-or of every byte before it
//
// The terminal sends EACC_LOCK {channel, on/off}: the board switches the lock of
// channel 0 or 1 and says nothing. The board's firmware also answers EACC_QUERY
// (no payload) with EACC_QUERY {state of channel 0, state of channel 1}, which a local
// application can ask through the terminal's UART bridge.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "FrameScan.h"

namespace vsim {
namespace eac {

const uint8_t SYNC = 0xAC;
const size_t LENGTH_AT = 1;
const size_t COMMAND_AT = 2;
const size_t PAYLOAD_AT = 3;
const size_t OVERHEAD = 4;
const int CHANNELS = 2;

enum Command : int {
    NONE = 0,
    LOCK = 1,
    QUERY = 2,
    CALL = 3,
    STOP = 4,
    DSTOP = 5,
    DLOCK = 6,
};

const char* const NAMES[] = {"EACC_NONE", "EACC_LOCK", "EACC_QUERY", "EACC_CALL",
                             "EACC_STOP", "EACC_DSTOP", "EACC_DLOCK"};

// "EACC_LOCK", or "command N" for a code the board does not have.
inline std::string name(int command)
{
    if (command >= NONE && command <= DLOCK)
        return NAMES[command];
    return "command " + std::to_string(command);
}

inline uint8_t check_of(const uint8_t* p, size_t n)
{
    uint8_t c = 0;
    for (size_t i = 0; i < n; i++)
        c ^= p[i];
    return c;
}

inline std::vector<uint8_t> frame(int command, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f(payload.size() + OVERHEAD);
    f[0] = SYNC;
    f[LENGTH_AT] = uint8_t(f.size());
    f[COMMAND_AT] = uint8_t(command);
    for (size_t i = 0; i < payload.size(); i++)
        f[PAYLOAD_AT + i] = payload[i];
    f.back() = check_of(f.data(), f.size() - 1);
    return f;
}

struct Frame {
    int command = -1;
    bool check_ok = false;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;
};

using framing::Scan;
using framing::MORE;
using framing::FRAME;
using framing::JUNK;

// Looks at the head of a stream (see framing::scan).
inline Scan scan(const uint8_t* p, size_t n, size_t* used)
{
    const uint8_t SYNC_BYTES[] = {SYNC};
    return framing::scan(p, n, SYNC_BYTES, sizeof(SYNC_BYTES), LENGTH_AT, OVERHEAD, used);
}

inline Frame parse(const uint8_t* p, size_t n)
{
    Frame f;
    f.raw.assign(p, p + n);
    if (n < OVERHEAD)
        return f;
    f.command = p[COMMAND_AT];
    f.payload.assign(p + PAYLOAD_AT, p + n - 1);
    f.check_ok = check_of(p, n - 1) == p[n - 1];
    return f;
}

// Why the board would not take a frame of the terminal, or "".
inline std::string refusal(const Frame& f)
{
    if (!f.check_ok)
        return "bad check byte";
    if (f.command == LOCK) {
        if (f.payload.size() != 2)
            return "payload of EACC_LOCK is " + std::to_string(f.payload.size()) +
                   (f.payload.size() == 1 ? " byte" : " bytes") + ", not 2";
        if (f.payload[0] >= CHANNELS)
            return "EACC_LOCK of channel " + std::to_string(f.payload[0]) + ": the board has channels 0 and 1";
        return std::string();
    }
    if (f.command == QUERY)
        return f.payload.empty() ? std::string()
                                 : "payload of EACC_QUERY is " + std::to_string(f.payload.size()) +
                                       (f.payload.size() == 1 ? " byte" : " bytes") + ", not 0";
    return name(f.command) + " is not taken by the lock board";
}

}  // namespace eac
}  // namespace vsim
