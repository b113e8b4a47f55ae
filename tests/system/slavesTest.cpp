// The slave IO boards through the real daemon: found on the RS485 bus that the MCU
// carries (or the processor's own port), polled on the MCU's interrupt, their
// handsets, buttons and inputs turned into bus messages, and ringing, stop, answer
// and hooter carried to them.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BusClient.h"
#include "BusPeer.h"
#include "McuTest.h"
#include "Rs485Bus.h"
#include "Rs485PortEmu.h"
#include "ExioProto.h"
#include "Rs485Proto.h"
#include "vsim_test.h"

using mcutest::Fields;
using vsim::BusMessage;
using vsim::BusPeer;
using vsim::McuEmu;
using vsim::Rs485Bus;
using vsim::SlaveBoard;
namespace wire = vsim::rs485;

namespace {

const int kTalk = 9800, kUi = 9801, kSecurity = 9830;
const int kWaitMs = 5000;
// Boards 2 and 3 are searched for as well: three tries of eleven reads each.
const int kSearchMs = 12000;

int post(const std::string& path, const std::string& body = "")
{
    vsim::BusClient c(2000);
    return c.request(path, body);
}

// An indoor unit whose MCU carries the bus of the boards at the given addresses.
struct Terminal {
    BusPeer talk{kTalk}, ui{kUi}, security{kSecurity};
    Rs485Bus bus;
    std::unique_ptr<McuEmu> mcu;

    ~Terminal()
    {
        if (mcu)
            mcu->join(nullptr);
    }

    // kind: what the MCU reports itself to be (2: the one with the boards' bus).
    void boot(vsim::Sandbox& sb, const std::vector<int>& boards, int kind = 2, bool join = true)
    {
        ASSERT_TRUE(talk.ok() && ui.ok() && security.ok());
        for (int a : boards)
            ASSERT_TRUE(bus.add_board(a));
        mcu.reset(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false));
        mcu->set_kind(kind);
        if (join)
            mcu->join(&bus);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu->wait_frame(vsim::mcu::MCU_SYS, 10000));
        // The boards are searched for once the start delay has passed.
        sb.clock_advance(11 * 1000000LL);
    }

    void found(vsim::Sandbox& sb, const std::vector<int>& boards)
    {
        for (int a : boards)
            ASSERT_TRUE(sb.wait_stderr("__slaves: " + std::to_string(a) + " exist.\n", kSearchMs)) << a;
    }

    bool act(int address, const std::function<bool(SlaveBoard&)>& action) { return bus.act(address, action); }

    void nothing_rejected(vsim::Sandbox& sb)
    {
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(talk.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(security.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    }
};

// The requests of the application at one endpoint from index from on: path and keys.
std::vector<std::pair<std::string, Fields>> posted(BusPeer& peer, size_t from)
{
    std::vector<std::pair<std::string, Fields>> out;
    std::vector<BusMessage> all = peer.messages();
    for (size_t i = from; i < all.size(); i++)
        out.emplace_back(all[i].path, mcutest::fields(all[i].body));
    return out;
}

Fields zones(int zone, int value, int zone2 = -1, int value2 = 0)
{
    Fields f;
    for (int i = 0; i < 16; i++)
        f.emplace_back("io" + std::to_string(i), "16");
    f[size_t(zone)].second = std::to_string(value);
    if (zone2 >= 0)
        f[size_t(zone2)].second = std::to_string(value2);
    return f;
}

}  // namespace

