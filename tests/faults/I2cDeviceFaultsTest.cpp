// The door station's I2C devices vanishing from their bus and coming back, with the
// real daemon: the Bluetooth module (passes find nothing to read, what is written to it
// is lost, cards on the reader still reach the user interface; back, phones unlock
// again, and a module that restarted meanwhile is named again when it says so), and
// the card reader chip (its version check fails and its power is cycled; back, cards
// read again). The chip's power reset waits as long as the hardware needs (about 14 s).
#include <unistd.h>

#include <atomic>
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

using rftest::Board;

namespace {

const char kKeysFile[] = "/vesko/cfg/ble_keys.txt";
const int WAIT_MS = 5000;

std::shared_ptr<vsim::MifareClassicCard> card()
{
    return std::make_shared<vsim::MifareClassicCard>(std::vector<uint8_t>{0x3D, 0x2C, 0x1B, 0x0A});
}

// A card held to the reader reaches the user interface; it is lifted afterwards and
// the clock moved past the repeat filter.
bool card_read(vsim::Sandbox& sb, Board& board, vsim::BusPeer& ui)
{
    size_t from = ui.messages().size();
    board.chip->present(card());
    vsim::BusMessage m;
    bool ok = ui.wait("/ui/w350/card", &m, WAIT_MS, from);
    board.chip->lift();
    sb.clock_advance(2000 * 1000);
    return ok;
}

}  // namespace

// The module leaves the bus and comes back twice: as it was, and restarted.
TEST(I2cDeviceFaults, BluetoothModuleVanishesAndComesBack)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        ASSERT_TRUE(sb.write(kKeysFile, vsim::ble::make_keys()));
        std::vector<std::string> keys = vsim::ble::parse_keys(sb.read(kKeysFile));
        auto module = std::make_shared<vsim::BleEmu>();
        sb.i2c(1).attach(vsim::ble::I2C_ADDR, module);
        Board board;
        rftest::boot(sb, &board);
        ASSERT_TRUE(sb.wait_stderr("success to set ssid\n", 10000)) << sb.daemon_stderr();
        std::string name = module->name();

        // Gone: the card's number is posted, its Wiegand output is lost with the module.
        sb.i2c(1).detach(vsim::ble::I2C_ADDR);
        ASSERT_TRUE(card_read(sb, board, ui));
        rftest::wait_passes(*board.chip, 3);
        EXPECT_TRUE(sb.daemon_running());

        // Back as it was: phones unlock, cards go out on the Wiegand output.
        sb.i2c(1).attach(vsim::ble::I2C_ADDR, module);
        vsim::BlePhone phone(*module, keys);
        EXPECT_EQ(phone.unlock("3-2-501", 7, WAIT_MS), 0);
        ASSERT_TRUE(ui.wait("/ui/w350/unlock", nullptr, WAIT_MS));
        ASSERT_TRUE(card_read(sb, board, ui));
        ASSERT_TRUE(vsim::wait_until([&] { return !module->wiegand().empty(); }, WAIT_MS));
        // Only this card's: the one of the module's absence is not sent late.
        rftest::wait_passes(*board.chip, 3);
        EXPECT_EQ(module->wiegand().size(), 1u);

        // Back after a restart that lost its name: named again once it says it restarted.
        sb.i2c(1).detach(vsim::ble::I2C_ADDR);
        // Shared with the module, which the bus keeps after this function's end.
        auto name_queries = std::make_shared<std::atomic<int>>(0);
        auto restarted = std::make_shared<vsim::BleEmu>();
        restarted->set_event_callback([name_queries](const vsim::BleEvent& e) {
            if (e.kind == vsim::BleEvent::FROM_HOST &&
                std::string(e.bytes.begin(), e.bytes.end()) == vsim::ble::AT_SSID_QUERY)
                (*name_queries)++;
        });
        sb.i2c(1).attach(vsim::ble::I2C_ADDR, restarted);
        ASSERT_NE(restarted->name(), name);
        vsim::BlePhone phone2(*restarted, keys);
        phone2.send_text(vsim::ble::MSG_BOOT);
        ASSERT_TRUE(sb.wait_stderr("ble: reboot...\n", WAIT_MS));
        // Named, and asked once more: the set-up is over (what the phone says before that
        // is read away as stale by the set-up's next line).
        ASSERT_TRUE(vsim::wait_until([&] { return *name_queries == 2; }, WAIT_MS));
        EXPECT_EQ(restarted->name(), name);
        size_t unlocks = ui.messages().size();
        EXPECT_EQ(phone2.unlock("1-1-101", 3, WAIT_MS), 0);
        EXPECT_TRUE(ui.wait("/ui/w350/unlock", nullptr, WAIT_MS, unlocks));
        EXPECT_TRUE(vsim_nothing_rejected(module->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(restarted->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// The reader chip leaves the bus: the next version check reads nothing and the power is
// cycled; a chip answering at the address again (fresh from its power-up) reads cards.
TEST(I2cDeviceFaults, ReaderChipVanishesAndComesBack)
{
    rftest::with_reader("", [](vsim::Sandbox& sb, vsim::BusPeer& ui, rftest::Board& board) {
        ASSERT_TRUE(card_read(sb, board, ui));
        // A pass has seen the card go: the reader holds no current card.
        rftest::wait_passes(*board.chip, 1);

        sb.i2c(1).detach(vsim::pn512::I2C_ADDR);
        sb.clock_advance(5 * 1000 * 1000);
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process i2c err(VersionReg=0xFF), reset power!\n", WAIT_MS));
        // The line's watcher passes to the chip that is back (one a line).
        auto back = std::make_shared<vsim::Pn512Emu>();
        board.chip->unfollow_power(sb.gpio(), 3288);
        back->follow_power(sb.gpio(), 3288);
        board.chip = back;
        sb.i2c(1).attach(vsim::pn512::I2C_ADDR, back);
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process power reset...\n", 20000));
        ASSERT_TRUE(card_read(sb, board, ui));
        EXPECT_EQ(mcutest::count_text(sb.daemon_stderr(), "reset power!"), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(back->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}
