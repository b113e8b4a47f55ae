#include "__sys_rtc.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "i2c_dev.h"
#include "StatusFile.h"
#include "sys_board.h"

static const char RTC_MARKER_FILE[] = "/var/etc/rtc";

namespace {

int bcd2bin(uint8_t v)
{
    return (v >> 4) * 10 + (v & 0x0F);
}

}  // namespace

__sys_rtc::__sys_rtc() : m_dev(nullptr) {}

const char* __sys_rtc::device()
{
    switch (sys_cpu()) {
    case SYS_X10:
        return "/dev/i2c-4";
    case SYS_RK3568:
        return "/dev/i2c-5";
    default:
        return "/dev/i2c-1";
    }
}

int __sys_rtc::bin2bcd(int v)
{
    return uint8_t((v / 10) * 16 + v % 10);
}

namespace {

// The bits that hold each time register's value, and its range.
struct rtc_field {
    uint8_t mask;
    int low;
    int high;
};

const rtc_field RTC_FIELDS[RTC_TIME_REGS] = {
    {0x7F, 0, 59},  // seconds, below the voltage-low bit
    {0x7F, 0, 59},  // minutes
    {0x3F, 0, 23},  // hours
    {0x3F, 1, 31},  // days
    {0x07, 0, 7},   // weekdays, not looked at
    {0x1F, 1, 12},  // months, below the century bit
    {0xFF, 0, 99},  // years
};

int field(const uint8_t regs[RTC_TIME_REGS], int reg)
{
    return bcd2bin(regs[reg - RTC_REG_SECONDS] & RTC_FIELDS[reg - RTC_REG_SECONDS].mask);
}

int days_in_month(int month, int year)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool __sys_rtc::registers_time(const uint8_t regs[RTC_TIME_REGS], struct tm* out)
{
    // Registers that hold no time (a digit past 9, a field out of its range, a day
    // its month does not have) would otherwise set the clock to whatever mktime made
    // of them.
    for (int i = 0; i < RTC_TIME_REGS; i++) {
        uint8_t v = regs[i] & RTC_FIELDS[i].mask;
        if ((v & 0x0F) > 9 || (v >> 4) > 9 || bcd2bin(v) < RTC_FIELDS[i].low || bcd2bin(v) > RTC_FIELDS[i].high)
            return false;
    }
    struct tm t = {};
    t.tm_sec = field(regs, RTC_REG_SECONDS);
    t.tm_min = field(regs, RTC_REG_MINUTES);
    t.tm_hour = field(regs, RTC_REG_HOURS);
    t.tm_mday = field(regs, RTC_REG_DAYS);
    t.tm_wday = field(regs, RTC_REG_WEEKDAYS);
    t.tm_mon = field(regs, RTC_REG_MONTHS) - 1;
    int year = field(regs, RTC_REG_YEARS);
    t.tm_year = year < 70 ? year + 100 : year;
    if (t.tm_mday > days_in_month(t.tm_mon + 1, t.tm_year + 1900))
        return false;
    // The chip holds local time as it was: with or without summer time, as mktime
    // finds it for that date.
    t.tm_isdst = -1;
    *out = t;
    return true;
}

// The chip is written one register at a time; the weekday is left as it is.
void __sys_rtc::write_time(const char* dev)
{
    time_t now = time(nullptr);
    struct tm t;
    if (localtime_r(&now, &t) == nullptr)
        return;
    i2c_dev i2c;
    i2c.open(dev);
    i2c.addr(RTC_I2C_ADDR);
    i2c.w8(RTC_REG_SECONDS, uint8_t(bin2bcd(t.tm_sec)));
    i2c.w8(RTC_REG_MINUTES, uint8_t(bin2bcd(t.tm_min)));
    i2c.w8(RTC_REG_HOURS, uint8_t(bin2bcd(t.tm_hour)));
    i2c.w8(RTC_REG_DAYS, uint8_t(bin2bcd(t.tm_mday)));
    i2c.w8(RTC_REG_MONTHS, uint8_t(bin2bcd(t.tm_mon + 1)));
    i2c.w8(RTC_REG_YEARS, uint8_t(bin2bcd(t.tm_year % 100)));
}

int __sys_rtc::start()
{
    const char* dev = device();
    uint8_t regs[RTC_TIME_REGS];
    {
        i2c_dev i2c;
        i2c.open(dev);
        i2c.addr(RTC_I2C_ADDR);
        if (i2c.r8(RTC_REG_CONTROL1) == 0xFF)
            return 0;
        // A failed read leaves 0xFF, whose voltage-low bit sends the system time to the chip.
        i2c.r8(RTC_REG_SECONDS, regs, RTC_TIME_REGS);
    }

    // A time the system clock cannot hold (2038 and later where time_t has 32 bits)
    // is as unreliable as a chip that lost its power.
    struct tm t;
    struct tm shown;
    time_t chip_time = time_t(-1);
    if ((regs[0] & RTC_VL) == 0 && registers_time(regs, &t)) {
        shown = t;
        chip_time = mktime(&t);
    }
    if (chip_time == time_t(-1)) {
        write_time(dev);
        fprintf(stderr, "__sys_rtc::start sync to system.\n");
    } else {
        struct timeval tv;
        tv.tv_sec = chip_time;
        tv.tv_usec = 0;
        settimeofday(&tv, nullptr);
        fprintf(stderr, "__sys_rtc::start rtc[%d-%02d-%02d %02d:%02d:%02d]\n", shown.tm_year + 1900,
                shown.tm_mon + 1, shown.tm_mday, shown.tm_hour, shown.tm_min, shown.tm_sec);
    }

    m_dev = dev;
    fprintf(stderr, "__sys_rtc::start i2c[%s]\n", m_dev);
    StatusFile::write(RTC_MARKER_FILE, "1", SYS_STATUS_FILE_MODE);
    return 0;
}

void __sys_rtc::hwclock()
{
    if (m_dev != nullptr)
        write_time(m_dev);
}