// Found boards are polled on the MCU's interrupt: a handset lifted while they ring
// answers the call, the answer stops the other boards, the unlock button of a lifted
// handset opens the door and putting back the only handset in the call hangs up.
TEST(Slaves, HandsetAnswersARingingCall)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Terminal t;
        t.boot(sb, {0, 1});
        t.found(sb, {0, 1});
        // The first input query after discovery reports nothing.
        EXPECT_TRUE(posted(t.security, 0).empty());
        // An absent board is asked three times, each try after eleven reads of 50 ms.
        ASSERT_TRUE(vsim::wait_until([&] { return t.bus.request_count(wire::CMD_INT, 3) == 3; }, kSearchMs));
        std::vector<int64_t> tries;
        for (const vsim::Rs485Event& e : t.bus.events())
            if (e.from_terminal && e.frame && e.bytes[wire::COMMAND_AT] == wire::CMD_INT &&
                e.bytes[wire::ADDRESS_AT] == 3)
                tries.push_back(e.t_us);
        ASSERT_EQ(tries.size(), 3u);
        // The bus stamps a request when it reads it: a stamp late by a read or two on a
        // loaded machine shortens a gap, so two reads of the eleven are margin.
        for (size_t i = 1; i < tries.size(); i++)
            EXPECT_GE(tries[i] - tries[i - 1], 9 * 50000);

        size_t from = t.bus.events().size();
        ASSERT_EQ(post("/control/slaves/ringing"), 200);
        vsim::Rs485Event ring0, ring1;
        ASSERT_TRUE(t.bus.wait_request(wire::CMD_RING, 0, kWaitMs, &ring0, from));
        ASSERT_TRUE(t.bus.wait_request(wire::CMD_RING, 1, kWaitMs, &ring1, from));
        EXPECT_GE(ring1.t_us - ring0.t_us, 40000) << "commands to several boards are 40 ms apart";
        ASSERT_TRUE(vsim::wait_until([&] { return t.bus.board(1).ringing; }, kWaitMs));
        EXPECT_FALSE(t.bus.wait_request(wire::CMD_RING, 2, 0, nullptr, from));

        size_t ui_from = t.ui.messages().size(), talk_from = t.talk.messages().size();
        from = t.bus.events().size();
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.lift(); }));
        BusMessage m;
        ASSERT_TRUE(t.ui.wait("/ui/key/answer", &m, kWaitMs, ui_from));
        EXPECT_EQ(mcutest::fields(m.body), Fields({{"onoff", "1"}}));
        ASSERT_TRUE(t.bus.wait_request(wire::CMD_ANSWER, 1, 0, nullptr, from));
        EXPECT_EQ(posted(t.talk, talk_from),
                  (std::vector<std::pair<std::string, Fields>>{{"/talk/audio/device", {{"mode", "1"}}}}));
        EXPECT_LT(t.talk.messages().back().t_us, m.t_us) << "the audio device comes before the answer";
        EXPECT_TRUE(t.bus.board(1).talking);

        // The call is answered: the boards not in it stop ringing.
        from = t.bus.events().size();
        ASSERT_EQ(post("/control/slaves/answer"), 200);
        ASSERT_TRUE(t.bus.wait_request(wire::CMD_STOP, 0, kWaitMs, nullptr, from));
        ASSERT_TRUE(vsim::wait_until([&] { return !t.bus.board(0).ringing; }, kWaitMs));
        // A marker: the unlock button of a handset that is down posts nothing.
        ui_from = t.ui.messages().size();
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.press_unlock(); }));
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.press_unlock(); }));
        ASSERT_TRUE(t.ui.wait("/ui/key/open", &m, kWaitMs, ui_from));
        EXPECT_EQ(mcutest::fields(m.body), Fields({{"onoff", "1"}}));
        EXPECT_EQ(t.bus.request_count(wire::CMD_STOP, 1), 0u);

        ui_from = t.ui.messages().size();
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.hang_up(); }));
        ASSERT_TRUE(t.ui.wait("/ui/key/answer", &m, kWaitMs, ui_from));
        EXPECT_EQ(mcutest::fields(m.body), Fields({{"onoff", "0"}}));
        EXPECT_EQ(posted(t.ui, ui_from).size(), 1u);
        t.nothing_rejected(sb);
    });
}

