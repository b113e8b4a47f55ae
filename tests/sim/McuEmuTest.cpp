// The MCU emulator on its own: a test plays the daemon on the slave side of the pty.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "McuTest.h"
#include "vsim_test.h"

using mcutest::Bytes;
using vsim::McuEmu;
using vsim::McuFrame;
using namespace vsim::mcu;

namespace {

// The same port name serves as the emulator's serial device and the path the test opens as the
// daemon side.
const char kPort[] = "/dev/ttyS3";

// The termios is zeroed and then set to 8 bits, receiver on and modem lines ignored, so no input
// processing, echo or canonical mode is left on; the result of tcsetattr is not checked.
int open_port(speed_t speed)
{
    int fd = open(kPort, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads exactly n bytes, or what came within timeout_ms.
Bytes read_n(int fd, size_t n, int timeout_ms = 2000)
{
    // Each read asks for no more than the bytes still missing, so nothing past n is consumed;
    // poll's timeout applies to each wait, not to the whole read, and a timeout or failed read
    // returns the short buffer for the comparison to show.
    Bytes out;
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        uint8_t buf[256];
        ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool nothing_within(int fd, int ms)
{
    // True only when poll times out; a ready descriptor or a poll error gives false.
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

void put(int fd, const Bytes& b)
{
    ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bad_check(Bytes f)
{
    // Flips one bit of the last byte, the frame's check byte: the LED frame's A0 becomes the E0
    // shown in the expected refusal.
    f.back() ^= 0x40;
    return f;
}

// One input that must be refused, with the prefix of the single reject entry it should produce.
struct Bad {
    const char* name;
    Bytes bytes;          // written at once, as the daemon writes a frame
    const char* refusal;  // the start of the one entry it yields
};

// Each input yields exactly one refusal, and the MCU still answers a heartbeat after it.
void expect_refused(McuEmu& mcu, int fd, const std::vector<Bad>& cases)
{
    // The heartbeat is built with the emulator's own sync byte, so it suits either variant.
    const Bytes beat = frame(mcu.sync(), MCU_HEART, {});
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = mcu.rejects().count();
        put(fd, c.bytes);
        // The wait allows McuEmu::PAUSE_MS beyond two seconds, because some inputs, such as a
        // frame cut short, bring no further byte that would end them.
        ASSERT_TRUE(vsim::wait_until([&] { return mcu.rejects().count() > before; }, McuEmu::PAUSE_MS + 2000));
        // A heartbeat answered after each bad input shows the line is back in step, and it also
        // draws off the answer so the next case starts from a quiet line.
        put(fd, beat);
        EXPECT_EQ(read_n(fd, beat.size()), beat);
        std::vector<std::string> got = mcu.rejects().entries();
        // Exactly one new entry per case: a bad input yielding two refusals, or a refusal for the
        // heartbeat, fails here.
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().compare(0, strlen(c.refusal), c.refusal), 0) << got.back();
    }
}

// Commands of a variant with payloads as defined: all taken, none refused. A version
// request goes last and its answer shows that everything before it was read.
void expect_taken(McuEmu& mcu, int fd, const std::vector<std::pair<int, Bytes>>& commands)
{
    // All frames go out in one write, ending with a version request; once that request has arrived
    // every frame before it has been read, so received() holds one more than the commands.
    Bytes all;
    for (const auto& c : commands)
        all = cat(all, frame(mcu.sync(), c.first, c.second));
    put(fd, cat(all, frame(mcu.sync(), MCU_VERSION, {})));
    ASSERT_TRUE(mcu.wait_frame(MCU_VERSION, 3000));
    EXPECT_EQ(mcu.received().size(), commands.size() + 1);
    EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
}

}  // namespace

TEST(McuEmu, FramesAndNames)
{
    // A frame is sync byte, two length bytes, command code, payload and a check byte, so an empty
    // payload gives 5 bytes.
    EXPECT_EQ(frame(SYNC, MCU_HEART, {}), Bytes({0xA7, 0x05, 0x00, 0xB0, 0x12}));
    EXPECT_EQ(frame(D_SYNC, MCU_D_HEART, {}), Bytes({0xA5, 0x05, 0x00, 0xB0, 0x10}));
    EXPECT_EQ(frame(SYNC, MCU_LED, {2, 1}), Bytes({0xA7, 0x07, 0x00, 0x03, 0x02, 0x01, 0xA0}));
    Bytes big(300, 0x55);
    // 300 payload bytes make a 305-byte frame whose length is stored low byte first.
    Bytes f = frame(SYNC, MCU_RS485_RW, big);
    ASSERT_EQ(f.size(), 305u);
    EXPECT_EQ(f[1], 305 & 0xFF);
    EXPECT_EQ(f[2], 305 >> 8);
    EXPECT_TRUE(is_frame(f.data(), f.size()));
    // Changing one payload byte breaks the check, so is_frame refuses it.
    f[100] ^= 1;
    EXPECT_FALSE(is_frame(f.data(), f.size()));
    EXPECT_EQ(announced_length(f.data()), 305u);
    // announced_length gives 0 for a length below the 5-byte minimum and for the far larger
    // 0x0805.
    const uint8_t short_head[] = {SYNC, 4, 0}, long_head[] = {SYNC, 0x05, 0x08};
    EXPECT_EQ(announced_length(short_head), 0u);
    EXPECT_EQ(announced_length(long_head), 0u);

    // Names depend on the variant: code 6 has a name only in the door-station variant, code 139
    // only in the standard one.
    struct {
        bool w350;
        int code;
        const char* name;
    } names[] = {
        {false, 1, "MCU_IO"},       {false, 139, "MCU_SYS"},     {false, 160, "MCU_BOOT"},
        {false, 176, "MCU_HEART"},  {false, 6, nullptr},         {true, 1, "MCU_D_BOOT"},
        {true, 6, "MCU_D_LOCK"},    {true, 65, "MCU_D_RGB"},     {true, 87, "MCU_D_IR2"},
        {true, 97, "MCU_D_ETH"},    {true, 177, "MCU_D_VERSION"}, {true, 139, nullptr},
    };
    for (const auto& n : names) {
        const char* got = name(n.w350, n.code);
        EXPECT_EQ(got ? std::string(got) : "(none)", n.name ? std::string(n.name) : "(none)")
            << n.w350 << " " << n.code;
    }

    // port_for_cpu maps each of these numbers to a serial port; 3 gives the port the tests use.
    EXPECT_STREQ(McuEmu::port_for_cpu(3), "/dev/ttyS3");
    EXPECT_STREQ(McuEmu::port_for_cpu(601), "/dev/ttyS2");
    EXPECT_STREQ(McuEmu::port_for_cpu(3568), "/dev/ttyS7");
    EXPECT_STREQ(McuEmu::port_for_cpu(3588), "/dev/ttyS5");
}

// What the definitions accept and refuse, without a line.
TEST(McuEmu, CommandDefinitions)
{
    // refusal() returns an empty string for a command it takes, otherwise the text of its refusal.
    struct {
        bool w350;
        int code;
        Bytes payload;
        const char* refusal;  // a part of the text, empty: taken
    } rows[] = {
        {false, MCU_LED, {2, 1}, ""},
        {false, MCU_LED, {2}, "payload of MCU_LED is 1 byte, not 2"},
        {false, MCU_IO, {}, ""},
        {false, MCU_IO, {1}, "payload of MCU_IO"},
        {false, MCU_EE_WR, {0}, ""},
        {false, MCU_EE_WR, Bytes(256, 1), ""},
        {false, MCU_EE_WR, Bytes(257, 1), "not 1 to 256"},
        {false, MCU_EE_WR, {}, "not 1 to 256"},
        {false, MCU_RS485_RW, Bytes(PAYLOAD_MAX, 1), ""},
        {false, MCU_RS485_C, {2, 7}, ""},
        {false, MCU_RS485_C, {3, 7}, ""},  // parity none
        {false, MCU_RS485_C, {0, 8}, "speed code 8"},
        {false, MCU_KEY, {1, 1}, "MCU_KEY is no command"},
        {false, MCU_REBOOT, {}, "MCU_REBOOT is no command"},
        {false, 6, {1}, "code 6 is no code of the standard variant"},
        {true, MCU_D_RS485_C, {1, 8}, "MCU_D_RS485_C speed code 8"},
        {true, MCU_D_IR2, {IR_PERIOD_MIN}, ""},
        {true, MCU_D_IR2, {IR_PERIOD_MAX}, ""},
        {true, MCU_D_IR2, {IR_PERIOD_MIN - 1}, "MCU_D_IR2 period 4"},
        {true, MCU_D_IR2, {IR_PERIOD_MAX + 1}, "MCU_D_IR2 period 51"},
        {true, MCU_D_IR2, {40, 0}, "payload of MCU_D_IR2 is 2 bytes, not 1"},
        {true, MCU_D_EE_RD, {0, 6}, "MCU_D_EE_RD is no command"},
        {true, MCU_SYS, {}, "code 139 is no code of the door-station variant"},
    };
    // A row whose refusal is empty must be taken; any other row's text must appear in what
    // refusal() returns.
    for (const auto& r : rows) {
        std::string why = refusal(r.w350, r.code, r.payload);
        if (*r.refusal == '\0')
            EXPECT_EQ(why, "") << r.code;
        else
            EXPECT_NE(why.find(r.refusal), std::string::npos) << why;
    }
}

// The firmware answers every request the daemon makes of it, in its own variant.
TEST(McuEmu, AnswersStandardRequests)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // The third argument chooses the variant: false for the standard firmware at 38400 baud,
        // true for the door-station firmware at 115200.
        McuEmu mcu(sb.serial(kPort), kPort, false);
        int fd = open_port(B38400);
        ASSERT_GE(fd, 0);
        mcu.set_version(4, 5, 6);
        mcu.set_kind(KIND_EAUD);
        mcu.set_eeprom(EEPROM_MAC_AT, {EEPROM_MAC_MARKER, 1, 2, 3, 4, 5, 6});

        // Each request is followed by the answer it should draw: the version and kind set above,
        // EEPROM bytes read as offset and count, and 0xFF from EEPROM never written.
        struct {
            int code;
            Bytes payload;
            Bytes answer;
        } cases[] = {
            {MCU_HEART, {}, frame(SYNC, MCU_HEART, {})},
            {MCU_VERSION, {}, frame(SYNC, MCU_VERSION, {4, 5, 6})},
            {MCU_SYS, {}, frame(SYNC, MCU_SYS, {KIND_EAUD})},
            {MCU_EE_RD, {0, 7}, frame(SYNC, MCU_EE_RD, {EEPROM_MAC_MARKER, 1, 2, 3, 4, 5, 6})},
            {MCU_EE_RD, {2, 3}, frame(SYNC, MCU_EE_RD, {2, 3, 4})},
            {MCU_EE_RD, {100, 2}, frame(SYNC, MCU_EE_RD, {0xFF, 0xFF})},
        };
        for (const auto& c : cases) {
            put(fd, frame(SYNC, c.code, c.payload));
            EXPECT_EQ(read_n(fd, c.answer.size()), c.answer) << c.code;
        }

        // EEPROM writes land, and the kept inputs answer an input request.
        put(fd, frame(SYNC, MCU_EE_WR, {10, 0xAA, 0xBB}));
        put(fd, frame(SYNC, MCU_EE_RD, {10, 2}));
        EXPECT_EQ(read_n(fd, 7), frame(SYNC, MCU_EE_RD, {0xAA, 0xBB}));
        // set_inputs sends the inputs unasked as an 8-byte MCU_IO frame, and a later MCU_IO
        // request answers with the same kept values.
        EXPECT_TRUE(mcu.set_inputs({0, 1, 0}));
        EXPECT_EQ(read_n(fd, 8), frame(SYNC, MCU_IO, {0, 1, 0}));
        put(fd, frame(SYNC, MCU_IO, {}));
        EXPECT_EQ(read_n(fd, 8), frame(SYNC, MCU_IO, {0, 1, 0}));

        // Outputs and RS485 settings follow the commands.
        put(fd, frame(SYNC, MCU_LED, {2, 1}));
        // The RS485 data is only checked after it has arrived, so the three settings sent before
        // it have been handled too.
        put(fd, frame(SYNC, MCU_RS485_C, {1, 7}));
        put(fd, frame(SYNC, MCU_RS485_M, {0}));
        put(fd, frame(SYNC, MCU_RS485_RW, {9, 8, 7}));
        ASSERT_TRUE(mcu.wait_frame(MCU_RS485_RW, 2000));
        vsim::McuOutputs o = mcu.outputs();
        EXPECT_EQ(o.led[2], 1);
        EXPECT_EQ(o.rs485_pb, 1);
        EXPECT_EQ(o.rs485_br, 7);
        EXPECT_EQ(o.rs485_m, 0);
        EXPECT_EQ(mcu.rs485(), Bytes({9, 8, 7}));
        EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));

