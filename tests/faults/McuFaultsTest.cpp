// The MCU's faults with the real daemon: an MCU that falls silent, one that sends
// garbage (noise, and the head of a frame whose rest never comes), and a port that goes
// away and comes back. After each, keys reach the user interface again.
#include <stdint.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BusPeer.h"
#include "McuTest.h"
#include "vsim_test.h"

using mcutest::Bytes;
using mcutest::advance_until;
using mcutest::count_text;
using vsim::McuEmu;
using namespace vsim::mcu;

namespace {

const char kPort[] = "/dev/ttyS3";  // the RK3288's MCU port
const int kUi = 9801;
const char kReopen[] = "sys_uart::process not any data receive, reopen uart....\n";
const char kHungUp[] = "sys_uart::process port hung up, reopen uart....\n";
const char kNoPort[] = "sys_uart::start open /dev/ttyS3 error.\n";

// The longest frame the daemon takes from each variant's MCU.
const int LONGEST_FRAME = 128;
const int D_LONGEST_FRAME = 2048;
// The IR sampling period a door station sets when its MCU first answers.
const int IR_CONNECT_PERIOD = 40;

// The daemon on a standard terminal or a door station, connected to its MCU.
struct Terminal {
    vsim::BusPeer ui{kUi};
    std::unique_ptr<McuEmu> mcu;
    bool w350 = false;

    void boot(vsim::Sandbox& sb, bool door)
    {
        ASSERT_TRUE(ui.ok());
        w350 = door;
        if (w350)
            mcutest::make_door_station(sb);
        mcu.reset(new McuEmu(sb.serial(kPort), kPort, w350));
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(connected());
    }

    // The connect actions have run: the system query, or the door station's IR period.
    bool connected()
    {
        if (!w350)
            return mcu->wait_frame(MCU_SYS, 10000);
        return vsim::wait_until([&] { return mcu->outputs().ir_period == IR_CONNECT_PERIOD; }, 10000);
    }

    const char* key_path() const { return w350 ? "/ui/w350/key" : "/ui/key/mcu"; }

    size_t keys()
    {
        size_t n = 0;
        for (const vsim::BusMessage& m : ui.messages())
            if (m.path == key_path())
                n++;
        return n;
    }

    // A key press reaches the user interface; repeated a few times, since a press that
    // lands in the receive buffer behind bad bytes is dropped with them.
    bool key_arrives()
    {
        for (int i = 0; i < 5; i++) {
            size_t before = keys();
            if (!mcu->press_key(5))
                return false;
            if (vsim::wait_until([&] { return keys() > before; }, 800))
                return true;
        }
        return false;
    }
};

// Noise: random bytes, the variant's sync byte among them, in chunks as a noisy line
// delivers them.
std::vector<Bytes> noise(uint8_t sync, size_t chunks)
{
    std::mt19937 gen(24);
    std::vector<Bytes> out;
    for (size_t c = 0; c < chunks; c++) {
        Bytes b(256);
        for (uint8_t& v : b)
            v = uint8_t(gen());
        if (c % 2 == 0)
            b[0] = sync;
        out.push_back(b);
    }
    return out;
}

// The head of a frame that claims length bytes and never gets the rest.
Bytes head_only(uint8_t sync, int length)
{
    return {sync, uint8_t(length & 0xFF), uint8_t(length >> 8), 0x77};
}

}  // namespace

// Once connected, a silent MCU keeps the link: no reopening, heartbeats every cycle and
// the applications' commands still written. When it talks again, its keys get through.
TEST(McuFaults, SilentThenTalksAgain)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Terminal t;
        t.boot(sb, false);
        t.mcu->set_silent(true);
        size_t beats = t.mcu->received_count(MCU_HEART);
        ASSERT_TRUE(advance_until(sb, [&] { return t.mcu->received_count(MCU_HEART) >= beats + 2; }));
        EXPECT_EQ(count_text(sb.daemon_stderr(), kReopen), 0u);
        EXPECT_TRUE(sb.daemon_running());

        t.mcu->set_silent(false);
        EXPECT_TRUE(t.key_arrives());
        EXPECT_TRUE(vsim_nothing_rejected(t.mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(t.ui.rejects()));
    });
}