// Without ringing a lifted handset only joins; its call button starts a call when the
// talk application has none; putting back one of two handsets in use posts nothing.
TEST(Slaves, HandsetsWithoutRinging)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Terminal t;
        t.boot(sb, {0, 1});
        t.found(sb, {0, 1});
        size_t ui_from = t.ui.messages().size(), talk_from = t.talk.messages().size();
        size_t from = t.bus.events().size();
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.lift(); }));
        ASSERT_TRUE(t.bus.wait_request(wire::CMD_ANSWER, 0, kWaitMs, nullptr, from));

        // A call is active: the call button does nothing but ask.
        t.talk.set_answer(200, "<params><data>1</data></params>");
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.press_call(); }));
        BusMessage m;
        ASSERT_TRUE(t.talk.wait("/talk/active", &m, kWaitMs, talk_from));
        EXPECT_EQ(m.body, "");
        // None is: the handset calls.
        t.talk.set_answer(200);
        size_t asked = t.talk.messages().size();
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.press_call(); }));
        ASSERT_TRUE(t.talk.wait("/talk/audio/device", &m, kWaitMs, asked));
        EXPECT_EQ(posted(t.talk, asked), (std::vector<std::pair<std::string, Fields>>{
                                             {"/talk/active", {}}, {"/talk/audio/device", {{"mode", "1"}}}}));
        EXPECT_EQ(posted(t.ui, ui_from),
                  (std::vector<std::pair<std::string, Fields>>{{"/ui/key/talk", {{"onoff", "1"}}}}));
        EXPECT_GE(m.t_us - t.ui.messages().back().t_us, 80000) << "the audio device follows the talk key by 80 ms";

        // Two handsets in use: putting one back posts nothing, the last one hangs up.
        from = t.bus.events().size();
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.lift(); }));
        ASSERT_TRUE(t.bus.wait_request(wire::CMD_ANSWER, 1, kWaitMs, nullptr, from));
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.hang_up(); }));
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.press_unlock(); }));
        ASSERT_TRUE(t.ui.wait("/ui/key/open", &m, kWaitMs, ui_from));
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.hang_up(); }));
        ASSERT_TRUE(t.ui.wait("/ui/key/answer", &m, kWaitMs, ui_from));
        EXPECT_EQ(posted(t.ui, ui_from), (std::vector<std::pair<std::string, Fields>>{
                                             {"/ui/key/talk", {{"onoff", "1"}}},
                                             {"/ui/key/open", {{"onoff", "1"}}},
                                             {"/ui/key/answer", {{"onoff", "0"}}}}));
        t.nothing_rejected(sb);
    });
}

// Boards 0 and 1 report their inputs as zones 8 to 11 and 12 to 15; board 2 is polled
// but never reported; stop without ringing addresses no board; the hooter reaches all.
TEST(Slaves, InputsStopAndHooter)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Terminal t;
        t.boot(sb, {0, 1, 2});
        t.found(sb, {0, 1, 2});
        size_t from = t.bus.events().size();
        ASSERT_TRUE(t.act(2, [](SlaveBoard& b) { return b.set_input(0, 1); }));
        ASSERT_TRUE(t.bus.wait_request(wire::CMD_IO, 2, kWaitMs, nullptr, from));
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.set_input(2, 1); }));
        BusMessage m;
        ASSERT_TRUE(t.security.wait("/security/io", &m, kWaitMs));
        EXPECT_EQ(mcutest::fields(m.body), zones(10, 1));
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.set_input(0, 1) && b.set_input(3, 2); }));
        ASSERT_TRUE(t.security.wait("/security/io", &m, kWaitMs, 1));
        EXPECT_EQ(mcutest::fields(m.body), zones(12, 1, 15, 2));
        EXPECT_EQ(t.security.messages().size(), 2u);

        from = t.bus.events().size();
        ASSERT_EQ(post("/control/slaves/stop"), 200);
        ASSERT_EQ(post("/control/hooter", "<params><onoff>1</onoff></params>"), 200);
        for (int a = 0; a < 3; a++) {
            vsim::Rs485Event e;
            ASSERT_TRUE(t.bus.wait_request(wire::CMD_HOOTER, a, kWaitMs, &e, from)) << a;
            EXPECT_EQ(e.bytes[wire::PAYLOAD_AT], 1);
            EXPECT_EQ(t.bus.board(a).hooter, 1);
        }
        EXPECT_EQ(t.bus.request_count(wire::CMD_STOP, -1), 0u);
        t.nothing_rejected(sb);
    });
}

