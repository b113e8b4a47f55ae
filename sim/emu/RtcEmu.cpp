/*
 * Emulates the clock chip's sixteen registers behind an address pointer that steps up after each
 * byte, and counts their BCD time on from the host's monotonic clock. Each bus write or read, and
 * each accessor that reads or sets registers, first calls tick_locked. tick_locked decodes the
 * registers, adds the whole seconds passed since m_tick_us using 64-bit days and seconds, and
 * encodes the result back. m_tick_us keeps the unused fraction of a second. Bus accesses are
 * logged under m_mutex and handed to the trace after the lock is released.
 */
#include "RtcEmu.h"

#include <stdio.h>

#include "Posix.h"

namespace vsim {

using namespace rtc;

namespace {

// The time the registers hold, tm_year 100 to 199 whatever the century bit says;
// false when a field is no BCD number within its range or the day is not in its month.
bool decode(const uint8_t* regs, struct tm* out)
{
    if (!time_valid(regs + SECONDS))
        return false;
    // A false return above leaves *out untouched.
    struct tm t = {};
    t.tm_sec = from_bcd(regs[SECONDS] & value_mask(SECONDS));
    t.tm_min = from_bcd(regs[MINUTES] & value_mask(MINUTES));
    t.tm_hour = from_bcd(regs[HOURS] & value_mask(HOURS));
    t.tm_mday = from_bcd(regs[DAYS] & value_mask(DAYS));
    t.tm_wday = regs[WEEKDAYS] & value_mask(WEEKDAYS);
    t.tm_mon = from_bcd(regs[MONTHS] & value_mask(MONTHS)) - 1;
    // The year register is read unmasked and the century bit in MONTHS is ignored, so year 00
    // always decodes as tm_year 100.
    t.tm_year = 100 + from_bcd(regs[YEARS]);
    *out = t;
    return true;
}

// Days since 1970-01-01 of a civil date and back, in 64 bits: the chip counts up to the
// end of 2099 (and past it), beyond what a 32-bit time_t holds.
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Moving January and February into the previous year makes the year begin in March, so a leap
    // day falls at its end and doy needs no leap test. Example: 1970-01-01 gives y 1969, era 4,
    // yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int* y, int* m, int* d)
{
    // The inverse of days_from_civil. Day 0 becomes 719468, era 4, doe 135080, yoe 369, doy 306
    // and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = int(yoe + era * 400 + (*m <= 2));
}

}  // namespace

RtcEmu::RtcEmu() : m_tick_us(monotonic_us())
{
    // A chip fresh from the factory: the oscillator has not run yet.
    m_regs[SECONDS] = VL;
    m_regs[DAYS] = 0x01;
    m_regs[MONTHS] = 0x01;
}

void RtcEmu::tick_locked()
{
    int64_t now = monotonic_us();
    // Only whole seconds count. A call 1.7 s after m_tick_us adds 1 s and moves m_tick_us on by 1
    // s, leaving 0.7 s toward the next second.
    int64_t seconds = (now - m_tick_us) / 1000000;
    if (seconds <= 0)
        return;
    m_tick_us += seconds * 1000000;
    struct tm t;
    // m_tick_us has already moved on, so seconds that pass while the registers hold no valid time
    // are dropped and never added later.
    if (!decode(m_regs, &t))
        return;  // a chip holding no time counts nothing that can be read back
    struct tm before = t;
    int64_t day_before = days_from_civil(1900 + t.tm_year, t.tm_mon + 1, t.tm_mday);
    // Going through absolute days and seconds carries minutes, hours, month ends and leap days in
    // one step: 2024-02-28 23:59:59 plus 2 s gives 2024-02-29 00:00:01.
    int64_t s = day_before * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + seconds;
    int64_t day_after = s / 86400;
    int64_t in_day = s % 86400;
    struct tm after = {};
    int year, month;
    civil_from_days(day_after, &year, &month, &after.tm_mday);
    after.tm_year = year - 1900;
    after.tm_mon = month - 1;
    after.tm_hour = int(in_day / 3600);
    after.tm_min = int(in_day / 60 % 60);
    after.tm_sec = int(in_day % 60);
    // The weekday is advanced from the register by the days passed rather than derived from the
    // date, so the offset the bus master wrote between weekday and date is kept.
    int weekday = int(((m_regs[WEEKDAYS] & 7) + (day_after - day_before)) % 7);
    m_regs[SECONDS] = uint8_t((m_regs[SECONDS] & VL) | to_bcd(after.tm_sec));
    m_regs[MINUTES] = to_bcd(after.tm_min);
    m_regs[HOURS] = to_bcd(after.tm_hour);
    m_regs[DAYS] = to_bcd(after.tm_mday);
    m_regs[WEEKDAYS] = uint8_t(weekday);
    // decode gives 100 plus the year register, so the test below flips the bit once tm_year
    // reaches 200. For example, 2099-12-31 23:59:59 plus 1 s stores year 00 with the century bit
    // flipped.
    uint8_t century = m_regs[MONTHS] & CENTURY;
    // Each pass of the years from 99 to 00 toggles the century bit.
    if (((after.tm_year - 100) / 100 - (before.tm_year - 100) / 100) % 2)
        century ^= CENTURY;
    m_regs[MONTHS] = uint8_t(century | to_bcd(after.tm_mon + 1));
    m_regs[YEARS] = to_bcd((after.tm_year - 100) % 100);
}

void RtcEmu::check_write_locked(uint8_t reg, uint8_t value)
{
    if (!is_time_register(reg))
        return;
    uint8_t v = value & value_mask(reg);
    int low, high;
    value_range(reg, &low, &high);
    if (bcd_ok(v) && from_bcd(v) >= low && from_bcd(v) <= high)
        return;
    char what[96];
    snprintf(what, sizeof(what), "%s written with 0x%02X: not a BCD value %d-%d", register_name(reg), value, low, high);
    m_rejects.add(what);
}

bool RtcEmu::write(const uint8_t* data, int length)
{
    RtcAccess a;
    std::function<void(const RtcAccess&)> trace;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (length <= 0)
            return true;  // an address-only probe is acknowledged
        if (data[0] >= REGISTERS) {
            char what[64];
            snprintf(what, sizeof(what), "register address 0x%02X past the chip's 16", data[0]);
            m_rejects.add(what);
        }
        m_pointer = data[0] % REGISTERS;
        a.first = m_pointer;
        // The seconds passed are counted into the old registers before any are overwritten;
        // otherwise they would later be added on top of the newly written time.
        tick_locked();
        bool time_written = false;
        for (int i = 1; i < length; i++) {
            check_write_locked(m_pointer, data[i]);
            time_written = time_written || is_time_register(m_pointer);
            // Each byte is stored even when check_write_locked reported it. Writing SECONDS
            // replaces the VL bit with the one written.
            m_regs[m_pointer] = data[i];
            a.values.push_back(data[i]);
            m_pointer = uint8_t((m_pointer + 1) % REGISTERS);
        }
        // Writing the time restarts the second that is being counted.
        if (time_written)
            m_tick_us = monotonic_us();
        a.t_us = monotonic_us();
        m_accesses.push_back(a);
        trace = m_trace;
    }
    // The trace is a copy taken under the lock and called after it is released, so it may call
    // accesses() without deadlocking on m_mutex.
    if (trace)
        trace(a);
    return true;
}

