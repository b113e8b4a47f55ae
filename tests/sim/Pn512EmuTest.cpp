// The PN512 register model on its own, register by register as the bus reaches it:
// the CRC coprocessor and the frame CRCs on the examples of ISO/IEC 14443-3, the FIFO's
// 64 bytes, the field switch, soft reset, and what the chip would not take.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Iso14443aCard.h"
#include "Iso14443bCard.h"
#include "MifareClassicCard.h"
#include "Pn512Emu.h"
#include "Pn512Proto.h"
#include "Posix.h"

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

    // The radio set up as a reader does it, for type A or type B, with the timer at
    // prescaler and reload.
    void set_up(bool type_b, int prescaler = 2, int reload = 54239)
    {
        w(TX_CONTROL, uint8_t(0x80 | TX_RF_EN));
        w(CONTROL, INITIATOR);
        w(TX_AUTO, type_b ? 0x00 : FORCE_100ASK);
        w(TX_MODE, type_b ? 0x83 : 0x00);
        w(RX_MODE, type_b ? 0x83 : 0x00);
        w(T_PRESCALER, uint8_t(prescaler));
        w(T_RELOAD_H, uint8_t(reload >> 8));
        w(T_RELOAD_L, uint8_t(reload));
    }
    void crc(bool on)
    {
        w(TX_MODE, uint8_t((r(TX_MODE) & ~CRC_EN) | (on ? CRC_EN : 0)));
        w(RX_MODE, uint8_t((r(RX_MODE) & ~CRC_EN) | (on ? CRC_EN : 0)));
    }
    // Sends a frame and returns CommIRqReg once the answer or the timer's end is there
    // (0 when neither came within wait_ms).
    uint8_t send(const std::vector<uint8_t>& bytes, int last_bits = 0, int wait_ms = 2000)
    {
        w(COMMAND, CMD_IDLE);
        w(COMM_IRQ, 0x7F);
        w(T_MODE, uint8_t(T_AUTO | (r(T_MODE) & T_PRESCALER_HI)));
        w(FIFO_LEVEL, FLUSH_BUFFER);
        for (uint8_t b : bytes)
            w(FIFO_DATA, b);
        w(BIT_FRAMING, uint8_t(last_bits));
        w(COMMAND, CMD_TRANSCEIVE);
        w(BIT_FRAMING, uint8_t(START_SEND | last_bits));
        uint8_t irq = 0;
        vsim::wait_until(
            [&] {
                irq = r(COMM_IRQ);
                return (irq & (IRQ_RX | IRQ_TIMER)) != 0;
            },
            wait_ms);
        return irq;
    }
    std::vector<uint8_t> fifo()
    {
        std::vector<uint8_t> out(r(FIFO_LEVEL));
        for (uint8_t& b : out)
            b = r(FIFO_DATA);
        return out;
    }
    // REQA, anticollision and select of cascade level 1; the IRQ flags of the select.
    uint8_t select_level1()
    {
        crc(false);
        send({vsim::iso14443::REQA}, 7);
        send({vsim::iso14443::SEL_CL1, vsim::iso14443::NVB_ANTICOLL});
        std::vector<uint8_t> snr = fifo();
        crc(true);
        std::vector<uint8_t> sel = {vsim::iso14443::SEL_CL1, vsim::iso14443::NVB_SELECT};
        sel.insert(sel.end(), snr.begin(), snr.end());
        return send(sel);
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

// Errors as the chip raises them: a damaged SAK raises ErrIRq beside RxIRq (and TxIRq
// for the frame sent) with the ErrorReg bit of what the damage broke.
TEST(Pn512Emu, ErrorsOfADamagedAnswer)
{
    struct Case {
        const char* name;
        vsim::RfDamage damage;
        uint8_t errors;
    } cases[] = {
        {"none", vsim::RF_DAMAGE_NONE, 0},
        {"parity", vsim::RF_DAMAGE_PARITY, ERR_PARITY | ERR_CRC},
        {"two bits of a byte", vsim::RF_DAMAGE_CRC, ERR_CRC},
        {"broken frame", vsim::RF_DAMAGE_PROTOCOL, ERR_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chip chip;
        auto card = std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08);
        card->set_noise(c.damage == vsim::RF_DAMAGE_NONE ? 0 : 3, c.damage);
        chip.emu.present(card);
        chip.set_up(false);
        uint8_t irq = chip.select_level1();
        EXPECT_EQ(irq & (IRQ_TX | IRQ_RX | IRQ_ERR | IRQ_TIMER), IRQ_TX | IRQ_RX | (c.errors ? IRQ_ERR : 0));
        EXPECT_EQ(chip.r(ERROR), c.errors);
        EXPECT_TRUE(chip.emu.rejects().entries().empty());
    }
}

// Two cards whose anticollision answers differ: CollErr, CollReg's position of the first
// differing bit (1 for the first bit), and with ValuesAfterColl clear the bits after it
// read 0.
TEST(Pn512Emu, CollisionAndItsPosition)
{
    struct Case {
        std::vector<uint8_t> a, b;
        uint8_t pos;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x04}, {0x00, 0x02, 0x03, 0x04}, 1},
        {{0x11, 0x02, 0x03, 0x04}, {0x11, 0x06, 0x03, 0x04}, 11},
        {{0x11, 0x22, 0x33, 0x80}, {0x11, 0x22, 0x33, 0x00}, 0},  // the 32nd bit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.pos));
        Chip chip;
        chip.emu.present(std::make_shared<vsim::Iso14443aCard>(c.a, 0x08));
        chip.emu.present(std::make_shared<vsim::Iso14443aCard>(c.b, 0x08));
        chip.set_up(false);
        chip.send({vsim::iso14443::REQA}, 7);
        chip.w(COLL, 0x00);
        uint8_t irq = chip.send({vsim::iso14443::SEL_CL1, vsim::iso14443::NVB_ANTICOLL});
        EXPECT_EQ(irq & (IRQ_RX | IRQ_ERR), IRQ_RX | IRQ_ERR);
        EXPECT_EQ(chip.r(ERROR), ERR_COLL);
        EXPECT_EQ(chip.r(COLL), c.pos);
        std::vector<uint8_t> got = chip.fifo();
        ASSERT_EQ(got.size(), 5u);
        int first = c.pos == 0 ? 31 : c.pos - 1;
        for (int bit = first + 1; bit < 40; bit++)
            EXPECT_EQ(got[size_t(bit / 8)] >> (bit % 8) & 1, 0) << bit;
    }
}