// Garbage on the line, in both variants: noise, and the head of the longest frame
// with nothing after it. Neither leaves the link deaf: a frame that stays incomplete
// while the line is quiet is dropped, and the next key gets through.
TEST(McuFaults, GarbageThenKeys)
{
    for (bool w350 : {false, true}) {
        SCOPED_TRACE(w350 ? "door station" : "standard");
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            Terminal t;
            t.boot(sb, w350);
            uint8_t sync = sync_of(w350);
            int longest = w350 ? D_LONGEST_FRAME : LONGEST_FRAME;
            struct {
                const char* name;
                std::vector<Bytes> chunks;
            } rows[] = {
                {"noise", noise(sync, 64)},
                {"the head of the longest frame", {head_only(sync, longest)}},
                {"noise, then a frame's head", [&] {
                     std::vector<Bytes> c = noise(sync, 8);
                     c.push_back(head_only(sync, longest));
                     return c;
                 }()},
            };
            for (const auto& r : rows) {
                SCOPED_TRACE(r.name);
                for (const Bytes& chunk : r.chunks)
                    ASSERT_TRUE(t.mcu->send_raw(chunk));
                ASSERT_TRUE(t.mcu->wait_sent(5000));
                EXPECT_TRUE(t.key_arrives());
            }
            // What the daemon wrote meanwhile stayed whole frames.
            EXPECT_TRUE(vsim_nothing_rejected(t.mcu->rejects()));
            EXPECT_TRUE(sb.daemon_running());
        });
    }
}

// The port goes away under the daemon (its line hangs up) and a new one takes its
// place, as a replugged adapter does: at once, and after two cycles without a port.
// The daemon reopens it at the end of the cycle, tries again every cycle while it is
// missing, and hears its MCU again.
TEST(McuFaults, PortReplugged)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        Terminal t;
        t.boot(sb, false);
        ASSERT_TRUE(t.key_arrives());
        t.mcu.reset();
        t.mcu.reset(new McuEmu(sb.serial(kPort), kPort, false));
        ASSERT_TRUE(advance_until(sb, [&] { return t.mcu->received_count(MCU_HEART) >= 1; }));
        EXPECT_EQ(count_text(sb.daemon_stderr(), kHungUp), 1u);
        EXPECT_TRUE(t.key_arrives());
        // The new line is set up as the old one was.
        EXPECT_EQ(t.mcu->line().speed, 38400);
        EXPECT_TRUE(t.mcu->line().raw);
        // One reopening: the new port is not taken for a hung-up one.
        ASSERT_TRUE(advance_until(sb, [&] { return t.mcu->received_count(MCU_HEART) >= 3; }));
        EXPECT_EQ(count_text(sb.daemon_stderr(), kHungUp), 1u);
        EXPECT_EQ(count_text(sb.daemon_stderr(), kReopen), 0u);
        EXPECT_TRUE(vsim_nothing_rejected(t.mcu->rejects()));

        t.mcu.reset();
        ASSERT_TRUE(sb.unplug_serial(kPort));
        ASSERT_TRUE(advance_until(sb, [&] { return count_text(sb.daemon_stderr(), kNoPort) == 1; }));
        ASSERT_TRUE(advance_until(sb, [&] { return count_text(sb.daemon_stderr(), kNoPort) == 2; }));
        t.mcu.reset(new McuEmu(sb.serial(kPort), kPort, false));
        ASSERT_TRUE(advance_until(sb, [&] { return t.mcu->received_count(MCU_HEART) >= 1; }));
        EXPECT_TRUE(t.key_arrives());
        EXPECT_EQ(count_text(sb.daemon_stderr(), kHungUp), 2u);
        EXPECT_EQ(count_text(sb.daemon_stderr(), kReopen), 0u);
        EXPECT_TRUE(vsim_nothing_rejected(t.mcu->rejects()));
    });
}
