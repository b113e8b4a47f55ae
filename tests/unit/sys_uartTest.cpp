// The MCU link in-process: the daemon's sys_uart on the port's slave side, the MCU
// emulator on the master side, both inside a sandbox.
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "BusPeer.h"
#include "McuTest.h"
#include "sys_board.h"
#include "sys_uart.h"
#include "vsim_test.h"

using mcutest::Bytes;
using vsim::McuEmu;
using vsim::McuFrame;
// The wire as the MCU sees it, apart from the daemon's own names for it.
namespace wire = vsim::mcu;

namespace {

const char kPort[] = "/dev/ttyS3";  // the default fixture is an RK3288

// One table row. In the tables each positive rc equals the bytes of its frame: the hand-written
// set_led frame has 7 bytes and returns 7, and version has 5 and returns 5. uart_w returns 0 for
// the same kind of frame.
struct Op {
    const char* name;
    std::function<int()> call;
    int rc;          // expected result
    Bytes frame;     // expected bytes on the line; empty: nothing may be written
};

// Runs each operation and checks its result and the one frame it wrote. Operations
// that must write nothing are followed by a marker frame, which must be the next one.
void run_ops(McuEmu& mcu, const std::vector<Op>& ops, const std::function<int()>& marker, const Bytes& marker_frame)
{
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        // Frames are counted before the call, so wait_frame only looks at what this operation, or
        // its marker, wrote. A frame left by an earlier row cannot satisfy a later one.
        size_t from = mcu.received_count(-1);
        EXPECT_EQ(op.call(), op.rc);
        // For a refused call, a frame it wrote by mistake would be the first one after from. It
        // would then fail the comparison with the marker's frame.
        if (op.frame.empty()) {
            EXPECT_GE(marker(), 0);
        }
        McuFrame f;
        ASSERT_TRUE(mcu.wait_frame(-1, 2000, &f, from));
        EXPECT_EQ(mcutest::hex(f.raw), mcutest::hex(op.frame.empty() ? marker_frame : op.frame));
        EXPECT_TRUE(mcu.wait_sent(2000));
    }
    // Rejects are checked once, after every row, so a single malformed frame anywhere in the table
    // fails the test.
    EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
}

// Calls uart_open instead of start and waits for no link state. Tests that use it see only the
// frames their own calls write; the closed-port test later counts exactly one frame after a send.
void open_link(vsim::Sandbox& sb, std::unique_ptr<McuEmu>* mcu, bool w350)
{
    // The global mode and the emulator's variant are set from the same flag. The daemon then
    // frames with SYNC or D_SYNC to match what the emulator expects.
    sys_mode = w350 ? SYS_PANEL : SYS_NORMAL;
    // reset destroys any emulator the pointer already held before the new one takes the port.
    mcu->reset(new McuEmu(sb.serial(kPort), kPort, w350));
    // A failed ASSERT inside this void helper returns only from the helper. The calling test goes
    // on with whatever state is left.
    ASSERT_EQ(uart.uart_open(), 0);
}

void start_link(vsim::Sandbox& sb, std::unique_ptr<McuEmu>* mcu, bool w350)
{
    sys_mode = w350 ? SYS_PANEL : SYS_NORMAL;
    mcu->reset(new McuEmu(sb.serial(kPort), kPort, w350));
    ASSERT_EQ(uart.start(), 0);
    // The other tests expect mcu_state() of 2 once the link is up. ReaderKeepsLinkState sees 0
    // before start.
    ASSERT_TRUE(vsim::wait_until([] { return uart.mcu_state() == 2; }, 3000));
    // The standard link's connect actions end with the extended-IO query on its bus.
    if (!w350) {
        // Waiting here lets callers count frames from a point after the connect traffic.
        // FramesNeverInterleave relies on this for its before and first counts.
        ASSERT_TRUE((*mcu)->wait_frame(wire::MCU_RS485_RW, 3000));
    }
}

// Shared payload for uart_w and eeprom_w rows; its bytes 1, 2, 3 appear unchanged in the expected
// frames.
const uint8_t kThree[3] = {1, 2, 3};

}  // namespace

