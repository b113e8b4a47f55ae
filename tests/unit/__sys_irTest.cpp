// The IR presence logic in process: readings go to a __sys_ir of the test's own, its
// period commands reach the door station's MCU emulator through the link, and its
// detections reach an application at "/ui".
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BusPeer.h"
#include "McuTest.h"
#include "__sys_ir.h"
#include "sys_board.h"
#include "sys_uart.h"
#include "vsim_test.h"

using mcutest::Bytes;
using vsim::BusPeer;
using vsim::McuEmu;
using vsim::McuFrame;
namespace wire = vsim::mcu;

namespace {

const char kPort[] = "/dev/ttyS3";
const int kUi = 9801;

struct Rig {
    std::unique_ptr<McuEmu> mcu;
    std::unique_ptr<BusPeer> ui;

    size_t detections() const
    {
        size_t n = 0;
        for (const vsim::BusMessage& m : ui->messages())
            n += m.path == "/ui/ir/detect";
        return n;
    }
};

void open_rig(vsim::Sandbox& sb, Rig* rig)
{
    sys_mode = SYS_PANEL;
    rig->mcu.reset(new McuEmu(sb.serial(kPort), kPort, true));
    rig->ui.reset(new BusPeer(kUi));
    ASSERT_TRUE(rig->ui->ok());
    ASSERT_EQ(uart.uart_open(), 0);
}

// The period values ir sent while fn ran, in order. A marker frame after fn shows that
// everything fn wrote has arrived.
std::vector<int> periods_sent(McuEmu& mcu, const std::function<void()>& fn)
{
    size_t from = mcu.received_count(-1);
    fn();
    EXPECT_GE(uart.d_lock(0), 0);
    EXPECT_TRUE(mcu.wait_frame(wire::MCU_D_LOCK, 3000, nullptr, from));
    std::vector<int> out;
    std::vector<McuFrame> got = mcu.received();
    for (size_t i = from; i < got.size(); i++)
        if (got[i].code == wire::MCU_D_IR2) {
            EXPECT_EQ(got[i].payload.size(), 1u);
            out.push_back(got[i].payload.empty() ? -1 : got[i].payload[0]);
        }
    return out;
}

void feed(__sys_ir& ir, const std::vector<int>& readings)
{
    for (int v : readings)
        ir.process(v);
}

}  // namespace

TEST(sys_ir, PeriodIsClampedAndSentOnlyWhenItChanges)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Rig rig;
        open_rig(sb, &rig);
        __sys_ir ir;
        EXPECT_EQ(ir.period_value(), SYS_IR_PERIOD_DEFAULT);
        struct {
            int value;
            std::vector<int> sent;
            int now;
        } cases[] = {
            {3, {5}, 5}, {70, {50}, 50}, {50, {}, 50}, {-1000, {5}, 5}, {5, {}, 5}, {40, {40}, 40},
            {30, {30}, 30}, {51, {50}, 50}, {4, {5}, 5},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.value);
            int force_before = ir.force();
            std::vector<int> sent = periods_sent(*rig.mcu, [&] { ir.period(c.value); });
            EXPECT_EQ(sent, c.sent);
            EXPECT_EQ(ir.period_value(), c.now);
            // A change opens the settling window; the same value leaves it as it was.
            EXPECT_EQ(ir.force(), c.sent.empty() ? force_before : 2);
        }
        EXPECT_EQ(rig.mcu->outputs().ir_period, 5);
        EXPECT_TRUE(vsim_nothing_rejected(rig.mcu->rejects()));
    });
}