// The timer runs at the prescaler and reload set: a card later than it leaves TimerIRq
// and no RxIRq when the time is up; one within it stops the timer.
TEST(Pn512Emu, TimerAgainstASlowCard)
{
    Chip chip;
    auto card = std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08);
    chip.emu.present(card);
    // 1 ms: prescaler 0, reload 13559.
    chip.set_up(false, 0, 13559);
    // Late enough that a busy machine cannot read the flags only after both.
    card->set_slow_ms(3000);
    uint8_t irq = chip.send({vsim::iso14443::REQA}, 7);
    EXPECT_EQ(irq & (IRQ_RX | IRQ_TIMER), IRQ_TIMER);
    // The late answer still arrives, after the time was up.
    EXPECT_TRUE(vsim::wait_until([&] { return (chip.r(COMM_IRQ) & IRQ_RX) != 0; }, 10000));

    // About 20 s (prescaler 0x7FF, reload 0xFFFF): the card's 1 ms is well within it.
    chip.w(COMMAND, CMD_IDLE);
    chip.w(TX_CONTROL, 0x80);
    chip.set_up(false, 0xFF, 0xFFFF);
    chip.w(T_MODE, 0x07);
    card->set_slow_ms(1);
    irq = chip.send({vsim::iso14443::REQA}, 7);
    EXPECT_EQ(irq & (IRQ_RX | IRQ_TIMER), IRQ_RX);
    EXPECT_TRUE(chip.emu.rejects().entries().empty());
}

// ISO 14443-3: a REQA while READY sends the card back to IDLE without an answer; the
// next REQA wakes it again.
TEST(Pn512Emu, ReqaInReadyGoesBackToIdle)
{
    Chip chip;
    chip.emu.present(std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08));
    chip.set_up(false, 0, 13559);
    EXPECT_EQ(chip.send({vsim::iso14443::REQA}, 7) & IRQ_RX, IRQ_RX);
    EXPECT_EQ(chip.send({vsim::iso14443::REQA}, 7) & (IRQ_RX | IRQ_TIMER), IRQ_TIMER);
    EXPECT_EQ(chip.send({vsim::iso14443::REQA}, 7) & IRQ_RX, IRQ_RX);
    EXPECT_TRUE(chip.emu.rejects().entries().empty());
}