        // A restart forgets the RS485 settings and says so.
        EXPECT_TRUE(mcu.reboot());
        EXPECT_EQ(read_n(fd, 5), frame(SYNC, MCU_BOOT, {}));
        EXPECT_EQ(mcu.outputs().rs485_m, -1);
        close(fd);
    });
}

TEST(McuEmu, DoorStationVariant)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // The door-station firmware has its own sync byte and answers its heartbeat in kind.
        McuEmu mcu(sb.serial(kPort), kPort, true);
        int fd = open_port(B115200);
        ASSERT_GE(fd, 0);
        put(fd, frame(D_SYNC, MCU_D_HEART, {}));
        EXPECT_EQ(read_n(fd, 5), frame(D_SYNC, MCU_D_HEART, {}));

        // Standard-variant frames and the EEPROM are not this firmware's.
        put(fd, frame(SYNC, MCU_HEART, {}));
        put(fd, frame(D_SYNC, MCU_D_EE_RD, {0, 6}));
        put(fd, frame(D_SYNC, MCU_D_LOCK, {1}));
        ASSERT_TRUE(mcu.wait_frame(MCU_D_LOCK, 2000));
        // Neither the standard-variant heartbeat nor the EEPROM read draws an answer; each is only
        // refused, while the lock command that follows is taken.
        EXPECT_TRUE(nothing_within(fd, 200));
        EXPECT_EQ(mcu.rejects().entries(),
                  std::vector<std::string>({"a frame of the standard variant: A7 05 00 B0 12",
                                            "MCU_D_EE_RD is no command of the door-station variant"}));
        EXPECT_EQ(mcu.outputs().lock, 1);

        // Events go out as door-station frames; the IR reading -2 is sent as two bytes, low first,
        // in two's complement.
        EXPECT_TRUE(mcu.press_key(15));
        EXPECT_EQ(read_n(fd, 6), frame(D_SYNC, MCU_D_KEY, {15}));
        EXPECT_TRUE(mcu.send_ir_reading(-2));
        EXPECT_EQ(read_n(fd, 7), frame(D_SYNC, MCU_D_IR2, {0xFE, 0xFF}));
        // Events of the standard variant are not sent by this firmware and report false.
        EXPECT_FALSE(mcu.set_inputs({1}));
        EXPECT_FALSE(mcu.release_key(1));
        EXPECT_FALSE(mcu.send_ex_int());
        close(fd);
    });
}