// Sequences of readings from a fresh object: which readings are detections and which
// periods go to the MCU.
TEST(sys_ir, DetectionAndAdaptation)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Rig rig;
        open_rig(sb, &rig);
        struct Case {
            const char* name;
            std::function<void(__sys_ir&)> before;  // outside the counting
            std::vector<int> readings;
            size_t detections;
            std::vector<int> periods;
            int period;  // the period afterwards
        } cases[] = {
            {"a first reading of 25 beats the default background", nullptr, {25}, 1, {}, 30},
            {"20 does not", nullptr, {20}, 0, {}, 30},
            {"a steady background is no one", nullptr, {5, 5, 5, 5, 5}, 0, {}, 30},
            {"a step of more than 10 over the background", nullptr, {5, 5, 5, 5, 16}, 1, {}, 30},
            {"a step of 10 is not", nullptr, {5, 5, 5, 5, 15}, 0, {}, 30},
            // Eleven dark readings: the background is 0, the period rises to 40.
            {"a dark background raises the period", nullptr, std::vector<int>(11, 0), 0, {40}, 40},
            // The two readings after the raise: a reading above 10 means the raise
            // overshot, so the period goes back down and the background starts afresh.
            {"an overshooting raise is taken back", nullptr,
             [] {
                 std::vector<int> r(11, 0);
                 r.push_back(15);
                 return r;
             }(),
             0, {40, 30}, 30},
            // After the step back upward steps are locked: eleven more dark readings do
            // not raise the period again.
            {"no raise while locked", nullptr,
             [] {
                 std::vector<int> r(11, 0);
                 r.push_back(15);
                 r.insert(r.end(), 11, 0);
                 return r;
             }(),
             0, {40, 30}, 30},
            // In the settling window after a raise, dim readings are no detection and
            // leave the period.
            {"quiet readings in the settling window", nullptr,
             [] {
                 std::vector<int> r(11, 0);
                 r.push_back(8);
                 r.push_back(8);
                 return r;
             }(),
             0, {40}, 40},
            {"a bright background lowers the period", nullptr, std::vector<int>(11, 15), 0, {20}, 20},
            // In the settling window after a change that was no raise, a detection
            // needs 20 or more besides the step over the background.
            {"a detection in the settling window needs 20",
             [](__sys_ir& ir) {
                 feed(ir, {5, 5, 5});
                 ir.period(SYS_IR_PERIOD_CONNECT);
             },
             {19, 20}, 1, {}, 40},
            {"19 over a background of 5 is a detection outside it", [](__sys_ir& ir) { feed(ir, {5, 5, 5}); },
             {19}, 1, {}, 30},
            // Someone standing still long enough becomes the background (31 to 34)
            // and keeps being reported from the sixth reading on.
            {"a still person in the band", nullptr, {32, 32, 32, 32, 32, 32, 32}, 3, {}, 30},
            {"the band ends at 34", nullptr, {35, 35, 35, 35, 35, 35, 35}, 1, {}, 30},
            {"the connect period, then a walk-up", [](__sys_ir& ir) { ir.period(SYS_IR_PERIOD_CONNECT); },
             {4, 4, 60}, 1, {}, 40},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            __sys_ir ir;
            if (c.before)
                periods_sent(*rig.mcu, [&] { c.before(ir); });
            size_t before = rig.detections();
            std::vector<int> sent = periods_sent(*rig.mcu, [&] { feed(ir, c.readings); });
            EXPECT_TRUE(vsim::wait_until([&] { return rig.detections() >= before + c.detections; }, 2000));
            EXPECT_EQ(rig.detections(), before + c.detections);
            EXPECT_EQ(sent, c.periods);
            EXPECT_EQ(ir.period_value(), c.period);
        }
        for (const vsim::BusMessage& m : rig.ui->messages()) {
            EXPECT_EQ(m.path, "/ui/ir/detect");
            EXPECT_EQ(m.body, "");
        }
        EXPECT_TRUE(vsim_nothing_rejected(rig.mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(rig.ui->rejects()));
    });
}

// After a raise overshoots, upward steps stay locked for 120 readings.
TEST(sys_ir, OvershootLocksRaisesFor120Readings)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Rig rig;
        open_rig(sb, &rig);
        __sys_ir ir;
        std::vector<int> sent = periods_sent(*rig.mcu, [&] {
            feed(ir, std::vector<int>(11, 0));
            ir.process(15);
        });
        EXPECT_EQ(sent, std::vector<int>({40, 30}));
        EXPECT_EQ(ir.lock(), 119);
        // 118 dark readings: every adaptation finds the lock still on.
        sent = periods_sent(*rig.mcu, [&] { feed(ir, std::vector<int>(118, 0)); });
        EXPECT_EQ(sent, std::vector<int>());
        EXPECT_EQ(ir.lock(), 1);
        // The lock runs out; the next adaptation raises again.
        sent = periods_sent(*rig.mcu, [&] { feed(ir, std::vector<int>(11, 0)); });
        EXPECT_EQ(sent, std::vector<int>({40}));
        EXPECT_TRUE(vsim_nothing_rejected(rig.mcu->rejects()));
    });
}

// With the fixed threshold, readings above 20 are detections and nothing adapts.
TEST(sys_ir, FixedThreshold)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Rig rig;
        open_rig(sb, &rig);
        sys_tsl = 1;
        __sys_ir ir;
        std::vector<int> readings = {20, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, -5};
        std::vector<int> sent = periods_sent(*rig.mcu, [&] { feed(ir, readings); });
        EXPECT_TRUE(vsim::wait_until([&] { return rig.detections() >= 2; }, 2000));
        EXPECT_EQ(rig.detections(), 2u);
        EXPECT_EQ(sent, std::vector<int>());
        EXPECT_EQ(ir.period_value(), SYS_IR_PERIOD_DEFAULT);
        sys_tsl = 0;
    });
}

// The standard variant has no IR command: the period is kept but nothing is written.
TEST(sys_ir, StandardVariantSendsNoPeriod)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sys_mode = SYS_NORMAL;
        McuEmu mcu(sb.serial(kPort), kPort, false);
        ASSERT_EQ(uart.uart_open(), 0);
        __sys_ir ir;
        size_t from = mcu.received_count(-1);
        ir.period(40);
        EXPECT_EQ(ir.period_value(), 40);
        EXPECT_GE(uart.set_hooter(1), 0);
        McuFrame f;
        ASSERT_TRUE(mcu.wait_frame(-1, 3000, &f, from));
        EXPECT_EQ(f.code, wire::MCU_HOOTER);
        EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
    });
}
