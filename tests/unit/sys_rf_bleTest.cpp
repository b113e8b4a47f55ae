// The Bluetooth module's driver in process against the emulated module and a phone:
// start-up with each firmware, the unlock dialogue, key answers that must fail, the
// Wiegand output frames, the module's card frames and the chunks it delivers.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BleEmu.h"
#include "BlePhone.h"
#include "BleProto.h"
#include "BusPeer.h"
#include "McuTest.h"
#include "__sys.h"
#include "sys_rf_ble.h"
#include "sys_rfic.h"
#include "vsim_test.h"

namespace {

const int kUi = 9801;
const char* const kUnlock = "/ui/w350/unlock";
const int ANSWER_WAIT_MS = 3000;

// The module on the door station's bus with a fresh key table installed, and the
// driver's passes running on a thread of their own, as the reader thread runs them.
struct Station {
    std::shared_ptr<vsim::BleEmu> module = std::make_shared<vsim::BleEmu>();
    std::string keys_text = vsim::ble::make_keys();
    std::unique_ptr<vsim::BlePhone> phone;
    std::atomic<bool> stop{false};
    std::thread pump;

    Station(vsim::Sandbox& sb, bool install_keys = true)
    {
        sb.i2c(1).attach(vsim::ble::I2C_ADDR, module);
        if (install_keys) {
            EXPECT_TRUE(sb.write(BLE_KEYS_FILE, keys_text));
        }
        phone.reset(new vsim::BlePhone(*module, vsim::ble::parse_keys(keys_text)));
    }
    void run()
    {
        pump = std::thread([this] {
            while (!stop)
                rf_ble.process();
        });
    }
    ~Station()
    {
        stop = true;
        if (pump.joinable())
            pump.join();
    }
};

// Runs body with the module on the bus, its keys installed, the driver started and
// (if run) polled; ui collects the unlock posts.
void with_station(bool run, const std::function<void(vsim::Sandbox&, vsim::BusPeer&, Station&)>& body)
{
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        vsim::BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        Station st(sb);
        ASSERT_EQ(rf_ble.start(), 0);
        if (run)
            st.run();
        body(sb, ui, st);
    });
}

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Texts the module passed from the host to the phone: the first when it comes (within
// the wait every answer of these tests gets: the host's refusal is logged at once, its
// passage through the emulated module may lag on a loaded machine), and those that
// follow it closely.
std::vector<std::string> to_phone(vsim::BleEmu& module, int first_ms = ANSWER_WAIT_MS)
{
    const int FOLLOW_MS = 300;
    std::vector<std::string> all;
    std::string t;
    while (module.wait_to_phone(&t, all.empty() ? first_ms : FOLLOW_MS))
        all.push_back(t);
    return all;
}

}  // namespace

TEST(RfBle, StartWithEachFirmware)
{
    struct Case {
        const char* version;
        const char* features;
        int vendor;
        bool new_version;
        bool ibeacon;
        const char* name;
    } cases[] = {
        {"BLE-4.2", "FUN=wiegand,ibeacon", 0, true, true, "c8:47:8c:10:2a:5e"},
        {"AliBle 2.0", "FUN=wiegand", 1, true, false, "SRE100300020000" "1"},
        {"BLE-1.0", "", 0, false, false, "c8:47:8c:10:2a:5e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            Station st(sb);
            st.module->set_firmware(c.version, c.features);
            sys.setTalkBuilding(3);
            sys.setTalkUnit(2);
            sys.setPanelMode(0);
            sys.setPanelIndex(1);
            ASSERT_EQ(rf_ble.start(), 0);
            EXPECT_EQ(rf_ble.m_used, 1);
            EXPECT_EQ(rf_ble.m_vendor, c.vendor);
            EXPECT_EQ(rf_ble.m_new_version, c.new_version);
            EXPECT_EQ(rf_ble.m_support_ibeacon, c.ibeacon);
            EXPECT_EQ(sb.read("/var/etc/bt_mac"), "c8:47:8c:10:2a:5e");
            EXPECT_EQ(sb.read("/var/etc/bt.txt"), std::string(c.version) + "\r\n") << "the line end as the module gave it";
            EXPECT_EQ(st.module->name(), c.name);
            EXPECT_EQ(st.module->advertisement(),
                      c.ibeacon ? "013D9B41C6A2F84E07955C1E6B08D2A7F400010000B8c8:47:8c:10:2a:5e" : "");
            std::string challenge = rf_ble.challenge();
            EXPECT_FALSE(challenge.empty());
            EXPECT_LT(std::stol(challenge), 100000000L);
            EXPECT_TRUE(vsim_nothing_rejected(st.module->rejects()));
        });
    }
}

