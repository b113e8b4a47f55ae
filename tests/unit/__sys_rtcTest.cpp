// The real-time clock chip at start-up and when the clock has been set: chip to
// system, system to chip, its BCD registers, and which bus each family has it on.

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "RtcEmu.h"
#include "__sys_rtc.h"
#include "vesko_control.h"
#include "vsim_test.h"

using namespace vsim::rtc;

namespace {

// A zone with summer time, written out so that no zone database is needed.
const char CET[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Builds an emulated clock chip and attaches it at I2C_ADDR on the given bus number of the
// sandbox. The pointer is shared, so the test keeps a handle for reading the chip's registers and
// access log after the bus holds it.
std::shared_ptr<vsim::RtcEmu> chip_on(vsim::Sandbox& sb, int bus)
{
    auto chip = std::make_shared<vsim::RtcEmu>();
    sb.i2c(bus).attach(I2C_ADDR, chip);
    return chip;
}

// Fills consecutive registers from SECONDS, one byte per register. Seven bytes cover seconds,
// minutes, hours, days, weekdays, months and years in that order; for example {0x30, 0x45, 0x13,
// 0x21, 0x03, 0x09, 0x24} is 2024-09-21 13:45:30, weekday 3.
void set_registers(vsim::RtcEmu& chip, const std::vector<uint8_t>& time_regs)
{
    for (size_t i = 0; i < time_regs.size(); i++)
        chip.set_reg(uint8_t(SECONDS + i), time_regs[i]);
}

// The registers written, one write a register, in order.
std::vector<std::pair<uint8_t, uint8_t>> writes(const vsim::RtcEmu& chip)
{
    // Reads are skipped. A write of n values starting at register a.first becomes n pairs
    // (a.first, v0), (a.first + 1, v1) and so on, so a burst write and separate single writes
    // compare equal.
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const vsim::RtcAccess& a : chip.accesses())
        if (!a.read)
            for (size_t i = 0; i < a.values.size(); i++)
                out.push_back({uint8_t(a.first + i), a.values[i]});
    return out;
}

int64_t local_time(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // With -1, mktime itself decides whether summer time applies to that wall time in the current
    // TZ. That lets the same helper serve zones with and without summer time.
    t.tm_isdst = -1;
    return int64_t(mktime(&t));
}

void use_zone(const char* tz)
{
    // The environment change alone is not enough: tzset makes the library take up the new TZ
    // before the next mktime or localtime.
    setenv("TZ", tz, 1);
    tzset();
}

}  // namespace

TEST(sys_rtc, registersTimeDecodesTheChipsBcd)
{
    struct Case {
        std::vector<uint8_t> regs;  // 0x02 to 0x08
        int year, month, day, hour, minute, second, wday;
    } cases[] = {
        {{0x30, 0x45, 0x13, 0x21, 0x03, 0x09, 0x24}, 2024, 9, 21, 13, 45, 30, 3},
        {{0x30, 0x45, 0x13, 0x21, 0x03, 0x09, 0x69}, 2069, 9, 21, 13, 45, 30, 3},
        {{0x30, 0x45, 0x13, 0x21, 0x03, 0x09, 0x70}, 1970, 9, 21, 13, 45, 30, 3},
        {{0x30, 0x45, 0x13, 0x21, 0x03, 0x92, 0x24}, 2024, 12, 21, 13, 45, 30, 3},  // century bit ignored
        {{0xD9, 0xD9, 0xE3, 0xF1, 0xFE, 0xE1, 0x00}, 2000, 1, 31, 23, 59, 59, 6},  // unused bits masked
    };
    // The year register maps 0x00 to 0x69 to 2000 to 2069, and 0x70 onward to 1970 and later. The
    // month register's top bit is dropped, so 0x92 reads as 0x12, December. In the last case the
    // masks leave 0xD9 as 59, 0xE3 as 23, 0xF1 as 31, 0xE1 as 1 and weekday 0xFE as 6.
    for (const Case& c : cases) {
        struct tm t;
        ASSERT_TRUE(__sys_rtc::registers_time(c.regs.data(), &t)) << c.year;
        EXPECT_EQ(t.tm_year + 1900, c.year);
        EXPECT_EQ(t.tm_mon + 1, c.month);
        EXPECT_EQ(t.tm_mday, c.day);
        EXPECT_EQ(t.tm_hour, c.hour);
        EXPECT_EQ(t.tm_min, c.minute);
        EXPECT_EQ(t.tm_sec, c.second);
        EXPECT_EQ(t.tm_wday, c.wday);
    }
}