// Another unit's report (a sound frame, passed on by the MCU) reaches the daemon just
// after it asked board 0 for its interrupt word, before the board's reply: the frame is
// set aside and the reply after it taken. Asking again would have lost the handset
// lifted, which the board reports once, in its first reply.
TEST(Slaves, AFrameBeforeTheReplyIsSetAside)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Terminal t;
        t.boot(sb, {0, 1, 2, 3});
        t.found(sb, {0, 1, 2, 3});
        std::atomic<bool> armed{true};
        McuEmu& mcu = *t.mcu;
        t.bus.set_callback([&](const vsim::Rs485Event& e) {
            if (e.from_terminal && e.frame && e.bytes[wire::COMMAND_AT] == wire::CMD_INT &&
                e.bytes[wire::ADDRESS_AT] == 0 && armed.exchange(false))
                mcu.send_rs485(wire::frame(wire::CMD_IO, 3, wire::REPLY, {0, 0, 0, 0}));
        });
        size_t from = t.bus.events().size();
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.lift(); }));
        EXPECT_TRUE(t.bus.wait_request(wire::CMD_ANSWER, 0, kWaitMs, nullptr, from)) << "the lift was lost";
        t.bus.set_callback(nullptr);
        EXPECT_FALSE(armed.load());
        size_t asked = 0;
        std::vector<vsim::Rs485Event> all = t.bus.events();
        for (size_t i = from; i < all.size(); i++)
            asked += all[i].from_terminal && all[i].frame && all[i].bytes[wire::COMMAND_AT] == wire::CMD_INT &&
                     all[i].bytes[wire::ADDRESS_AT] == 0;
        EXPECT_EQ(asked, 1u) << "asked again";
        t.nothing_rejected(sb);
    });
}

// Only an MCU of kind 2 carries the boards' bus: with another the boards are never
// searched for and the control requests only set flags; once it reports kind 2 they are.
TEST(Slaves, SearchOnlyWithTheBoardsMcu)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Terminal t;
        t.boot(sb, {0}, 0);
        ASSERT_EQ(post("/control/slaves/ringing"), 200);
        ASSERT_EQ(post("/control/hooter", "<params><onoff>1</onoff></params>"), 200);
        ASSERT_TRUE(t.act(0, [](SlaveBoard& b) { return b.lift(); }));
        sb.clock_advance(301 * 1000000LL);
        EXPECT_FALSE(t.bus.wait_request(-1, -1, 1500));
        // The bus carried nothing but the extended-IO query of the connect actions.
        EXPECT_EQ(t.mcu->rs485(), vsim::exio::query());

        // The kind is reported again, now as the boards' MCU.
        ASSERT_TRUE(t.mcu->send_event(vsim::mcu::MCU_SYS, {2}));
        t.found(sb, {0});
        t.nothing_rejected(sb);
    });
}

// An RK3568 reaches the boards through its own port as well: the MCU gets the same
// bytes, the boards' replies come back through the port.
TEST(Slaves, BoardsThroughTheLocalPort)
{
    vsim_run(vsim_board("Rockchip RK3568"), [](vsim::Sandbox& sb) {
        Terminal t;
        vsim::Rs485PortEmu port(sb, "/dev/ttyS4");
        ASSERT_TRUE(port.ok());
        port.join(&t.bus);
        ASSERT_TRUE(t.talk.ok() && t.ui.ok() && t.security.ok());
        ASSERT_TRUE(t.bus.add_board(1));
        const char* mcu_port = McuEmu::port_for_cpu(3568);
        t.mcu.reset(new McuEmu(sb.serial(mcu_port), mcu_port, false));
        t.mcu->set_kind(2);
        t.bus.set_interrupt([&t]() { t.mcu->send_ex_int(); });
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(t.mcu->wait_frame(vsim::mcu::MCU_SYS, 10000));
        sb.clock_advance(11 * 1000000LL);
        t.found(sb, {1});
        ASSERT_TRUE(t.act(1, [](SlaveBoard& b) { return b.set_input(3, 1); }));
        BusMessage m;
        ASSERT_TRUE(t.security.wait("/security/io", &m, kWaitMs));
        EXPECT_EQ(mcutest::fields(m.body), zones(15, 1));
        // Every request went out by both paths, the driver raised around each local write.
        std::vector<uint8_t> by_mcu = t.mcu->rs485();
        std::vector<uint8_t> local = port.received();
        ASSERT_FALSE(local.empty());
        EXPECT_EQ(std::vector<uint8_t>(by_mcu.begin(), by_mcu.begin() + long(std::min(by_mcu.size(), local.size()))),
                  std::vector<uint8_t>(local.begin(), local.begin() + long(std::min(by_mcu.size(), local.size()))));
        for (const vsim::Rs485Write& w : port.writes()) {
            EXPECT_LT(w.de_up_us, w.first_us);
            EXPECT_LE(w.end_us, w.de_down_us);
        }
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        t.bus.set_interrupt(nullptr);
        port.join(nullptr);
        t.nothing_rejected(sb);
    });
}