TEST(sys_uart, StandardCommandsByteForByte)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        open_link(sb, &mcu, false);
        // A hand-built record with code MCU_LED and data {4, 1}. send_cmd must put out the same
        // 7-byte frame that wire::frame builds for those values.
        mcu_cmd_t raw;
        memset(&raw, 0, sizeof(raw));
        raw.cmd = wire::MCU_LED;
        raw.length = 2;
        raw.data[0] = 4;
        raw.data[1] = 1;
        // Arguments wider than a byte reach the line as their low byte only: set_medical(0x103, 1)
        // sends {3, 1}.
        std::vector<Op> ops = {
            {"set_led", [] { return uart.set_led(2, 1); }, 7,
             {wire::SYNC, 0x07, 0x00, wire::MCU_LED, 0x02, 0x01, 0xA0}},
            {"set_led all", [] { return uart.set_led(255, 0); }, 7, wire::frame(wire::SYNC, wire::MCU_LED, {255, 0})},
            {"set_hooter", [] { return uart.set_hooter(1); }, 6, wire::frame(wire::SYNC, wire::MCU_HOOTER, {1})},
            {"set_audio", [] { return uart.set_audio(0x12); }, 6, wire::frame(wire::SYNC, wire::MCU_AUDIO, {0x12})},
            {"set_medical", [] { return uart.set_medical(0x103, 1); }, 7,
             wire::frame(wire::SYNC, wire::MCU_MEDICAL, {3, 1})},
            {"power", [] { return uart.power(1); }, 6, wire::frame(wire::SYNC, wire::MCU_POWER, {1})},
            {"io_sync", [] { return uart.io_sync(); }, 5, wire::frame(wire::SYNC, wire::MCU_IO, {})},
            {"sys_sync", [] { return uart.sys_sync(); }, 5, wire::frame(wire::SYNC, wire::MCU_SYS, {})},
            {"version", [] { return uart.version(); }, 5, {wire::SYNC, 0x05, 0x00, wire::MCU_VERSION, 0x13}},
            {"eth_reset", [] { return uart.eth_reset(); }, 5, wire::frame(wire::SYNC, wire::MCU_ETH, {})},
            {"uart_w", [] { return uart.uart_w(kThree, 3); }, 0,
             wire::frame(wire::SYNC, wire::MCU_RS485_RW, {1, 2, 3})},
            {"uart_c", [] { return uart.uart_c(1, 7); }, 7, wire::frame(wire::SYNC, wire::MCU_RS485_C, {1, 7})},
            // Speed codes the MCU does not have are neither sent nor kept.
            {"uart_c speed 8", [] { return uart.uart_c(0, wire::RS485_SPEED_CODES); }, -1, {}},
            {"uart_c speed -1", [] { return uart.uart_c(0, -1); }, -1, {}},
            {"uart_c speed 263", [] { return uart.uart_c(0, 263); }, -1, {}},
            {"uart_m", [] { return uart.uart_m(0); }, 6, wire::frame(wire::SYNC, wire::MCU_RS485_M, {0})},
            {"eeprom_w", [] { return uart.eeprom_w(0x10, kThree, 3); }, 9,
             wire::frame(wire::SYNC, wire::MCU_EE_WR, {0x10, 1, 2, 3})},
            {"mac_w", [] { return uart.mac_w("02:11:22:33:44:55"); }, 13,
             wire::frame(wire::SYNC, wire::MCU_EE_WR,
                         {wire::EEPROM_MAC_AT, wire::EEPROM_MAC_MARKER, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55})},
            {"mac_w lower case", [] { return uart.mac_w("a:bb:Cc:0:ee:FF"); }, 13,
             wire::frame(wire::SYNC, wire::MCU_EE_WR,
                         {wire::EEPROM_MAC_AT, wire::EEPROM_MAC_MARKER, 0x0A, 0xBB, 0xCC, 0x00, 0xEE, 0xFF})},
            {"send_cmd", [&] { return uart.send_cmd(&raw); }, 7, wire::frame(wire::SYNC, wire::MCU_LED, {4, 1})},
            // The w350 operations and sender refuse the standard variant.
            {"d_lock", [] { return uart.d_lock(1); }, -1, {}},
            {"d_lock2", [] { return uart.d_lock2(1); }, -1, {}},
            {"d_light", [] { return uart.d_light(0, 1); }, -1, {}},
            {"d_led", [] { return uart.d_led(1); }, -1, {}},
            {"send_w350", [&] { raw.length = 0; return uart.send_w350(&raw); }, -1, {}},
        };
        // The hooter-off frame differs from every expected frame in the table, including
        // set_hooter(1)'s {1}. A mismatch therefore always means some call wrote out of turn.
        run_ops(*mcu, ops, [] { return uart.set_hooter(0); }, wire::frame(wire::SYNC, wire::MCU_HOOTER, {0}));
        // The kept RS485 values come from the accepted uart_c(1, 7) and uart_m(0). The refused
        // speed codes 8, -1 and 263 left them as they were.
        EXPECT_EQ(uart.rs485_pb(), 1);
        EXPECT_EQ(uart.rs485_br(), 7);
        EXPECT_EQ(uart.rs485_m(), 0);
        // Both mac_w rows reached the EEPROM. The later, lower-case one overwrote the first, so
        // its bytes follow the marker.
        EXPECT_EQ(mcu->eeprom(wire::EEPROM_MAC_AT, wire::EEPROM_MAC_BLOCK),
                  Bytes({wire::EEPROM_MAC_MARKER, 0x0A, 0xBB, 0xCC, 0x00, 0xEE, 0xFF}));

        // While the MCU has never answered, a heartbeat is followed by the EEPROM probe.
        size_t from = mcu->received_count(-1);
        // A frame with no payload is 5 bytes: sync, two length bytes, code and check byte. So
        // heartbeat returns 5.
        EXPECT_EQ(uart.heartbeat(), 5);
        McuFrame f;
        ASSERT_TRUE(mcu->wait_frame(-1, 2000, &f, from));
        EXPECT_EQ(mcutest::hex(f.raw), mcutest::hex(wire::frame(wire::SYNC, wire::MCU_HEART, {})));
        // The probe is the second frame after from, directly behind the heartbeat. Its second
        // payload byte, 6, is a count, the same position EepromReadsOneAtATime compares replies
        // against.
        ASSERT_TRUE(mcu->wait_frame(-1, 2000, &f, from + 1));
        EXPECT_EQ(mcutest::hex(f.raw), mcutest::hex(wire::frame(wire::SYNC, wire::MCU_EE_RD, {0x00, 0x06})));
    });
}

