// A slave IO board on the RS485 bus that falls silent or only echoes the requests back,
// with the real daemon: the interrupt's query fails all its tries and nothing is
// reported, the board stays known; once it answers again, the next interrupt reports
// the change made meanwhile together with the new one.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BusPeer.h"
#include "McuTest.h"
#include "Rs485Bus.h"
#include "Rs485Proto.h"
#include "vsim_test.h"

using vsim::SlaveBoard;
namespace wire = vsim::rs485;

namespace {

const char kPort[] = "/dev/ttyS3";
const int kSecurity = 9830;
const int WAIT_MS = 5000;
// The search for boards 1 to 3 that do not answer: three tries of eleven reads each
// at every address.
const int SEARCH_MS = 12000;
// Board 0 reports its inputs as zones 8 to 11.
const int FIRST_ZONE = 8;

}  // namespace

// One daemon, board 0 found; the board meets each fault in turn while one of its inputs
// changes, then answers again while another changes.
TEST(Rs485Faults, SlaveBoardSilentOrEchoingThenAnswers)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer security(kSecurity);
        ASSERT_TRUE(security.ok());
        vsim::Rs485Bus bus;
        ASSERT_TRUE(bus.add_board(0));
        vsim::McuEmu mcu(sb.serial(kPort), kPort, false);
        mcu.set_kind(2);  // the MCU that carries the boards' bus
        mcu.join(&bus);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu.wait_frame(vsim::mcu::MCU_SYS, 10000));
        sb.clock_advance(11 * 1000000LL);  // past the boards' start delay
        ASSERT_TRUE(sb.wait_stderr("__slaves: 0 exist.\n", SEARCH_MS));
        // The search ends with the last try at address 3.
        ASSERT_TRUE(vsim::wait_until([&] { return bus.request_count(wire::CMD_INT, 3) == 3; }, SEARCH_MS));
        ASSERT_TRUE(bus.wait_idle(WAIT_MS));

        struct {
            const char* name;
            std::function<void(SlaveBoard&)> fault, mend;
            int input, next;
        } rows[] = {
            {"silent", [](SlaveBoard& b) { b.set_silent(true); }, [](SlaveBoard& b) { b.set_silent(false); }, 0, 1},
            {"echoing", [](SlaveBoard& b) { b.echo_next(1000); }, [](SlaveBoard& b) { b.echo_next(0); }, 2, 3},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            ASSERT_TRUE(bus.configure(0, r.fault));
            size_t posted = security.messages().size();
            size_t queries = bus.request_count(wire::CMD_INT, 0);
            ASSERT_TRUE(bus.act(0, [&](SlaveBoard& b) { return b.set_input(r.input, 1); }));
            ASSERT_TRUE(vsim::wait_until([&] { return bus.request_count(wire::CMD_INT, 0) >= queries + 3; }, WAIT_MS));
            ASSERT_TRUE(bus.wait_idle(WAIT_MS));
            EXPECT_EQ(security.messages().size(), posted);
            EXPECT_TRUE(sb.daemon_running());

            ASSERT_TRUE(bus.configure(0, r.mend));
            ASSERT_TRUE(bus.act(0, [&](SlaveBoard& b) { return b.set_input(r.next, 1); }));
            vsim::BusMessage m;
            ASSERT_TRUE(security.wait("/security/io", &m, WAIT_MS, posted));
            mcutest::Fields f = mcutest::fields(m.body);
            ASSERT_EQ(f.size(), 16u);
            for (int zone = 0; zone < 16; zone++) {
                bool changed = zone == FIRST_ZONE + r.input || zone == FIRST_ZONE + r.next;
                EXPECT_EQ(f[size_t(zone)].second, changed ? "1" : "16") << zone;
            }
        }
        EXPECT_TRUE(vsim_nothing_rejected(security.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
        mcu.join(nullptr);
    });
}
