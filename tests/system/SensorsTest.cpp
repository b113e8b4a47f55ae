// The sensors through the real daemon: the door station's IR presence through its MCU,
// the proximity and light sensor of family 3369 on I2C, the touch panel's calibration
// file and long stroke.
#include <memory>
#include <string>
#include <vector>

#include "BusPeer.h"
#include "Emulation.h"
#include "McuTest.h"
#include "Stk3x3xEmu.h"
#include "TouchPanelEmu.h"
#include "dmsg.h"
#include "vsim_test.h"

using mcutest::Fields;
using vsim::BusMessage;
using vsim::BusPeer;
using vsim::McuEmu;
using vsim::McuFrame;
using vsim::Stk3x3xEmu;
using vsim::TouchPanelEmu;
using namespace vsim::mcu;

namespace {

const int kUi = 9801;
const char kActivity[] = "am start -n com.vesko.touchcal/.TouchCalibrationActivity";

size_t count_path(const BusPeer& peer, const std::string& path, size_t from = 0)
{
    std::vector<BusMessage> msgs = peer.messages();
    size_t n = 0;
    for (size_t i = from; i < msgs.size(); i++)
        n += msgs[i].path == path;
    return n;
}

// A board of family 3369 (RK3368, API level 29), standard variant: it has no MCU link.
vsim::Options family_3369()
{
    return vsim_board("Rockchip RK3368");
}

}  // namespace

// The door station: the period goes to 40 when the MCU link comes up; each reading of
// someone walking up that stands out of the background is posted; a restart brings a
// changed period back to 40. Readings are taken one after another on the MCU reader, so
// a line a later reading writes shows that the earlier ones are done.
TEST(Sensors, IrPresenceOfTheDoorStation)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        mcutest::make_door_station(sb);
        McuEmu mcu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", true);
        ASSERT_GT(sb.start_daemon(), 0);
        McuFrame f;
        ASSERT_TRUE(mcu.wait_frame(MCU_D_IR2, 10000, &f));
        EXPECT_EQ(f.payload, mcutest::Bytes({40}));
        EXPECT_TRUE(sb.wait_stderr("__sys_ir::period 40\n", 2000));

        // "IR" is not the debug command, and neither is none; the second answer comes
        // only once the first request is handled.
        dmsg debug;
        EXPECT_EQ(debug.request("/control/debug", "<params><cmd>IR</cmd></params>"), 200);
        EXPECT_EQ(debug.request("/control/debug", nullptr), 200);

        // The background as it stands, then someone walks up: the background follows
        // the readings, so each of the first three stands out.
        ASSERT_TRUE(mcu.sample_ir(2));
        mcu.set_ir_level(60);
        ASSERT_TRUE(mcu.sample_ir(3));
        EXPECT_TRUE(sb.wait_stderr("__sys_ir::process detect [60 - 32] 40\n", 3000)) << sb.daemon_stderr();
        EXPECT_TRUE(vsim::wait_until([&] { return count_path(ui, "/ui/ir/detect") == 3; }, 3000));
        EXPECT_EQ(mcutest::count_text(sb.daemon_stderr(), "__sys_ir::process detect [60 - "), 3u);
        EXPECT_NE(sb.daemon_stderr().find("__sys_ir::process detect [60 - 4] 40\n"), std::string::npos);
        EXPECT_EQ(sb.daemon_stderr().find("__sys_ir::process ["), std::string::npos) << sb.daemon_stderr();

        // "ir" traces every reading from then on.
        EXPECT_EQ(debug.request("/control/debug", "<params><cmd>ir</cmd></params>"), 200);
        EXPECT_EQ(debug.request("/control/debug", nullptr), 200);
        ASSERT_TRUE(mcu.send_ir_reading(9));
        EXPECT_TRUE(sb.wait_stderr("__sys_ir::process [9 - 37] 40\n", 3000)) << sb.daemon_stderr();

        // A bright background lowers the period once; the MCU's restart brings 40 back.
        size_t from = mcu.received_count(-1);
        mcu.set_ir_level(30);
        ASSERT_TRUE(mcu.sample_ir(11));
        ASSERT_TRUE(mcu.wait_frame(MCU_D_IR2, 3000, &f, from));
        EXPECT_EQ(f.payload, mcutest::Bytes({30}));
        EXPECT_TRUE(vsim::wait_until([&] { return mcutest::count_text(sb.daemon_stderr(), "__sys_ir::process [") == 12; },
                                     3000))
            << sb.daemon_stderr();
        EXPECT_EQ(mcutest::count_text(sb.daemon_stderr(), "__sys_ir::period "), 2u);
        from = mcu.received_count(-1);
        ASSERT_TRUE(mcu.reboot());
        ASSERT_TRUE(mcu.wait_frame(MCU_D_RS485_C, 3000, nullptr, from));
        ASSERT_TRUE(mcu.wait_frame(MCU_D_IR2, 3000, &f, from));
        EXPECT_EQ(f.payload, mcutest::Bytes({40}));
        EXPECT_EQ(mcu.outputs().ir_period, 40);
        EXPECT_EQ(count_path(ui, "/ui/ir/detect"), 3u);
        for (const BusMessage& m : ui.messages())
            EXPECT_EQ(m.path, "/ui/ir/detect");
        EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// The terminals with the fixed IR threshold post every reading above 20 and never
