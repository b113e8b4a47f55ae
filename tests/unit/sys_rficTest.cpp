// The card-reader manager in process: number formats, the repeat filter on the
// terminal's clock, the settings file and its defaults, the watchdog, and settings
// replaced while readers read them.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BusPeer.h"
#include "McuTest.h"
#include "sys_rfic.h"
#include "vsim_test.h"

namespace {

const int kUi = 9801;

struct Format {
    const char* name;
    int mode, order, display;
    std::vector<uint8_t> bytes;
    int input_type;
    const char* text;
    std::vector<uint8_t> out;
};

void set_format(sys_rfic& r, const Format& f)
{
    r.mode(f.mode);
    r.order(f.order);
    r.display(f.display);
}

}  // namespace

TEST(Rfic, NumberFormats)
{
    const Format cases[] = {
        {"mode 0, a reader's four bytes", 0, 0, 0, {0x0A, 0x1B, 0x2C, 0x3D}, 0, "1780797", {0x3D, 0x2C, 0x1B, 0x00}},
        {"mode 0, Wiegand 26", 0, 0, 0, {0x0A, 0x1B, 0x2C}, 1, "662316", {0x2C, 0x1B, 0x0A}},
        {"mode 0, Wiegand 34 drops the last byte", 0, 0, 0, {0x0A, 0x1B, 0x2C, 0x3D}, 1, "662316",
         {0x2C, 0x1B, 0x0A, 0x00}},
        {"mode 0, a Wiegand 58 card reads its first four", 0, 0, 0, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}, 1,
         "662316", {0x2C, 0x1B, 0x0A, 0x00}},
        {"mode 0, zero is no number", 0, 0, 0, {0, 0, 0, 0}, 0, "", {0, 0, 0, 0}},
        {"mode 0, one byte reads as zeros after it", 0, 0, 0, {0x12}, 0, "1179648", {0x00, 0x00, 0x12}},
        {"mode 1 hex", 1, 0, 0, {0x0A, 0x1B, 0x2C, 0x3D}, 0, "0A1B2C3D", {0x0A, 0x1B, 0x2C, 0x3D}},
        {"mode 1 hex reversed", 1, 1, 0, {0x0A, 0x1B, 0x2C, 0x3D}, 0, "3D2C1B0A", {0x3D, 0x2C, 0x1B, 0x0A}},
        {"mode 1 decimal", 1, 0, 1, {0x0A, 0x1B, 0x2C, 0x3D}, 0, "169552957", {0x0A, 0x1B, 0x2C, 0x3D}},
        {"mode 1 decimal reversed", 1, 1, 1, {0x0A, 0x1B, 0x2C, 0x3D}, 0, "1026300682", {0x3D, 0x2C, 0x1B, 0x0A}},
        // 80 bits: the whole number, not the 64-bit conversion's 0.
        {"mode 1 decimal, 10 bytes", 1, 0, 1, {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29}, 0,
         "21872273100789168674857", {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29}},
        {"mode 1 hex, 7 bytes", 1, 0, 0, {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, 0, "04A1B2C3D4E5F6",
         {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        {"mode 1, no bytes", 1, 0, 0, {}, 0, "", {}},
    };
    for (const Format& f : cases) {
        SCOPED_TRACE(f.name);
        sys_rfic r;
        set_format(r, f);
        std::string text = "stale";
        uint8_t out[RFIC_OUTPUT_SIZE];
        std::vector<uint8_t> in = f.bytes;
        int n = r.card_number(in.empty() ? nullptr : in.data(), int(in.size()), f.input_type, &text, out);
        EXPECT_EQ(text, f.text);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), f.out);
        EXPECT_EQ(in, f.bytes) << "the caller's bytes stay as they were";
    }
}

// A number of more bytes than the Wiegand output holds is shown whole and handed on cut.
TEST(Rfic, LongNumberKeepsToTheOutput)
{
    sys_rfic r;
    r.mode(CARD_MODE_FULL_CARD_NO);
    std::vector<uint8_t> in(40);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(i);
    std::string text;
    uint8_t out[RFIC_OUTPUT_SIZE + 1];
    out[RFIC_OUTPUT_SIZE] = 0xA5;
    EXPECT_EQ(r.card_number(in.data(), int(in.size()), 0, &text, out), RFIC_OUTPUT_SIZE);
    EXPECT_EQ(text.size(), 80u);
    EXPECT_EQ(out[RFIC_OUTPUT_SIZE], 0xA5);
}

