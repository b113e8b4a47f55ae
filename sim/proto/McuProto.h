#pragma once

// The serial protocol between the terminal and its microcontroller (MCU), in its two
// variants: the indoor unit's (standard) and the door station's (w350). Both use one
// frame in both directions:
//
//   offset 0      sync     SYNC (standard) or D_SYNC (w350)
//   offset 1      length   2 bytes, little-endian: the whole frame, head and check byte
//   offset 3      code     command (to the MCU) or event (from the MCU)
//   offset 4      payload  length - 5 bytes, none allowed
//   length - 1    check    XOR of every byte before it
//
// so that the XOR of a whole frame is 0. There is no acknowledgement and no sequence
// number; the MCU answers or reports with the code of the command it concerns.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {
namespace mcu {

const uint8_t SYNC = 0xA7;    // standard variant
const uint8_t D_SYNC = 0xA5;  // door-station variant
const int SPEED = 38400;      // baud of the standard variant
const int D_SPEED = 115200;   // baud of the door-station variant

const size_t LENGTH_AT = 1;
const size_t CODE_AT = 3;
const size_t HEAD = 4;           // sync, length, code
const size_t OVERHEAD = 5;       // head and check byte
const size_t PAYLOAD_MAX = 2047;  // the sender's record holds 2048 bytes with the check byte
const size_t FRAME_MAX = PAYLOAD_MAX + OVERHEAD;

// Codes of both variants in one type, so that either variant's may be chosen at run
// time; a number means different things in the two. The standard variant's:
enum Code : int {
    MCU_IO = 1,           // command: send the input states; event: the input states
    MCU_KEY = 2,          // event
    MCU_LED = 3,          // command
    MCU_HOOTER = 4,       // command
    MCU_AUDIO = 48,       // command
    MCU_ADC = 49,         // event
    MCU_EIO = 50,         // event
    MCU_MEDICAL = 64,     // command
    MCU_I2S_SR = 112,     // event
    MCU_EX_INT = 113,     // event
    MCU_I2S_RESET = 114,  // not used on the link
    MCU_RS485_RW = 128,   // both: bytes for and from the RS485 bus
    MCU_RS485_C = 129,    // command
    MCU_RS485_M = 130,    // command
    MCU_ETH = 138,        // command
    MCU_SYS = 139,        // both: kind request and reply
    MCU_POWER = 140,      // command
    MCU_EE_RD = 144,      // both: EEPROM read request and reply
    MCU_EE_WR = 145,      // command
    MCU_BOOT = 160,       // event
    MCU_REBOOT = 161,     // not used on the link
    MCU_HEART = 176,      // both
    MCU_VERSION = 177,    // both: request and reply