// adapt the period.
TEST(Sensors, IrFixedThreshold)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        mcutest::make_door_station(sb);
        ASSERT_TRUE(sb.write("/vesko/bin/special.xml", "<sys><tsl>1</tsl></sys>"));
        McuEmu mcu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", true);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu.wait_frame(MCU_D_IR2, 10000));
        size_t from = mcu.received_count(-1);
        for (int v : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21, 20, 300})
            ASSERT_TRUE(mcu.send_ir_reading(v));
        EXPECT_TRUE(vsim::wait_until([&] { return count_path(ui, "/ui/ir/detect") == 2; }, 3000));
        EXPECT_TRUE(sb.wait_stderr("__sys_ir::process ir detect...\n", 2000));
        ASSERT_TRUE(mcu.send_ir_reading(0));
        EXPECT_FALSE(mcu.wait_frame(MCU_D_IR2, 500, nullptr, from));
        EXPECT_EQ(count_path(ui, "/ui/ir/detect"), 2u);
    });
}

// Family 3369: found at start, proximity changes posted, the brightness set from the
// light while the platform's mode is automatic; a sensor that stops answering is given
// up and never touched again.
TEST(Sensors, ProximityAndLightOnFamily3369)
{
    vsim_run(family_3369(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/var/etc/sdk.txt", "29\n"));
        ASSERT_TRUE(sb.set_setting("system", "screen_brightness_mode", "1"));
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        auto chip = std::make_shared<Stk3x3xEmu>();
        chip->set_proximity(0);
        chip->set_light(20000);
        sb.i2c(1).attach(vsim::stk3x3x::ADDRESS, chip);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(sb.wait_stderr("sys_ps_stk3x3x::start i2c detect ok.\n", 5000)) << sb.daemon_stderr();
        EXPECT_TRUE(chip->measuring());
        EXPECT_TRUE(sb.wait_command("settings put system screen_brightness 230", 5000));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.setting("system", "screen_brightness") == "230"; }, 3000));

        // A hand over the sensor, then away. The passes follow the terminal's clock.
        chip->set_proximity(3000);
        sb.clock_advance(1000000);
        BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/sensor/ps", &m, 5000));
        EXPECT_EQ(mcutest::fields(m.body), Fields({{"ps", "3000"}}));
        size_t from = ui.messages().size();
        chip->set_proximity(0);
        sb.clock_advance(1000000);
        ASSERT_TRUE(ui.wait("/ui/sensor/ps", &m, 5000, from));
        EXPECT_EQ(mcutest::fields(m.body), Fields({{"ps", "0"}}));

        // Dim light; then manual mode, in which the light is left alone.
        chip->set_light(20);
        sb.clock_advance(1000000);
        EXPECT_TRUE(sb.wait_command("settings put system screen_brightness 30", 5000));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.setting("system", "screen_brightness") == "30"; }, 3000));
        ASSERT_EQ(system("settings put system screen_brightness_mode 0"), 0);
        sb.clear_commands();
        chip->set_light(20000);
        sb.clock_advance(1000000);
        EXPECT_TRUE(sb.wait_command("settings get system screen_brightness_mode", 5000));
        sb.clock_advance(1000000);
        EXPECT_TRUE(sb.wait_command("settings get system screen_brightness_mode", 5000));
        for (const std::string& c : sb.commands())
            EXPECT_EQ(c.find("settings put"), std::string::npos) << c;

        // The sensor stops answering: -1 is posted once (it is more than 1 away from the
        // hand's 3000, as it would not be from 0), and after 33 failed accesses in a row
        // it is left alone for good. Each pass ends with the brightness mode's query, so
        // the query shows that the pass is done.
        auto pass = [&] {
            sb.clear_commands();
            sb.clock_advance(1000000);
            return sb.wait_command("settings get system screen_brightness_mode", 5000);
        };
        from = ui.messages().size();
        chip->set_proximity(3000);
        ASSERT_TRUE(pass());
        ASSERT_TRUE(ui.wait("/ui/sensor/ps", &m, 5000, from));
        EXPECT_EQ(mcutest::fields(m.body), Fields({{"ps", "3000"}}));
        from = ui.messages().size();
        chip->clear();
        chip->set_present(false);
        ASSERT_TRUE(pass());
        ASSERT_TRUE(ui.wait("/ui/sensor/ps", &m, 5000, from));
        EXPECT_EQ(mcutest::fields(m.body), Fields({{"ps", "-1"}}));
        int passes = 1;
        int transfers = chip->transfers();
        for (;;) {
            ASSERT_TRUE(pass());
            passes++;
            int now = chip->transfers();
            if (now == transfers)
                break;
            transfers = now;
            ASSERT_LT(passes, 10) << "the sensor is never given up";
        }
        // 33 accesses, each the register's write and the read, none acknowledged.
        size_t failed = 0;
        for (const vsim::Stk3x3xAccess& a : chip->accesses())
            failed += !a.acked;
        EXPECT_EQ(failed, 66u);
        chip->set_present(true);
        ASSERT_TRUE(pass());
        EXPECT_EQ(chip->transfers(), transfers);
        EXPECT_EQ(count_path(ui, "/ui/sensor/ps", from), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
        sb.i2c(1).detach(vsim::stk3x3x::ADDRESS);
    });
}

