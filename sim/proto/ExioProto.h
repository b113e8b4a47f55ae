#pragma once

// The extended-IO units on the RS485 bus (a main unit and an extension unit), the
// same layout both ways, 16-bit fields big-endian:
//
//   offset 0      sync     55 AA
//   offset 2      length   the whole frame, checksum included
//   offset 3      0
//   offset 4      bus      1
//   offset 5      address  2 in the terminal's query; a report carries its unit's:
//                          3 the extension unit, another the main unit
//   offset 6      command  80 08 the query, 85 02 an alarm report
//   offset 8      0        alarm reports only
//   offset 9      zones    alarm reports only: the states of zones 0 to 15
//   length - 2    checksum the 16-bit sum of every byte before it, exclusive-or 55 AA
//
// The terminal asks once (the query is always 55 AA 0A 00 01 02 80 08 54 3E); the
// main unit answers with its report, and each unit reports again when a zone changes.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "FrameScan.h"

namespace vsim {
namespace exio {

const uint8_t SYNC1 = 0x55;
const uint8_t SYNC2 = 0xAA;
const size_t LENGTH_AT = 2;
const size_t BUS_AT = 4;
const size_t ADDRESS_AT = 5;
const size_t COMMAND_AT = 6;
const size_t ZONES_AT = 9;
const size_t ZONES = 16;
const size_t CHECKSUM = 2;
const size_t QUERY_LENGTH = 10;  // the header and the checksum
const size_t ALARM_LENGTH = ZONES_AT + ZONES + CHECKSUM;
const uint16_t XOR = 0x55AA;
const int QUERY = 0x8008;
const int ALARM = 0x8502;
const uint8_t BUS = 1;
const int QUERY_ADDRESS = 2;  // the main unit, which the query names
const int EXTENSION = 3;

inline uint16_t checksum(const uint8_t* p, size_t n)
{
    uint16_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = uint16_t(s + p[i]);
    return uint16_t(s ^ XOR);
}

inline void seal(std::vector<uint8_t>* f)
{
    uint16_t s = checksum(f->data(), f->size() - CHECKSUM);
    (*f)[f->size() - 2] = uint8_t(s >> 8);
    (*f)[f->size() - 1] = uint8_t(s & 0xFF);
}

inline std::vector<uint8_t> query()
{
    std::vector<uint8_t> f = {SYNC1, SYNC2, uint8_t(QUERY_LENGTH), 0, BUS, uint8_t(QUERY_ADDRESS),
                              uint8_t(QUERY >> 8), uint8_t(QUERY & 0xFF), 0, 0};
    seal(&f);
    return f;
}

inline std::vector<uint8_t> alarm(int address, const uint8_t* zones)
{
    std::vector<uint8_t> f(ALARM_LENGTH, 0);
    f[0] = SYNC1;
    f[1] = SYNC2;
    f[LENGTH_AT] = uint8_t(ALARM_LENGTH);
    f[BUS_AT] = BUS;
    f[ADDRESS_AT] = uint8_t(address);
    f[COMMAND_AT] = uint8_t(ALARM >> 8);
    f[COMMAND_AT + 1] = uint8_t(ALARM & 0xFF);
    for (size_t i = 0; i < ZONES; i++)
        f[ZONES_AT + i] = zones[i];
    seal(&f);
    return f;
}

struct Frame {
    size_t length = 0;
    int address = -1;
    int command = -1;
    bool sum_ok = false;
    std::vector<uint8_t> zones;  // alarm reports long enough for them
    std::vector<uint8_t> raw;
};

using framing::Scan;
using framing::MORE;
using framing::FRAME;
using framing::JUNK;

// Looks at the head of a stream (see framing::scan).
inline Scan scan(const uint8_t* p, size_t n, size_t* used)
{
    const uint8_t SYNC_BYTES[] = {SYNC1, SYNC2};
    return framing::scan(p, n, SYNC_BYTES, sizeof(SYNC_BYTES), LENGTH_AT, QUERY_LENGTH, used);
}

// The frame at p, of the length scan() found.
inline Frame parse(const uint8_t* p, size_t n)
{
    Frame f;
    f.raw.assign(p, p + n);
    if (n < QUERY_LENGTH)
        return f;
    f.length = n;
    f.address = p[ADDRESS_AT];
    f.command = p[COMMAND_AT] << 8 | p[COMMAND_AT + 1];
    f.sum_ok = checksum(p, n - CHECKSUM) == (p[n - 2] << 8 | p[n - 1]);
    if (f.command == ALARM && n >= ALARM_LENGTH)
        f.zones.assign(p + ZONES_AT, p + ZONES_AT + ZONES);
    return f;
}

// Why a unit would not take a frame of the terminal, or "" when it is the query.
inline std::string refusal(const Frame& f)
{
    if (!f.sum_ok)
        return "bad checksum";
    if (f.command != QUERY)
        return "command " + std::to_string(f.command) + " is not the query (32776)";
    if (f.length != QUERY_LENGTH)
        return "a query of " + std::to_string(f.length) + " bytes, not 10";
    if (f.raw[BUS_AT] != BUS || f.address != QUERY_ADDRESS)
        return "a query to bus " + std::to_string(f.raw[BUS_AT]) + " address " + std::to_string(f.address) +
               ", not bus 1 address 2";
    return std::string();
}

}  // namespace exio
}  // namespace vsim