TEST(sys_uart, DoorStationCommandsByteForByte)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        open_link(sb, &mcu, true);
        mcu_cmd_t raw;
        memset(&raw, 0, sizeof(raw));
        raw.cmd = wire::MCU_D_LOCK2;
        raw.length = 1;
        raw.data[0] = 1;
        uint8_t buf[8] = {0};
        // In this variant eeprom_r returns 0 and writes nothing, so its row is checked against the
        // marker like a refusal. d_led(0x105) also reaches the line as its low byte, 0x05.
        std::vector<Op> ops = {
            {"heartbeat", [] { return uart.heartbeat(); }, 5, {wire::D_SYNC, 0x05, 0x00, wire::MCU_D_HEART, 0x10}},
            // No EEPROM probe in this variant: the next frame is the next operation's.
            {"version", [] { return uart.version(); }, 5, wire::frame(wire::D_SYNC, wire::MCU_D_VERSION, {})},
            {"eth_reset", [] { return uart.eth_reset(); }, 5, wire::frame(wire::D_SYNC, wire::MCU_D_ETH, {})},
            {"uart_w", [] { return uart.uart_w(kThree, 3); }, 0,
             wire::frame(wire::D_SYNC, wire::MCU_D_RS485_RW, {1, 2, 3})},
            {"uart_c", [] { return uart.uart_c(2, 5); }, 7, wire::frame(wire::D_SYNC, wire::MCU_D_RS485_C, {2, 5})},
            {"uart_c speed 9", [] { return uart.uart_c(1, 9); }, -1, {}},
            {"uart_m", [] { return uart.uart_m(1); }, 6, wire::frame(wire::D_SYNC, wire::MCU_D_RS485_M, {1})},
            {"d_lock", [] { return uart.d_lock(1); }, 6, wire::frame(wire::D_SYNC, wire::MCU_D_LOCK, {1})},
            {"d_lock2", [] { return uart.d_lock2(0); }, 6, wire::frame(wire::D_SYNC, wire::MCU_D_LOCK2, {0})},
            {"d_light", [] { return uart.d_light(2, 1); }, 7, wire::frame(wire::D_SYNC, wire::MCU_D_LIGHT, {2, 1})},
            {"d_led", [] { return uart.d_led(0x105); }, 6, wire::frame(wire::D_SYNC, wire::MCU_D_RGB, {0x05})},
            {"send_w350", [&] { return uart.send_w350(&raw); }, 6, wire::frame(wire::D_SYNC, wire::MCU_D_LOCK2, {1})},
            {"set_led", [] { return uart.set_led(1, 1); }, -1, {}},
            {"set_hooter", [] { return uart.set_hooter(1); }, -1, {}},
            {"set_audio", [] { return uart.set_audio(1); }, -1, {}},
            {"set_medical", [] { return uart.set_medical(1, 1); }, -1, {}},
            {"power", [] { return uart.power(1); }, -1, {}},
            {"io_sync", [] { return uart.io_sync(); }, -1, {}},
            {"sys_sync", [] { return uart.sys_sync(); }, -1, {}},
            {"eeprom_w", [] { return uart.eeprom_w(0, kThree, 3); }, -1, {}},
            {"mac_w", [] { return uart.mac_w("02:11:22:33:44:55"); }, -1, {}},
            {"eeprom_r", [&] { return uart.eeprom_r(0, buf, 7); }, 0, {}},
            {"send_cmd", [&] { raw.length = 0; return uart.send_cmd(&raw); }, -1, {}},
        };
        run_ops(*mcu, ops, [] { return uart.d_led(0); }, wire::frame(wire::D_SYNC, wire::MCU_D_RGB, {0}));
        // uart_c(2, 5) and uart_m(1) are kept. The refused uart_c(1, 9) did not replace the bus
        // number 2 with 1.
        EXPECT_EQ(uart.rs485_pb(), 2);
        EXPECT_EQ(uart.rs485_br(), 5);
        EXPECT_EQ(uart.rs485_m(), 1);
    });
}

