// The GPIO input scanner in process: its passes over the zone multiplexer, the
// comparators and the digital inputs of an emulated board, its reports to the
// emulated applications, inside a sandbox.
#include <stdint.h>

#include <string>
#include <vector>

#include "BusPeer.h"
#include "GpioProto.h"
#include "McuTest.h"
#include "ZoneInputsEmu.h"
#include "__sys.h"
#include "__sys_gpio.h"
#include "dmsg.h"
#include "sys_board.h"
#include "vsim_test.h"

using mcutest::Fields;
using vsim::ZoneInputsEmu;

namespace {

// A door station of family 3399, which scans its inputs, with its applications.
struct Scanner {
    // The body runs only after all four members are built, gpio among them. So sys_mode and m_eIO
    // are set before open() or prime() is called, not before the scanner is constructed.
    explicit Scanner(vsim::Sandbox& sb)
        : zones(sb.gpio()), security(dmsg_port("/security")), ui(dmsg_port("/ui"))
    {
        sys_mode = SYS_PANEL;
        sys.m_eIO = 0;
    }
    // Emulates the multiplexer, comparators and digital inputs on the sandbox's GPIO, which the
    // tests also inspect directly through sb.gpio().
    ZoneInputsEmu zones;
    vsim::BusPeer security;
    vsim::BusPeer ui;
    __sys_gpio gpio;
};

// Builds the /security/io body of a zone pass: mcu 1, then io0 to io7, with 16 for each zone the
// pairs do not name. There is no extension mark and there are eight zones, not sixteen.
Fields zones_body(std::vector<std::pair<int, int>> changed)
{
    Fields f = {{"mcu", "1"}};
    for (int i = 0; i < 8; i++) {
        int v = 16;
        for (const auto& c : changed)
            if (c.first == i)
                v = c.second;
        f.push_back({"io" + std::to_string(i), std::to_string(v)});
    }
    return f;
}

}  // namespace

TEST(SysGpio, BoardsThatScan)
{
    struct Case {
        int cpu, mode;
        bool scans;
    } cases[] = {
        {SYS_RK3368, SYS_NORMAL, true},  {SYS_RK3368_10, SYS_NORMAL, true}, {SYS_X10, SYS_NORMAL, true},
        {SYS_RK3588, SYS_NORMAL, true},  {SYS_RK3568, SYS_NORMAL, true},    {SYS_RK3566, SYS_NORMAL, true},
        {SYS_RK3288, SYS_NORMAL, false}, {SYS_RK3399, SYS_NORMAL, false},   {SYS_A33, SYS_NORMAL, false},
        {SYS_RK3368, SYS_PANEL, false},  {SYS_X10, SYS_PANEL, false},       {SYS_RK3588, SYS_PANEL, false},
        {SYS_RK3368_10, SYS_PANEL, true}, {SYS_RK3288, SYS_PANEL, true},    {SYS_A33, SYS_PANEL, true},
        {SYS_RK3568, SYS_PANEL, true},
    };
    // RK3288, RK3399 and A33 scan only in panel mode, RK3368, X10 and RK3588 only in normal mode.
    // RK3368_10, RK3568 and RK3566 scan in both modes wherever the table lists them.
    for (const Case& c : cases)
        EXPECT_EQ(__sys_gpio::scans(c.cpu, c.mode), c.scans) << c.cpu << " mode " << c.mode;
}

TEST(SysGpio, ZoneStateOfTheComparators)
{
    struct Case {
        int in0, in1, state;
    } cases[] = {{0, 0, 2}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}, {-1, -1, -1}, {1, -1, -1}, {2, 0, -1}};
    // Both comparators at 0 give state 2, both at 1 give 1, and a mixed pair gives 0. Any reading
    // of -1, or one outside 0 and 1 such as 2, gives -1.
    for (const Case& c : cases)
        EXPECT_EQ(__sys_gpio::zone_state(c.in0, c.in1), c.state) << c.in0 << " " << c.in1;
    // The emulated comparators give each state back through the same table.
    for (int state = 0; state <= 2; state++) {
        int in0 = -1;
        int in1 = -1;
        ZoneInputsEmu::comparators(state, &in0, &in1);
        EXPECT_EQ(__sys_gpio::zone_state(in0, in1), state);
    }
}

// A standard-variant board of family 3288 does not scan: nothing is claimed.
TEST(SysGpio, BoardWithoutScanner)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        sys_mode = SYS_NORMAL;
        __sys_gpio g;
        // A board that does not scan refuses to start, and the empty call list shows it touched no
        // GPIO line on the way.
        EXPECT_EQ(g.start(), -1);
        EXPECT_TRUE(sb.gpio().calls().empty());
    });
}

