#include "__sys_rtc.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "i2c_dev.h"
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

bool __sys_rtc::registers_time(const uint8_t regs[RTC_TIME_REGS], struct tm* out)
{
    struct tm t = {};
    t.tm_sec = bcd2bin(regs[RTC_REG_SECONDS - RTC_REG_SECONDS] & 0x7F);
    t.tm_min = bcd2bin(regs[RTC_REG_MINUTES - RTC_REG_SECONDS] & 0x7F);
    t.tm_hour = bcd2bin(regs[RTC_REG_HOURS - RTC_REG_SECONDS] & 0x3F);
    t.tm_mday = bcd2bin(regs[RTC_REG_DAYS - RTC_REG_SECONDS] & 0x3F);
    t.tm_wday = regs[RTC_REG_WEEKDAYS - RTC_REG_SECONDS] & 0x07;
    t.tm_mon = bcd2bin(regs[RTC_REG_MONTHS - RTC_REG_SECONDS] & 0x1F) - 1;
    int year = bcd2bin(regs[RTC_REG_YEARS - RTC_REG_SECONDS]);
    t.tm_year = year < 70 ? year + 100 : year;
    t.tm_isdst = 0;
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

    struct tm t;
    if ((regs[0] & RTC_VL) != 0 || !registers_time(regs, &t)) {
        write_time(dev);
        fprintf(stderr, "__sys_rtc::start sync to system.\n");
    } else {
        struct tm shown = t;
        struct timeval tv;
        tv.tv_sec = mktime(&t);
        tv.tv_usec = 0;
        settimeofday(&tv, nullptr);
        fprintf(stderr, "__sys_rtc::start rtc[%d-%02d-%02d %02d:%02d:%02d]\n", shown.tm_year + 1900,
                shown.tm_mon + 1, shown.tm_mday, shown.tm_hour, shown.tm_min, shown.tm_sec);
    }

    m_dev = dev;
    fprintf(stderr, "__sys_rtc::start i2c[%s]\n", m_dev);
    int fd = open(RTC_MARKER_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd >= 0) {
        fchmod(fd, 0777);
        (void)!write(fd, "1", 1);
        close(fd);
    }
    return 0;
}

void __sys_rtc::hwclock()
{
    if (m_dev != nullptr)
        write_time(m_dev);
}
