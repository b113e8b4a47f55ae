// The PN512 driver in process against the emulated chip: the probe's version bounds,
// the timer's values, the SL3 session keys of the worked example, and answers whose
// length the FIFO level misstates.
#include <string.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Iso14443aCard.h"
#include "Iso14443bCard.h"
#include "Pn512Emu.h"
#include "Pn512Proto.h"
#include "RfTest.h"
#include "rf_aes.h"
#include "sys_rf_pn512.h"
#include "vsim_test.h"

namespace {

std::shared_ptr<vsim::Pn512Emu> attach(vsim::Sandbox& sb, uint8_t version)
{
    auto chip = std::make_shared<vsim::Pn512Emu>();
    chip->set_version(version);
    chip->follow_power(sb.gpio(), 3288);
    sb.i2c(1).attach(vsim::pn512::I2C_ADDR, chip);
    return chip;
}

// The chip with a FIFO level register that reads what a test sets (a faulty bus, or an
// answer shorter than the frame it came in): every other register is the chip's.
class LevelChip : public vsim::I2cChip {
public:
    explicit LevelChip(std::shared_ptr<vsim::Pn512Emu> chip) : m_chip(std::move(chip)) {}

    bool write(const uint8_t* data, int length) override
    {
        if (length > 0)
            m_pointer = data[0];
        return m_chip->write(data, length);
    }
    bool read(uint8_t* data, int length) override
    {
        if (!m_chip->read(data, length))
            return false;
        if (m_pointer == PN512_FIFO_LEVEL && m_level >= 0)
            memset(data, m_level, size_t(length));
        return true;
    }
    void set_level(int level) { m_level = level; }

private:
    std::shared_ptr<vsim::Pn512Emu> m_chip;
    uint8_t m_pointer = 0;
    std::atomic<int> m_level{-1};  // set by the test, read on the device server's thread
};

std::shared_ptr<LevelChip> attach_level(vsim::Sandbox& sb, const std::shared_ptr<vsim::Pn512Emu>& chip)
{
    auto level = std::make_shared<LevelChip>(chip);
    chip->follow_power(sb.gpio(), 3288);
    sb.i2c(1).attach(vsim::pn512::I2C_ADDR, level);
    return level;
}

// Activates a 7-byte ISO 14443-4 card up to its PPS, as the SL3 path does.
void activate_sl3(sys_rf_pn512& drv)
{
    drv.Pcd_SetRF(PCD_FIELD_ON);
    drv.Pcd_ConfigISOType(PCD_ISO14443_A);
    uint8_t atqa[2];
    ASSERT_EQ(drv.TypeA_Request(atqa), 0);
    uint8_t snr[5], sak = 0;
    ASSERT_EQ(drv.TypeA_Anticollision(PICC_ANTICOLL1, snr), 0);
    ASSERT_EQ(drv.TypeA_Select(PICC_ANTICOLL1, snr, &sak), 0);
    ASSERT_EQ(drv.TypeA_Anticollision(PICC_ANTICOLL2, snr), 0);
    ASSERT_EQ(drv.TypeA_Select(PICC_ANTICOLL2, snr, &sak), 0);
    ASSERT_EQ(sak, 0x20);
    ASSERT_EQ(drv.Mifare_RATS(), 0);
    ASSERT_EQ(drv.Mifare_PPS(), 0);
}

// The key of the SL3 worked example.
const vsim::MifarePlusSl3Card::Bytes16 kExampleKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                                      0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

const uint8_t GUARD = 0xA5;

bool guard_intact(const std::vector<uint8_t>& buf, size_t from)
{
    for (size_t i = from; i < buf.size(); i++)
        if (buf[i] != GUARD)
            return false;
    return true;
}

}  // namespace