// With the port closed every sender refuses; with the port open a payload must fit
// the record with its check byte.
TEST(sys_uart, ClosedPortAndPayloadLimits)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // Setting the standard mode first means the senders below are refused because the port is
        // closed, not because of the variant.
        sys_mode = SYS_NORMAL;
        EXPECT_EQ(uart.set_led(1, 1), -1);
        EXPECT_EQ(uart.heartbeat(), -1);
        EXPECT_EQ(uart.write(kThree, 3), -1);
        // read on a closed port returns 0 both with a null buffer of size 0 and with a real
        // buffer.
        EXPECT_EQ(uart.read(nullptr, 0), 0);
        uint8_t buf[4];
        EXPECT_EQ(uart.read(buf, 4), 0);

        std::unique_ptr<McuEmu> mcu;
        open_link(sb, &mcu, false);
        static mcu_cmd_t cmd;
        // Filling the record with 0xEE gives every payload byte a known non-zero value before the
        // length is set.
        memset(&cmd, 0xEE, sizeof(cmd));
        cmd.cmd = wire::MCU_RS485_RW;
        cmd.length = 2048;
        // 2048 payload bytes do not fit. 2047 do, and return 2052, which is 2047 plus the 5
        // framing bytes.
        EXPECT_EQ(uart.send_cmd(&cmd), -1);
        cmd.length = 2047;
        EXPECT_EQ(uart.send_cmd(&cmd), 2052);
        McuFrame f;
        ASSERT_TRUE(mcu->wait_frame(wire::MCU_RS485_RW, 3000, &f));
        EXPECT_TRUE(f.valid);
        EXPECT_EQ(f.payload.size(), 2047u);
        // Exactly one frame: the refused 2048-byte record wrote nothing.
        EXPECT_EQ(mcu->received_count(-1), 1u);

        // Pass-through bytes beyond one frame follow in further frames, none lost.
        Bytes big(5000);
        for (size_t i = 0; i < big.size(); i++)
            big[i] = uint8_t(i * 7);
        size_t from = mcu->received_count(-1);
        EXPECT_EQ(uart.uart_w(big.data(), int(big.size())), 0);
        // Index from + 2 is the third new frame, the 906-byte remainder.
        ASSERT_TRUE(mcu->wait_frame(wire::MCU_RS485_RW, 3000, &f, from + 2));
        std::vector<McuFrame> got = mcu->received();
        ASSERT_EQ(got.size(), from + 3);
        EXPECT_EQ(got[from].payload.size(), 2047u);
        EXPECT_EQ(got[from + 1].payload.size(), 2047u);
        EXPECT_EQ(got[from + 2].payload.size(), 906u);
        Bytes bus = mcu->rs485();
        // The emulator's RS485 record ends with all 5000 bytes in their original order, so the
        // split lost and reordered nothing.
        EXPECT_EQ(Bytes(bus.end() - 5000, bus.end()), big);
        // A negative length, null data and a null record are refused with -1, without writing
        // anything.
        EXPECT_EQ(uart.uart_w(big.data(), -1), -1);
        EXPECT_EQ(uart.uart_w(nullptr, 3), -1);
        EXPECT_EQ(uart.send_cmd(nullptr), -1);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// A MAC text that is not six hexadecimal bytes never reaches the EEPROM.
