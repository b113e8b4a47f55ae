// The card reader chip's recovery with the real daemon: a chip that stops answering on
// the bus, one that stops signalling completion, one whose version goes out of range;
// each power-cycled through its board's supply line, after which cards read again.
// Power resets wait as long as the hardware needs (about 14 s each).
#include <memory>
#include <string>
#include <vector>

#include "BusPeer.h"
#include "GpioProto.h"
#include "MifareClassicCard.h"
#include "RfTest.h"
#include "vsim_test.h"

using rftest::Board;

namespace {

// A card is read again after the recovery.
void expect_reading(vsim::Sandbox& sb, Board& board, vsim::BusPeer& ui)
{
    size_t from = ui.messages().size();
    sb.clock_advance(2000 * 1000);
    board.chip->present(std::make_shared<vsim::MifareClassicCard>(std::vector<uint8_t>{0x3D, 0x2C, 0x1B, 0x0A}));
    vsim::BusMessage m;
    ASSERT_TRUE(ui.wait("/ui/w350/card", &m, 5000, from));
    EXPECT_EQ(mcutest::fields(m.body), (mcutest::Fields{{"data", "1780797"}, {"auth", "1"}, {"reader_type", "0"}}));
}

// The supply line went to 0 and back to 1, in that order, and nothing else of it.
void expect_power_cycle(vsim::Sandbox& sb, const std::string& main, const std::string& sub)
{
    std::vector<int> values;
    for (const vsim::GpioCall& c : sb.gpio().calls())
        if (c.cmd == vsim::gpio::SET && c.main == main && c.sub == sub)
            values.push_back(c.data);
    EXPECT_EQ(values, (std::vector<int>{0, 1}));
}

}  // namespace

// A Rockchip door station: the bus freezes; the version check of the pass reads 0xFF
// (the failing reads stop touching the bus after 33) and "rk"/"rfid" cycles the power.
TEST(RfRecovery, BusFreezeOnRockchip)
{
    rftest::with_reader("", [](vsim::Sandbox& sb, vsim::BusPeer& ui, rftest::Board& board) {
        sb.gpio().clear();
        board.chip->freeze_bus(true);
        usleep(500 * 1000);
        sb.clock_advance(5 * 1000 * 1000);
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process i2c err(VersionReg=0xFF), reset power!\n", 5000));
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process power reset...\n", 20000));
        EXPECT_EQ(board.chip->power_cycles(), 1);
        expect_power_cycle(sb, "rk", "rfid");
        expect_reading(sb, board, ui);
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}

// An A33 door station (family 4): the chip stops signalling completion; more than 10
// timed-out exchanges in a row cycle "gsensor_para"/"gsensor_int1", with the reader's
// I2C lines held low meanwhile and released after.
TEST(RfRecovery, StalledChipOnFamily4)
{
    rftest::with_reader(vsim_board("sun8i"), "", 4, [](vsim::Sandbox& sb, vsim::BusPeer& ui, rftest::Board& board) {
        sb.gpio().clear();
        board.chip->hang(true);
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::Pcd_Comm error(-1).\n", 5000));
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process Pcd_Comm err, power reset...\n", 10000));
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process power reset...\n", 20000));
        EXPECT_EQ(board.chip->power_cycles(), 1);
        expect_power_cycle(sb, "gsensor_para", "gsensor_int1");
        using namespace vsim::gpio;
        const std::vector<std::string> held_low = {std::to_string(START) + ":0", std::to_string(DIR) + ":1",
                                                   std::to_string(SET) + ":0", std::to_string(DIR) + ":0",
                                                   std::to_string(STOP) + ":0"};
        for (const char* line : {"twi_scl", "twi_sda"}) {
            std::vector<std::string> calls;
            for (const vsim::GpioCall& c : sb.gpio().calls())
                if (c.main == "twi1" && c.sub == line)
                    calls.push_back(std::to_string(c.cmd) + ":" + std::to_string(c.data));
            EXPECT_EQ(calls, held_low) << line;
        }
        expect_reading(sb, board, ui);
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}

// A version out of range on the pass's check (0xF0 here) resets the power as well.
TEST(RfRecovery, VersionOutOfRange)
{
    rftest::with_reader("", [](vsim::Sandbox& sb, vsim::BusPeer& ui, rftest::Board& board) {
        // The check's clock starts at the first pass, after the reader thread has looked
        // for the Bluetooth module: the clock moves past it only then.
        rftest::wait_passes(*board.chip, 1);
        board.chip->set_version(0xF0);
        sb.clock_advance(5 * 1000 * 1000);
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process i2c err(VersionReg=0xF0), reset power!\n", 5000));
        board.chip->set_version(0xEF);
        ASSERT_TRUE(sb.wait_stderr("sys_rf_pn512::process power reset...\n", 20000));
        // With 0xEF the next checks pass.
        sb.clock_advance(5 * 1000 * 1000);
        rftest::wait_passes(*board.chip, 2);  // the second ends after a check on the new clock
        EXPECT_EQ(mcutest::count_text(sb.daemon_stderr(), "reset power!"), 1u);
        expect_reading(sb, board, ui);
    });
}