// The advertised name of the "ali" firmware follows the panel's mode.
TEST(RfBle, VendorNameByPanelMode)
{
    struct Case {
        int mode, index;
        const char* name;
    } cases[] = {
        {0, 3, "SRE1012003402001"},
        {1, 3, "SRE1000000002001"},
        {2, 3, ""},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        Station st(sb);
        st.module->set_firmware("ali-1", "FUN=wiegand");
        ASSERT_EQ(rf_ble.start(), 0);
        sys.setTalkBuilding(12);
        sys.setTalkUnit(34);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.mode);
            sys.setPanelMode(c.mode);
            sys.setPanelIndex(c.index);
            rf_ble.at_ssid();
            EXPECT_EQ(st.module->name(), c.name);
        }
        EXPECT_TRUE(vsim_nothing_rejected(st.module->rejects()));
    });
}

TEST(RfBle, NoModuleNoPass)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        EXPECT_EQ(rf_ble.start(), -1);
        EXPECT_EQ(rf_ble.m_used, 0);
        sb.i2c(1).clear();
        rf_ble.process();
        EXPECT_TRUE(sb.i2c(1).transfers().empty());
        EXPECT_TRUE(sb.read("/var/etc/bt_mac").empty());
    });
}

// Every entry of the table unlocks once per challenge; two requests in a row get the
// same challenge, and the answer that worked fails when sent again.
TEST(RfBle, UnlockOncePerChallenge)
{
    with_station(true, [](vsim::Sandbox&, vsim::BusPeer& ui, Station& st) {
        for (int j = 0; j < vsim::ble::KEYS; j++) {
            SCOPED_TRACE(j);
            std::string first = st.phone->challenge(ANSWER_WAIT_MS);
            std::string second = st.phone->challenge(ANSWER_WAIT_MS);
            ASSERT_FALSE(first.empty());
            EXPECT_EQ(first, second);
            std::vector<uint8_t> answer = st.phone->key_answer(first, st.phone->keys()[size_t(j)], "3-2-501");
            st.phone->send_bytes(answer);
            EXPECT_EQ(to_phone(*st.module), std::vector<std::string>{"#21#0"});
            vsim::BusMessage m;
            ASSERT_TRUE(ui.wait(kUnlock, &m, ANSWER_WAIT_MS, size_t(j)));
            EXPECT_EQ(mcutest::fields(m.body),
                      (mcutest::Fields{{"from", "wx"}, {"build", "3"}, {"unit", "2"}, {"room", "501"}}));

            // The same answer again: the challenge has changed.
            st.phone->send_bytes(answer);
            EXPECT_EQ(to_phone(*st.module), std::vector<std::string>{"#21#1"});
            EXPECT_EQ(ui.messages().size(), size_t(j) + 1);
            EXPECT_NE(st.phone->challenge(ANSWER_WAIT_MS), first);
        }
        EXPECT_TRUE(vsim_nothing_rejected(st.module->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

TEST(RfBle, RoomField)
{
    struct Case {
        const char* room;
        const char* build;
        const char* unit;
        const char* number;
    } cases[] = {
        {"3-2-501", "3", "2", "501"},
        {"7", "7", "0", "0"},
        {"", "0", "0", "0"},
        {"x-1-2", "0", "0", "0"},
    };
    with_station(true, [&](vsim::Sandbox&, vsim::BusPeer& ui, Station& st) {
        size_t n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.room);
            std::string ch = st.phone->challenge(ANSWER_WAIT_MS);
            st.phone->send_bytes(st.phone->key_answer(ch, st.phone->keys()[5], c.room));
            vsim::BusMessage m;
            ASSERT_TRUE(ui.wait(kUnlock, &m, ANSWER_WAIT_MS, n++));
            EXPECT_EQ(mcutest::fields(m.body),
                      (mcutest::Fields{{"from", "wx"}, {"build", c.build}, {"unit", c.unit}, {"room", c.number}}));
        }
    });
}

// Answers that must never unlock, each refused with "#21#1" and a new challenge.
TEST(RfBle, BadKeyAnswersFail)
{
    with_station(true, [](vsim::Sandbox&, vsim::BusPeer& ui, Station& st) {
        struct Case {
            const char* name;
            std::function<std::vector<uint8_t>(const std::string& challenge)> answer;
        } cases[] = {
            {"a key outside the table",
             [&](const std::string& c) {
                 std::string key = st.phone->keys()[0];
                 key[0] = key[0] == 'x' ? 'y' : 'x';
                 return st.phone->key_answer(c, key, "1-1-1");
             }},
            {"no second '#'",
             [&](const std::string& c) {
                 std::vector<uint8_t> a = bytes("#20#P#1-1-1");
                 std::vector<uint8_t> d = vsim::ble::key_answer(c, st.phone->keys()[0]);
                 a.insert(a.end(), d.begin(), d.end());
                 a.resize(40, 0);
                 return a;
             }},
            {"a key of 15 bytes",
             [&](const std::string& c) {
                 std::vector<uint8_t> a = bytes("#20#P#1-1-1#");
                 std::vector<uint8_t> d = vsim::ble::key_answer(c, st.phone->keys()[0]);
                 a.insert(a.end(), d.begin(), d.end() - 1);
                 return a;  // 27 bytes: a chunk of 20 and one of 7, which is not waited for
             }},
            {"the answer to another challenge",
             [&](const std::string& c) { return st.phone->key_answer(c + "1", st.phone->keys()[0], "1-1-1"); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string ch = st.phone->challenge(ANSWER_WAIT_MS);
            ASSERT_FALSE(ch.empty());
            st.phone->send_bytes(c.answer(ch));
            // The short key's answer comes after the driver has waited 2 s for more.
            EXPECT_EQ(to_phone(*st.module, 2 * ANSWER_WAIT_MS), std::vector<std::string>{"#21#1"});
            EXPECT_NE(st.phone->challenge(ANSWER_WAIT_MS), ch);
        }
        EXPECT_TRUE(ui.messages().empty());
    });
}

// Without a whole, well-formed key table no answer unlocks, not even one made with the
// table the phone holds.
TEST(RfBle, KeyTableMissingOrMalformed)
{
    const std::string good = vsim::ble::make_keys();
    std::string short_line = good;
    short_line.erase(short_line.rfind('\n') - 1, 1);
    std::string bad_char = good;
    bad_char[bad_char.find('\n') + 3] = '-';
    const std::string first_key = good.substr(good.find('\n') + 1, vsim::ble::KEY_LEN + 1);
    struct Case {
        const char* name;
        bool present;
        std::string text;
    } cases[] = {
        {"missing", false, ""},
        {"a line of 15", true, short_line},
        {"a character that is no letter or digit", true, bad_char},
        {"19 keys", true, good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
        {"21 keys", true, good + first_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            vsim::BusPeer ui(kUi);
            ASSERT_TRUE(ui.ok());
            Station st(sb, false);
            st.phone.reset(new vsim::BlePhone(*st.module, vsim::ble::parse_keys(good)));
            ASSERT_EQ(st.phone->keys().size(), size_t(vsim::ble::KEYS));
            if (c.present) {
                ASSERT_TRUE(sb.write(BLE_KEYS_FILE, c.text));
            }
            EXPECT_EQ(rf_ble.load_keys(BLE_KEYS_FILE), -1);
            ASSERT_EQ(rf_ble.start(), 0);
            st.run();
            for (int j : {0, 19})
                EXPECT_EQ(st.phone->unlock("1-1-1", j, ANSWER_WAIT_MS), 1);
            EXPECT_TRUE(ui.messages().empty());
        });
    }
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write(BLE_KEYS_FILE, good));
        EXPECT_EQ(rf_ble.load_keys(BLE_KEYS_FILE), vsim::ble::KEYS);
    });
}

// The frames for the Wiegand output in every form, one sent per pass.
TEST(RfBle, WiegandFrames)
{
    struct Case {
        const char* name;
        const char* features;  // "" an older module
        int mode, bits;
        std::vector<uint8_t> card;
        std::vector<uint8_t> frame;  // without its check byte
        uint64_t value;
        int out_bits;
    } cases[] = {
        {"34 bits, mode 1", "FUN=wiegand", 1, 34, {0x0A, 0x1B, 0x2C, 0x3D},
         {0xB0, 0x0A, 0x00, 0x03, 0x22, 0x3D, 0x2C, 0x1B, 0x0A}, 0x0A1B2C3D, 34},
        {"26 bits, mode 1", "FUN=wiegand", 1, 26, {0x0A, 0x1B, 0x2C, 0x3D},
         {0xB0, 0x09, 0x00, 0x03, 0x1A, 0x2C, 0x1B, 0x0A}, 0x0A1B2C, 26},
        {"58 bits from 4 card bytes", "FUN=wiegand", 1, 58, {0x0A, 0x1B, 0x2C, 0x3D},
         {0xB0, 0x0D, 0x00, 0x03, 0x3A, 0x00, 0x00, 0x00, 0x3D, 0x2C, 0x1B, 0x0A}, 0x0A1B2C3D000000, 58},
        {"58 bits from 7", "FUN=wiegand", 1, 58, {1, 2, 3, 4, 5, 6, 7},
         {0xB0, 0x0D, 0x00, 0x03, 0x3A, 7, 6, 5, 4, 3, 2, 1}, 0x01020304050607, 58},
        {"another width gives 26", "FUN=wiegand", 1, 40, {0x0A, 0x1B, 0x2C, 0x3D},
         {0xB0, 0x09, 0x00, 0x03, 0x1A, 0x2C, 0x1B, 0x0A}, 0x0A1B2C, 26},
        {"mode 0", "FUN=wiegand", 0, 34, {0x3D, 0x2C, 0x1B, 0x00},
         {0xB0, 0x0A, 0x00, 0x03, 0x1A, 0x3D, 0x2C, 0x1B, 0x00}, 0x1B2C3D, 26},
        {"an older module", "", 1, 34, {0x3D, 0x2C, 0x1B, 0x0A},
         {0xB0, 0x09, 0x00, 0x03, 0x3D, 0x2C, 0x1B, 0x0A}, 0x1B2C3D, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            Station st(sb);
            st.module->set_firmware("BLE-4.2", c.features);
            ASSERT_EQ(rf_ble.start(), 0);
            rf_reader.mode(c.mode);
            rf_reader.wiegand_output_bits(c.bits);
            // Written on the device server's thread.
            std::mutex sent_mutex;
            std::vector<std::vector<uint8_t>> sent;
            st.module->set_event_callback([&](const vsim::BleEvent& e) {
                std::lock_guard<std::mutex> lock(sent_mutex);
                if (e.kind == vsim::BleEvent::FROM_HOST)
                    sent.push_back(e.bytes);
            });
            rf_ble.wiegand_out(c.card.data(), int(c.card.size()));
            rf_ble.wiegand_out(c.card.data(), int(c.card.size()));
            rf_ble.process();
            std::vector<std::vector<uint8_t>> first;
            {
                std::lock_guard<std::mutex> lock(sent_mutex);
                first = sent;
            }
            ASSERT_EQ(first.size(), 1u);
            std::vector<uint8_t> want = c.frame;
            uint8_t check = 0;
            for (uint8_t b : want)
                check ^= b;
            want.push_back(check);
            EXPECT_EQ(first[0], want);
            rf_ble.process();
            ASSERT_EQ(st.module->wiegand().size(), 2u);
            EXPECT_EQ(st.module->wiegand()[0].bits, c.out_bits);
            EXPECT_EQ(st.module->wiegand()[0].value, c.value);
            st.module->set_event_callback(nullptr);
            {
                // After the record's last change, before it goes.
                std::lock_guard<std::mutex> lock(sent_mutex);
                sent.clear();
            }
            EXPECT_TRUE(vsim_nothing_rejected(st.module->rejects()));
        });
    }
}

// A card frame from the module reaches the manager with the bytes after the first; a
// frame with a bad check byte, or with a length no frame buffer holds, is dropped and
// the next good one is taken.
TEST(RfBle, ModuleCardFrames)
{
    with_station(false, [](vsim::Sandbox& sb, vsim::BusPeer& ui, Station& st) {
        std::vector<uint8_t> frame = vsim::ble::frame(vsim::ble::CARD, {0x1A, 0x0A, 0x1B, 0x2C});
        ASSERT_EQ(frame.size(), 9u);
        std::vector<uint8_t> bad_check = frame;
        bad_check.back() ^= 1;
        std::vector<uint8_t> too_long = {0xB0, 0xFF, 0xFF, 0x02, 0x1A, 0x0A};
        std::vector<uint8_t> too_short = {0xB0, 0x02, 0x00, 0x02, 0x1A, 0x0A};
        vsim::BusMessage m;
        size_t n = 0;
        for (const std::vector<uint8_t>& junk : {bad_check, too_long, too_short}) {
            st.module->from_phone(junk);
            rf_ble.process();
            EXPECT_EQ(rf_ble.m_rx.used(), 0);
            sb.clock_advance(2000 * 1000);
            st.module->from_phone(frame);
            rf_ble.process();
            ASSERT_TRUE(ui.wait("/ui/w350/card", &m, ANSWER_WAIT_MS, n++));
            EXPECT_EQ(mcutest::fields(m.body),
                      (mcutest::Fields{{"data", "662316"}, {"auth", "1"}, {"reader_type", "0"}}));
        }
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// What the module delivers besides key answers and frames: a chunk of 128 bytes or more
// is read and dropped, one of 127 is handled; data is answered "#00", other messages
// are not answered; "#BOOT" sets the name again.
TEST(RfBle, ModuleTexts)
{
    with_station(false, [](vsim::Sandbox&, vsim::BusPeer&, Station& st) {
        std::vector<std::string> lines;
        st.module->set_event_callback([&](const vsim::BleEvent& e) {
            if (e.kind == vsim::BleEvent::FROM_HOST)
                lines.emplace_back(e.bytes.begin(), e.bytes.end());
        });
        struct Case {
            const char* name;
            std::vector<uint8_t> chunk;
            std::vector<std::string> host_sends;
        } cases[] = {
            {"128 bytes of data", std::vector<uint8_t>(128, 'a'), {}},
            {"255 bytes of a message", std::vector<uint8_t>(255, '#'), {}},
            {"127 bytes of data without a terminator", std::vector<uint8_t>(127, 'a'), {"#00"}},
            {"127 bytes of a message without a terminator", std::vector<uint8_t>(127, '#'), {}},
            {"binary data", {0x01, 0x00, 0x02}, {"#00"}},
            {"another message", bytes("#30#hello"), {}},
            {"the module restarted", bytes("#BOOT"), {"AT+SSID?\r\n"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            lines.clear();
            st.module->from_phone(c.chunk);
            rf_ble.process();
            EXPECT_EQ(st.module->pending(), 0u);
            EXPECT_EQ(lines, c.host_sends);
        }
        st.module->set_event_callback(nullptr);
        EXPECT_TRUE(vsim_nothing_rejected(st.module->rejects()));
    });
}

// "#ALI-DATA=" is the unlock of the one firmware that names that vendor in its version:
// from it the door opens with no key check, as its protocol has it; any other module
// passing the same text on from a phone opens nothing and says so.
TEST(RfBle, AliUnlockOnlyFromThatVendorsModule)
{
    struct Case {
        const char* version;
        bool unlocks;
    } cases[] = {
        {"AliBle 2.0", true},
        {"BLE-4.2", false},
        {"BLE-1.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            vsim::BusPeer ui(kUi);
            ASSERT_TRUE(ui.ok());
            Station st(sb);
            st.module->set_firmware(c.version, "FUN=wiegand");
            ASSERT_EQ(rf_ble.start(), 0);
            testing::internal::CaptureStderr();
            st.module->from_phone(bytes("#ALI-DATA=0123"));
            rf_ble.process();
            std::string err = testing::internal::GetCapturedStderr();
            vsim::BusMessage m;
            EXPECT_EQ(ui.wait(kUnlock, &m, c.unlocks ? ANSWER_WAIT_MS : ANSWER_WAIT_MS / 3), c.unlocks);
            EXPECT_EQ(ui.messages().size(), c.unlocks ? 1u : 0u);
            if (!c.unlocks) {
                EXPECT_NE(err.find("not from the vendor's module, ignored"), std::string::npos) << err;
            }
            EXPECT_EQ(err.find("door: phone unlock through the module (#ALI-DATA)\n") != std::string::npos,
                      c.unlocks)
                << err;
            EXPECT_TRUE(vsim_nothing_rejected(st.module->rejects()));
        });
    }
}

// A challenge is good for 30 s from when it was handed out: a key answer after that
// fails, even with the right key, and the next request gets a fresh challenge. Within
// the window the same phone still unlocks.
TEST(RfBle, ChallengeExpiresAfterThirtySeconds)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        Station st(sb);
        ASSERT_EQ(rf_ble.start(), 0);
        st.run();
        const std::string key = st.phone->keys()[0];

        std::string late = st.phone->challenge(ANSWER_WAIT_MS);
        ASSERT_FALSE(late.empty());
        sb.clock_advance(31LL * 1000000);
        st.phone->send_bytes(st.phone->key_answer(late, key, "1-1-101"));
        EXPECT_EQ(to_phone(*st.module, ANSWER_WAIT_MS / 3), std::vector<std::string>{"#21#1"});
        EXPECT_EQ(ui.messages().size(), 0u);

        std::string stale = st.phone->challenge(ANSWER_WAIT_MS);
        sb.clock_advance(31LL * 1000000);
        std::string fresh = st.phone->challenge(ANSWER_WAIT_MS);
        EXPECT_NE(stale, fresh);
        sb.clock_advance(29LL * 1000000);
        st.phone->send_bytes(st.phone->key_answer(fresh, key, "1-1-101"));
        EXPECT_EQ(to_phone(*st.module, ANSWER_WAIT_MS / 3), std::vector<std::string>{"#21#0"});
        vsim::BusMessage m;
        EXPECT_TRUE(ui.wait(kUnlock, &m, ANSWER_WAIT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(st.module->rejects()));
    });
}

// The challenge comes from the system's secure generator: seeding the process's shared
// generator the same way twice gives two different challenges, each below 10^8.
TEST(RfBle, ChallengeDoesNotFollowTheProcessGenerator)
{
    std::vector<std::string> seen;
    for (int i = 0; i < 4; i++) {
        srand48(7);
        rf_ble.new_challenge();
        std::string c = rf_ble.challenge();
        ASSERT_FALSE(c.empty());
        EXPECT_LT(std::stol(c), 100000000L);
        seen.push_back(c);
    }
    int distinct = 0;
    for (size_t i = 1; i < seen.size(); i++)
        distinct += seen[i] != seen[0];
    EXPECT_GE(distinct, 2);
}