// Everything the standard MCU does not take, one refusal each.
TEST(McuEmu, StandardRefusesWhatItDoesNotTake)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        McuEmu mcu(sb.serial(kPort), kPort, false);
        int fd = open_port(B38400);
        ASSERT_GE(fd, 0);
        // The LED command is taken whole in one case, where only the two bytes after it are
        // refused.
        const Bytes led = frame(SYNC, MCU_LED, {2, 1});
        expect_refused(mcu, fd, {
            {"MCU_LED short", frame(SYNC, MCU_LED, {2}), "payload of MCU_LED is 1 byte, not 2"},
            {"MCU_HOOTER long", frame(SYNC, MCU_HOOTER, {1, 0}), "payload of MCU_HOOTER is 2 bytes, not 1"},
            {"MCU_EE_RD long", frame(SYNC, MCU_EE_RD, {0, 6, 0}), "payload of MCU_EE_RD is 3 bytes, not 2"},
            {"MCU_EE_WR without offset", frame(SYNC, MCU_EE_WR, {}), "payload of MCU_EE_WR is 0 bytes, not 1 to 256"},
            {"MCU_HEART with payload", frame(SYNC, MCU_HEART, {0}), "payload of MCU_HEART is 1 byte, not 0"},
            {"speed code", frame(SYNC, MCU_RS485_C, {0, RS485_SPEED_CODES}), "MCU_RS485_C speed code 8 is not 0 to 7"},
            {"an event", frame(SYNC, MCU_KEY, {1, 1}), "MCU_KEY is no command of the standard variant"},
            {"unknown code", frame(SYNC, MCU_D_LOCK, {1}), "code 6 is no code of the standard variant"},
            {"junk", {0x00, 0x55, 0xFF}, "3 bytes that are no frame: 00 55 FF"},
            {"bytes after a frame", cat(led, {0x00, 0x00}), "2 bytes that are no frame: 00 00"},
            {"a length no frame has", {SYNC, 0x04, 0x00, MCU_HEART}, "4 bytes that are no frame: A7 04 00 B0"},
            {"other sync byte", frame(D_SYNC, MCU_D_HEART, {}), "a frame of the door-station variant: A5 05 00 B0 10"},
            {"bad check byte", bad_check(led), "bad check byte: A7 07 00 03 02 01 E0"},
            {"cut short", Bytes(led.begin(), led.begin() + 4), "a frame cut short: 4 of 7 bytes"},
        });
        // The refused commands changed nothing; the one whole LED command did.
        vsim::McuOutputs o = mcu.outputs();
        // Only the whole LED command left a mark: the hooter and RS485 speed are still -1, the
        // value of a setting never made.
        EXPECT_EQ(o.hooter, -1);
        EXPECT_EQ(o.rs485_br, -1);
        EXPECT_EQ(o.led, (std::map<int, int>{{2, 1}}));
        close(fd);
    });
}