TEST(sys_rtc, bin2bcd)
{
    // The tens digit goes in the high nibble and the units in the low one: 59 becomes 0x59, not
    // 0x3B.
    EXPECT_EQ(__sys_rtc::bin2bcd(0), 0x00);
    EXPECT_EQ(__sys_rtc::bin2bcd(9), 0x09);
    EXPECT_EQ(__sys_rtc::bin2bcd(10), 0x10);
    EXPECT_EQ(__sys_rtc::bin2bcd(59), 0x59);
    EXPECT_EQ(__sys_rtc::bin2bcd(99), 0x99);
}

TEST(sys_rtc, startSetsTheClockFromTheChip)
{
    // On this family the chip sits on bus 1. With valid registers, start sets the system clock
    // once, to the chip's local time with zero microseconds. It marks /var/etc/rtc with "1" and
    // mode 0777.
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        auto chip = chip_on(sb, 1);
        set_registers(*chip, {0x30, 0x45, 0x13, 0x21, 0x03, 0x09, 0x24});
        __sys_rtc rtc;
        testing::internal::CaptureStderr();
        EXPECT_EQ(rtc.start(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "__sys_rtc::start rtc[2024-09-21 13:45:30]\n__sys_rtc::start i2c[/dev/i2c-1]\n");
        std::vector<vsim::ClockSet> sets = sb.clock_sets();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].sec, local_time(2024, 9, 21, 13, 45, 30));
        EXPECT_EQ(sets[0].usec, 0);
        EXPECT_TRUE(writes(*chip).empty()) << "a chip that keeps time is not written";
        EXPECT_EQ(sb.read("/var/etc/rtc"), "1");
        EXPECT_EQ(sb.mode("/var/etc/rtc"), 0777);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