TEST(Rfic, SettingsFileAndDefaults)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sys_rfic r;
        EXPECT_EQ(r.sector(), 2);
        EXPECT_EQ(r.secret(), 0);
        EXPECT_STREQ(r.key().c_str(), "");

        r.load();  // no file: every default
        EXPECT_EQ(r.secret(), SECRET_NONE);
        EXPECT_EQ(r.sector(), 0);
        EXPECT_EQ(r.block(), 0);
        EXPECT_EQ(r.mode(), CARD_MODE_VESKO_CARD_MODE);
        EXPECT_EQ(r.order(), CARD_ORDER_NORMAL);
        EXPECT_EQ(r.display(), CARD_DISPLAY_HEX);
        EXPECT_STREQ(r.key().c_str(), "A0B1C2D3E4F5061728394A5B6C7D8E9F");
        EXPECT_EQ(r.wiegand_input_bits(), 26);
        EXPECT_EQ(r.wiegand_output_bits(), 26);

        ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml",
                             "<sys><secret>1</secret><sector>3</sector><block>2</block><mode>1</mode>"
                             "<order>1</order><display>1</display><key>00112233445566778899AABBCCDDEEFF</key>"
                             "<wiegand_input><bits>34</bits></wiegand_input>"
                             "<wiegand_output><bits>58</bits></wiegand_output></sys>"));
        r.load();
        EXPECT_EQ(r.secret(), 1);
        EXPECT_EQ(r.sector(), 3);
        EXPECT_EQ(r.block(), 2);
        EXPECT_EQ(r.mode(), 1);
        EXPECT_EQ(r.order(), 1);
        EXPECT_EQ(r.display(), 1);
        EXPECT_STREQ(r.key().c_str(), "00112233445566778899AABBCCDDEEFF");
        EXPECT_EQ(r.wiegand_input_bits(), 34);
        EXPECT_EQ(r.wiegand_output_bits(), 58);

        // Keys missing from a later file take their defaults again.
        ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", "<sys><mode>1</mode></sys>"));
        r.load();
        EXPECT_EQ(r.mode(), 1);
        EXPECT_EQ(r.sector(), 0);
        EXPECT_STREQ(r.key().c_str(), "A0B1C2D3E4F5061728394A5B6C7D8E9F");

        // A key text longer than the settings hold is cut, never overrun.
        ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", "<sys><key>" + std::string(500, 'A') + "</key></sys>"));
        r.load();
        EXPECT_EQ(strlen(r.key().c_str()), size_t(RFIC_KEY_SIZE - 1));
    });
}

// The same card within 1.5 s of a number that went to the Wiegand output is dropped,
// and so is any other; on the terminal's clock, moved rather than waited for.
TEST(Rfic, RepeatFilterOnTheTerminalClock)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        sys_rfic r;
        r.load();
        const uint8_t a[] = {0x0A, 0x1B, 0x2C, 0x3D};
        const uint8_t b[] = {0x01, 0x02, 0x03, 0x04};
        vsim::BusMessage m;

        r.doCard(a, 4, READER_TYPE_NORMAL, 0);
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, 3000));
        EXPECT_EQ(mcutest::fields(m.body),
                  (mcutest::Fields{{"data", "1780797"}, {"auth", "1"}, {"reader_type", "0"}}));

        sb.clock_advance(1400 * 1000);
        r.doCard(a, 4, READER_TYPE_NORMAL, 0);
        r.doCard(b, 4, READER_TYPE_NORMAL, 0);
        sb.clock_advance(-2800 * 1000);  // as far back: the difference is absolute
        r.doCard(b, 4, READER_TYPE_NORMAL, 0);
        sb.clock_advance(2800 * 1000 + 1500 * 1000);
        r.doCard(b, 4, READER_TYPE_NORMAL, 0);
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, 3000, 1));
        EXPECT_EQ(mcutest::fields(m.body), (mcutest::Fields{{"data", "131844"}, {"auth", "1"}, {"reader_type", "0"}}));
        EXPECT_EQ(ui.messages().size(), 2u);

        // Numbers that are not copied to the Wiegand output (the MCU's Wiegand input)
        // leave the clock of the filter alone: each is posted.
        sb.clock_advance(2000 * 1000);
        const uint8_t w[] = {0x0A, 0x1B, 0x2C};
        r.doCard(w, 3, READER_TYPE_WIEGAND, 1);
        r.doCard(w, 3, READER_TYPE_WIEGAND, 1);
        r.doCard(a, 4, READER_TYPE_NORMAL, 0);
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, 3000, 4));
        std::vector<vsim::BusMessage> all = ui.messages();
        ASSERT_EQ(all.size(), 5u);
        EXPECT_EQ(mcutest::fields(all[2].body),
                  (mcutest::Fields{{"data", "662316"}, {"auth", "1"}, {"reader_type", "1"}}));
        EXPECT_EQ(mcutest::fields(all[3].body), mcutest::fields(all[2].body));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