// A family 3369 board whose sensor does not answer: reported once, nothing more.
TEST(Sensors, MissingSensorOnFamily3369)
{
    vsim_run(family_3369(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/var/etc/sdk.txt", "29\n"));
        ASSERT_GT(sb.start_daemon(), 0);
        EXPECT_TRUE(sb.wait_stderr("sys_ps_stk3x3x::start i2c detect err...\n", 15000)) << sb.daemon_stderr();
        EXPECT_EQ(mcutest::count_text(sb.daemon_stderr(), "sys_ps_stk3x3x::start"), 1u);
        EXPECT_TRUE(sb.daemon_running());
    });
}

// Family 3368 (another API level) has no such sensor: the thread is never started.
TEST(Sensors, NoSensorThreadOnFamily3368)
{
    vsim_run(family_3369(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/var/etc/sdk.txt", "25\n"));
        auto chip = std::make_shared<Stk3x3xEmu>();
        sb.i2c(1).attach(vsim::stk3x3x::ADDRESS, chip);
        ASSERT_GT(sb.start_daemon(), 0);
        // Detection would begin a second after start.
        EXPECT_FALSE(vsim::wait_until([&] { return chip->transfers() > 0; }, 2500));
        EXPECT_EQ(sb.daemon_stderr().find("sys_ps_stk3x3x"), std::string::npos);
        sb.i2c(1).detach(vsim::stk3x3x::ADDRESS);
    });
}

// The touch panel: the factory calibration is put in place, a long straight stroke
// opens the calibration activity, a quick one does not.
TEST(Sensors, TouchPanelCalibration)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const std::string factory = "-67 23456 -1234567 34567 12 -2345678 65536 800 480\n";
        ASSERT_TRUE(sb.write("/vesko/bin/pointercal", factory));
        ASSERT_TRUE(sb.write("/data/pointercal", "0 0 0\n"));
        TouchPanelEmu panel(2, "NS2009", vsim::Emulation::long_size(sb.daemon_path()));
        ASSERT_TRUE(panel.ok()) << panel.error();
        ASSERT_GT(sb.start_daemon(), 0);
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read("/data/pointercal") == factory; }, 5000));

        ASSERT_TRUE(panel.touch(200, 2000));
        sb.clock_advance(800000);
        ASSERT_TRUE(panel.touch(3900, 2000));
        ASSERT_TRUE(panel.lift());
        ASSERT_TRUE(panel.touch(200, 2000));
        ASSERT_TRUE(panel.touch(2000, 2040));
        sb.clock_advance(1500000);
        ASSERT_TRUE(panel.touch(3900, 2080));
        ASSERT_TRUE(panel.lift());
        EXPECT_TRUE(sb.wait_command(kActivity, 5000));
        EXPECT_TRUE(panel.wait_read(3000));
        size_t starts = 0;
        for (const std::string& c : sb.commands())
            starts += c == kActivity;
        EXPECT_EQ(starts, 1u);
        EXPECT_TRUE(sb.daemon_running());
    });
}
