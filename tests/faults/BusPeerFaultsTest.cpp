// Dead applications at the other bus endpoints, with the real daemon: the user
// interface gone (its port closed), silent, answering garbage or 400. The daemon's post
// fails after its wait, nothing else changes: the MCU link goes on, "/control" answers,
// and once the application is back the next key reaches it.
#include <functional>
#include <memory>
#include <string>

#include "BusClient.h"
#include "BusPeer.h"
#include "McuTest.h"
#include "vsim_test.h"

using vsim::BusPeer;
using vsim::McuEmu;

namespace {

const char kPort[] = "/dev/ttyS3";
const int kUi = 9801;
const char kKeyPath[] = "/ui/key/mcu";

size_t keys(const BusPeer& ui)
{
    size_t n = 0;
    for (const vsim::BusMessage& m : ui.messages())
        if (m.path == kKeyPath)
            n++;
    return n;
}

}  // namespace

// One daemon meets each fault in turn: a key pressed meanwhile is posted once and lost
// (posts are not repeated), the LED command of the same moment is carried out, and the
// next key after the application's return reaches it.
TEST(BusPeerFaults, DeadUserInterfaceThenBack)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<BusPeer> ui(new BusPeer(kUi));
        ASSERT_TRUE(ui->ok());
        McuEmu mcu(sb.serial(kPort), kPort, false);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu.wait_frame(vsim::mcu::MCU_SYS, 10000));

        struct {
            const char* name;
            std::function<void(BusPeer&)> fault;  // null: the application is gone
        } rows[] = {
            {"port closed", nullptr},
            {"silent", [](BusPeer& p) { p.set_silent(true); }},
            {"garbage answer", [](BusPeer& p) { p.set_raw_answer("\x01\x02 not an answer"); }},
            {"answers 400", [](BusPeer& p) { p.set_answer(400); }},
        };
        int key = 1;
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            size_t from = ui->messages().size();
            if (r.fault)
                r.fault(*ui);
            else
                ui.reset();
            ASSERT_TRUE(mcu.press_key(key++));
            ASSERT_TRUE(mcu.wait_sent(2000));
            if (ui) {
                vsim::BusMessage m;
                ASSERT_TRUE(ui->wait(kKeyPath, &m, 3000, from));
            }
            // The daemon's own endpoint is not held up by the dead one.
            vsim::BusClient control(2000);
            EXPECT_EQ(control.request("/control/led", "<params><led>1</led><onoff>1</onoff></params>"), 200);
            EXPECT_TRUE(vsim::wait_until([&] { return mcu.outputs().led.count(1) == 1; }, 3000));

            if (ui) {
                ui->set_silent(false);
                ui->set_answer(200);
            } else
                ui.reset(new BusPeer(kUi));
            ASSERT_TRUE(ui->ok());
            size_t before = keys(*ui);
            ASSERT_TRUE(mcu.press_key(key++));
            EXPECT_TRUE(vsim::wait_until([&] { return keys(*ui) > before; }, 3000));
            EXPECT_TRUE(vsim_nothing_rejected(ui->rejects()));
        }
        EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
        EXPECT_TRUE(sb.daemon_running());
    });
}