TEST(Pn512, VersionBoundsPresent)
{
    for (uint8_t version : {0x71, 0xEF}) {
        vsim_run(vsim::Options(), [version](vsim::Sandbox& sb) {
            auto chip = attach(sb, version);
            sys_rf_pn512 drv;
            testing::internal::CaptureStderr();
            EXPECT_EQ(drv.start(), 0);
            char line[80];
            snprintf(line, sizeof(line), "sys_rf_pn512::start version=0x%02X i2c detect ok.\n", version);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
            EXPECT_EQ(drv.m_haved, 1);
            EXPECT_EQ(chip->power_cycles(), 0);
        });
    }
}

// 0x70 (and 0xF0, by the same comparison) is no chip: five rounds, each ending in a
// power reset, then the failure (about 26 s).
TEST(Pn512, VersionBelowRangeIsNoChip)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        auto chip = attach(sb, 0x70);
        sys_rf_pn512 drv;
        testing::internal::CaptureStderr();
        EXPECT_EQ(drv.start(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "sys_rf_pn512::start i2c detect err...\n");
        EXPECT_EQ(drv.m_haved, 0);
        EXPECT_EQ(chip->power_cycles(), 5);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

TEST(Pn512, TimerValues)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        auto chip = attach(sb, 0x82);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        struct Case {
            int ms;
            int prescaler;
            int reload;
        } cases[] = {{1, 0, 13559}, {10, 1, 45199}, {15, 2, 40679}, {20, 2, 54239}};
        for (const Case& c : cases) {
            drv.Pcd_SetTimer(c.ms);
            EXPECT_EQ(chip->reg(vsim::pn512::T_PRESCALER), c.prescaler) << c.ms;
            EXPECT_EQ(chip->reg(vsim::pn512::T_RELOAD_H) << 8 | chip->reg(vsim::pn512::T_RELOAD_L), c.reload) << c.ms;
        }
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// RndA = 00 01 ... 0F and RndB = 10 11 ... 1F give Kenc and Kmac as the encryptions of
// 0B 0C 0D 0E 0F 1B 1C 1D 1E 1F 10 10 10 10 10 11 and 07 08 09 0A 0B 17 18 19 1A 1B 10
// 10 10 10 10 22; the card's own derivation agrees. With a key that is not all zeros.
TEST(Pn512, Sl3SessionKeysOfTheExample)
{
    const uint8_t* key = kExampleKey.data();
    uint8_t rnd_a[16], rnd_b[16];
    for (int i = 0; i < 16; i++) {
        rnd_a[i] = uint8_t(i);
        rnd_b[i] = uint8_t(0x10 + i);
    }
    const uint8_t enc_in[16] = {0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x1B, 0x1C, 0x1D,
                                0x1E, 0x1F, 0x10, 0x10, 0x10, 0x10, 0x10, 0x11};
    const uint8_t mac_in[16] = {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x17, 0x18, 0x19,
                                0x1A, 0x1B, 0x10, 0x10, 0x10, 0x10, 0x10, 0x22};
    uint8_t want_enc[16], want_mac[16];
    ASSERT_EQ(aes_encrypt(key, enc_in, 16, want_enc), 0);
    ASSERT_EQ(aes_encrypt(key, mac_in, 16, want_mac), 0);

    uint8_t kenc[16], kmac[16];
    ASSERT_EQ(sys_rf_pn512::Mifare_SessionKeys(key, rnd_a, rnd_b, kenc, kmac), 0);
    EXPECT_EQ(memcmp(kenc, want_enc, 16), 0);
    EXPECT_EQ(memcmp(kmac, want_mac, 16), 0);

    uint8_t card_enc[16], card_mac[16];
    ASSERT_TRUE(vsim::mifare::session_keys(key, rnd_a, rnd_b, card_enc, card_mac));
    EXPECT_EQ(memcmp(card_enc, want_enc, 16), 0);
    EXPECT_EQ(memcmp(card_mac, want_mac, 16), 0);
}

// The whole First Authenticate in process against the card, whose RndB is fixed to the
// example's: both sides end with the same session keys.
TEST(Pn512, Sl3FirstAuthenticateAgreesWithTheCard)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        auto chip = attach(sb, 0x82);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        auto card = rftest::sl3_card({1, 2, 3, 4, 5, 6, 7}, kExampleKey);
        vsim::MifarePlusSl3Card::Bytes16 rnd_b;
        for (int i = 0; i < 16; i++)
            rnd_b[size_t(i)] = uint8_t(0x10 + i);
        card->set_rnd_b(rnd_b);
        card->set_ti({0xCA, 0xFE, 0xBA, 0xBE});
        chip->present(card);
        ASSERT_NO_FATAL_FAILURE(activate_sl3(drv));
        mf4Session session;
        memset(&session, 0, sizeof(session));
        const uint8_t key_addr[2] = {0x40, 0x04};
        ASSERT_EQ(drv.Mifare_Auth(&session, key_addr, kExampleKey.data()), 0);
        vsim::MfpSession theirs = card->session();
        EXPECT_EQ(memcmp(session.RndB, theirs.rnd_b.data(), 16), 0);
        EXPECT_EQ(memcmp(session.RndA, theirs.rnd_a.data(), 16), 0);
        EXPECT_EQ(memcmp(session.TI, theirs.ti.data(), 4), 0);
        EXPECT_EQ(memcmp(session.Kenc, theirs.kenc.data(), 16), 0);
        EXPECT_EQ(memcmp(session.Kmac, theirs.kmac.data(), 16), 0);
        EXPECT_EQ(session.KeyNum, 0x4004);

        uint8_t data[MFP_READ_ANSWER] = {};
        EXPECT_EQ(drv.Mifare_rBlock(&session, 9, data), 0);
        EXPECT_EQ(session.R_Ctr, 1);
        EXPECT_EQ(card->reads(), 1);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// The reader's random number of the SL3 authentication comes from the system's secure
// generator: two authentications in the same clock second (a clock that the network
// sets may show the same second again) use different numbers. A read answer is taken
// only when its MAC checks under the session's key and the counter after the read:
// an answer whose MAC does not check (a replayed or forged one) fails the read.
TEST(Pn512, Sl3RandomIsFreshAndReadAnswerMacIsChecked)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        auto chip = attach(sb, 0x82);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        const vsim::MifarePlusSl3Card::Bytes16 key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                                       0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
        auto card = std::make_shared<vsim::MifarePlusSl3Card>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7});
        card->set_key(0x4004, key);
        card->set_block(9, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0});
        chip->present(card);
        const uint8_t key_addr[2] = {0x40, 0x04};

        // Each session on a fresh activation, as the reader makes one per card.
        std::vector<std::array<uint8_t, 16>> seen;
        for (int i = 0; i < 3; i++) {
            drv.Pcd_SetRF(PCD_FIELD_OFF);
            activate_sl3(drv);
            sb.clock_set(1700000000);
            mf4Session session;
            memset(&session, 0, sizeof(session));
            ASSERT_EQ(drv.Mifare_Auth(&session, key_addr, key.data()), 0);
            seen.push_back(card->session().rnd_a);
            uint8_t data[MFP_READ_ANSWER] = {};
            EXPECT_EQ(drv.Mifare_rBlock(&session, 9, data), 0);
            EXPECT_EQ(data[1], 0x11);
        }
        EXPECT_NE(seen[0], seen[1]);
        EXPECT_NE(seen[1], seen[2]);
        EXPECT_NE(seen[0], seen[2]);

        card->set_answer_mac_fault(true);
        drv.Pcd_SetRF(PCD_FIELD_OFF);
        activate_sl3(drv);
        mf4Session session;
        memset(&session, 0, sizeof(session));
        ASSERT_EQ(drv.Mifare_Auth(&session, key_addr, key.data()), 0);
        uint8_t data[MFP_READ_ANSWER] = {};
        EXPECT_EQ(drv.Mifare_rBlock(&session, 9, data), -1);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// A FIFO level read above the FIFO's 64 bytes fills at most the 64-byte answer buffer