TEST(sys_uart, MacTextValidation)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        open_link(sb, &mcu, false);
        const char* bad[] = {
            "", "02:11:22:33:44", "02:11:22:33:44:55:66", "0211:22:33:44:55", "02:11:22:33:44:5G",
            "102:11:22:33:44:55", "02-11-22-33-44-55", "02:11:22:33:44:55;reboot", ":11:22:33:44:55",
            "02:11:22:33:44:", "0x2:11:22:33:44:55", " 02:11:22:33:44:55",
        };
        for (const char* text : bad)
            EXPECT_EQ(uart.mac_w(text), -1) << text;
        EXPECT_EQ(uart.mac_w(nullptr), -1);
        // A trailing newline is accepted. The return of 13 is an 8-byte payload plus 5 framing
        // bytes.
        EXPECT_EQ(uart.mac_w("02:11:22:33:44:55\n"), 13);
        McuFrame f;
        ASSERT_TRUE(mcu->wait_frame(-1, 2000, &f));
        // The payload has the same layout as in the standard table: EEPROM_MAC_AT, the marker,
        // then the six parsed bytes.
        EXPECT_EQ(mcutest::hex(f.payload), "00 6D 02 11 22 33 44 55 ");
        EXPECT_TRUE(mcu->wait_sent(1000));
        // One frame in all: none of the twelve bad texts, nor the null pointer, wrote anything.
        EXPECT_EQ(mcu->received_count(-1), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// Many threads at once: every frame arrives whole, and each thread's frames in order.
TEST(sys_uart, FramesNeverInterleave)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        start_link(sb, &mcu, false);
        // 8 threads each send 60 pass-through frames and 60 LED frames, 480 of each.
        const int threads = 8, each = 60;
        // Counts the RS485 frames the connect actions already sent, so the wait below expects 480
        // more than that.
        size_t before = mcu->received_count(wire::MCU_RS485_RW);
        // The connect actions' frames come before the threads' own.
        size_t first = mcu->received_count(-1);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([t] {
                for (int i = 0; i < each; i++) {
                    // Sizes range from 2 to 301 bytes and vary by thread and step. For example,
                    // thread 1 at step 2 sends (31 + 34) % 300 + 2 = 67 bytes, so a torn or merged
                    // frame shows the wrong length. The first byte names the thread; the second is
                    // the step, and 60 fits in a byte.
                    Bytes p(size_t((t * 31 + i * 17) % 300 + 2), uint8_t(t));
                    p[1] = uint8_t(i);
                    uart.uart_w(p.data(), int(p.size()));
                    // An LED frame between pass-through frames puts a second command code on the
                    // line from the same thread.
                    uart.set_led(uint8_t(t), uint8_t(i & 1));
                }
            });
        }
        for (std::thread& th : pool)
            th.join();
        // Joining the threads only means the calls returned. The emulator may still be receiving,
        // so the test waits for all 480 pass-through frames to arrive.
        ASSERT_TRUE(vsim::wait_until([&] { return mcu->received_count(wire::MCU_RS485_RW) == before + threads * each; }, 10000));
        std::vector<int> next(threads, 0);
        size_t leds = 0;
        std::vector<McuFrame> all = mcu->received();
        for (size_t i = first; i < all.size(); i++) {
            const McuFrame& f = all[i];
            EXPECT_TRUE(f.valid);
            if (f.code == wire::MCU_LED)
                leds++;
            if (f.code != wire::MCU_RS485_RW)
                continue;
            ASSERT_GE(f.payload.size(), 2u);
            int t = f.payload[0];
            ASSERT_LT(t, threads);
            // next[t] is the step this thread's next frame must carry. Any reordering within one
            // thread breaks both this check and the size check below.
            EXPECT_EQ(f.payload[1], next[t]);
            EXPECT_EQ(f.payload.size(), size_t((t * 31 + next[t] * 17) % 300 + 2));
            next[t]++;
        }
        // Frames before first are skipped, so only the test's own 480 LED frames are counted.
        EXPECT_EQ(leds, size_t(threads * each));
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// The EEPROM reply is waited for about 400 ms: one after 300 ms is taken, one after
// 450 ms is not, and a late reply only fills the buffer.
TEST(sys_uart, EepromReadWaitsForItsReply)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        start_link(sb, &mcu, false);
        // 8 bytes are stored, and eeprom_r asks for 7. The untouched 0xEE in the eighth buffer
        // byte shows no more than 7 were copied.
        mcu->set_eeprom(wire::EEPROM_MAC_AT, {wire::EEPROM_MAC_MARKER, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x99});

        uint8_t buf[8];
        memset(buf, 0xEE, sizeof(buf));
        mcu->set_reply_delay_ms(300);
        EXPECT_EQ(uart.eeprom_r(0, buf, 7), 7);
        EXPECT_EQ(mcutest::hex(Bytes(buf, buf + 8)), "6D 02 11 22 33 44 55 EE ");

        memset(buf, 0xEE, sizeof(buf));
        mcu->set_reply_delay_ms(450);
        // The 450 ms reply comes after the wait has ended, so eeprom_r returns 0 and the buffer
        // keeps all eight 0xEE.
        EXPECT_EQ(uart.eeprom_r(1, buf, 5), 0);
        EXPECT_EQ(mcutest::hex(Bytes(buf, buf + 8)), "EE EE EE EE EE EE EE EE ");
        // The late reply is still decoded: eeprom_size becomes 5, the size of the reply that
        // arrived.
        EXPECT_TRUE(vsim::wait_until([] { return uart.eeprom_size() == 5; }, 2000));

        // The MAC round trip: written at offset 0, read back as text.
        mcu->set_reply_delay_ms(0);
        EXPECT_EQ(uart.mac_w("0A:1B:2C:3D:4E:5F"), 13);
        ASSERT_TRUE(mcu->wait_frame(wire::MCU_EE_WR, 2000));
        char mac[MCU_MAC_TEXT];
        EXPECT_EQ(uart.mac_r(mac, sizeof(mac)), 17);
        EXPECT_STREQ(mac, "0A:1B:2C:3D:4E:5F");
        // 17 characters need an 18th byte for the terminator, so a 17-byte buffer gets 0.
        EXPECT_EQ(uart.mac_r(mac, 17), 0);

        // Without the marker the block is absent and the text stays as it was.
        mcu->set_eeprom(0, {0xFF});
        strcpy(mac, "untouched");
        EXPECT_EQ(uart.mac_r(mac, sizeof(mac)), 0);
        EXPECT_STREQ(mac, "untouched");

        // A reply of another length is no answer.
        mcu->set_silent(true);
        size_t asked = mcu->received_count(-1);
        std::thread late([&] {
            mcu->wait_frame(wire::MCU_EE_RD, 2000, nullptr, asked);
            mcu->send_event(wire::MCU_EE_RD, {1, 2, 3});
        });
        EXPECT_EQ(uart.eeprom_r(0, buf, 7), 0);
        late.join();
        // The 3-byte reply was received and its size recorded, but eeprom_r did not take it.
        EXPECT_EQ(uart.eeprom_size(), 3);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// One EEPROM transaction at a time: the second request goes out only once the first
