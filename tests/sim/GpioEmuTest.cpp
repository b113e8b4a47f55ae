/*
 * Tests for GpioEmu, which emulates a GPIO driver's ioctl entry point. handle(request, arg, t_us,
 * err) answers like ioctl: it returns 0, or -1 with the errno in err, and it may write back into
 * the record. Each call, taken or refused, is appended to calls() with its request, command,
 * names, data and time. Values set through it are kept per group and line and can be read back
 * with value(). Mistakes that are the caller's go to rejects(), while failures of the board do
 * not. The driver version picks which request codes are taken, and the board, built from cpuinfo
 * text or from a number, decides which names exist.
 */
#include "GpioEmu.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "GpioProto.h"

namespace {

using vsim::gpio::record;
using vsim::gpio::Record;
using vsim::gpio::sized;

// The board is built from a cpuinfo Hardware line and shared by several tests; the lines rk/lock,
// rk/din0, rk/cam_led and rk/rfid are taken on it.
const vsim::GpioBoard RK3288 = vsim::GpioBoard::of_cpuinfo("Hardware\t: Rockchip RK3288\n");

// One row per case: the emulator is made with this driver version and handed this request, and it
// must return result and leave err in err (0 when taken).
struct CodeCase {
    int version;
    unsigned long request;
    int result;
    int err;
};

// Which request codes each driver version takes for a set.
TEST(GpioEmu, DriverVersionDecidesTheRequestCodes)
{
    // Version 0 takes only the plain SET code, and versions 1 and 2 take only sized(SET); either
    // form at the other version is ENOTTY, as is an unknown command or a size field that does not
    // match.
    const CodeCase cases[] = {
        {0, vsim::gpio::SET, 0, 0},
        {0, sized(vsim::gpio::SET), -1, ENOTTY},
        {1, sized(vsim::gpio::SET), 0, 0},
        {1, vsim::gpio::SET, -1, ENOTTY},
        {2, sized(vsim::gpio::SET), 0, 0},
        {1, sized(8), -1, ENOTTY},  // no command 8
        {0, 8, -1, ENOTTY},
        {1, 0xC0454404ul, -1, ENOTTY},  // wrong size field
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " request " << std::hex << c.request);
        // A fresh emulator per case, so calls() and rejects() hold only this case's single call.
        vsim::GpioEmu gpio(c.version, RK3288);
        Record r = record("rk", "lock", 1);
        int err = 0;
        EXPECT_EQ(gpio.handle(c.request, &r, 42, &err), c.result);
        EXPECT_EQ(err, c.err);
        // value() is -1 for a line never successfully set, so a refused SET leaves it at -1 and a
        // taken one leaves the 1 that was sent.
        EXPECT_EQ(gpio.value("rk", "lock"), c.result == 0 ? 1 : -1);
        auto calls = gpio.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request, c.request);
        EXPECT_EQ(calls[0].result, c.result);
        // The time passed to handle (42 here) is what the call log carries.
        EXPECT_EQ(calls[0].t_us, 42);
        // A code the driver does not take is the caller's fault, and reported.
        EXPECT_EQ(gpio.rejects().count(), c.result == 0 ? 0u : 1u);
    }
}

// Three generations answer the query: the first drivers do not know it, later
// version-0 drivers answer 0, version 1 and later their version.
TEST(GpioEmu, VersionQuery)
{
    // answers is passed as the third constructor argument; false stands for the oldest version-0
    // drivers that do not know the query.
    struct Case {
        int version;
        bool answers;
    } cases[] = {{0, false}, {0, true}, {1, true}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << (c.answers ? " answers" : " refuses"));
        vsim::GpioEmu gpio(c.version, RK3288, c.answers);
        // Preset to -7 so the test can tell whether the emulator wrote the version back.
        int v = -7;
        int err = 0;
        int rc = gpio.handle(vsim::gpio::VERSION_QUERY, &v, 1, &err);
        if (!c.answers) {
            // The old driver does not know the query and leaves the argument alone.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, ENOTTY);
            EXPECT_EQ(v, -7);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(v, c.version);
        }
        auto calls = gpio.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].cmd, vsim::gpio::VERSION);
        // The log keeps the argument as it was before the call (-7), even when the answer then
        // overwrote it.
        EXPECT_EQ(calls[0].data, -7);
        // Asking is always allowed, whatever the answer.
        EXPECT_TRUE(gpio.rejects().entries().empty());
    }
}