// Each zone through the multiplexer: the select lines carry its bits, the comparators
// are read after the multiplexer settled.
TEST(SysGpio, ReadsEachZone)
{
    vsim_run(vsim_board("Rockchip RK3399"), [](vsim::Sandbox& sb) {
        Scanner s(sb);
        ASSERT_EQ(s.gpio.open(), 0);
        const int states[8] = {0, 1, 2, 1, 0, 2, 2, 1};
        for (int z = 0; z < 8; z++)
            ASSERT_TRUE(s.zones.set_zone(z, states[z]));
        // Zones are read from 7 down to 0, and after each read the emulation must show that zone
        // selected. Once zone 0 is read, the first select line stands at 0.
        for (int z = 7; z >= 0; z--) {
            EXPECT_EQ(s.gpio.read(z), states[z]) << z;
            EXPECT_EQ(s.zones.selected(), z);
        }
        EXPECT_EQ(sb.gpio().value("rk", "4051_out0"), 0);
        EXPECT_TRUE(vsim_nothing_rejected(s.zones.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}

// Passes in sequence: the first reading reports nothing, a change is reported once
// with every other zone unchanged, a flicker holds back the whole pass, digital inputs
// by their index.
TEST(SysGpio, Passes)
{
    struct Step {
        const char* name;
        std::function<void(ZoneInputsEmu&)> act;
        bool zones_report;
        Fields zones;
        const char* err;
        std::vector<Fields> eio;
    };
    // One scanner runs all steps in order, so each pass compares against the one before. The
    // flicker step reports nothing, not even zone 0. The next pass reports zone 0 alone at 2, with
    // zone 6 unchanged at 16. Digital inputs never go to /security: each risen input posts its own
    // /ui/mcu/eio message with its index.
    const std::vector<Step> steps = {
        {"nothing changed", [](ZoneInputsEmu&) {}, false, {}, "", {}},
        {"zone 3 from 0 to 1", [](ZoneInputsEmu& z) { z.set_zone(3, 1); }, true, zones_body({{3, 1}}),
         "__sys_gpio::process zone: 3 1\n", {}},
        {"reported once", [](ZoneInputsEmu&) {}, false, {}, "", {}},
        {"zone 6 flickers while zone 0 is cut: nothing in this pass",
         [](ZoneInputsEmu& z) {
             z.set_zone(0, 2);
             z.flicker(6, 1);
         },
         false, {}, "", {}},
        {"the next pass reports zone 0 alone", [](ZoneInputsEmu&) {}, true, zones_body({{0, 2}}),
         "__sys_gpio::process zone: 0 2\n", {}},
        {"digital input 2 rises", [](ZoneInputsEmu& z) { z.set_input(2, 1); }, false, {}, "",
         {{{"io", "2"}, {"data", "1"}}}},
        {"inputs 0 and 1 rise with zone 7", [](ZoneInputsEmu& z) {
             z.set_input(0, 1);
             z.set_input(1, 1);
             z.set_zone(7, 1);
         },
         true, zones_body({{7, 1}}), "__sys_gpio::process zone: 7 1\n",
         {{{"io", "0"}, {"data", "1"}}, {{"io", "1"}, {"data", "1"}}}},
    };
    vsim_run(vsim_board("Rockchip RK3399"), [&](vsim::Sandbox& sb) {
        Scanner s(sb);
        ASSERT_EQ(s.gpio.open(), 0);
        // Priming takes the first reading, so the first pass, with nothing changed, reports
        // nothing.
        s.gpio.prime();
        // The last reported analogue value, handed to every pass; starting at 0 makes the first
        // pass compare against 0.
        int adc = 0;
        for (const Step& st : steps) {
            SCOPED_TRACE(st.name);
            size_t sec = s.security.messages().size();
            size_t ui = s.ui.messages().size();
            st.act(s.zones);
            testing::internal::CaptureStderr();
            s.gpio.pass(&adc);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), st.err);
            std::vector<vsim::BusMessage> m = s.security.messages();
            // At most one zone report per pass, however many zones changed.
            ASSERT_EQ(m.size(), sec + (st.zones_report ? 1 : 0));
            if (st.zones_report) {
                EXPECT_EQ(m.back().path, "/security/io");
                EXPECT_EQ(mcutest::fields(m.back().body), st.zones);
            }
            std::vector<vsim::BusMessage> u = s.ui.messages();
            ASSERT_EQ(u.size(), ui + st.eio.size());
            // Input messages are checked in index order, 0 before 1, after the count before this
            // step.
            for (size_t i = 0; i < st.eio.size(); i++) {
                EXPECT_EQ(u[ui + i].path, "/ui/mcu/eio");
                EXPECT_EQ(mcutest::fields(u[ui + i].body), st.eio[i]);
            }
        }
        EXPECT_TRUE(vsim_nothing_rejected(s.zones.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(s.security.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(s.ui.rejects()));
    });
}

// Comparators that cannot be read say nothing about their zones: every zone stays as
// it was and nothing is reported, until the readings come back.
TEST(SysGpio, FailedComparatorReadLeavesTheZone)
{
    vsim_run(vsim_board("Rockchip RK3399"), [](vsim::Sandbox& sb) {
        Scanner s(sb);
        // Zone 4 is at 1 before priming, so the primed state holds 1.
        ASSERT_TRUE(s.zones.set_zone(4, 1));
        ASSERT_EQ(s.gpio.open(), 0);
        s.gpio.prime();
        int adc = 0;
        for (const char* line : {"4051_in0", "4051_in1"}) {
            SCOPED_TRACE(line);
            // Only one comparator line fails at a time, and it is reset before the next. Either
            // line alone makes read(4) return -1 and leaves two passes silent.
            sb.gpio().fail("rk", line, true);
            EXPECT_EQ(s.gpio.read(4), -1);
            testing::internal::CaptureStderr();
            s.gpio.pass(&adc);
            s.gpio.pass(&adc);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_TRUE(s.security.messages().empty());
            sb.gpio().fail("rk", line, false);
        }
        // One pass reporting "4 0" shows the stored state kept 1 through the four failed passes.
        ASSERT_TRUE(s.zones.set_zone(4, 0));
        testing::internal::CaptureStderr();
        s.gpio.pass(&adc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "__sys_gpio::process zone: 4 0\n");
        std::vector<vsim::BusMessage> m = s.security.messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(mcutest::fields(m.back().body), zones_body({{4, 0}}));
        EXPECT_TRUE(vsim_nothing_rejected(s.zones.rejects()));
    });
}

// The lines the scanner claims: outputs at 0, inputs, the digital inputs pulled up.
TEST(SysGpio, ClaimsItsLines)
{
    vsim_run(vsim_board("Rockchip RK3568"), [](vsim::Sandbox& sb) {
        sys_mode = SYS_NORMAL;
        __sys_gpio g;
        ASSERT_EQ(g.open(), 0);
        // Each output the scanner claims must stand at 0 once open() returns.
        for (const char* out : {"hooter", "4051_out0", "4051_out1", "4051_out2", "led_0", "led_1", "led_2", "led_3",
                                "monitor_lock"})
            EXPECT_EQ(sb.gpio().value("rk", out), 0) << out;
        int pulled = 0;
        // Every pull call must be on a line whose name begins with din and carry 3. Exactly three
        // such calls are made.
        for (const vsim::GpioCall& c : sb.gpio().calls())
            if (c.cmd == vsim::gpio::PULL) {
                EXPECT_EQ(c.data, 3) << c.sub;
                EXPECT_EQ(c.sub.compare(0, 3, "din"), 0) << c.sub;
                pulled++;
            }
        EXPECT_EQ(pulled, 3);
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}

// The analogue input, read in every pass: reported when more than 16 away from the
// last report, even in a pass whose zones flicker.
TEST(SysGpio, AnalogueInput)
{
    // Traced from 0: 20 is 20 away and is reported. 30 and 36 are 10 and 16 away from that report,
    // so they are not. 37 is 17 away and is reported despite the flicker. 21 is 16 away and is
    // not, 20 is 17 away and is. The extremes -100000 and 2147483647 are both reported.
    struct Step {
        int value;
        bool flicker;
        bool reported;
    } steps[] = {
        {0, false, false},  {10, false, false}, {20, false, true}, {30, false, false}, {36, false, false},
        {37, true, true},   {21, false, false}, {20, false, true}, {-100000, false, true},
        {2147483647, false, true},
    };
    vsim_run(vsim_board("Rockchip RK3399"), [&](vsim::Sandbox& sb) {
        Scanner s(sb);
        ASSERT_EQ(s.gpio.open(), 0);
        s.gpio.prime();
        int adc = 0;
        for (const Step& st : steps) {
            SCOPED_TRACE(st.value);
            sb.adc().set(st.value);
            if (st.flicker)
                s.zones.flicker(4, 1);
            size_t ui = s.ui.messages().size();
            size_t reads = sb.adc().reads();
            testing::internal::CaptureStderr();
            s.gpio.pass(&adc);
            std::string err = testing::internal::GetCapturedStderr();
            // One analogue read per pass, including the pass with a flickering zone.
            EXPECT_EQ(sb.adc().reads(), reads + 1);
            std::vector<vsim::BusMessage> u = s.ui.messages();
            ASSERT_EQ(u.size(), ui + (st.reported ? 1 : 0));
            if (st.reported) {
                EXPECT_EQ(u.back().path, "/ui/mcu/adc");
                EXPECT_EQ(mcutest::fields(u.back().body), (Fields{{"data", std::to_string(st.value)}}));
                EXPECT_EQ(err, "__sys_gpio::process adc: " + std::to_string(st.value) + "\n");
                // The last reported value is kept, not the last reading, so 30 and 36 are compared
                // with 20.
                EXPECT_EQ(adc, st.value);
            } else {
                EXPECT_EQ(err, "");
            }
        }
        // No step here changes a zone for good, and the flicker holds back only the zone report,
        // so /security stays empty.
        EXPECT_TRUE(s.security.messages().empty());
        EXPECT_TRUE(vsim_nothing_rejected(sb.adc().rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(s.zones.rejects()));
    });
}