// has its answer.
TEST(sys_uart, EepromReadsOneAtATime)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        start_link(sb, &mcu, false);
        mcu->set_eeprom(0, {1, 2, 3, 4, 5, 6, 7, 8});
        // Each reply takes 150 ms. If the two requests overlapped, the line would show both
        // requests before either answer.
        mcu->set_reply_delay_ms(150);
        // frames() holds traffic in both directions; to_mcu tells a request from a reply.
        size_t from = mcu->frames().size();
        uint8_t a[3], b[4];
        int ra = -1, rb = -1;
        std::thread ta([&] { ra = uart.eeprom_r(0, a, 3); });
        std::thread tb([&] { rb = uart.eeprom_r(4, b, 4); });
        ta.join();
        tb.join();
        EXPECT_EQ(ra, 3);
        EXPECT_EQ(rb, 4);
        EXPECT_EQ(mcutest::hex(Bytes(a, a + 3)), "01 02 03 ");
        EXPECT_EQ(mcutest::hex(Bytes(b, b + 4)), "05 06 07 08 ");
        // Line order: request, its answer, request, its answer.
        std::vector<McuFrame> all = mcu->frames();
        std::vector<std::pair<bool, size_t>> seen;
        for (size_t i = from; i < all.size(); i++)
            if (all[i].code == wire::MCU_EE_RD)
                seen.emplace_back(all[i].to_mcu, all[i].to_mcu ? all[i].payload.at(1) : all[i].payload.size());
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_TRUE(seen[0].first);
        EXPECT_FALSE(seen[1].first);
        EXPECT_EQ(seen[1].second, seen[0].second);
        EXPECT_TRUE(seen[2].first);
        EXPECT_FALSE(seen[3].first);
        EXPECT_EQ(seen[3].second, seen[2].second);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// What the reader thread keeps from the MCU's reports.
