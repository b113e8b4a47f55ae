// The building server's faults with the real daemon: a server that stops answering
// heartbeats, and one that floods the terminal with datagrams. The terminal keeps its
// interval and its clock while the server is silent, stays on the bus through the flood,
// and takes the server's interval and time again once it answers.
#include <stdint.h>

#include <string>
#include <vector>

#include "BusClient.h"
#include "BusPeer.h"
#include "McuTest.h"
#include "ServerTest.h"

using namespace servertest;
using namespace vsim::server;

namespace {

const int kApps = 9832;

}  // namespace

// Silent for two heartbeats: each goes out after the interval of the last answer (29 s,
// not the 10 s of a terminal that never had one) and the clock is left alone. The next
// answer is taken: its interval, and its date when it is more than 10 s off.
TEST(ServerFaults, SilentThenAnswersAgain)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        server.set_timeout(30);
        ASSERT_TRUE(start(sb, server));
        int64_t last = aligned_heartbeat(sb, server, 30);
        ASSERT_GT(last, 0);

        server.set_heartbeat_silent(true);
        server.set_date_offset(3600);
        size_t sets = sb.clock_sets().size();
        for (int i = 0; i < 2; i++) {
            size_t from = server.count();
            clock_to(sb, (last + 28) * 1000000 + 50000);
            EXPECT_FALSE(server.wait(is_heartbeat, nullptr, 300, from)) << "the interval was forgotten";
            last = aligned_heartbeat(sb, server, 1);
            ASSERT_GT(last, 0);
        }
        EXPECT_EQ(sb.clock_sets().size(), sets);

        server.set_heartbeat_silent(false);
        server.set_timeout(8);
        clock_to(sb, (last + 29) * 1000000 + 50000);
        ASSERT_TRUE(vsim::wait_until([&] { return sb.clock_sets().size() == sets + 1; }, WAIT_MS));
        server.set_date_offset(0);
        // Now an hour on, with the interval of the new answer: 7 s.
        ASSERT_TRUE(settle(server));
        last = aligned_heartbeat(sb, server, 8);
        ASSERT_GT(last, 0);
        size_t from = server.count();
        clock_to(sb, (last + 7) * 1000000 + 50000);
        EXPECT_TRUE(server.wait(is_heartbeat, nullptr, WAIT_MS, from));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// A flood of datagrams of every kind, far more than the loop takes (one a turn): the
// ones the socket could not hold are lost, the rest are echoed or dropped one a turn;
// "/control" answers throughout, and what it was told goes out with the next heartbeat.
// Afterwards texts reach the applications again and heartbeats are answered.
TEST(ServerFaults, FloodThenHeartbeatsAnswered)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::BusPeer apps(kApps);
        ASSERT_TRUE(apps.ok());
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));

        const int FLOOD = 3000;
        for (int i = 0; i < FLOOD; i++) {
            switch (i % 4) {
            case 0:
                ASSERT_TRUE(server.send_request(UNKNOWN_CMD));
                break;
            case 1:
                ASSERT_TRUE(server.send_text(1, uint32_t(i), "flood " + std::to_string(i)));
                break;
            case 2:
                ASSERT_TRUE(server.send_raw({0x58, 0x58, 0x58}));
                break;
            default:
                ASSERT_TRUE(server.send_raw(std::vector<uint8_t>(4000, 0xEE)));
                break;
            }
            if (i == FLOOD / 2) {
                vsim::BusClient control(2000);
                EXPECT_EQ(control.request("/control/q820/zone",
                                          "<params><defence>1</defence><zone0>3</zone0></params>"),
                          200);
            }
        }
        // The loop works off what the socket held.
        bool drained = false;
        for (int i = 0; i < 6 && !drained; i++)
            drained = settle(server);
        ASSERT_TRUE(drained);

        // Every text that was posted is one of the flood's, whole.
        for (const vsim::BusMessage& m : apps.messages()) {
            ASSERT_EQ(m.path, "/apps/center/text");
            std::string data = mcutest::fields(m.body).at(1).second;
            EXPECT_EQ(data.compare(0, 6, "flood "), 0) << data;
        }
        size_t posted = apps.messages().size();
        sb.clock_advance(1000000);
        ASSERT_TRUE(server.send_text(2, 1u << 30, "after the flood"));
        vsim::BusMessage m;
        ASSERT_TRUE(apps.wait("/apps/center/text", &m, WAIT_MS, posted));
        EXPECT_EQ(mcutest::fields(m.body), (mcutest::Fields{{"type", "2"}, {"data", "after the flood"}}));

        server.set_date_offset(3600);
        size_t sets = sb.clock_sets().size();
        vsim::ServerDatagram d;
        ASSERT_GT(aligned_heartbeat(sb, server, 30, &d), 0);
        Heartbeat h = d.record<Heartbeat>();
        EXPECT_EQ(h.defence, 1);
        EXPECT_EQ(h.zone[0][2], 3);
        EXPECT_TRUE(vsim::wait_until([&] { return sb.clock_sets().size() == sets + 1; }, WAIT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(apps.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}
