// The clock chip's model: the address pointer, the time counted on by its own
// oscillator, the century bit, the voltage-low flag, and what it reports as refused.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "RtcEmu.h"

using namespace vsim::rtc;

namespace {

// Converts to struct tm's years since 1900 and zero-based month. The weekday is stored as given,
// not computed, so callers pass the right one, such as 6 for 2024-09-21.
struct tm date(int year, int month, int day, int hour, int minute, int second, int wday)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_wday = wday;
    return t;
}

// Writing a lone byte only moves the address pointer, and the read starts there. A failure is
// recorded by EXPECT, and the zero-filled vector is returned anyway.
std::vector<uint8_t> read_from(vsim::RtcEmu& chip, uint8_t reg, int n)
{
    uint8_t addr = reg;
    EXPECT_TRUE(chip.write(&addr, 1));
    std::vector<uint8_t> out(size_t(n), 0);
    EXPECT_TRUE(chip.read(out.data(), n));
    return out;
}

}  // namespace

TEST(RtcEmu, TimeRegistersInBcdBehindTheAddressPointer)
{
    vsim::RtcEmu chip;
    EXPECT_NE(chip.reg(SECONDS) & VL, 0) << "a new chip's oscillator has not run";
    chip.set_time(date(2024, 9, 21, 13, 45, 30, 6));
    // The registers come back as seconds, minutes, hours, days, weekdays, months and years, each
    // in BCD: 13:45 reads 0x13 and 0x45, and 2024 reads 0x24.
    std::vector<uint8_t> regs = read_from(chip, SECONDS, 7);
    EXPECT_EQ(regs[1], 0x45);
    EXPECT_EQ(regs[2], 0x13);
    EXPECT_EQ(regs[3], 0x21);
    EXPECT_EQ(regs[4], 0x06);
    EXPECT_EQ(regs[5], 0x09);
    EXPECT_EQ(regs[6], 0x24);
    EXPECT_GE(regs[0], 0x30);  // the second may have passed
    EXPECT_LE(regs[0], 0x31);
    // The pointer goes on from where the read ended, and wraps after 0x0F.
    std::vector<uint8_t> wrap = read_from(chip, TIMER, 3);
    // Three bytes read from TIMER cross the wrap, so the second byte is expected to be CONTROL1.
    EXPECT_EQ(wrap[1], chip.reg(CONTROL1));
    // The first byte sets the pointer, and the rest fill the registers that follow it.
    const uint8_t write[] = {MINUTES, 0x59, 0x23};
    EXPECT_TRUE(chip.write(write, 3));
    EXPECT_EQ(chip.reg(MINUTES), 0x59);
    EXPECT_EQ(chip.reg(HOURS), 0x23);
    EXPECT_TRUE(chip.rejects().entries().empty());
}

// The chip counts on by itself: across a day, a month, and from year 99 to 00, where
// the century bit turns over.
TEST(RtcEmu, CountsOnWithItsOwnOscillator)
{
    vsim::RtcEmu chip;
    chip.set_time(date(2099, 12, 31, 23, 59, 59, 4));
    struct tm t;
    ASSERT_TRUE(chip.time(&t));
    // This waits just over a second, so the tick rolls every field. Year 99 becomes 00 and sets
    // CENTURY in the months register, and weekday 4 becomes 5.
    usleep(1100000);
    ASSERT_TRUE(chip.time(&t));
    EXPECT_EQ(chip.reg(YEARS), 0x00);
    EXPECT_EQ(chip.reg(MONTHS), CENTURY | 0x01);
    EXPECT_EQ(chip.reg(DAYS), 0x01);
    EXPECT_EQ(chip.reg(HOURS), 0x00);
    EXPECT_EQ(chip.reg(WEEKDAYS), 0x05);
}

TEST(RtcEmu, VoltageLowStaysUntilTheSecondsAreWritten)
{
    vsim::RtcEmu chip;
    // With true, VL stays set. A MINUTES write leaves it set, while a SECONDS write with the top
    // bit clear clears it.
    chip.set_time(date(2024, 2, 28, 10, 0, 0, 3), true);
    const uint8_t minutes[] = {MINUTES, 0x01};
    chip.write(minutes, 2);
    EXPECT_NE(chip.reg(SECONDS) & VL, 0);
    const uint8_t seconds[] = {SECONDS, 0x05};
    chip.write(seconds, 2);
    EXPECT_EQ(chip.reg(SECONDS) & VL, 0);
}

// Each bad value is still taken, with write returning true, and leaves exactly one report. 0x5A
// has a non-decimal digit, 0x24 is past hour 23, and 0x10 is past registers 0x00 to 0x0F.
TEST(RtcEmu, ReportsValuesNoClockTakesAndAddressesPastItsRegisters)
{
    struct Case {
        std::vector<uint8_t> write;
        const char* report;
    } cases[] = {
        {{SECONDS, 0x5A}, "seconds written with 0x5A: not a BCD value 0-59"},
        {{HOURS, 0x24}, "hours written with 0x24: not a BCD value 0-23"},
        {{DAYS, 0x00}, "days written with 0x00: not a BCD value 1-31"},
        {{MONTHS, 0x13}, "months written with 0x13: not a BCD value 1-12"},
        {{0x10, 0x00}, "register address 0x10 past the chip's 16"},
    };
    for (const Case& c : cases) {
        vsim::RtcEmu chip;
        EXPECT_TRUE(chip.write(c.write.data(), int(c.write.size()))) << "the chip takes it all the same";
        std::vector<std::string> r = chip.rejects().entries();
        ASSERT_EQ(r.size(), 1u) << c.report;
        EXPECT_EQ(r[0], c.report);
    }
    vsim::RtcEmu chip;
    // The top of each range, from seconds 59 to years 99, draws no report, so the bounds are
    // inclusive.
    const uint8_t good[] = {SECONDS, 0x59, 0x59, 0x23, 0x31, 0x06, 0x12, 0x99, 0x00};
    chip.write(good, int(sizeof(good)));
    EXPECT_TRUE(chip.rejects().entries().empty());
}

TEST(RtcEmu, BusOfTheFamily)
{
    EXPECT_EQ(vsim::RtcEmu::bus_of_family(10), 4);
    EXPECT_EQ(vsim::RtcEmu::bus_of_family(3568), 5);
    EXPECT_EQ(vsim::RtcEmu::bus_of_family(3288), 1);
    EXPECT_EQ(vsim::RtcEmu::bus_of_family(601), 1);
}
