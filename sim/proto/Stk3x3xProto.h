#pragma once

// The Sensortek STK3x3x proximity and ambient-light sensor on I2C, as far as the
// terminal uses it. Byte registers; a write message sets the register pointer with its
// first byte and stores the rest from there, a read message returns bytes from the
// pointer on; the pointer moves on with every byte.
//
//   0x00 0x01 0x02 0x03 0x05   configuration (state, proximity, light, LED, wait)
//   0x10                       status: bit 6 a proximity value is ready, bit 7 a light value
//   0x11 0x12                  proximity value, high byte first
//   0x13 0x14                  ambient-light value, high byte first
//   0x3E                       product identity
//   0x80                       reset, written RESET_VALUE
//
// The terminal resets the chip, then writes TERMINAL_CONFIG in its order.

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vsim {
namespace stk3x3x {

const uint8_t ADDRESS = 0x47;

enum Register : uint8_t {
    STATE = 0x00,
    PSCTRL = 0x01,
    ALSCTRL = 0x02,
    LEDCTRL = 0x03,
    WAIT = 0x05,
    FLAG = 0x10,
    PS_HIGH = 0x11,
    PS_LOW = 0x12,
    ALS_HIGH = 0x13,
    ALS_LOW = 0x14,
    PRODUCT_ID = 0x3E,
    SOFT_RESET = 0x80,
};

const uint8_t FLAG_PS_READY = 0x40;
const uint8_t FLAG_ALS_READY = 0x80;
const uint8_t PRODUCT = 0x5F;
const uint8_t RESET_VALUE = 0xFF;

struct Setting {
    uint8_t reg;
    uint8_t value;
};

const Setting TERMINAL_CONFIG[] = {
    {STATE, 0x07}, {PSCTRL, 0x31}, {ALSCTRL, 0xF0}, {LEDCTRL, 0x60}, {WAIT, 0x40},
};

inline bool is_config(uint8_t reg)
{
    return reg == STATE || reg == PSCTRL || reg == ALSCTRL || reg == LEDCTRL || reg == WAIT;
}

// Registers the terminal may read.
inline bool readable(uint8_t reg)
{
    return is_config(reg) || (reg >= FLAG && reg <= ALS_LOW) || reg == PRODUCT_ID;
}

// Registers the terminal may write.
inline bool writable(uint8_t reg)
{
    return is_config(reg) || reg == SOFT_RESET;
}

// "STATE", "PS_HIGH" ..., or "0x3F".
inline std::string register_name(uint8_t reg)
{
    switch (reg) {
    case STATE:
        return "STATE";
    case PSCTRL:
        return "PSCTRL";
    case ALSCTRL:
        return "ALSCTRL";
    case LEDCTRL:
        return "LEDCTRL";
    case WAIT:
        return "WAIT";
    case FLAG:
        return "FLAG";
    case PS_HIGH:
        return "PS_HIGH";
    case PS_LOW:
        return "PS_LOW";
    case ALS_HIGH:
        return "ALS_HIGH";
    case ALS_LOW:
        return "ALS_LOW";
    case PRODUCT_ID:
        return "PRODUCT_ID";
    case SOFT_RESET:
        return "SOFT_RESET";
    }
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[reg >> 4] + digits[reg & 15];
}

}  // namespace stk3x3x
}  // namespace vsim