// A type B card answers ATTRIB with the CID that the reader gave in its Param 4.
TEST(Pn512Emu, AttribAnsweredWithTheGivenCid)
{
    for (uint8_t cid : {0, 1, 7}) {
        SCOPED_TRACE(int(cid));
        Chip chip;
        chip.emu.present(std::make_shared<vsim::Iso14443bCard>(std::array<uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4},
                                                               std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
        chip.set_up(true);
        EXPECT_EQ(chip.send({vsim::iso14443::REQB, 0x00, 0x00}) & IRQ_RX, IRQ_RX);
        chip.fifo();
        EXPECT_EQ(chip.send({vsim::iso14443::ATTRIB, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x08, 0x01, cid}) & IRQ_RX, IRQ_RX);
        EXPECT_EQ(chip.fifo(), std::vector<uint8_t>{cid});
        EXPECT_TRUE(chip.emu.rejects().entries().empty());
    }
}

// Mifare Classic authentication: the sector's key turns the chip's encryption on; a
// wrong key is NAKed (4 bits), which ends MFAuthent on a protocol error. On a 4K card
// sectors 32 to 39 have 16 blocks each from block 128.
TEST(Pn512Emu, ClassicAuthenticationAndLargeSectors)
{
    struct Case {
        int block;
        bool right_key;
        bool on;
    } cases[] = {
        {9, true, true}, {9, false, false}, {146, true, true}, {146, false, false}, {134, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        Chip chip;
        auto card = std::make_shared<vsim::MifareClassicCard>(std::vector<uint8_t>{1, 2, 3, 4},
                                                              vsim::MifareClassicCard::SECTORS_4K);
        const vsim::MifareClassicCard::Key key = {1, 2, 3, 4, 5, 6};
        card->set_key(2, false, key);
        card->set_key(33, false, key);
        EXPECT_EQ(card->sector_of(146), 33);
        EXPECT_EQ(card->sector_of(134), 32);
        EXPECT_EQ(card->sector_of(255), 39);
        chip.emu.present(card);
        chip.set_up(false);
        EXPECT_EQ(chip.select_level1() & IRQ_RX, IRQ_RX);
        chip.w(COMM_IRQ, 0x7F);
        chip.w(FIFO_LEVEL, FLUSH_BUFFER);
        std::vector<uint8_t> auth = {vsim::mifare::AUTH_A, uint8_t(c.block)};
        for (int i = 0; i < 6; i++)
            auth.push_back(c.right_key ? key[size_t(i)] : 0xFF);
        auth.insert(auth.end(), {1, 2, 3, 4});
        for (uint8_t b : auth)
            chip.w(FIFO_DATA, b);
        chip.w(COMMAND, CMD_MF_AUTHENT);
        uint8_t irq = chip.r(COMM_IRQ);
        EXPECT_EQ(chip.r(STATUS2) & MF_CRYPTO1_ON, c.on ? MF_CRYPTO1_ON : 0);
        EXPECT_EQ(irq & (IRQ_IDLE | IRQ_ERR), c.on ? IRQ_IDLE : IRQ_IDLE | IRQ_ERR);
        EXPECT_EQ(chip.r(ERROR), c.on ? 0 : ERR_PROTOCOL);
        EXPECT_EQ(card->naks(), c.on ? 0 : 1);
    }
}

// The radio works only as set up: each register out of place is named, and no card
// answers.
TEST(Pn512Emu, RadioOnlyAsSetUp)
{
    struct Case {
        const char* name;
        uint8_t reg, value;
        const char* named;
    } cases[] = {
        {"no Initiator", CONTROL, 0x00, "ControlReg"},
        {"one antenna driver", TX_CONTROL, 0x81, "TxControlReg"},
        {"10 % ASK for type A", TX_AUTO, 0x00, "TxAutoReg"},
        {"212 kbit/s sent", TX_MODE, 0x10, "TxModeReg"},
        {"212 kbit/s received", RX_MODE, 0x10, "RxModeReg"},
        {"type B reception", RX_MODE, 0x03, "RxModeReg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chip chip;
        chip.emu.present(std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08));
        chip.set_up(false, 0, 13559);
        chip.w(c.reg, c.value);
        EXPECT_EQ(chip.send({vsim::iso14443::REQA}, 7, 300) & IRQ_RX, 0);
        std::vector<std::string> rejects = chip.emu.rejects().entries();
        ASSERT_FALSE(rejects.empty());
        EXPECT_NE(rejects[0].find(c.named), std::string::npos) << rejects[0];
    }
}