TEST(McuEmu, DoorStationRefusesWhatItDoesNotTake)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        McuEmu mcu(sb.serial(kPort), kPort, true);
        int fd = open_port(B115200);
        ASSERT_GE(fd, 0);
        // This lock frame is taken whole ahead of the trailing byte 0x42, so the lock ends at 1.
        const Bytes lock = frame(D_SYNC, MCU_D_LOCK, {1});
        expect_refused(mcu, fd, {
            {"MCU_D_LOCK long", frame(D_SYNC, MCU_D_LOCK, {1, 1}), "payload of MCU_D_LOCK is 2 bytes, not 1"},
            {"MCU_D_LIGHT short", frame(D_SYNC, MCU_D_LIGHT, {1}), "payload of MCU_D_LIGHT is 1 byte, not 2"},
            {"MCU_D_RGB empty", frame(D_SYNC, MCU_D_RGB, {}), "payload of MCU_D_RGB is 0 bytes, not 1"},
            {"MCU_D_ETH with payload", frame(D_SYNC, MCU_D_ETH, {1}), "payload of MCU_D_ETH is 1 byte, not 0"},
            {"IR period low", frame(D_SYNC, MCU_D_IR2, {IR_PERIOD_MIN - 1}), "MCU_D_IR2 period 4 is not 5 to 50"},
            {"IR period high", frame(D_SYNC, MCU_D_IR2, {IR_PERIOD_MAX + 1}), "MCU_D_IR2 period 51 is not 5 to 50"},
            {"speed code", frame(D_SYNC, MCU_D_RS485_C, {0, 9}), "MCU_D_RS485_C speed code 9 is not 0 to 7"},
            {"no EEPROM", frame(D_SYNC, MCU_D_EE_WR, {0, 1}), "MCU_D_EE_WR is no command of the door-station variant"},
            {"an event", frame(D_SYNC, MCU_D_KEY, {3}), "MCU_D_KEY is no command of the door-station variant"},
            {"unknown code", frame(D_SYNC, MCU_SYS, {}), "code 139 is no code of the door-station variant"},
            {"junk", {0x10}, "1 byte that is no frame: 10"},
            {"bytes after a frame", cat(lock, {0x42}), "1 byte that is no frame: 42"},
            {"other sync byte", frame(SYNC, MCU_LED, {1, 1}), "a frame of the standard variant: A7 07 00 03 01 01 A3"},
            {"bad check byte", bad_check(lock), "bad check byte: A5 06 00 06 01 E4"},
            {"cut short", Bytes(lock.begin(), lock.begin() + 2), "a frame cut short: 2 bytes"},
        });
        vsim::McuOutputs o = mcu.outputs();
        EXPECT_EQ(o.lock, 1);
        EXPECT_EQ(o.rgb, -1);
        EXPECT_EQ(o.ir_period, -1);
        EXPECT_EQ(o.rs485_br, -1);
        close(fd);
    });
}