TEST(sys_uart, ReaderKeepsLinkState)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        sys_mode = SYS_NORMAL;
        // The emulator is built by hand instead of through start_link, so its kind and version are
        // set before the reader first asks for them.
        mcu.reset(new McuEmu(sb.serial(kPort), kPort, false));
        mcu->set_kind(SYS_MCU_EAUD);
        mcu->set_version(2, 3, 4);
        EXPECT_EQ(uart.mcu_state(), 0);
        ASSERT_EQ(uart.start(), 0);
        ASSERT_TRUE(vsim::wait_until([] { return __atomic_load_n(&sys_mcu, __ATOMIC_ACQUIRE) == SYS_MCU_EAUD; }, 3000));
        EXPECT_EQ(uart.mcu_state(), 2);
        // One system query is sent at connect, and the later version work does not send another.
        EXPECT_EQ(mcu->received_count(wire::MCU_SYS), 1u);

        // The rate is 8 before any rate report, and it follows the report to 5.
        EXPECT_EQ(uart.i2s_sr(), 8);
        mcu->send_i2s_rate(5);
        EXPECT_TRUE(vsim::wait_until([] { return uart.i2s_sr() == 5; }, 2000));

        EXPECT_EQ(__atomic_load_n(&sys_mcu_v, __ATOMIC_ACQUIRE), 0);
        // The sandbox clock is moved until the version file appears with mode 0777. Only then is
        // sys_mcu_v set.
        EXPECT_TRUE(mcutest::advance_until(sb, [&] { return sb.mode("/var/etc/mcu") == 0777; }));
        // Version 2, 3, 4 is kept as 2 * 100 + 3 * 10 + 4 = 234, and written as the text 2.3.4.
        EXPECT_EQ(__atomic_load_n(&sys_mcu_v, __ATOMIC_ACQUIRE), 234);
        EXPECT_EQ(sb.read("/var/etc/mcu"), "2.3.4");
        EXPECT_EQ(sb.mode("/var/etc/mcu"), 0777);
        EXPECT_EQ(mcu->received_count(wire::MCU_SYS), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// The restart report brings back the RS485 settings last given, mode first.
TEST(sys_uart, RestartRestoresRs485Settings)
{
    struct {
        bool w350;
        bool set;
        Bytes mode, line;
        int64_t gap_us;
    } cases[] = {
        {false, false, {1}, {0, 3}, 40000},
        {false, true, {0}, {2, 6}, 40000},
        {true, false, {1}, {0, 3}, 100000},
        {true, true, {0}, {2, 6}, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.w350 ? "w350" : "standard") + (c.set ? " set" : " defaults"));
        // Each case runs in its own sandbox, on the standard or the w350 link, with either the
        // defaults or the settings given.
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            std::unique_ptr<McuEmu> mcu;
            start_link(sb, &mcu, c.w350);
            if (c.set) {
                uart.uart_m(0);
                uart.uart_c(2, 6);
                // The settings frame must be on the line before the restart is measured. Otherwise
                // the restore could still carry the defaults.
                ASSERT_TRUE(mcu->wait_frame(wire::MCU_RS485_C, 2000));
            }
            McuFrame m, l;
            // The helper's result must be at least the case's gap in microseconds: 40 ms on the
            // standard link, 100 ms on the w350.
            EXPECT_GE(mcutest::widest_restart_gap(*mcu, 3, &m, &l), c.gap_us);
            EXPECT_EQ(m.payload, c.mode);
            EXPECT_EQ(l.payload, c.line);
            // The emulator's own state agrees with the restored frames. In the set case that is
            // mode 0 and speed code 6, the second line byte.
            EXPECT_EQ(mcu->outputs().rs485_m, c.mode[0]);
            EXPECT_EQ(mcu->outputs().rs485_br, c.line[1]);
            EXPECT_EQ(uart.mcu_state(), 2);
            EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        });
    }
}