TEST(Rfic, EmptyNumberAndTypeB)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        vsim::BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        sys_rfic r;
        r.load();
        const uint8_t zero[] = {0, 0, 0, 0};
        testing::internal::CaptureStderr();
        r.doCard(zero, 4, READER_TYPE_NORMAL, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "sys_rfic::doCard card empty\n");

        const uint8_t id[] = {0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
        r.doCardB(id, 8);
        r.doCardB(id, 8);  // no filter: the driver reports each card once
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, 3000));
        EXPECT_EQ(mcutest::fields(m.body),
                  (mcutest::Fields{{"datab", "01020A0B0C0D0E0F"}, {"auth", "1"}, {"reader_type", "0"}}));
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, 3000, 1));
        EXPECT_EQ(ui.messages().size(), 2u);
    });
}

// Settings outside the forms a site can choose name no number: nothing is posted, and
// the log says so once per card, as for an empty number.
TEST(Rfic, SettingsOutOfRangePostNothing)
{
    struct Case {
        const char* name;
        int mode, order, display;
    } cases[] = {
        {"mode 2", 2, 0, 0},
        {"mode -1", -1, 0, 0},
        {"mode 1, display 2", 1, 0, 2},
        {"mode 1, order 2", 1, 2, 0},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        vsim::BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        const uint8_t a[] = {0x0A, 0x1B, 0x2C, 0x3D};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            sys_rfic r;
            r.load();
            r.mode(c.mode);
            r.order(c.order);
            r.display(c.display);
            std::string text = "stale";
            uint8_t out[RFIC_OUTPUT_SIZE];
            r.card_number(a, 4, 0, &text, out);
            EXPECT_EQ(text, "");
            testing::internal::CaptureStderr();
            r.doCard(a, 4, READER_TYPE_NORMAL, 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "sys_rfic::doCard card empty\n");
            sb.clock_advance(2000 * 1000);
        }
        vsim::BusMessage m;
        EXPECT_FALSE(ui.wait("/ui/w350/card", &m, 500));
    });
}

// The log line gives the length of the number posted, also when the Wiegand output
// takes only the first bytes of it.
TEST(Rfic, LogLineGivesTheLengthOfTheNumberPosted)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        vsim::BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        sys_rfic r;
        r.load();
        r.mode(CARD_MODE_FULL_CARD_NO);
        std::vector<uint8_t> in(RFIC_OUTPUT_SIZE + 4, 0x42);
        std::string hex(in.size() * 2, '4');
        for (size_t i = 1; i < hex.size(); i += 2)
            hex[i] = '2';
        testing::internal::CaptureStderr();
        r.doCard(in.data(), int(in.size()), READER_TYPE_NORMAL, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "sys_rfic::doCard RFCard[" + std::to_string(in.size()) + "]: " + hex + "\n" + "door: card " + hex +
                      " from the card reader or a phone's card frame\n");
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, 3000));
        EXPECT_EQ(mcutest::fields(m.body), (mcutest::Fields{{"data", hex}, {"auth", "1"}, {"reader_type", "0"}}));
    });
}

// The 61st tick without a turn of the reader thread reboots; a turn in between starts
// the count again. Nothing counts before the thread runs. Ticks come at the user
// interface's pace, half a second apart here.
TEST(Rfic, WatchdogRebootsOnTheSixtyFirstTick)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sys_rfic r;
        auto tick = [&] {
            sb.clock_advance(500000);
            r.doHeartbeat();
        };
        for (int i = 0; i < 100; i++)
            tick();
        EXPECT_EQ(r.m_error.load(), 0);

        r.m_haved = 1;
        for (int i = 0; i < 50; i++)
            tick();
        r.m_error = 0;  // the reader thread's turn
        for (int i = 0; i < 60; i++)
            tick();
        EXPECT_EQ(r.m_error.load(), 60);
        EXPECT_FALSE(sb.exists("/var/etc/watchdog"));
        testing::internal::CaptureStderr();
        tick();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "sys_rfic::doHeartbeat detect thread error, force reboot...\n");
        EXPECT_EQ(r.m_error.load(), 0);
        EXPECT_EQ(sb.read("/var/etc/watchdog"), "1");
    });
}