// Every command of each variant, with payloads at the edges of their definitions.
TEST(McuEmu, TakesEveryCommandAsDefined)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        McuEmu mcu(sb.serial(kPort), kPort, false);
        int fd = open_port(B38400);
        ASSERT_GE(fd, 0);
        // Payloads sit at the edges of their definitions: an empty and a PAYLOAD_MAX RS485 write,
        // and EEPROM writes of 1 and 256 bytes.
        expect_taken(mcu, fd, {
            {MCU_IO, {}}, {MCU_LED, {255, 0}}, {MCU_HOOTER, {1}}, {MCU_AUDIO, {3}}, {MCU_MEDICAL, {1, 1}},
            {MCU_RS485_RW, {}}, {MCU_RS485_RW, Bytes(PAYLOAD_MAX, 0x5A)}, {MCU_RS485_C, {2, 7}},
            {MCU_RS485_M, {0}}, {MCU_ETH, {}}, {MCU_SYS, {}}, {MCU_POWER, {1}}, {MCU_EE_RD, {0, 6}},
            {MCU_EE_WR, {0}}, {MCU_EE_WR, Bytes(256, 0x11)}, {MCU_HEART, {}},
        });
        vsim::McuOutputs o = mcu.outputs();
        EXPECT_EQ(o.led[255], 0);
        EXPECT_EQ(o.hooter, 1);
        EXPECT_EQ(o.audio, 3);
        EXPECT_EQ(o.medical[1], 1);
        EXPECT_EQ(o.power, 1);
        // One MCU_ETH command counts as one Ethernet reset.
        EXPECT_EQ(o.eth_resets, 1);
        EXPECT_EQ(o.rs485_br, 7);
        EXPECT_EQ(mcu.rs485().size(), PAYLOAD_MAX);
        // The 256-byte write starts at offset 0x11 and fills from there with 0x11.
        EXPECT_EQ(mcu.eeprom(0x11, 2), Bytes({0x11, 0x11}));  // the first byte is the offset
        close(fd);
    });
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        McuEmu mcu(sb.serial(kPort), kPort, true);
        int fd = open_port(B115200);
        ASSERT_GE(fd, 0);
        expect_taken(mcu, fd, {
            {MCU_D_LOCK, {1}}, {MCU_D_LOCK2, {0}}, {MCU_D_LIGHT, {0, 1}}, {MCU_D_RGB, {5}},
            {MCU_D_IR2, {IR_PERIOD_MAX}}, {MCU_D_IR2, {IR_PERIOD_MIN}}, {MCU_D_ETH, {}},
            {MCU_D_RS485_RW, {1, 2, 3}}, {MCU_D_RS485_C, {0, 0}}, {MCU_D_RS485_M, {0}}, {MCU_D_HEART, {}},
        });
        vsim::McuOutputs o = mcu.outputs();
        EXPECT_EQ(o.lock, 1);
        EXPECT_EQ(o.lock2, 0);
        EXPECT_EQ(o.light[0], 1);
        EXPECT_EQ(o.rgb, 5);
        EXPECT_EQ(o.ir_period, IR_PERIOD_MIN);
        EXPECT_EQ(o.eth_resets, 1);
        EXPECT_EQ(o.rs485_m, 0);
        EXPECT_EQ(mcu.rs485(), Bytes({1, 2, 3}));
        close(fd);
    });
}