// the exchange is given.
TEST(Pn512, FifoLevelAboveSixtyFourKeepsToTheBuffer)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        auto chip = std::make_shared<vsim::Pn512Emu>();
        auto level = attach_level(sb, chip);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        chip->present(std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08));
        for (int reported : {0x41, 0x7F, 0xFF}) {
            SCOPED_TRACE(reported);
            // The field cycled, so the card answers REQA again.
            drv.Pcd_SetRF(PCD_FIELD_OFF);
            drv.Pcd_SetRF(PCD_FIELD_ON);
            drv.Pcd_ConfigISOType(PCD_ISO14443_A);
            level->set_level(reported);
            std::vector<uint8_t> buf(PN512_FIFO_SIZE + 16, GUARD);
            const uint8_t reqa = PICC_REQA;
            drv.w8(PN512_BIT_FRAMING, 0x07);
            drv.Pcd_SetTimer(20);  // the chip's timer runs from the end of the frame
            int bits = -1;
            EXPECT_EQ(drv.Pcd_Comm(PCD_TRANSCEIVE, &reqa, 1, buf.data(), &bits), PCD_OK);
            EXPECT_EQ(bits, PN512_FIFO_SIZE * 8);
            EXPECT_TRUE(guard_intact(buf, PN512_FIFO_SIZE));
            level->set_level(-1);
        }
    });
}

