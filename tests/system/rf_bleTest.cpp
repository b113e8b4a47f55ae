// The Bluetooth module end to end: the real daemon on a door station with the emulated
// module and a phone beside its card reader; phones unlock the door, card numbers go
// out on the Wiegand output.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BleEmu.h"
#include "BlePhone.h"
#include "BleProto.h"
#include "BusPeer.h"
#include "MifareClassicCard.h"
#include "RfTest.h"
#include "vsim_test.h"

using mcutest::Fields;
using rftest::Board;

namespace {

const char* const kKeysFile = "/vesko/cfg/ble_keys.txt";
const int ANSWER_WAIT_MS = 5000;

struct Ble {
    std::shared_ptr<vsim::BleEmu> module = std::make_shared<vsim::BleEmu>();
    std::unique_ptr<vsim::BlePhone> phone;
};

// The door station with its reader chip and its Bluetooth module, a key table
// installed, the daemon started and the module set up.
void boot(vsim::Sandbox& sb, Board* board, Ble* ble)
{
    std::string keys = vsim::ble::make_keys();
    ASSERT_TRUE(sb.write(kKeysFile, keys));
    sb.i2c(1).attach(vsim::ble::I2C_ADDR, ble->module);
    ble->phone.reset(new vsim::BlePhone(*ble->module, vsim::ble::parse_keys(sb.read(kKeysFile))));
    ASSERT_EQ(ble->phone->keys().size(), size_t(vsim::ble::KEYS));
    rftest::boot(sb, board);
    ASSERT_TRUE(sb.wait_stderr("success to set ssid\n", 10000)) << sb.daemon_stderr();
}

// Runs body on the door station booted as boot does it; ui collects its posts.
void with_station(const std::function<void(vsim::Sandbox&, vsim::BusPeer&, Board&, Ble&)>& body)
{
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        vsim::BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        Board board;
        Ble ble;
        boot(sb, &board, &ble);
        if (::testing::Test::HasFatalFailure())
            return;
        body(sb, ui, board, ble);
    });
}

}  // namespace

// A phone with a key of the table unlocks once; one with a wrong key is refused.
TEST(RfBleSystem, PhoneUnlocksTheDoor)
{
    with_station([](vsim::Sandbox& sb, vsim::BusPeer& ui, Board& board, Ble& ble) {
        EXPECT_EQ(sb.read("/var/etc/bt_mac"), "c8:47:8c:10:2a:5e");
        EXPECT_EQ(ble.module->name(), "c8:47:8c:10:2a:5e");

        EXPECT_EQ(ble.phone->unlock("3-2-501", 7, ANSWER_WAIT_MS), 0);
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/w350/unlock", &m, ANSWER_WAIT_MS));
        EXPECT_EQ(mcutest::fields(m.body), (Fields{{"from", "wx"}, {"build", "3"}, {"unit", "2"}, {"room", "501"}}));
        EXPECT_TRUE(sb.wait_stderr("SysBT::do_cmd key ok!\n", ANSWER_WAIT_MS));

        EXPECT_EQ(ble.phone->unlock("3-2-501", -1, ANSWER_WAIT_MS), 1);
        EXPECT_TRUE(sb.wait_stderr("SysBT::do_cmd key match err!\n", ANSWER_WAIT_MS));
        rftest::wait_passes(*board.chip, 3);
        EXPECT_EQ(ui.messages().size(), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(ble.module->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// Phones cut their key answer (30 bytes for this room) into chunks of their own size,
// the last one short: the answer is put together whatever the size.
TEST(RfBleSystem, KeyAnswerInChunksOfAnySize)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        Board board;
        Ble ble;
        boot(sb, &board, &ble);
        size_t unlocked = 0;
        for (int chunk : {20, 8, 16, 30}) {
            SCOPED_TRACE(chunk);
            ble.phone->set_chunk(chunk);
            EXPECT_EQ(ble.phone->unlock("3-2-501", 7, ANSWER_WAIT_MS), 0);
            vsim::BusMessage m;
            ASSERT_TRUE(ui.wait("/ui/w350/unlock", &m, ANSWER_WAIT_MS, unlocked));
            EXPECT_EQ(mcutest::fields(m.body),
                      (Fields{{"from", "wx"}, {"build", "3"}, {"unit", "2"}, {"room", "501"}}));
            unlocked++;
        }
        EXPECT_TRUE(vsim_nothing_rejected(ble.module->rejects()));
    });
}

// A card on the reader and a card number from a phone both go out on the Wiegand
// output, in the frame form of a newer module.
TEST(RfBleSystem, CardsGoOutOnWiegand)
{
    with_station([](vsim::Sandbox& sb, vsim::BusPeer& ui, Board& board, Ble& ble) {
        board.chip->present(std::make_shared<vsim::MifareClassicCard>(std::vector<uint8_t>{0x3D, 0x2C, 0x1B, 0x0A}));
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, ANSWER_WAIT_MS));
        EXPECT_EQ(mcutest::fields(m.body), (Fields{{"data", "1780797"}, {"auth", "1"}, {"reader_type", "0"}}));
        ASSERT_TRUE(vsim::wait_until([&] { return ble.module->wiegand().size() == 1; }, ANSWER_WAIT_MS));
        EXPECT_EQ(ble.module->wiegand()[0].bits, 26);
        EXPECT_EQ(ble.module->wiegand()[0].value, 0x1B2C3Du);
        EXPECT_EQ(ble.module->wiegand()[0].frame, "1" "000110110010110000111101" "0");
        EXPECT_NE(sb.daemon_stdout().find("SysBle tx ---> \nb0, 0a, 00, 03, 1a, 3d, 2c, 1b, 00, "), std::string::npos)
            << sb.daemon_stdout();

        board.chip->lift();
        sb.clock_advance(2000 * 1000);
        ble.phone->send_card({0x0A, 0x1B, 0x2C}, 26);
        ASSERT_TRUE(ui.wait("/ui/w350/card", &m, ANSWER_WAIT_MS, 1));
        EXPECT_EQ(mcutest::fields(m.body), (Fields{{"data", "662316"}, {"auth", "1"}, {"reader_type", "0"}}));
        ASSERT_TRUE(vsim::wait_until([&] { return ble.module->wiegand().size() == 2; }, ANSWER_WAIT_MS));
        EXPECT_EQ(ble.module->wiegand()[1].value, 662316u);
        EXPECT_TRUE(vsim_nothing_rejected(ble.module->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// The reader's power reset stops the module and starts it again: it is set up anew and
// phones unlock as before.
TEST(RfBleSystem, SetUpAgainAfterReaderPowerReset)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        Board board;
        Ble ble;
        std::atomic<int> mac_queries{0};
        ble.module->set_event_callback([&](const vsim::BleEvent& e) {
            if (e.kind == vsim::BleEvent::FROM_HOST && std::string(e.bytes.begin(), e.bytes.end()) == vsim::ble::AT_MAC)
                mac_queries++;
        });
        boot(sb, &board, &ble);
        EXPECT_EQ(mac_queries, 1);
        board.chip->freeze_bus(true);
        usleep(500 * 1000);
        sb.clock_advance(5 * 1000 * 1000);
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process power reset...\n", 20000));
        EXPECT_EQ(mac_queries, 2);
        EXPECT_EQ(ble.phone->unlock("1-1-101", 19, ANSWER_WAIT_MS), 0);
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/w350/unlock", &m, ANSWER_WAIT_MS));
        ble.module->set_event_callback(nullptr);
        EXPECT_TRUE(vsim_nothing_rejected(ble.module->rejects()));
    });
}