// set_version replaces both the version and whether the query is known; without the second
// argument the query is answered again, here with 0.
TEST(GpioEmu, SetVersionSwitchesTheDriver)
{
    vsim::GpioEmu gpio(1, RK3288);
    gpio.set_version(0, false);
    Record r = record("rk", "lock", 1);
    // Version 0 now takes the plain SET and refuses the sized one, the reverse of the version 1 it
    // was built with.
    EXPECT_EQ(gpio.handle(vsim::gpio::SET, &r, 0), 0);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::SET), &r, 0), -1);
    int v = 5;
    EXPECT_EQ(gpio.handle(vsim::gpio::VERSION_QUERY, &v, 0), -1);
    gpio.set_version(0);
    EXPECT_EQ(gpio.handle(vsim::gpio::VERSION_QUERY, &v, 0), 0);
    EXPECT_EQ(v, 0);
}

// GET ignores the data it is sent (55, 9) and answers from set_input if given, else the last SET,
// else 0; the input set to 0 wins over the earlier SET of 1.
TEST(GpioEmu, GetReadsInputThenLastSetThenZero)
{
    vsim::GpioEmu gpio(1, RK3288);
    Record r = record("rk", "din0", 55);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::GET), &r, 0), 0);
    EXPECT_EQ(r.data, 0);  // never set: reads low

    r = record("rk", "din0", 1);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::SET), &r, 0), 0);
    r = record("rk", "din0", 0);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::GET), &r, 0), 0);
    EXPECT_EQ(r.data, 1);

    gpio.set_input("rk", "din0", 0);
    r = record("rk", "din0", 9);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::GET), &r, 0), 0);
    EXPECT_EQ(r.data, 0);

    // A line of another group is another line.
    vsim::GpioEmu x10(1, vsim::GpioBoard(10));
    r = record("rk", "lock", 1);
    EXPECT_EQ(x10.handle(sized(vsim::gpio::SET), &r, 0), 0);
    r = record("aw", "lock", 9);
    EXPECT_EQ(x10.handle(sized(vsim::gpio::GET), &r, 0), 0);
    EXPECT_EQ(r.data, 0);
}

// fail() makes each command on that one line fail with EIO and leaves the record byte for byte as
// sent, which the 0x5a pattern makes visible.
TEST(GpioEmu, FailingLineRefusesEveryCommandAndLeavesTheRecord)
{
    vsim::GpioEmu gpio(1, RK3288);
    gpio.set_input("rk", "lock", 1);
    gpio.fail("rk", "lock", true);
    for (int cmd : {vsim::gpio::START, vsim::gpio::STOP, vsim::gpio::DIR, vsim::gpio::SET, vsim::gpio::GET,
                    vsim::gpio::PULL}) {
        SCOPED_TRACE(cmd);
        Record r = record("rk", "lock", 0x5a5a5a5a);
        Record before = r;
        int err = 0;
        EXPECT_EQ(gpio.handle(sized(cmd), &r, 0, &err), -1);
        EXPECT_EQ(err, EIO);
        EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0);
    }
    EXPECT_EQ(gpio.value("rk", "lock"), -1);
    // A failing line is the board's fault, not the caller's.
    EXPECT_TRUE(gpio.rejects().entries().empty());

    // Other lines are not affected, and the line recovers.
    Record r = record("rk", "cam_led", 1);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::SET), &r, 0), 0);
    gpio.fail("rk", "lock", false);
    r = record("rk", "lock", 0);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::GET), &r, 0), 0);
    // Once fail is lifted, GET answers from the input set before the failure.
    EXPECT_EQ(r.data, 1);
}

// On the sun8i board, version 0 takes the plain LDO code, and the voltage is kept under group AXP
// and the regulator's name.
TEST(GpioEmu, RegulatorVoltageIsKeptUnderItsName)
{
    vsim::GpioEmu gpio(0, vsim::GpioBoard::of_cpuinfo("Hardware\t: sun8i\n"));
    Record r = record("AXP", "axp22_dldo1", 3300);
    EXPECT_EQ(gpio.handle(vsim::gpio::LDO, &r, 0), 0);
    EXPECT_EQ(gpio.value("AXP", "axp22_dldo1"), 3300);
    EXPECT_EQ(gpio.calls().at(0).cmd, vsim::gpio::LDO);
}