TEST(sys_rtc, voltageLowWritesTheSystemTimeIntoTheChip)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        auto chip = chip_on(sb, 1);
        // 0xB0 is 30 seconds with the voltage-low bit 0x80 set. start then trusts the system clock
        // instead: it does not set it, and writes it into the chip.
        set_registers(*chip, {0xB0, 0x45, 0x13, 0x21, 0x03, 0x09, 0x24});
        // Well inside a second, so that the chip is written with this one.
        sb.clock_set(local_time(2031, 1, 5, 7, 8, 9));
        // 100 ms past the whole second keeps the written seconds at 09. The six values 0x09, 0x08,
        // 0x07, 0x05, 0x01 and 0x31 encode 2031-01-05 07:08:09, and the weekday register is
        // skipped.
        sb.clock_advance(100000);
        __sys_rtc rtc;
        testing::internal::CaptureStderr();
        EXPECT_EQ(rtc.start(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "__sys_rtc::start sync to system.\n__sys_rtc::start i2c[/dev/i2c-1]\n");
        EXPECT_TRUE(sb.clock_sets().empty()) << "the system clock is left as it is";
        std::vector<std::pair<uint8_t, uint8_t>> want = {
            {SECONDS, 0x09}, {MINUTES, 0x08}, {HOURS, 0x07}, {DAYS, 0x05}, {MONTHS, 0x01}, {YEARS, 0x31}};
        EXPECT_EQ(writes(*chip), want);
        EXPECT_EQ(chip->reg(WEEKDAYS), 0x03) << "the weekday register is left as it was";
        EXPECT_EQ(chip->reg(SECONDS) & VL, 0) << "the voltage-low flag is cleared by the write";
        EXPECT_EQ(sb.read("/var/etc/rtc"), "1");
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

TEST(sys_rtc, hwclockWritesTheLocalTime)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        auto chip = chip_on(sb, 1);
        set_registers(*chip, {0x30, 0x45, 0x13, 0x21, 0x03, 0x09, 0x24});
        __sys_rtc rtc;
        rtc.start();
        // Drops the accesses made by start, so that only hwclock's writes are compared.
        chip->clear();
        sb.clock_set(local_time(2031, 1, 5, 7, 8, 9));
        sb.clock_advance(100000);
        rtc.hwclock();
        std::vector<std::pair<uint8_t, uint8_t>> want = {
            {SECONDS, 0x09}, {MINUTES, 0x08}, {HOURS, 0x07}, {DAYS, 0x05}, {MONTHS, 0x01}, {YEARS, 0x31}};
        EXPECT_EQ(writes(*chip), want);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// With a zone that has summer time, the time written by hwclock() comes back
// from the chip as the same moment, in winter and in summer.
TEST(sys_rtc, localTimeRoundTripsThroughTheChip)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        use_zone(CET);
        auto chip = chip_on(sb, 1);
        chip->set_time(tm{}, true);
        __sys_rtc writer;
        writer.start();
        // 2024-01-15 12:00:00 and 2024-07-15 12:00:00 UTC.
        for (int64_t moment : {int64_t(1705320000), int64_t(1721044800)}) {
            SCOPED_TRACE(moment);
            sb.clock_set(moment);
            sb.clock_advance(100000);
            writer.hwclock();
            sb.clock_set(moment + 86400);  // the system clock goes wrong
            // Counting the earlier sets first lets the check pick out the single set made by the
            // fresh reader.
            size_t sets = sb.clock_sets().size();
            __sys_rtc reader;
            testing::internal::CaptureStderr();
            reader.start();
            testing::internal::GetCapturedStderr();
            std::vector<vsim::ClockSet> all = sb.clock_sets();
            ASSERT_EQ(all.size(), sets + 1);
            // The chip has counted on by no more than a second.
            EXPECT_GE(all.back().sec, moment);
            EXPECT_LE(all.back().sec, moment + 1);
        }
        use_zone("UTC");
    });
}

// In a zone with summer time (the tzdata file the sandbox's TZ names), a time set
// through "/control/settime" and the same wall time read from the chip are one moment,
// in winter and in summer.
TEST(sys_rtc, settimeAndTheChipAgreeInSummerTime)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.exists("/usr/share/zoneinfo/Europe/Berlin"));
        use_zone("Europe/Berlin");
        struct {
            const char* text;
            std::vector<uint8_t> regs;  // seconds to years, the same wall time
            // Noon in Berlin is 11:00 UTC in January (1705316400) and 10:00 UTC in July
            // (1721037600). These are one and two hours before the moments of the previous test.
            int64_t utc;
        } cases[] = {
            {"2024-01-15 12:00:00", {0x00, 0x00, 0x12, 0x15, 0x01, 0x01, 0x24}, 1705316400},
            {"2024-07-15 12:00:00", {0x00, 0x00, 0x12, 0x15, 0x01, 0x07, 0x24}, 1721037600},
        };
        auto chip = chip_on(sb, 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            // The control command's parse of the text and the chip's registers, holding the same
            // wall time, must give the same UTC second.
            EXPECT_EQ(vesko_control_time(c.text), c.utc);
            set_registers(*chip, c.regs);
            size_t sets = sb.clock_sets().size();
            __sys_rtc reader;
            testing::internal::CaptureStderr();
            reader.start();
            testing::internal::GetCapturedStderr();
            std::vector<vsim::ClockSet> all = sb.clock_sets();
            ASSERT_EQ(all.size(), sets + 1);
            EXPECT_EQ(all.back().sec, c.utc);
        }
        use_zone("UTC");
    });
}

