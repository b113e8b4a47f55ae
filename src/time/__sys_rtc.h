#pragma once

#include <stdint.h>
#include <time.h>

// The battery-backed real-time clock: a PCF8563-compatible chip on I2C that keeps
// local time in BCD registers and flags lost power with a voltage-low bit.
enum {
    RTC_I2C_ADDR = 0x51,
    RTC_REG_CONTROL1 = 0x00,
    RTC_REG_SECONDS = 0x02,  // bit 7: voltage low, the time is not reliable
    RTC_REG_MINUTES = 0x03,
    RTC_REG_HOURS = 0x04,
    RTC_REG_DAYS = 0x05,
    RTC_REG_WEEKDAYS = 0x06,
    RTC_REG_MONTHS = 0x07,  // bit 7: century
    RTC_REG_YEARS = 0x08,
    RTC_TIME_REGS = RTC_REG_YEARS - RTC_REG_SECONDS + 1,
    RTC_VL = 0x80,
};

class __sys_rtc {
public:
    __sys_rtc();

    int start();
    void hwclock();
    static const char* device();
    static int bin2bcd(int v);

    // The local time that the registers 0x02 to 0x08 hold (summer time left to mktime);
    // false when they hold no time (a digit past 9, a field out of its range, a day
    // that its month does not have).
    static bool registers_time(const uint8_t regs[RTC_TIME_REGS], struct tm* out);

private:
    static void write_time(const char* dev);

    const char* m_dev;
};

extern __sys_rtc sys_rtc;