// Every byte of the record is 'x', so neither name field holds a terminator; the log shows each
// name cut at 32 bytes, the width of a field.
TEST(GpioEmu, UnterminatedNamesAreRefusedNotOverrun)
{
    vsim::GpioEmu gpio(1, RK3288);
    Record r;
    memset(&r, 'x', sizeof(r));
    r.data = 1;
    int err = 0;
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::SET), &r, 0, &err), -1);
    EXPECT_EQ(err, EINVAL);
    auto calls = gpio.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].main, std::string(32, 'x'));
    EXPECT_EQ(calls[0].sub, std::string(32, 'x'));
    ASSERT_EQ(gpio.rejects().count(), 1u);
    EXPECT_NE(gpio.rejects().entries()[0].find("without a terminator"), std::string::npos);

    // 31 characters still fit, on a board that has such a line.
    std::string longest(31, 'n');
    // fit makes the board carry a line with these names, since a name the board lacks is refused
    // even when it fits its field.
    gpio.fit(longest, longest);
    r = record(longest.c_str(), longest.c_str(), 1);
    EXPECT_EQ(gpio.handle(sized(vsim::gpio::SET), &r, 0), 0);
    EXPECT_EQ(gpio.value(longest, longest), 1);
}

// Two calls per line with times rising by one from 100, so call i belongs to line i/2, alternates
// START and DIR, and carries time 100+i.
TEST(GpioEmu, CallsKeepOrderAndClearForgetsThem)
{
    vsim::GpioEmu gpio(1, RK3288);
    const char* lines[] = {"lock", "cam_led", "rfid"};
    int64_t t = 100;
    for (const char* line : lines) {
        Record r = record("rk", line, 0);
        // handle's err argument may be null; the results here are not checked.
        gpio.handle(sized(vsim::gpio::START), &r, t++, nullptr);
        r = record("rk", line, 1);
        gpio.handle(sized(vsim::gpio::DIR), &r, t++, nullptr);
    }
    auto calls = gpio.calls();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].sub, lines[i / 2]);
        EXPECT_EQ(calls[i].cmd, i % 2 ? vsim::gpio::DIR : vsim::gpio::START);
        EXPECT_EQ(calls[i].t_us, static_cast<int64_t>(100 + i));
    }
    gpio.clear();
    EXPECT_TRUE(gpio.calls().empty());
}

// A name the board does not have is refused as the driver refuses an unknown line
// (EINVAL, the record as it was) and reported; so is a regulator asked for as a line,
// or a line as a regulator.
TEST(GpioEmu, NamesOutsideTheBoardAreRefusedAndReported)
{
    // Each row is refused with EINVAL, leaves the record and value() untouched, and yields one
    // reject whose text contains why and the command's name.
    struct Case {
        int cmd;
        const char* main;
        const char* sub;
        const char* why;
    } cases[] = {
        {vsim::gpio::SET, "rk", "lokc", "no line rk/lokc on the rk3288 board"},
        {vsim::gpio::START, "aw", "lock", "no line aw/lock on the rk3288 board"},
        {vsim::gpio::GET, "RK", "din0", "no line RK/din0"},
        {vsim::gpio::SET, "rk", "led_4", "no line rk/led_4"},
        {vsim::gpio::LDO, "AXP", "axp22_dldo1", "no regulator axp22_dldo1 on the rk3288 board"},
        {vsim::gpio::LDO, "rk", "lock", "a regulator is in group AXP, not rk"},
        {vsim::gpio::SET, "AXP", "LDO3", "AXP/LDO3 is a regulator, not a line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh emulator per row so the single reject is this row's; group names are matched
        // exactly, so RK is not rk.
        vsim::GpioEmu gpio(1, RK3288);
        Record r = record(c.main, c.sub, 0x77);
        Record before = r;
        int err = 0;
        EXPECT_EQ(gpio.handle(sized(c.cmd), &r, 0, &err), -1);
        EXPECT_EQ(err, EINVAL);
        EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0);
        EXPECT_EQ(gpio.value(c.main, c.sub), -1);
        std::vector<std::string> rejected = gpio.rejects().entries();
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_NE(rejected[0].find(c.why), std::string::npos) << rejected[0];
        EXPECT_NE(rejected[0].find(vsim::gpio::command_name(c.cmd)), std::string::npos) << rejected[0];
    }
}

}  // namespace