    // The door-station variant's:
    MCU_D_BOOT = 1,            // event
    MCU_D_CARD = 2,            // event
    MCU_D_KEY = 3,             // event
    MCU_D_EXIT = 4,            // event
    MCU_D_SENSOR = 5,          // event
    MCU_D_LOCK = 6,            // command
    MCU_D_LCD_DRAW = 7,        // not used on the link
    MCU_D_LCD_BL = 8,          // not used on the link
    MCU_D_CALL = 9,            // event
    MCU_D_LOCK2 = 10,          // command
    MCU_D_LIGHT = 11,          // command
    MCU_D_AKEY_DISCARD = 64,   // not used on the link
    MCU_D_RGB = 65,            // command
    MCU_D_AKEY = 66,           // event
    MCU_D_ECALL = 80,          // event
    MCU_D_LCD = 81,            // not used on the link
    MCU_D_ADC = 83,            // event
    MCU_D_EIO = 84,            // event
    MCU_D_IR = 85,             // event
    MCU_D_IR2 = 87,            // command: sampling period; event: IR reading
    MCU_D_LED = 96,            // not used on the link
    MCU_D_ETH = 97,            // command
    MCU_D_USB = 98,            // not used on the link
    MCU_D_HUB = 99,            // not used on the link
    MCU_D_BUZZER = 100,        // not used on the link
    MCU_D_POWER = 101,         // not used on the link
    MCU_D_DI = 102,            // not used on the link
    MCU_D_RS485_RW = 128,      // both
    MCU_D_RS485_C = 129,       // command
    MCU_D_RS485_M = 130,       // command
    MCU_D_EE_RD = 144,         // not used on the link: the EEPROM is the standard variant's
    MCU_D_EE_WR = 145,         // not used on the link
    MCU_D_HEART = 176,         // both
    MCU_D_VERSION = 177,       // both
};

// Values that the definitions restrict. MCU_RS485_C: speed codes 0 to 7 stand for
// 1200, 2400 ... 115200 baud; its parity code is 1 even, 2 odd, any other none.
const int RS485_SPEED_CODES = 8;
// MCU_D_IR2 command: the IR sampling period.
const int IR_PERIOD_MIN = 5;
const int IR_PERIOD_MAX = 50;
// MCU_SYS reply: the MCU's kind.
enum Kind : int { KIND_NORMAL = 0, KIND_PSTN = 1, KIND_EAUD = 2 };
// MCU_D_KEY: the key index is the position in this text.
const char D_KEYS[] = "ABCD147*2580369#";
// The EEPROM block that holds the board's MAC address: the marker, then six bytes.
const uint8_t EEPROM_MAC_AT = 0;
const uint8_t EEPROM_MAC_MARKER = 0x6D;
const size_t EEPROM_MAC_BLOCK = 7;

// Payload lengths a code may carry in one direction; min < 0: it does not go that way.
// Codes that go neither way are named on the link but never used on it.
struct Length {
    int min;
    int max;
};
const Length NONE = {-1, -1};

inline constexpr Length exactly(int n)
{
    return Length{n, n};
}

struct Definition {
    int code;
    const char* name;
    Length command;  // daemon to MCU
    Length event;    // MCU to daemon
};

const int ANY = int(PAYLOAD_MAX);

const Definition STANDARD[] = {
    {MCU_IO, "MCU_IO", exactly(0), {0, ANY}},  // one byte per alarm input
    {MCU_KEY, "MCU_KEY", NONE, exactly(2)},    // key code, state
    {MCU_LED, "MCU_LED", exactly(2), NONE},    // led, onoff
    {MCU_HOOTER, "MCU_HOOTER", exactly(1), NONE},
    {MCU_AUDIO, "MCU_AUDIO", exactly(1), NONE},
    {MCU_ADC, "MCU_ADC", NONE, exactly(2)},  // unsigned 16 bits
    {MCU_EIO, "MCU_EIO", NONE, exactly(2)},  // input index, value
    {MCU_MEDICAL, "MCU_MEDICAL", exactly(2), NONE},  // index, onoff
    {MCU_I2S_SR, "MCU_I2S_SR", NONE, exactly(1)},    // sample-rate code
    {MCU_EX_INT, "MCU_EX_INT", NONE, exactly(0)},
    {MCU_I2S_RESET, "MCU_I2S_RESET", NONE, NONE},
    {MCU_RS485_RW, "MCU_RS485_RW", {0, ANY}, {0, ANY}},  // the bus bytes
    {MCU_RS485_C, "MCU_RS485_C", exactly(2), NONE},     // parity code, speed code
    {MCU_RS485_M, "MCU_RS485_M", exactly(1), NONE},     // direction-control mode
    {MCU_ETH, "MCU_ETH", exactly(0), NONE},
    {MCU_SYS, "MCU_SYS", exactly(0), exactly(1)},  // kind
    {MCU_POWER, "MCU_POWER", exactly(1), NONE},
    {MCU_EE_RD, "MCU_EE_RD", exactly(2), {0, 255}},  // offset, length; the bytes read
    {MCU_EE_WR, "MCU_EE_WR", {1, 256}, NONE},        // offset, then up to 255 bytes
    {MCU_BOOT, "MCU_BOOT", NONE, exactly(0)},
    {MCU_REBOOT, "MCU_REBOOT", NONE, NONE},
    {MCU_HEART, "MCU_HEART", exactly(0), exactly(0)},
    {MCU_VERSION, "MCU_VERSION", exactly(0), {3, ANY}},  // major, minor, patch
};

const Definition DOOR[] = {
    {MCU_D_BOOT, "MCU_D_BOOT", NONE, exactly(0)},
    {MCU_D_CARD, "MCU_D_CARD", NONE, {0, ANY}},  // the Wiegand bits packed in bytes
    {MCU_D_KEY, "MCU_D_KEY", NONE, exactly(1)},  // key index
    {MCU_D_EXIT, "MCU_D_EXIT", NONE, exactly(1)},
    {MCU_D_SENSOR, "MCU_D_SENSOR", NONE, exactly(1)},
    {MCU_D_LOCK, "MCU_D_LOCK", exactly(1), NONE},  // onoff
    {MCU_D_LCD_DRAW, "MCU_D_LCD_DRAW", NONE, NONE},
    {MCU_D_LCD_BL, "MCU_D_LCD_BL", NONE, NONE},
    {MCU_D_CALL, "MCU_D_CALL", NONE, exactly(1)},
    {MCU_D_LOCK2, "MCU_D_LOCK2", exactly(1), NONE},  // onoff
    {MCU_D_LIGHT, "MCU_D_LIGHT", exactly(2), NONE},  // index, onoff
    {MCU_D_AKEY_DISCARD, "MCU_D_AKEY_DISCARD", NONE, NONE},
    {MCU_D_RGB, "MCU_D_RGB", exactly(1), NONE},   // LED bit mask
    {MCU_D_AKEY, "MCU_D_AKEY", NONE, exactly(2)},  // index, value
    {MCU_D_ECALL, "MCU_D_ECALL", NONE, exactly(1)},
    {MCU_D_LCD, "MCU_D_LCD", NONE, NONE},
    {MCU_D_ADC, "MCU_D_ADC", NONE, exactly(2)},  // unsigned 16 bits
    {MCU_D_EIO, "MCU_D_EIO", NONE, exactly(2)},  // input index, value
    {MCU_D_IR, "MCU_D_IR", NONE, exactly(0)},
    {MCU_D_IR2, "MCU_D_IR2", exactly(1), exactly(2)},  // period; signed 16-bit reading
    {MCU_D_LED, "MCU_D_LED", NONE, NONE},
    {MCU_D_ETH, "MCU_D_ETH", exactly(0), NONE},
    {MCU_D_USB, "MCU_D_USB", NONE, NONE},
    {MCU_D_HUB, "MCU_D_HUB", NONE, NONE},
    {MCU_D_BUZZER, "MCU_D_BUZZER", NONE, NONE},
    {MCU_D_POWER, "MCU_D_POWER", NONE, NONE},
    {MCU_D_DI, "MCU_D_DI", NONE, NONE},
    {MCU_D_RS485_RW, "MCU_D_RS485_RW", {0, ANY}, {0, ANY}},
    {MCU_D_RS485_C, "MCU_D_RS485_C", exactly(2), NONE},
    {MCU_D_RS485_M, "MCU_D_RS485_M", exactly(1), NONE},
    {MCU_D_EE_RD, "MCU_D_EE_RD", NONE, NONE},
    {MCU_D_EE_WR, "MCU_D_EE_WR", NONE, NONE},
    {MCU_D_HEART, "MCU_D_HEART", exactly(0), exactly(0)},
    {MCU_D_VERSION, "MCU_D_VERSION", exactly(0), {3, ANY}},
};

inline uint8_t sync_of(bool w350)
{
    return w350 ? D_SYNC : SYNC;
}

inline const char* variant_name(bool w350)
{
    return w350 ? "door-station" : "standard";
}

// The definition of a code in a variant, or null when the variant has no such code.
inline const Definition* find(bool w350, int code)
{
    if (w350) {
        for (const Definition& d : DOOR)
            if (d.code == code)
                return &d;
    } else {
        for (const Definition& d : STANDARD)
            if (d.code == code)
                return &d;
    }
    return nullptr;
}

// "MCU_D_LOCK", or null for a code the variant does not have.
inline const char* name(bool w350, int code)
{
    const Definition* d = find(w350, code);
    return d ? d->name : nullptr;
}

inline bool fits(const Length& l, size_t n)
{
    return l.min >= 0 && n >= size_t(l.min) && n <= size_t(l.max);
}

inline uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

inline uint8_t xor_of(const uint8_t* p, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; i++)
        x ^= p[i];
    return x;
}