// Answers shorter than the command asks for are refused without reading past them: an
// I-block without its PCB and CID, a type B ATQB without its PUPI; an I-block longer
// than the caller's room is cut to it.
TEST(Pn512, AnswersShorterOrLongerThanAsked)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        auto chip = std::make_shared<vsim::Pn512Emu>();
        auto level = attach_level(sb, chip);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        chip->present(rftest::sl3_card({1, 2, 3, 4, 5, 6, 7}, {}));
        ASSERT_NO_FATAL_FAILURE(activate_sl3(drv));

        const uint8_t first_auth[4] = {MFP_FIRST_AUTH, 0x04, 0x40, 0x00};
        std::vector<uint8_t> out(MFP_READ_ANSWER + 16, GUARD);
        int outlen = MFP_READ_ANSWER;
        level->set_level(1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(drv.Mifare_ExchangeRAW14a(first_auth, sizeof(first_auth), out.data(), &outlen), PCD_ERR);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exchande raw error: -1\n");
        EXPECT_EQ(outlen, 0);

        level->set_level(0x7F);
        outlen = MFP_READ_ANSWER;
        EXPECT_EQ(drv.Mifare_ExchangeRAW14a(first_auth, sizeof(first_auth), out.data(), &outlen), PCD_OK);
        EXPECT_EQ(outlen, MFP_READ_ANSWER);
        EXPECT_TRUE(guard_intact(out, MFP_READ_ANSWER));
        level->set_level(-1);
        drv.Pcd_SetRF(PCD_FIELD_OFF);
        chip->lift();

        chip->present(std::make_shared<vsim::Iso14443bCard>(std::array<uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4},
                                                            std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
        drv.Pcd_SetRF(PCD_FIELD_ON);
        drv.Pcd_ConfigISOType(PCD_ISO14443_B);
        chip->take_exchanges();
        level->set_level(4);
        EXPECT_EQ(drv.TypeB_Card(), -1);
        EXPECT_EQ(drv.m_uid_b_sz, 0);
        std::vector<vsim::RfExchange> seen = chip->take_exchanges();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].tx.bytes[0], PICC_REQB) << "no ATTRIB after a short ATQB";
    });
}

