#pragma once

// The real-time clock chip as its data sheet gives it (PCF8563 and compatibles): 16
// byte registers behind an address pointer that the first byte of a write sets and
// every byte read or written moves on (from 0x0F back to 0x00). The time is kept in
// BCD, the hours in 24-hour form.

#include <stdint.h>

namespace vsim {
namespace rtc {

const uint8_t I2C_ADDR = 0x51;
const int REGISTERS = 16;

enum Register : uint8_t {
    CONTROL1 = 0x00,
    CONTROL2 = 0x01,
    SECONDS = 0x02,  // bit 7: voltage low
    MINUTES = 0x03,
    HOURS = 0x04,
    DAYS = 0x05,
    WEEKDAYS = 0x06,
    MONTHS = 0x07,  // bit 7: century
    YEARS = 0x08,
    MINUTE_ALARM = 0x09,
    HOUR_ALARM = 0x0A,
    DAY_ALARM = 0x0B,
    WEEKDAY_ALARM = 0x0C,
    CLKOUT = 0x0D,
    TIMER_CONTROL = 0x0E,
    TIMER = 0x0F,
};

const uint8_t VL = 0x80;       // seconds: the oscillator stopped, the time is not reliable
const uint8_t CENTURY = 0x80;  // months: the years passed 99

// The bits that hold each time register's value.
inline uint8_t value_mask(uint8_t reg)
{
    switch (reg) {
    case SECONDS:
    case MINUTES:
        return 0x7F;
    case HOURS:
    case DAYS:
        return 0x3F;
    case WEEKDAYS:
        return 0x07;
    case MONTHS:
        return 0x1F;
    case YEARS:
        return 0xFF;
    default:
        return 0xFF;
    }
}

inline bool is_time_register(uint8_t reg)
{
    return reg >= SECONDS && reg <= YEARS;
}

inline const char* register_name(uint8_t reg)
{
    static const char* const names[REGISTERS] = {
        "control 1", "control 2", "seconds", "minutes", "hours", "days", "weekdays", "months",
        "years", "minute alarm", "hour alarm", "day alarm", "weekday alarm", "clkout", "timer control", "timer"};
    return reg < REGISTERS ? names[reg] : "?";
}

inline bool bcd_ok(uint8_t v)
{
    return (v & 0x0F) <= 9 && (v >> 4) <= 9;
}

inline int from_bcd(uint8_t v)
{
    return (v >> 4) * 10 + (v & 0x0F);
}

inline uint8_t to_bcd(int v)
{
    return uint8_t(((v / 10) << 4) | (v % 10));
}

// The smallest and largest value a time register counts through.
inline void value_range(uint8_t reg, int* low, int* high)
{
    static const int lows[] = {0, 0, 0, 1, 0, 1, 0};
    static const int highs[] = {59, 59, 23, 31, 6, 12, 99};
    *low = is_time_register(reg) ? lows[reg - SECONDS] : 0;
    *high = is_time_register(reg) ? highs[reg - SECONDS] : 255;
}

// Days in a month of 2000 to 2099, where the chip takes every fourth year as a leap
// year.
inline int days_in_month(int month, int year_in_century)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && year_in_century % 4 == 0)
        return 29;
    return month >= 1 && month <= 12 ? days[month - 1] : 0;
}

// Whether the seven time registers (0x02 to 0x08, from regs[0]) hold a time: each field
// a BCD number within its range, the day one of its month.
inline bool time_valid(const uint8_t* regs)
{
    for (uint8_t r = SECONDS; r <= YEARS; r++) {
        uint8_t v = regs[r - SECONDS] & value_mask(r);
        int low, high;
        value_range(r, &low, &high);
        if (!bcd_ok(v) || from_bcd(v) < low || from_bcd(v) > high)
            return false;
    }
    int day = from_bcd(regs[DAYS - SECONDS] & value_mask(DAYS));
    return day <= days_in_month(from_bcd(regs[MONTHS - SECONDS] & value_mask(MONTHS)), from_bcd(regs[YEARS - SECONDS]));
}

}  // namespace rtc
}  // namespace vsim
