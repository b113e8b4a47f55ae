// The proximity and light sensor's driver in process, on a board of family 3369 (an
// RK3368 with API level 29) whose adapter /dev/i2c-1 carries the emulated chip.
#include <memory>
#include <string>
#include <vector>

#include "BusPeer.h"
#include "McuTest.h"
#include "Stk3x3xEmu.h"
#include "sys_board.h"
#include "sys_ps_stk3x3x.h"
#include "vsim_test.h"

using vsim::BusPeer;
using vsim::Stk3x3xAccess;
using vsim::Stk3x3xEmu;
namespace chip_regs = vsim::stk3x3x;

namespace {

const int kUi = 9801;

// The family 3369 board with the chip on its adapter; fn runs with both.
void on_board(const std::function<void(vsim::Sandbox&, Stk3x3xEmu&)>& fn, const std::string& hardware = "Rockchip RK3368",
              const std::string& sdk = "29")
{
    vsim_run(vsim_board(hardware), [&](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/var/etc/sdk.txt", sdk + "\n"));
        auto chip = std::make_shared<Stk3x3xEmu>();
        sb.i2c(1).attach(chip_regs::ADDRESS, chip);
        fn(sb, *chip);
    });
}

size_t reads_of(const Stk3x3xEmu& chip, uint8_t reg)
{
    size_t n = 0;
    for (const Stk3x3xAccess& a : chip.accesses())
        n += !a.write && a.acked && a.reg == reg;
    return n;
}

}  // namespace

TEST(sys_ps_stk3x3x, AdapterByFamily)
{
    struct {
        const char* hardware;
        const char* sdk;
        const char* device;
    } cases[] = {
        {"Rockchip RK3368", "29", "/dev/i2c-1"},
        {"Rockchip RK3368", "25", nullptr},
        {"Rockchip RK3566", "30", "/dev/i2c-4"},
        {"Rockchip RK3288", "25", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hardware) + " sdk " + c.sdk);
        on_board(
            [&](vsim::Sandbox&, Stk3x3xEmu& chip) {
                const char* dev = sys_ps_stk3x3x::device();
                EXPECT_STREQ(dev, c.device);
                if (c.device == nullptr) {
                    // Without an adapter nothing is tried, at once.
                    sys_ps_stk3x3x sensor;
                    EXPECT_EQ(sensor.start(), -1);
                    EXPECT_EQ(chip.transfers(), 0);
                }
            },
            c.hardware, c.sdk);
    }
}

// Found at the first identity read: reset, then the terminal's configuration in order.
TEST(sys_ps_stk3x3x, DetectsAndConfigures)
{
    on_board([](vsim::Sandbox&, Stk3x3xEmu& chip) {
        sys_ps_stk3x3x sensor;
        ASSERT_EQ(sensor.start(), 0);
        EXPECT_EQ(sensor.haved(), 1);
        EXPECT_EQ(chip.resets(), 1);
        EXPECT_TRUE(chip.measuring());
        std::vector<uint8_t> order;
        for (const Stk3x3xAccess& a : chip.accesses())
            if (a.write && !a.data.empty())
                order.push_back(a.reg);
        std::vector<uint8_t> want = {chip_regs::SOFT_RESET};
        for (const auto& s : chip_regs::TERMINAL_CONFIG) {
            want.push_back(s.reg);
            EXPECT_EQ(chip.reg(s.reg), s.value);
        }
        EXPECT_EQ(order, want);
        EXPECT_EQ(reads_of(chip, chip_regs::PRODUCT_ID), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(chip.rejects()));
    });
}

// Five identity reads an opening, five openings: a chip that answers late is found, one
// with another identity is not, and nothing is written to it.
TEST(sys_ps_stk3x3x, DetectionTriesFiveTimesFive)
{
    on_board([](vsim::Sandbox&, Stk3x3xEmu& chip) {
        // Each failed read is its register write and the adapter's one retry.
        chip.fail_next(2 * 6);
        sys_ps_stk3x3x sensor;
        ASSERT_EQ(sensor.start(), 0);
        EXPECT_EQ(sensor.i2c_err(), 0);
        EXPECT_EQ(reads_of(chip, chip_regs::PRODUCT_ID), 1u);
        EXPECT_EQ(chip.resets(), 1);
    });
    on_board([](vsim::Sandbox& sb, Stk3x3xEmu& chip) {
        chip.set_identity(0x5E);
        sys_ps_stk3x3x sensor;
        EXPECT_EQ(sensor.start(), -1);
        EXPECT_EQ(sensor.haved(), 0);
        EXPECT_EQ(reads_of(chip, chip_regs::PRODUCT_ID), 25u);
        EXPECT_EQ(chip.resets(), 0);
        EXPECT_FALSE(chip.measuring());
        sb.i2c(1).detach(chip_regs::ADDRESS);
    });
}

