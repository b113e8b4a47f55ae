// Dead applications at the other bus endpoints, with the real daemon: the user
// interface (keys) and the security application (alarm inputs) gone (their ports
// closed), silent, answering garbage or 400. The daemon's post fails after its wait and
// nothing else changes: the MCU link goes on, "/control" answers, and once the
// application is back the next event reaches it.
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BusClient.h"
#include "BusPeer.h"
#include "McuTest.h"
#include "vsim_test.h"

using vsim::BusPeer;
using vsim::McuEmu;

namespace {

const char kPort[] = "/dev/ttyS3";

// An application and the MCU report that the daemon posts to it; n numbers the report,
// so that each differs from the one before.
struct Peer {
    const char* name;
    int port;
    const char* path;
    std::function<bool(McuEmu&, int)> report;
};

size_t posts(const BusPeer& peer, const std::string& path)
{
    size_t n = 0;
    for (const vsim::BusMessage& m : peer.messages())
        if (m.path == path)
            n++;
    return n;
}

}  // namespace

// One daemon; each application meets each fault in turn. A report made meanwhile is
// posted once and lost (posts are not repeated), the LED command of the same moment is
// carried out, and the next report after the application's return reaches it.
TEST(BusPeerFaults, DeadApplicationsThenBack)
{
    const Peer peers[] = {
        {"user interface", 9801, "/ui/key/mcu", [](McuEmu& m, int n) { return m.press_key(n); }},
        {"security", 9830, "/security/io",
         [](McuEmu& m, int n) { return m.set_inputs({uint8_t(n & 1), uint8_t(n >> 1 & 1)}); }},
    };
    struct {
        const char* name;
        std::function<void(BusPeer&)> fault;  // null: the application is gone
    } faults[] = {
        {"port closed", nullptr},
        {"silent", [](BusPeer& p) { p.set_silent(true); }},
        {"garbage answer", [](BusPeer& p) { p.set_raw_answer("\x01\x02 not an answer"); }},
        {"answers 400", [](BusPeer& p) { p.set_answer(400); }},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        std::vector<std::unique_ptr<BusPeer>> apps;
        for (const Peer& p : peers) {
            apps.emplace_back(new BusPeer(p.port));
            ASSERT_TRUE(apps.back()->ok());
        }
        McuEmu mcu(sb.serial(kPort), kPort, false);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu.wait_frame(vsim::mcu::MCU_SYS, 10000));

        int n = 1;
        for (size_t i = 0; i < apps.size(); i++) {
            const Peer& p = peers[i];
            std::unique_ptr<BusPeer>& app = apps[i];
            for (const auto& f : faults) {
                SCOPED_TRACE(std::string(p.name) + ", " + f.name);
                size_t from = app->messages().size();
                if (f.fault)
                    f.fault(*app);
                else
                    app.reset();
                ASSERT_TRUE(p.report(mcu, n++));
                ASSERT_TRUE(mcu.wait_sent(2000));
                if (app) {
                    ASSERT_TRUE(app->wait(p.path, nullptr, 3000, from));
                }
                // The daemon's own endpoint is not held up by the dead one.
                int led = n % 5;
                vsim::BusClient control(2000);
                EXPECT_EQ(control.request("/control/led", "<params><led>" + std::to_string(led) +
                                                              "</led><onoff>" + std::to_string(n & 1) +
                                                              "</onoff></params>"),
                          200);
                EXPECT_TRUE(vsim::wait_until([&] { return mcu.outputs().led[led] == (n & 1); }, 3000));

                if (app) {
                    app->set_silent(false);
                    app->set_answer(200);
                } else {
                    app.reset(new BusPeer(p.port));
                    ASSERT_TRUE(app->ok());
                }
                size_t before = posts(*app, p.path);
                ASSERT_TRUE(p.report(mcu, n++));
                EXPECT_TRUE(vsim::wait_until([&] { return posts(*app, p.path) > before; }, 3000));
                EXPECT_TRUE(vsim_nothing_rejected(app->rejects()));
            }
        }
        EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
        EXPECT_TRUE(sb.daemon_running());
    });
}
