#pragma once

// The terminal's RS485 bus: the line settings that the terminal, the MCU that carries
// the bus and the devices on it share, the serial port that some boards wire to a
// transceiver, and the frames of the slave IO boards, the same layout both ways:
//
//   offset 0      sync     AF D0
//   offset 2      length   the whole frame: payload + 7
//   offset 3      command  a command code; the reply carries its request's
//   offset 4      address  the board, 0 to 3
//   offset 5      direction 0 in a request of the terminal, 1 in a board's reply
//   offset 6      payload  length - 7 bytes
//   length - 1    checksum sum of every byte before it, modulo 256
//
// A board answers only requests addressed to it; it raises an interrupt (which its MCU
// reports) when its handset, buttons or inputs change, and the terminal then reads the
// board's 64-bit interrupt word, which the read clears.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "FrameScan.h"

namespace vsim {
namespace rs485 {

// Line settings: speed codes 0 to 7 and parity codes, as the MCU's RS485 command and
// the terminal's bridge set-up carry them; always 8 data bits and one stop bit.
const int SPEED_CODES = 8;
const int BAUD[SPEED_CODES] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
enum Parity : int { PARITY_NONE = 0, PARITY_EVEN = 1, PARITY_ODD = 2 };
const int DEFAULT_SPEED = 3;  // 9600 baud
const int DEFAULT_PARITY = PARITY_NONE;

// The speed code of a baud rate, -1 for none of the eight.
inline int speed_code(int baud)
{
    for (int i = 0; i < SPEED_CODES; i++)
        if (BAUD[i] == baud)
            return i;
    return -1;
}

inline std::string parity_name(int parity)
{
    return parity == PARITY_EVEN ? "even" : parity == PARITY_ODD ? "odd" : "no";
}

// "9600 baud, no parity"; a parity code other than 1 or 2 means none.
inline std::string line_name(int baud, int parity)
{
    return std::to_string(baud) + " baud, " + parity_name(parity) + " parity";
}

// How long bytes take on the line: a start bit, 8 data bits, the parity bit and one
// stop bit each.
inline int64_t line_us(size_t bytes, int baud, bool parity)
{
    if (baud <= 0)
        return 0;
    return int64_t(bytes) * (parity ? 11 : 10) * 1000000 / baud;
}

// The serial port that a board wires to its transceiver, or null: family 10; 3568;
// 3566, 3368 and 3369 in the standard variant. Its transceiver drives the bus while
// the GPIO line DE_GROUP/DE_LINE is 1.
inline const char* local_port(int family, bool w350)
{
    if (family == 10)
        return "/dev/ttyS2";
    if (family == 3568 || (family == 3566 && !w350))
        return "/dev/ttyS4";
    if ((family == 3368 || family == 3369) && !w350)
        return "/dev/ttyS3";
    return nullptr;
}
const char DE_GROUP[] = "rk";
const char DE_LINE[] = "rs485-de";

// Slave IO boards.
const uint8_t SYNC1 = 0xAF;
const uint8_t SYNC2 = 0xD0;
const size_t LENGTH_AT = 2;
const size_t COMMAND_AT = 3;
const size_t ADDRESS_AT = 4;
const size_t DIRECTION_AT = 5;
const size_t PAYLOAD_AT = 6;
const size_t OVERHEAD = 7;  // the frame without its payload
const size_t FRAME_MAX = 255;
const uint8_t REQUEST = 0;
const uint8_t REPLY = 1;
const int BOARDS = 4;  // addresses 0 to 3
const int INPUTS = 4;  // alarm inputs of a board

enum Command : int {
    CMD_INT = 1,      // the interrupt word: 8 bytes, little-endian
    CMD_HOOK = 2,     // named, never sent
    CMD_ULOCK = 3,    // named, never sent
    CMD_CALL = 4,     // named, never sent
    CMD_RING = 5,
    CMD_STOP = 6,
    CMD_ANSWER = 7,
    CMD_IO = 32,      // the four inputs' states
    CMD_HOOTER = 33,  // request: the hooter's state
};

// Bits of the interrupt word.
enum Interrupt : int {
    INT_HK_ON = 0,   // the handset was taken up
    INT_HK_OFF = 1,  // the handset was put back
    INT_UNLOCK = 2,  // the unlock button
    INT_CALL = 3,    // the call button
    INT_IO = 4,      // an alarm input changed
};
const int INTERRUPTS = 5;
const char* const INTERRUPT_NAMES[INTERRUPTS] = {"handset up", "handset down", "unlock button", "call button",
                                                  "input changed"};

// Payload lengths: what the terminal sends with a command (-1: never sent) and what a
// board answers.
struct Definition {
    int code;
    const char* name;
    int request;
    int reply;
};

const Definition COMMANDS[] = {
    {CMD_INT, "CMD_INT", 0, 8},   {CMD_HOOK, "CMD_HOOK", -1, -1},   {CMD_ULOCK, "CMD_ULOCK", -1, -1},
    {CMD_CALL, "CMD_CALL", -1, -1}, {CMD_RING, "CMD_RING", 0, 1},     {CMD_STOP, "CMD_STOP", 0, 1},
    {CMD_ANSWER, "CMD_ANSWER", 0, 1}, {CMD_IO, "CMD_IO", 0, INPUTS}, {CMD_HOOTER, "CMD_HOOTER", 1, 1},
};

inline const Definition* find(int code)
{
    for (const Definition& d : COMMANDS)
        if (d.code == code)
            return &d;
    return nullptr;
}

// "CMD_IO", or null for a code the boards do not have.
inline const char* name(int code)
{
    const Definition* d = find(code);
    return d ? d->name : nullptr;
}

inline uint8_t sum_of(const uint8_t* p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = uint8_t(s + p[i]);
    return s;
}

// A whole frame with its checksum; the payload must leave the length within a byte.
inline std::vector<uint8_t> frame(int command, int address, uint8_t direction, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f(payload.size() + OVERHEAD);
    f[0] = SYNC1;
    f[1] = SYNC2;
    f[LENGTH_AT] = uint8_t(f.size());
    f[COMMAND_AT] = uint8_t(command);
    f[ADDRESS_AT] = uint8_t(address);
    f[DIRECTION_AT] = direction;
    for (size_t i = 0; i < payload.size(); i++)
        f[PAYLOAD_AT + i] = payload[i];
    f.back() = sum_of(f.data(), f.size() - 1);
    return f;
}

// One frame taken from the head of a byte stream.
struct Frame {
    int command = -1;
    int address = -1;
    int direction = -1;
    bool sum_ok = false;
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
    const uint8_t SYNC_BYTES[] = {SYNC1, SYNC2};
    return framing::scan(p, n, SYNC_BYTES, sizeof(SYNC_BYTES), LENGTH_AT, OVERHEAD, used);
}

// The frame at p, of length n as scan() found it.
inline Frame parse(const uint8_t* p, size_t n)
{
    Frame f;
    f.raw.assign(p, p + n);
    if (n < OVERHEAD)
        return f;
    f.command = p[COMMAND_AT];
    f.address = p[ADDRESS_AT];
    f.direction = p[DIRECTION_AT];
    f.payload.assign(p + PAYLOAD_AT, p + n - 1);
    f.sum_ok = sum_of(p, n - 1) == p[n - 1];
    return f;
}

inline uint64_t le64(const std::vector<uint8_t>& p)
{
    uint64_t w = 0;
    for (size_t i = 0; i < 8 && i < p.size(); i++)
        w |= uint64_t(p[i]) << (8 * i);
    return w;
}

inline std::vector<uint8_t> le64_bytes(uint64_t w)
{
    std::vector<uint8_t> b(8);
    for (size_t i = 0; i < 8; i++)
        b[i] = uint8_t(w >> (8 * i));
    return b;
}

// Why a board would not take a request frame (whole, as parse() gave it), or an empty
// text when it takes it.
inline std::string refusal(const Frame& f)
{
    if (!f.sum_ok)
        return "bad checksum";
    if (f.direction != REQUEST)
        return "direction " + std::to_string(f.direction) + " in a request, not 0";
    if (f.address >= BOARDS)
        return "address " + std::to_string(f.address) + " is no board's (0 to 3)";
    const Definition* d = find(f.command);
    if (d == nullptr)
        return "command " + std::to_string(f.command) + " is no board command";
    if (d->request < 0)
        return std::string(d->name) + " is not a request the terminal sends";
    if (f.payload.size() != size_t(d->request))
        return "payload of " + std::string(d->name) + " is " + std::to_string(f.payload.size()) +
               (f.payload.size() == 1 ? " byte" : " bytes") + ", not " + std::to_string(d->request);
    return std::string();
}

}  // namespace rs485
}  // namespace vsim