// Silence, late answers, split frames, garbage and bad check bytes.
TEST(McuEmu, LineMisbehaviour)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        McuEmu mcu(sb.serial(kPort), kPort, false);
        int fd = open_port(B38400);
        ASSERT_GE(fd, 0);

        // While silent, the MCU takes a frame but draws no answer.
        mcu.set_silent(true);
        put(fd, frame(SYNC, MCU_HEART, {}));
        ASSERT_TRUE(mcu.wait_frame(MCU_HEART, 2000));
        EXPECT_TRUE(nothing_within(fd, 300));
        mcu.set_silent(false);

        // With a 300 ms reply delay, frames() shows the request and the answer, in that order, at
        // least 300000 µs apart.
        mcu.set_reply_delay_ms(300);
        put(fd, frame(SYNC, MCU_VERSION, {}));
        EXPECT_EQ(read_n(fd, 8), frame(SYNC, MCU_VERSION, {1, 2, 3}));
        std::vector<McuFrame> all = mcu.frames();
        ASSERT_GE(all.size(), 2u);
        const McuFrame& asked = all[all.size() - 2];
        const McuFrame& told = all.back();
        EXPECT_TRUE(asked.to_mcu);
        EXPECT_FALSE(told.to_mcu);
        EXPECT_GE(told.t_us - asked.t_us, 300000);
        mcu.set_reply_delay_ms(0);

        // With split set to 2 the daemon side still gets the whole 7-byte ADC frame, its value low
        // byte first.
        mcu.set_split(2);
        EXPECT_TRUE(mcu.send_adc(0x1234));
        EXPECT_EQ(read_n(fd, 7), frame(SYNC, MCU_ADC, {0x34, 0x12}));
        mcu.set_split(0);

        // send_raw writes bytes without framing them, which lets a test give the daemon side
        // garbage.
        EXPECT_TRUE(mcu.send_raw({0x01, 0x02, SYNC}));
        EXPECT_EQ(read_n(fd, 3), Bytes({0x01, 0x02, SYNC}));

        // clear() empties the frame and reject logs so the checks below see only what follows.
        mcu.clear();
        Bytes bad = frame(SYNC, MCU_VERSION, {});
        bad.back() ^= 1;
        put(fd, Bytes{0x00, 0x42});
        put(fd, bad);
        put(fd, frame(SYNC, MCU_SYS, {}));
        ASSERT_TRUE(mcu.wait_frame(MCU_SYS, 2000));
        // Two bytes of junk are refused without being logged as a frame, while the frame with a
        // bad check byte is logged as invalid; with the good request that makes two entries.
        std::vector<McuFrame> got = mcu.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_FALSE(got[0].valid);
        EXPECT_TRUE(got[1].valid);
        EXPECT_EQ(mcu.rejects().entries(), std::vector<std::string>({"2 bytes that are no frame: 00 42",
                                                                      "bad check byte: A7 05 00 B1 12"}));
        // Only the good request is answered.
        EXPECT_EQ(read_n(fd, 6), frame(SYNC, MCU_SYS, {0}));
        EXPECT_TRUE(nothing_within(fd, 200));
        close(fd);
    });
}