namespace {

// A copy of the driver's type A radio set-up and REQA, step by step, for taking steps
// out: each removed step must leave the chip unable to find the card.
enum SetUpStep { FIELD_ON, INITIATOR, ASK_100, TX_TYPE_A, RX_TYPE_A, RECEIVER_ON, STEPS };

// Where a pass's set-up starts: the soft reset every few seconds, or the type B half
// of the pass before (type B framing, the field and the receiver off).
enum Start { AFTER_SOFT_RESET, AFTER_TYPE_B };

bool reqa_with_set_up(sys_rf_pn512& drv, vsim::Pn512Emu& chip, Start start, int skipped)
{
    if (start == AFTER_SOFT_RESET) {
        drv.Pcd_Reset();
    } else {
        drv.Pcd_SetRF(PCD_FIELD_ON);
        drv.Pcd_ConfigISOType(PCD_ISO14443_B);
    }
    drv.Pcd_SetRF(PCD_FIELD_OFF);
    if (skipped != FIELD_ON)
        drv.sMask(PN512_TX_CONTROL, PN512_TX_RF_EN);
    if (skipped != INITIATOR)
        drv.sMask(PN512_CONTROL, PN512_INITIATOR);
    if (skipped != ASK_100)
        drv.sMask(PN512_TX_AUTO, PN512_FORCE_100ASK);
    if (skipped != TX_TYPE_A)
        drv.w8(PN512_TX_MODE, 0x00);
    if (skipped != RX_TYPE_A)
        drv.w8(PN512_RX_MODE, 0x00);
    if (skipped != RECEIVER_ON)
        drv.w8(PN512_COMMAND, PCD_IDLE);
    drv.Pcd_SetTimer(20);
    drv.w8(PN512_BIT_FRAMING, 0x07);
    drv.w8(PN512_COMM_IRQ, PN512_IRQ_CLEAR_ALL);
    drv.w8(PN512_T_MODE, PN512_T_AUTO);
    drv.sMask(PN512_FIFO_LEVEL, PN512_FLUSH_BUFFER);
    drv.w8(PN512_FIFO_DATA, PICC_REQA);
    // The command alone: writing it leaves the receiver as it was.
    drv.w8(PN512_COMMAND, uint8_t((drv.r8(PN512_COMMAND) & PCD_RCV_OFF) | PCD_TRANSCEIVE));
    drv.sMask(PN512_BIT_FRAMING, PN512_START_SEND);
    uint8_t irq = 0;
    vsim::wait_until(
        [&] {
            irq = drv.r8(PN512_COMM_IRQ);
            return (irq & (PN512_IRQ_RX | PN512_IRQ_TIMER)) != 0;
        },
        200);
    bool found = (irq & PN512_IRQ_RX) && drv.r8(PN512_FIFO_LEVEL) == 2;
    drv.w8(PN512_COMMAND, PCD_IDLE);
    drv.Pcd_SetRF(PCD_FIELD_OFF);
    (void)chip;
    return found;
}

bool mentions(const std::vector<std::string>& rejects, const std::string& word)
{
    for (const std::string& r : rejects)
        if (r.find(word) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Each step of the type A set-up taken out in turn: the chip finds no card and names
// the register that is not as it must be. The whole set-up finds the card from either
// starting point without a refusal.
TEST(Pn512, EachRadioSetUpStepIsNeeded)
{
    struct Case {
        const char* name;
        int skipped;
        Start start;
        const char* reg;
    } cases[] = {
        {"antenna drivers", FIELD_ON, AFTER_SOFT_RESET, "TxControlReg"},
        {"Initiator", INITIATOR, AFTER_SOFT_RESET, "ControlReg"},
        {"100 % ASK", ASK_100, AFTER_SOFT_RESET, "TxAutoReg"},
        {"100 % ASK after type B", ASK_100, AFTER_TYPE_B, "TxAutoReg"},
        {"type A transmission", TX_TYPE_A, AFTER_TYPE_B, "TxModeReg"},
        {"type A reception", RX_TYPE_A, AFTER_TYPE_B, "RxModeReg"},
        {"receiver on", RECEIVER_ON, AFTER_SOFT_RESET, "CommandReg"},
        {"receiver on after type B", RECEIVER_ON, AFTER_TYPE_B, "CommandReg"},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        auto chip = attach(sb, 0x82);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        chip->present(std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08));
        for (Start start : {AFTER_SOFT_RESET, AFTER_TYPE_B}) {
            EXPECT_TRUE(reqa_with_set_up(drv, *chip, start, STEPS)) << start;
            EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            chip->rejects().clear();
            EXPECT_FALSE(reqa_with_set_up(drv, *chip, c.start, c.skipped));
            EXPECT_TRUE(mentions(chip->rejects().entries(), c.reg)) << testing::PrintToString(chip->rejects().entries());
        }
        chip->rejects().clear();
    });
}

// A damaged answer is an error of the exchange, whichever of the chip's error bits
// shows it: parity, CRC (two flipped bits that keep the parity) or protocol. The
// damaged answer is the card's nth from the case's start: ATQA, anticollision, SAK.
TEST(Pn512, DamagedAnswersAreErrors)
{
    struct Case {
        const char* name;
        int nth;
        vsim::RfDamage damage;
        int reqa, anticoll, select;
    } cases[] = {
        {"ATQA with a parity error", 1, vsim::RF_DAMAGE_PARITY, PCD_ERR, PCD_OK, PCD_OK},
        {"anticollision with a parity error", 2, vsim::RF_DAMAGE_PARITY, PCD_OK, PCD_ERR, PCD_OK},
        {"anticollision with a broken frame", 2, vsim::RF_DAMAGE_PROTOCOL, PCD_OK, PCD_ERR, PCD_OK},
        {"SAK with a CRC error", 3, vsim::RF_DAMAGE_CRC, PCD_OK, PCD_OK, PCD_ERR},
        {"SAK with a broken frame", 3, vsim::RF_DAMAGE_PROTOCOL, PCD_OK, PCD_OK, PCD_ERR},
        {"SAK with a parity error", 3, vsim::RF_DAMAGE_PARITY, PCD_OK, PCD_OK, PCD_ERR},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        auto chip = attach(sb, 0x82);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        auto card = std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08);
        chip->present(card);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            card->set_noise(c.nth, c.damage);
            drv.Pcd_SetRF(PCD_FIELD_OFF);
            drv.Pcd_SetRF(PCD_FIELD_ON);
            drv.Pcd_ConfigISOType(PCD_ISO14443_A);
            uint8_t atqa[2];
            EXPECT_EQ(drv.TypeA_Request(atqa), c.reqa);
            if (c.reqa != PCD_OK)
                continue;
            uint8_t snr[5], sak = 0;
            EXPECT_EQ(drv.TypeA_Anticollision(PICC_ANTICOLL1, snr), c.anticoll);
            if (c.anticoll != PCD_OK)
                continue;
            EXPECT_EQ(drv.TypeA_Select(PICC_ANTICOLL1, snr, &sak), c.select);
        }
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// A Mifare Plus card whose AES work takes longer than the old fixed 20 ms but less than
// the frame waiting time of its ATS is waited for; one slower than that asks for
// extensions (S(WTX)), which are granted.
TEST(Pn512, SlowSl3CardIsWaitedFor)
{
    struct Case {
        const char* name;
        int fwi;
        int slow_ms;
        bool wtx;
    } cases[] = {
        {"within FWT (FWI 8, 77 ms)", 8, 40, false},
        {"beyond FWT (FWI 4, 4.8 ms)", 4, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            auto chip = attach(sb, 0x82);
            sys_rf_pn512 drv;
            ASSERT_EQ(drv.start(), 0);
            const vsim::MifarePlusSl3Card::Bytes16 key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            auto card = std::make_shared<vsim::MifarePlusSl3Card>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7});
            card->set_key(0x4004, key);
            card->set_fwi(c.fwi);
            card->set_slow_ms(c.slow_ms);
            chip->present(card);
            activate_sl3(drv);
            mf4Session session;
            memset(&session, 0, sizeof(session));
            const uint8_t key_addr[2] = {0x40, 0x04};
            ASSERT_EQ(drv.Mifare_Auth(&session, key_addr, key.data()), 0);
            uint8_t data[MFP_READ_ANSWER] = {};
            EXPECT_EQ(drv.Mifare_rBlock(&session, 9, data), 0);
            EXPECT_EQ(data[0], MFP_OK);
            EXPECT_EQ(card->reads(), 1);
            EXPECT_EQ(card->wtx_requests() > 0, c.wtx);
            EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
        });
    }
}

