// The PN512 register model on its own, register by register as the bus reaches it:
// the CRC coprocessor and the frame CRCs on the examples of ISO/IEC 14443-3, the FIFO's
// 64 bytes, the field switch, soft reset, and what the chip would not take.
#include <gtest/gtest.h>

#include <vector>

#include "Pn512Emu.h"
#include "Pn512Proto.h"

using namespace vsim::pn512;

namespace {

struct Chip {
    vsim::Pn512Emu emu;

    void w(uint8_t reg, uint8_t value)
    {
        const uint8_t b[2] = {reg, value};
        ASSERT_TRUE(emu.write(b, 2));
    }
    uint8_t r(uint8_t reg)
    {
        uint8_t v = 0;
        EXPECT_TRUE(emu.write(&reg, 1));
        EXPECT_TRUE(emu.read(&v, 1));
        return v;
    }
};

struct CrcCase {
    std::vector<uint8_t> data;
    bool type_b;
    uint8_t first, second;  // in the order they are sent
};

// ISO/IEC 14443-3 Annex B's examples.
const CrcCase CRC_CASES[] = {
    {{0x00, 0x00}, false, 0xA0, 0x1E},
    {{0x12, 0x34}, false, 0x26, 0xCF},
    {{0x00, 0x00, 0x00}, true, 0xCC, 0xC6},
    {{0x0F, 0xAA, 0xFF}, true, 0xFC, 0xD1},
};

}  // namespace

TEST(Pn512Emu, FrameCrcOfTheStandardsExamples)
{
    for (const CrcCase& c : CRC_CASES) {
        std::vector<uint8_t> frame = c.data;
        vsim::iso14443::append_crc(&frame, c.type_b);
        ASSERT_EQ(frame.size(), c.data.size() + 2);
        EXPECT_EQ(frame[frame.size() - 2], c.first);
        EXPECT_EQ(frame[frame.size() - 1], c.second);
        EXPECT_TRUE(vsim::iso14443::check_crc(&frame, c.type_b));
        EXPECT_EQ(frame, c.data) << "the check takes the CRC off";
        frame.push_back(uint8_t(c.first ^ 0x01));
        frame.push_back(c.second);
        EXPECT_FALSE(vsim::iso14443::check_crc(&frame, c.type_b));
    }
}

// CalcCRC over the FIFO with ModeReg's CRC_A preset (6363) puts the CRC in
// CRCResultReg, high byte in the MSB register, and raises CRCIRq.
TEST(Pn512Emu, CalcCrcWithTheTypeAPreset)
{
    for (const CrcCase& c : CRC_CASES) {
        if (c.type_b)
            continue;
        Chip chip;
        chip.w(MODE, 0x3D);
        for (uint8_t b : c.data)
            chip.w(FIFO_DATA, b);
        chip.w(COMMAND, CMD_CALC_CRC);
        EXPECT_EQ(chip.r(CRC_RESULT_LSB), c.first);
        EXPECT_EQ(chip.r(CRC_RESULT_MSB), c.second);
        EXPECT_EQ(chip.r(FIFO_LEVEL), 0);
        EXPECT_TRUE(chip.emu.rejects().entries().empty());
    }
}

// The FIFO holds 64 bytes: a 65th sets BufferOvfl and is lost; FlushBuffer empties it
// and clears the flag.
TEST(Pn512Emu, FifoOfSixtyFourBytes)
{
    Chip chip;
    for (int i = 0; i < 65; i++)
        chip.w(FIFO_DATA, uint8_t(i));
    EXPECT_EQ(chip.r(FIFO_LEVEL), 64);
    EXPECT_EQ(chip.r(ERROR) & ERR_BUFFER_OVFL, ERR_BUFFER_OVFL);
    EXPECT_EQ(chip.r(FIFO_DATA), 0);
    EXPECT_EQ(chip.r(FIFO_LEVEL), 63);
    chip.w(FIFO_LEVEL, FLUSH_BUFFER);
    EXPECT_EQ(chip.r(FIFO_LEVEL), 0);
    EXPECT_EQ(chip.r(ERROR) & ERR_BUFFER_OVFL, 0);
}

// The antenna drivers switch the field; soft reset puts the registers back and the
// field off; VersionReg reads what the test set.
TEST(Pn512Emu, FieldSoftResetAndVersion)
{
    Chip chip;
    EXPECT_EQ(chip.r(VERSION), 0x82);
    chip.emu.set_version(0x71);
    EXPECT_EQ(chip.r(VERSION), 0x71);
    EXPECT_FALSE(chip.emu.field());
    chip.w(TX_CONTROL, uint8_t(0x80 | TX_RF_EN));
    EXPECT_TRUE(chip.emu.field());
    chip.w(T_MODE, 0x8D);
    chip.w(COMMAND, CMD_SOFT_RESET);
    EXPECT_FALSE(chip.emu.field());
    EXPECT_EQ(chip.r(T_MODE), 0x00);
    EXPECT_EQ(chip.r(TX_CONTROL), 0x80);
    EXPECT_EQ(chip.r(MODE), 0x3F);
    EXPECT_TRUE(chip.emu.rejects().entries().empty());
}

// What the chip would not take is refused into its log, one entry each.
TEST(Pn512Emu, RefusesWhatTheChipWouldNotTake)
{
    Chip chip;
    chip.w(VERSION, 0x12);
    chip.w(COMMAND, CMD_RANDOM_ID);
    const uint8_t beyond[2] = {0x40, 0x00};
    EXPECT_TRUE(chip.emu.write(beyond, 2));
    chip.w(COMMAND, CMD_TRANSCEIVE);
    chip.w(BIT_FRAMING, START_SEND);  // nothing in the FIFO
    EXPECT_EQ(chip.emu.rejects().count(), 4u);
    EXPECT_EQ(chip.r(VERSION), 0x82);
}

// A frozen bus acknowledges nothing until the power is cycled.
TEST(Pn512Emu, FrozenBusUntilPowerCycle)
{
    Chip chip;
    chip.emu.freeze_bus(true);
    const uint8_t reg = VERSION;
    EXPECT_FALSE(chip.emu.write(&reg, 1));
    chip.emu.power(false);
    chip.emu.power(true);
    EXPECT_EQ(chip.r(VERSION), 0x82);
    EXPECT_EQ(chip.emu.power_cycles(), 1);
}