TEST(McuEmu, LineSettingsAndTrace)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        McuEmu mcu(sb.serial(kPort), kPort, false);
        // Atomic counters, since the callback updates them while wait_until reads them.
        std::atomic<int> to_mcu(0), from_mcu(0);
        mcu.set_frame_callback([&](const McuFrame& f) { (f.to_mcu ? to_mcu : from_mcu)++; });

        int fd = open_port(B115200);
        ASSERT_GE(fd, 0);
        // line() reports the settings the daemon side put on the port: 115200 baud, raw, 8 bits,
        // no parity, modem lines ignored.
        vsim::McuLine l = mcu.line();
        EXPECT_TRUE(l.ok);
        EXPECT_EQ(l.speed, 115200);
        EXPECT_TRUE(l.raw);
        EXPECT_TRUE(l.cs8);
        EXPECT_FALSE(l.parity);
        EXPECT_TRUE(l.clocal);
        put(fd, frame(SYNC, MCU_HEART, {}));
        EXPECT_EQ(read_n(fd, 5).size(), 5u);
        EXPECT_TRUE(vsim::wait_until([&]() { return to_mcu == 1 && from_mcu == 1; }, 2000));

        termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Setting IGNBRK is enough for line() to call the port no longer raw, and it sees the new
        // speed as well.
        t.c_iflag |= IGNBRK;
        cfsetospeed(&t, B38400);
        cfsetispeed(&t, B38400);
        tcsetattr(fd, TCSANOW, &t);
        l = mcu.line();
        EXPECT_EQ(l.speed, 38400);
        EXPECT_FALSE(l.raw);
        close(fd);
    });
}