// A burst of ticks from a local process counts once per half second: 70 ticks in no
// time are one, and a stuck reader thread is still caught at the interface's pace. A
// clock set back by a day also lets the next tick count. The terminal's clock runs on
// while the test does, so each step is placed against the last tick that counted.
TEST(Rfic, WatchdogCountsAtMostOneTickPerHalfSecond)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sys_rfic r;
        r.m_haved = 1;
        int64_t start = vsim::wall_us();
        for (int i = 0; i < 70; i++)
            r.doHeartbeat();
        // However slowly a busy machine ran the burst, it counted once a half second.
        int64_t took = vsim::wall_us() - start;
        EXPECT_GE(r.m_error.load(), 1);
        EXPECT_LE(r.m_error.load(), 1 + took / 500000);
        int counted = r.m_error.load();
        // Moves the clock to ms after the last tick that counted.
        auto after_last = [&](int64_t ms) { sb.clock_advance((r.m_tick_ms + ms) * 1000 - vsim::wall_us()); };
        after_last(400);
        r.doHeartbeat();
        EXPECT_EQ(r.m_error.load(), counted);
        after_last(500);
        r.doHeartbeat();
        EXPECT_EQ(r.m_error.load(), counted + 1);
        sb.clock_advance(-86400LL * 1000000);
        r.doHeartbeat();
        EXPECT_EQ(r.m_error.load(), counted + 2);
        EXPECT_FALSE(sb.exists("/var/etc/watchdog"));
    });
}

// A reload swaps the settings whole: a reader on another thread sees one file's key or
// the other's, never a mix.
TEST(Rfic, ReloadNeverShowsHalfAKey)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const std::string k1 = "00000000000000000000000000000000";
        const std::string k2 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
        sys_rfic r;
        r.key(k1.c_str());
        r.sector(1);
        std::atomic<bool> stop(false);
        std::atomic<int> torn(0), seen(0);
        std::thread reader([&] {
            while (!stop) {
                rfic_settings_t s = r.settings();
                std::string k = s.key;
                if (k != k1 && k != k2)
                    torn++;
                if ((k == k1) != (s.sector == 1))
                    torn++;
                seen++;
            }
        });
        // On a loaded machine the reader may start late; the reloads begin once it reads.
        // Nothing returns before the reader is joined.
        bool started = vsim::wait_until([&] { return seen.load() > 0; }, 10000);
        for (int i = 0; started && i < 200; i++) {
            bool first = i % 2 == 0;
            bool written = sb.write("/vesko/cfg/sys_secret.xml", "<sys><sector>" + std::string(first ? "1" : "2") +
                                                                     "</sector><key>" + (first ? k1 : k2) + "</key></sys>");
            EXPECT_TRUE(written);
            if (!written)
                break;
            r.load();
        }
        stop = true;
        reader.join();
        EXPECT_TRUE(started);
        EXPECT_EQ(torn.load(), 0);
        EXPECT_GT(seen.load(), 0);
    });
}

// Each number that goes to the user interface (who opens the door for it) is said with
// its source; a repeat, which goes nowhere, is not.
TEST(Rfic, CardsAreSaidWithTheirSource)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sys_rfic r;
        r.mode(CARD_MODE_FULL_CARD_NO);
        const uint8_t card[4] = {0x0A, 0x1B, 0x2C, 0x3D};
        testing::internal::CaptureStderr();
        r.doCard(card, 4, READER_TYPE_NORMAL, 0);
        r.doCard(card, 4, READER_TYPE_NORMAL, 0);
        sb.clock_advance(2000000);
        r.doCard(card, 3, READER_TYPE_WIEGAND, CARD_INPUT_NO_WIEGAND);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("door: card 0A1B2C3D from the card reader or a phone's card frame\n"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("door: card 0A1B2C3D", err.find("door: card 0A1B2C3D") + 1), std::string::npos)
            << "a repeat was said";
        EXPECT_NE(err.find("door: card 0A1B2C from the MCU's Wiegand input\n"), std::string::npos) << err;
    });
}