// Input that no frame of this link can be: dropped without overrun, and the next
// good frame is decoded. An EEPROM reply of a known size marks each step.
TEST(sys_uart, StandardDecoderSurvivesBadInput)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        start_link(sb, &mcu, false);
        // Only the length field is forged: low byte first, then high byte. The check byte is
        // recomputed as the XOR of every earlier byte, so the length alone makes the frame bad.
        // For example, 0xFFFF sets both length bytes to 0xFF.
        auto with_length = [](int length, int code, size_t payload) {
            Bytes f = wire::frame(wire::SYNC, code, Bytes(payload, 0x5A));
            f[1] = uint8_t(length & 0xFF);
            f[2] = uint8_t(length >> 8);
            uint8_t x = 0;
            for (size_t i = 0; i + 1 < f.size(); i++)
                x ^= f[i];
            f.back() = x;
            return f;
        };
        struct {
            const char* name;
            Bytes bytes;
        } cases[] = {
            {"length 0", with_length(0, wire::MCU_KEY, 0)},
            {"length 4", with_length(4, wire::MCU_KEY, 0)},
            {"length above the frame buffer", wire::frame(wire::SYNC, wire::MCU_RS485_RW, Bytes(124, 1))},
            {"length 0xFFFF", with_length(0xFFFF, wire::MCU_KEY, 10)},
            {"EEPROM reply beyond its buffer", wire::frame(wire::SYNC, wire::MCU_EE_RD, Bytes(300, 7))},
            {"bad check byte",
             [] { Bytes b = wire::frame(wire::SYNC, wire::MCU_EE_RD, {1}); b.back() ^= 0x80; return b; }()},
            {"garbage before a frame", [] { Bytes b = {0x00}; Bytes f = wire::frame(wire::SYNC, wire::MCU_EE_RD, {1}); b.insert(b.end(), f.begin(), f.end()); return b; }()},
        };
        // A probe that shares a chunk with the bad bytes is discarded with them, so it
        // is repeated until one arrives on its own.
        auto probe = [&](int size) {
            for (int i = 0; i < 5; i++) {
                mcu->send_event(wire::MCU_EE_RD, Bytes(size_t(size), 0x33));
                if (vsim::wait_until([&] { return uart.eeprom_size() == size; }, 600))
                    return true;
            }
            return false;
        };
        // The mark starts at 10 and grows with each case. A probe's size then differs from the
        // last probe's and from the 1- and 300-byte replies in the bad input, so a change in
        // eeprom_size can only come from this probe.
        int mark = 10;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            mcu->send_raw(c.bytes);
            ASSERT_TRUE(mcu->wait_sent(2000));
            EXPECT_TRUE(probe(mark));
            // Bad input leaves the link in state 2, the same state it had after connect.
            EXPECT_EQ(uart.mcu_state(), 2);
            mark++;
        }
        // The largest frame the buffer holds is taken.
        EXPECT_TRUE(probe(123));
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}