// The IR sensor the door station's MCU samples: a reading grows with the period the
// daemon set, and is the firmware's own before that and after a restart.
TEST(McuEmu, IrReadingsFollowTheSceneAndThePeriod)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        McuEmu mcu(sb.serial(kPort), kPort, true);
        int fd = open_port(B115200);
        ASSERT_GE(fd, 0);
        // Before anything is set the level is IR_BACKGROUND.
        EXPECT_EQ(mcu.ir_level(), McuEmu::IR_BACKGROUND);
        mcu.set_ir_level(60);
        // The expected readings 45 at period 30, 75 at IR_PERIOD_MAX and 60 at IR_LEVEL_PERIOD
        // grow in step with the period, and a reading equals the level at IR_LEVEL_PERIOD.
        EXPECT_EQ(mcu.ir_reading(), 45);  // at the firmware's period 30
        put(fd, frame(D_SYNC, MCU_D_IR2, {IR_PERIOD_MAX}));
        ASSERT_TRUE(mcu.wait_frame(MCU_D_IR2, 2000));
        EXPECT_EQ(mcu.ir_reading(), 75);
        put(fd, frame(D_SYNC, MCU_D_IR2, {McuEmu::IR_LEVEL_PERIOD}));
        ASSERT_TRUE(mcu.wait_frame(MCU_D_IR2, 2000, nullptr, 1));
        EXPECT_EQ(mcu.ir_reading(), 60);
        // Each sample goes out as an IR2 frame carrying the reading in two bytes, low first.
        ASSERT_TRUE(mcu.sample_ir(2));
        Bytes one = frame(D_SYNC, MCU_D_IR2, {60, 0});
        Bytes two = one;
        two.insert(two.end(), one.begin(), one.end());
        EXPECT_EQ(read_n(fd, 14), two);
        mcu.set_ir_level(100000);
        // A very high level is capped at 32767, the largest signed 16-bit reading.
        EXPECT_EQ(mcu.ir_reading(), 32767);
        mcu.set_ir_level(1);
        EXPECT_EQ(mcu.ir_reading(), 1);
        // After a reboot the period is the firmware's own again, so level 60 reads 45 once more.
        ASSERT_TRUE(mcu.reboot());
        EXPECT_EQ(read_n(fd, 5), frame(D_SYNC, MCU_D_BOOT, {}));
        mcu.set_ir_level(60);
        EXPECT_EQ(mcu.ir_reading(), 45);
        EXPECT_TRUE(vsim_nothing_rejected(mcu.rejects()));
        close(fd);

        McuEmu standard(sb.serial("/dev/ttyS5"), "/dev/ttyS5", false);
        // sample_ir reports false on the standard variant.
        EXPECT_FALSE(standard.sample_ir(1));
    });
}