// The answer lengths the reader takes: ATQA of exactly 16 bits, an anticollision answer
// of exactly 40, a SAK of at least 8; anything else is no card in that pass.
TEST(Pn512, AnswerLengthsTheReaderAccepts)
{
    struct Case {
        const char* name;
        int step;   // 0 REQA, 1 anticollision, 2 select
        int level;  // FIFO level as read; -1 the chip's own
        int result;
    } cases[] = {
        {"ATQA as sent", 0, -1, PCD_OK},      {"ATQA of 8 bits", 0, 1, PCD_ERR},
        {"ATQA of 24 bits", 0, 3, PCD_ERR},   {"anticollision as sent", 1, -1, PCD_OK},
        {"anticollision of 32 bits", 1, 4, PCD_ERR}, {"anticollision of 48 bits", 1, 6, PCD_ERR},
        {"SAK as sent", 2, -1, PCD_OK},       {"SAK of no bits", 2, 0, PCD_ERR},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        auto chip = std::make_shared<vsim::Pn512Emu>();
        auto level = attach_level(sb, chip);
        sys_rf_pn512 drv;
        ASSERT_EQ(drv.start(), 0);
        chip->present(std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{1, 2, 3, 4}, 0x08));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            drv.Pcd_SetRF(PCD_FIELD_OFF);
            drv.Pcd_SetRF(PCD_FIELD_ON);
            drv.Pcd_ConfigISOType(PCD_ISO14443_A);
            uint8_t atqa[2], snr[5], sak = 0;
            level->set_level(c.step == 0 ? c.level : -1);
            int rc = drv.TypeA_Request(atqa);
            if (c.step > 0) {
                ASSERT_EQ(rc, PCD_OK);
                level->set_level(c.step == 1 ? c.level : -1);
                rc = drv.TypeA_Anticollision(PICC_ANTICOLL1, snr);
            }
            if (c.step > 1) {
                ASSERT_EQ(rc, PCD_OK);
                level->set_level(c.level);
                rc = drv.TypeA_Select(PICC_ANTICOLL1, snr, &sak);
            }
            level->set_level(-1);
            EXPECT_EQ(rc, c.result);
        }
    });
}

// A type B card that takes its time over ATTRIB and the identifier is waited for as
// long as the frame waiting time of its ATQB allows, and no longer.
TEST(Pn512, TypeBCardWithinItsFrameWaitingTime)
{
    struct Case {
        const char* name;
        int fwi;
        int slow_ms;
        int result;
    } cases[] = {
        {"25 ms within FWI 7 (39 ms)", 7, 25, 0},
        {"25 ms beyond FWI 4 (4.8 ms, the commands' own 15 and 20 ms)", 4, 25, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            auto chip = attach(sb, 0x82);
            sys_rf_pn512 drv;
            ASSERT_EQ(drv.start(), 0);
            auto card = std::make_shared<vsim::Iso14443bCard>(std::array<uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4},
                                                              std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
            card->set_fwi(c.fwi);
            card->set_slow_ms(c.slow_ms);
            chip->present(card);
            drv.Pcd_SetRF(PCD_FIELD_ON);
            drv.Pcd_ConfigISOType(PCD_ISO14443_B);
            EXPECT_EQ(drv.TypeB_Card(), c.result);
            EXPECT_EQ(drv.m_uid_b_sz, c.result == 0 ? 8 : 0);
            EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
        });
    }
}