// A whole frame: sync, length, code, payload and check byte.
inline std::vector<uint8_t> frame(uint8_t sync, int code, const std::vector<uint8_t>& payload)
{
    size_t length = payload.size() + OVERHEAD;
    std::vector<uint8_t> f;
    f.reserve(length);
    f.push_back(sync);
    f.push_back(uint8_t(length & 0xFF));
    f.push_back(uint8_t(length >> 8));
    f.push_back(uint8_t(code));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(xor_of(f.data(), f.size()));
    return f;
}

// The frame length that a head (at least 3 bytes) announces, 0 when no frame can have
// it.
inline size_t announced_length(const uint8_t* head)
{
    size_t length = le16(head + LENGTH_AT);
    return length >= OVERHEAD && length <= FRAME_MAX ? length : 0;
}

// Whether bytes are exactly one frame whose check byte matches.
inline bool is_frame(const uint8_t* bytes, size_t n)
{
    return n >= OVERHEAD && n <= FRAME_MAX && le16(bytes + LENGTH_AT) == n && xor_of(bytes, n) == 0;
}

// Why the MCU would not take a command frame (whole, check byte matched) of a
// variant, or an empty text when it takes it.
inline std::string refusal(bool w350, int code, const std::vector<uint8_t>& p)
{
    const Definition* d = find(w350, code);
    if (d == nullptr)
        return "code " + std::to_string(code) + " is no code of the " + variant_name(w350) + " variant";
    if (d->command.min < 0)
        return std::string(d->name) + " is no command of the " + variant_name(w350) + " variant";
    if (!fits(d->command, p.size())) {
        std::string want = d->command.min == d->command.max
                               ? std::to_string(d->command.min)
                               : std::to_string(d->command.min) + " to " + std::to_string(d->command.max);
        return "payload of " + std::string(d->name) + " is " + std::to_string(p.size()) +
               (p.size() == 1 ? " byte" : " bytes") + ", not " + want;
    }
    if (code == MCU_RS485_C && p[1] >= RS485_SPEED_CODES)  // the same code in both variants
        return std::string(d->name) + " speed code " + std::to_string(p[1]) + " is not 0 to " +
               std::to_string(RS485_SPEED_CODES - 1);
    if (w350 && code == MCU_D_IR2 && (p[0] < IR_PERIOD_MIN || p[0] > IR_PERIOD_MAX))
        return "MCU_D_IR2 period " + std::to_string(p[0]) + " is not " + std::to_string(IR_PERIOD_MIN) + " to " +
               std::to_string(IR_PERIOD_MAX);
    return std::string();
}

}  // namespace mcu
}  // namespace vsim