// Registers that hold no time are not taken: the chip gets the system time instead.
TEST(sys_rtc, registersHoldingNoTimeAreNotTaken)
{
    // Each case breaks a single field: a non-decimal BCD digit, or a value outside its range. 31
    // February counts as out of range, so the day is checked against the month.
    std::vector<std::vector<uint8_t>> cases = {
        {0x5A, 0x45, 0x13, 0x21, 0x03, 0x09, 0x24},  // seconds digit A
        {0x60, 0x45, 0x13, 0x21, 0x03, 0x09, 0x24},  // 60 seconds
        {0x30, 0x45, 0x24, 0x21, 0x03, 0x09, 0x24},  // hour 24
        {0x30, 0x45, 0x13, 0x00, 0x03, 0x09, 0x24},  // day 0
        {0x30, 0x45, 0x13, 0x31, 0x03, 0x02, 0x24},  // 31 February
        {0x30, 0x45, 0x13, 0x21, 0x03, 0x00, 0x24},  // month 0
        {0x30, 0x45, 0x13, 0x21, 0x03, 0x13, 0x24},  // month 13
        {0x30, 0x45, 0x13, 0x21, 0x03, 0x09, 0xA4},  // year digit A
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        struct tm t;
        EXPECT_FALSE(__sys_rtc::registers_time(cases[i].data(), &t));
    }
    // Through start, every rejected register set is handled like a voltage-low chip. The system
    // clock stays untouched and the chip is rewritten from it.
    vsim_run(vsim_board("Rockchip RK3288"), [&](vsim::Sandbox& sb) {
        auto chip = chip_on(sb, 1);
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(i);
            set_registers(*chip, cases[i]);
            // Clearing before each start keeps the write count to this case's writes only.
            chip->clear();
            __sys_rtc rtc;
            testing::internal::CaptureStderr();
            rtc.start();
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "__sys_rtc::start sync to system.\n__sys_rtc::start i2c[/dev/i2c-1]\n");
            EXPECT_TRUE(sb.clock_sets().empty());
            // Six writes are the seconds, minutes, hours, days, months and years registers, with
            // the weekday left out as in the voltage-low case.
            EXPECT_EQ(writes(*chip).size(), 6u);
        }
    });
}

TEST(sys_rtc, absentChipIsLeftAlone)
{
    // No chip is attached here. start still returns 0 but prints nothing, creates no marker file
    // and sets no clock.
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        __sys_rtc rtc;
        testing::internal::CaptureStderr();
        EXPECT_EQ(rtc.start(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("__sys_rtc"), std::string::npos) << "the clock says nothing of an absent chip: " << err;
        EXPECT_FALSE(sb.exists("/var/etc/rtc"));
        EXPECT_TRUE(sb.clock_sets().empty());
        // The log is cleared, so any transfer seen afterwards can only come from hwclock.
        sb.i2c(1).clear();
        rtc.hwclock();
        EXPECT_TRUE(sb.i2c(1).transfers().empty()) << "hwclock() of an absent chip touches no bus";
    });
}

// Each family has the chip on its own bus; a chip on another bus is not looked for.
TEST(sys_rtc, busByProcessorFamily)
{
    struct Case {
        const char* hardware;
        int bus;
    } cases[] = {{"sun50iw10p1", 4}, {"Rockchip RK3568", 5}, {"Rockchip RK3288", 1}, {"sun8i", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        vsim_run(vsim_board(c.hardware), [&](vsim::Sandbox& sb) {
            EXPECT_EQ(std::string(__sys_rtc::device()), "/dev/i2c-" + std::to_string(c.bus));
            // Bus-1 families get the decoy on bus 4 and the others on bus 1, so the decoy never
            // shares the expected bus.
            int other = c.bus == 1 ? 4 : 1;
            auto elsewhere = chip_on(sb, other);
            __sys_rtc rtc;
            testing::internal::CaptureStderr();
            rtc.start();
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(sb.exists("/var/etc/rtc"));
            EXPECT_TRUE(elsewhere->accesses().empty());
            // The same object is started again once the chip is on the right bus. Each start looks
            // for the chip anew rather than keeping the first absence.
            auto chip = chip_on(sb, c.bus);
            rtc.start();
            EXPECT_EQ(sb.read("/var/etc/rtc"), "1");
            EXPECT_FALSE(chip->accesses().empty());
        });
    }
}