bool RtcEmu::read(uint8_t* data, int length)
{
    RtcAccess a;
    std::function<void(const RtcAccess&)> trace;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tick_locked();
        a.read = true;
        a.first = m_pointer;
        for (int i = 0; i < length; i++) {
            data[i] = m_regs[m_pointer];
            a.values.push_back(data[i]);
            m_pointer = uint8_t((m_pointer + 1) % REGISTERS);
        }
        a.t_us = monotonic_us();
        m_accesses.push_back(a);
        trace = m_trace;
    }
    if (trace)
        trace(a);
    return true;
}

void RtcEmu::set_time(const struct tm& t, bool voltage_low, int64_t into_second_us)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_regs[SECONDS] = uint8_t((voltage_low ? VL : 0) | to_bcd(t.tm_sec));
    m_regs[MINUTES] = to_bcd(t.tm_min);
    m_regs[HOURS] = to_bcd(t.tm_hour);
    m_regs[DAYS] = to_bcd(t.tm_mday);
    m_regs[WEEKDAYS] = uint8_t(t.tm_wday & 7);
    m_regs[MONTHS] = uint8_t((t.tm_year >= 200 ? CENTURY : 0) | to_bcd(t.tm_mon + 1));
    m_regs[YEARS] = to_bcd(t.tm_year % 100);
    // Back-dating the tick start makes the first second end sooner: with into_second_us 400000,
    // the next tick adds a second after 0.6 s.
    m_tick_us = monotonic_us() - into_second_us;
}

bool RtcEmu::time(struct tm* out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    tick_locked();
    return decode(m_regs, out);
}

uint8_t RtcEmu::reg(uint8_t r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    tick_locked();
    return m_regs[r % REGISTERS];
}

void RtcEmu::set_reg(uint8_t r, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    tick_locked();
    // Unlike a bus write, this does not check the value, log an access or restart the second.
    m_regs[r % REGISTERS] = value;
}

std::vector<RtcAccess> RtcEmu::accesses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accesses;
}

void RtcEmu::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the access log is cleared; the registers, the pointer and the rejects stay.
    m_accesses.clear();
}

int RtcEmu::bus_of_family(int family)
{
    switch (family) {
    case 10:
        return 4;
    case 3568:
        return 5;
    default:
        return 1;
    }
}

void RtcEmu::set_trace(std::function<void(const RtcAccess&)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace = std::move(fn);
}

}  // namespace vsim