TEST(sys_ps_stk3x3x, ReadingsAndTheirMean)
{
    on_board([](vsim::Sandbox&, Stk3x3xEmu& chip) {
        sys_ps_stk3x3x sensor;
        ASSERT_EQ(sensor.start(), 0);
        chip.set_proximity(0x0102);
        chip.set_light(50000);
        EXPECT_EQ(sensor.read_ps(), 0x0102);
        EXPECT_EQ(sensor.read_als(), 50000);
        chip.queue_proximity({100, 101, 103});
        EXPECT_EQ(sensor.read_ps_repeat(3), 101);  // 304 / 3
        chip.queue_light({65535, 65535, 65534});
        EXPECT_EQ(sensor.read_als_repeat(3), 65534);  // the sum needs more than 16 bits
        EXPECT_EQ(sensor.read_ps_repeat(0), -1);
        EXPECT_EQ(sensor.read_ps_repeat(-3), -1);
        // The first reading fails (its status and value reads are not acknowledged) and
        // is left out of the mean.
        chip.queue_proximity({100, 103});
        chip.fail_next(4);
        EXPECT_EQ(sensor.read_ps_repeat(3), 101);
        EXPECT_EQ(sensor.i2c_err(), 0);
        // A conversion that never finishes: -1 after its polls, the other value unharmed.
        chip.set_ready(false, true);
        EXPECT_EQ(sensor.read_ps(), -1);
        EXPECT_EQ(sensor.read_ps_repeat(2), -1);
        EXPECT_EQ(sensor.read_als(), 50000);
        EXPECT_TRUE(vsim_nothing_rejected(chip.rejects()));
    });
}

// After 33 failed accesses in a row the chip is never touched again: readings are -1
// at once, even when it answers again.
TEST(sys_ps_stk3x3x, GivesUpAfter33FailedAccesses)
{
    on_board([](vsim::Sandbox&, Stk3x3xEmu& chip) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        sys_ps_stk3x3x sensor;
        ASSERT_EQ(sensor.start(), 0);
        chip.set_proximity(500);
        sensor.step();
        ASSERT_TRUE(ui.wait("/ui/sensor/ps", nullptr, 2000));
        EXPECT_EQ(sensor.ps(), 500);

        chip.set_present(false);
        // A failed status read reads as ready, its value read fails: two accesses a reading.
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(sensor.read_ps(), -1);
        EXPECT_EQ(sensor.i2c_err(), 32);
        EXPECT_EQ(sensor.read_ps(), -1);
        EXPECT_EQ(sensor.i2c_err(), 33);
        int transfers = chip.transfers();
        chip.set_present(true);
        EXPECT_EQ(sensor.read_ps(), -1);
        EXPECT_EQ(sensor.read_als_repeat(3), -1);
        size_t from = ui.messages().size();
        sensor.step();
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/sensor/ps", &m, 2000, from));
        EXPECT_EQ(mcutest::fields(m.body), mcutest::Fields({{"ps", "-1"}}));
        sensor.step();
        EXPECT_EQ(chip.transfers(), transfers);
        EXPECT_EQ(ui.messages().size(), from + 1);
    });
}

// Proximity values are posted when they move by more than 1.
TEST(sys_ps_stk3x3x, ProximityChangesArePosted)
{
    on_board([](vsim::Sandbox&, Stk3x3xEmu& chip) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        sys_ps_stk3x3x sensor;
        ASSERT_EQ(sensor.start(), 0);
        for (int v : {100, 101, 103, 102, 0, 1, 2, 3000}) {
            chip.set_proximity(v);
            sensor.step();
        }
        std::vector<std::string> posted;
        for (const vsim::BusMessage& m : ui.messages()) {
            EXPECT_EQ(m.path, "/ui/sensor/ps");
            posted.push_back(mcutest::fields(m.body).at(0).second);
        }
        EXPECT_EQ(posted, std::vector<std::string>({"100", "103", "0", "2", "3000"}));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// In automatic mode the brightness follows the light: light / 100 + 30, at most 255.
TEST(sys_ps_stk3x3x, BrightnessFollowsTheLightInAutomaticMode)
{
    on_board([](vsim::Sandbox& sb, Stk3x3xEmu& chip) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        sys_ps_stk3x3x sensor;
        ASSERT_EQ(sensor.start(), 0);
        struct {
            const char* mode;  // as the settings store holds it; null: never set
            int light;
            const char* brightness;  // what the store holds afterwards
        } cases[] = {
            {"1", 20000, "230"}, {"1", 30000, "255"}, {"1", 50, "30"},   {"1", 65535, "255"},
            {"1", 99, "30"},     {"1", 100, "31"},    {"1", 0, "kept"},  {"0", 20000, "kept"},
            {nullptr, 20000, "kept"}, {"2", 20000, "kept"}, {" 1", 12345, "153"}, {"automatic", 20000, "kept"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.mode ? c.mode : "(unset)") + " " + std::to_string(c.light));
            ASSERT_TRUE(sb.set_setting("system", "screen_brightness", "kept"));
            if (c.mode) {
                ASSERT_TRUE(sb.set_setting("system", "screen_brightness_mode", c.mode));
            } else {
                ASSERT_EQ(system("settings delete system screen_brightness_mode"), 0);
            }
            chip.set_light(c.light);
            sb.clear_commands();
            sensor.step();
            EXPECT_EQ(sb.setting("system", "screen_brightness"), c.brightness);
            std::vector<std::string> want = {"settings get system screen_brightness_mode"};
            if (std::string(c.brightness) != "kept")
                want.push_back(std::string("settings put system screen_brightness ") + c.brightness);
            EXPECT_EQ(sb.commands(), want);
        }
        EXPECT_EQ(sys_ps_stk3x3x::brightness_of(20000), 230);
        EXPECT_EQ(sys_ps_stk3x3x::brightness_of(22499), 254);
        EXPECT_EQ(sys_ps_stk3x3x::brightness_of(22500), 255);
        EXPECT_TRUE(vsim_nothing_rejected(chip.rejects()));
    });
}
