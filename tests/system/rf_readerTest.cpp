// The card readers end to end: the real daemon on a door station with the emulated
// PN512 chip and cards in its field; what reaches "/ui/w350/card" and what does not.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "BusClient.h"
#include "BusPeer.h"
#include "Iso14443aCard.h"
#include "Iso14443bCard.h"
#include "MifareClassicCard.h"
#include "RfTest.h"
#include "vsim_test.h"

using mcutest::Fields;
using rftest::Board;
using rftest::with_reader;
using vsim::BusMessage;
using vsim::BusPeer;

namespace {

const char* const kCard = "/ui/w350/card";
const size_t kPasses = 6;

// Waits for passes in which the chip used the radio this many times.
bool wait_exchanges(vsim::Pn512Emu& chip, size_t count, int timeout_ms, std::vector<vsim::RfExchange>* seen = nullptr)
{
    std::vector<vsim::RfExchange> all;
    bool ok = vsim::wait_until(
        [&] {
            std::vector<vsim::RfExchange> more = chip.take_exchanges();
            all.insert(all.end(), more.begin(), more.end());
            return all.size() >= count;
        },
        timeout_ms);
    if (seen)
        *seen = all;
    return ok;
}

// Lifts every card and waits for a pass that found none, so that the reader forgets
// them; then moves the clock past the repeat filter.
void lift_for_a_pass(vsim::Sandbox& sb, vsim::Pn512Emu& chip)
{
    chip.lift();
    chip.take_exchanges();
    ASSERT_TRUE(wait_exchanges(chip, 4, 3000));
    sb.clock_advance(2000 * 1000);
}

Fields card_fields(const std::string& data, int reader_type = 0)
{
    return {{"data", data}, {"auth", "1"}, {"reader_type", std::to_string(reader_type)}};
}

// Expects exactly one more card message, with these fields, and no other in the
// passes after it.
void expect_one(vsim::Pn512Emu& chip, BusPeer& ui, size_t from, const Fields& fields)
{
    BusMessage m;
    ASSERT_TRUE(ui.wait(kCard, &m, 5000, from));
    EXPECT_EQ(mcutest::fields(m.body), fields) << m.body;
    rftest::wait_passes(chip, kPasses);
    EXPECT_EQ(ui.messages().size(), from + 1);
}

void expect_none(vsim::Pn512Emu& chip, BusPeer& ui, size_t from)
{
    rftest::wait_passes(chip, kPasses);
    EXPECT_EQ(ui.messages().size(), from);
}

std::shared_ptr<vsim::MifareClassicCard> classic(const std::vector<uint8_t>& uid)
{
    return std::make_shared<vsim::MifareClassicCard>(uid);
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

int post(const std::string& path)
{
    vsim::BusClient client;
    return client.request(path, "");
}

// The SL3 tests' site key, as the settings give it and as a card holds it.
const char* const kSl3Key = "00112233445566778899AABBCCDDEEFF";
const vsim::MifarePlusSl3Card::Bytes16 kSl3KeyBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::shared_ptr<vsim::MifarePlusSl3Card> sl3_card(const vsim::MifarePlusSl3Card::Bytes16& key)
{
    return rftest::sl3_card({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, key);
}

}  // namespace

// A card held on the reader is reported once; lifted for a pass and presented again
// (past the repeat filter's 1.5 s) it is reported again.
TEST(RfReader, HeldCardOnceAndAgainAfterLift)
{
    with_reader("", [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {
        auto card = classic({0x3D, 0x2C, 0x1B, 0x0A});
        board.chip->present(card);
        expect_one(*board.chip, ui, 0, card_fields("1780797"));
        EXPECT_TRUE(sb.wait_stderr("sys_rfic::doCard RFCard[4]: 1780797\n", rftest::PASSES_WAIT_MS));

        lift_for_a_pass(sb, *board.chip);
        board.chip->present(card);
        expect_one(*board.chip, ui, 1, card_fields("1780797"));
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// Identifiers of each length in each number format; the settings change through
// "/control/reload" and "/control/set_id" while the daemon runs.
TEST(RfReader, CascadesAndFormats)
{
    with_reader("", [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {
        const std::vector<uint8_t> uid7 = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
        const std::vector<uint8_t> uid10 = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29};
        struct Case {
            const char* name;
            std::string settings;
            std::vector<uint8_t> uid;
            const char* data;
        } cases[] = {
            // The cascade tag and the first three bytes, reversed: B2 A1 04 88.
            {"7 bytes in mode 0", "", uid7, "10552456"},
            {"7 bytes in mode 1", rftest::settings(0, 1, 0, 0, 2, 1), uid7, "F6E5D4C3B2A104"},
            {"10 bytes in mode 1", rftest::settings(0, 1, 0, 0, 2, 1), uid10, "291807F6E5D4C3B2A104"},
            {"10 bytes in mode 1, reversed back", rftest::settings(0, 1, 1, 0, 2, 1), uid10, "04A1B2C3D4E5F6071829"},
            {"10 bytes in decimal", rftest::settings(0, 1, 1, 1, 2, 1), uid10, "21872273100789168674857"},
            {"4 bytes in mode 1 decimal", rftest::settings(0, 1, 0, 1, 2, 1), {0x0A, 0x1B, 0x2C, 0x3D},
             "1026300682"},
        };
        int i = 0;
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string data = c.data;
            if (c.settings.empty())
                sb.remove("/vesko/cfg/sys_secret.xml");
            else
                ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", c.settings));
            ASSERT_EQ(post(i++ % 2 ? "/control/set_id" : "/control/reload"), 200);
            lift_for_a_pass(sb, *board.chip);
            size_t from = ui.messages().size();
            board.chip->present(std::make_shared<vsim::Iso14443aCard>(c.uid, 0x08));
            expect_one(*board.chip, ui, from, card_fields(data));
        }
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// Cards that cannot be named are never reported: a wrong check byte (until it is
// right), two cards at once (until one leaves), a cascade past the third level.
TEST(RfReader, UnnamedCardsPostNothing)
{
    with_reader("", [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {

        auto bad = std::make_shared<vsim::Iso14443aCard>(std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}, 0x08);
        bad->set_bad_bcc(true);
        board.chip->present(bad);
        expect_none(*board.chip, ui, 0);
        bad->set_bad_bcc(false);
        expect_one(*board.chip, ui, 0, card_fields("3351057"));  // 33 22 11 of 44 33 22 11

        board.chip->lift();
        sb.clock_advance(2000 * 1000);
        board.chip->present(classic({0x01, 0x02, 0x03, 0x04}));
        board.chip->present(classic({0x05, 0x06, 0x07, 0x08}));
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::Pcd_Comm error(-3).\n", 3000));
        expect_none(*board.chip, ui, 1);

        board.chip->lift();
        sb.clock_advance(2000 * 1000);
        auto endless = std::make_shared<vsim::Iso14443aCard>(
            std::vector<uint8_t>{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29}, 0x08);
        endless->set_endless_cascade(true);
        board.chip->present(endless);
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card cascade beyond level 3\n", 3000));
        expect_none(*board.chip, ui, 1);
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// Type B: reported once while it stays, not at all with a short identifier answer,
// and again after four polls without it.
TEST(RfReader, TypeB)
{
    with_reader("", [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {
        auto card = std::make_shared<vsim::Iso14443bCard>(std::array<uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4},
                                                          std::array<uint8_t, 8>{1, 2, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
        const Fields b = {{"datab", "01020A0B0C0D0E0F"}, {"auth", "1"}, {"reader_type", "0"}};
        card->set_uid_answer_bytes(9);
        board.chip->present(card);
        expect_none(*board.chip, ui, 0);
        card->set_uid_answer_bytes(10);
        expect_one(*board.chip, ui, 0, b);
        EXPECT_TRUE(sb.wait_stderr("sys_rfic::doCardB 01020A0B0C0D0E0F\n", rftest::PASSES_WAIT_MS));

        board.chip->lift();
        std::vector<vsim::RfExchange> seen;
        board.chip->take_exchanges();
        ASSERT_TRUE(vsim::wait_until(
            [&] {
                std::vector<vsim::RfExchange> more = board.chip->take_exchanges();
                for (const auto& e : more)
                    if (e.type_b)
                        seen.push_back(e);
                return seen.size() >= 5;
            },
            5000));
        board.chip->present(card);  // no repeat filter for type B
        expect_one(*board.chip, ui, 1, b);
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// Mifare Classic with the site key: block 9 (sector 2, block 1) read with key A, the
// card then reported; with another key never.
TEST(RfReader, ClassicBlockWithKeyA)
{
    with_reader(rftest::settings(1, 1, 0, 0, 2, 1), [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {
        auto card = classic({0x0A, 0x1B, 0x2C, 0x3D});
        card->set_key(2, false, {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5});
        card->set_block(9, {0xC0, 0xFF, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
        auto wrong = classic({0x01, 0x02, 0x03, 0x04});
        board.chip->present(wrong);
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL1 Auth err.\n", 3000));
        expect_none(*board.chip, ui, 0);

        board.chip->lift();
        board.chip->present(card);
        expect_one(*board.chip, ui, 0, card_fields("3D2C1B0A"));
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL1 read, sector:2 block:1 "
                                   "data:[C0FFEE00000000000000000000000001]\n",
                                   rftest::PASSES_WAIT_MS));
        EXPECT_EQ(card->authenticated_sector(), -1) << "the field went off after the pass";
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// Mifare Plus SL3 with a key that is not all zeros: First Authenticate with key
// address 0x4004, then the MACed read of block 9, which the card checks under the
// session key it derived itself. The number is posted, and never copied to Wiegand.
TEST(RfReader, PlusSl3AuthenticateAndRead)
{
    with_reader(rftest::settings(1, 1, 0, 0, 2, 1, kSl3Key), [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {
        auto card = sl3_card(kSl3KeyBytes);
        card->set_block(9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
        board.chip->present(card);
        expect_one(*board.chip, ui, 0, card_fields("66554433221104"));
        EXPECT_TRUE(sb.wait_stdout("Authentication OK\n", rftest::PASSES_WAIT_MS));
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL3 read, sector:2 block:1 "
                                   "data:[900102030405060708090A0B0C0D0E0F]\n",
                                   rftest::PASSES_WAIT_MS));
        EXPECT_EQ(card->reads(), 1);
        EXPECT_EQ(card->session().key_num, 0x4004);
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// Every way an SL3 card fails posts nothing: the card does not hold the site key, a
// site key that is not 16 bytes; an answer longer than the read buffer is cut, safely.
TEST(RfReader, PlusSl3Failures)
{
    with_reader(rftest::settings(1, 1, 0, 0, 2, 1, kSl3Key), [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {
        vsim::MifarePlusSl3Card::Bytes16 other = kSl3KeyBytes;
        other[0] = 0xFF;
        auto card = sl3_card(other);
        board.chip->present(card);
        EXPECT_TRUE(sb.wait_stdout("Authentication FAILED. rnd not equal\n", 3000));
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL3 Auth err.\n", rftest::PASSES_WAIT_MS));
        expect_none(*board.chip, ui, 0);

        ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", rftest::settings(1, 1, 0, 0, 2, 1, "0011223344")));
        ASSERT_EQ(post("/control/reload"), 200);
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL3 Key length err.\n", 3000));
        expect_none(*board.chip, ui, 0);

        // A read the card refuses (its status) accepts nothing.
        card->set_key(0x4004, kSl3KeyBytes);
        card->set_read_refusal(vsim::mifare::ERR_BLOCK);
        ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", rftest::settings(1, 1, 0, 0, 2, 1, kSl3Key)));
        ASSERT_EQ(post("/control/reload"), 200);
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL3 rBlock err.\n", 3000));
        expect_none(*board.chip, ui, 0);

        card->set_read_refusal(0);
        card->set_answer_padding(20);
        expect_one(*board.chip, ui, 0, card_fields("66554433221104"));
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// Sectors 32 to 39 of 4K cards have 16 blocks each from block 128: sector 33 block 2
// is block 146, read with sector 33's key on a Classic card and with key address
// 0x4042 on a Mifare Plus in SL3.
TEST(RfReader, LargeSectorsOf4KCards)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        Board board;
        rftest::boot(sb, &board, rftest::settings(1, 1, 0, 0, 33, 2, "00112233445566778899AABBCCDDEEFF"));
        const vsim::MifareClassicCard::Block data = {0xB1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xBF};
        auto c4k = std::make_shared<vsim::MifareClassicCard>(std::vector<uint8_t>{0x3D, 0x2C, 0x1B, 0x0A},
                                                             vsim::MifareClassicCard::SECTORS_4K);
        c4k->set_key(33, false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
        c4k->set_block(146, data);
        board.chip->present(c4k);
        expect_one(*board.chip, ui, 0, card_fields("0A1B2C3D"));
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL1 read, sector:33 block:2 "
                                   "data:[B102030405060708090A0B0C0D0E0FBF]\n",
                                   1000));

        lift_for_a_pass(sb, *board.chip);
        auto p4k = std::make_shared<vsim::MifarePlusSl3Card>(
            std::vector<uint8_t>{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, vsim::MifarePlusSl3Card::SECTORS_4K);
        p4k->set_key(0x4042, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                              0xFF});
        p4k->set_block(146, data);
        board.chip->present(p4k);
        expect_one(*board.chip, ui, 1, card_fields("66554433221104"));
        EXPECT_TRUE(sb.wait_stderr("sys_rf_pn512::TypeA_Card Mifare SL3 read, sector:33 block:2 "
                                   "data:[90B102030405060708090A0B0C0D0E0F]\n",
                                   1000));
        EXPECT_EQ(p4k->reads(), 1);
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// A number mode, order or display outside those the site can choose posts nothing;
// the card held to the reader is said to be empty once.
TEST(RfReader, SettingsOutOfRangePostNothing)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        Board board;
        rftest::boot(sb, &board);
        const std::string settings[] = {rftest::settings(0, 3, 0, 0, 2, 1), rftest::settings(0, 1, 0, 2, 2, 1),
                                        rftest::settings(0, 1, 5, 0, 2, 1)};
        auto card = classic({0x3D, 0x2C, 0x1B, 0x0A});
        for (const std::string& xml : settings) {
            SCOPED_TRACE(xml);
            ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", xml));
            ASSERT_EQ(post("/control/reload"), 200);
            size_t before = count(sb.daemon_stderr(), "sys_rfic::doCard card empty\n");
            board.chip->present(card);
            EXPECT_TRUE(sb.wait_stderr("sys_rfic::doCard card empty\n", 3000));
            expect_none(*board.chip, ui, 0);
            EXPECT_EQ(count(sb.daemon_stderr(), "sys_rfic::doCard card empty\n"), before + 1);
            lift_for_a_pass(sb, *board.chip);
        }
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
    });
}

// The MCU's Wiegand input reaches the manager with the configured width.
TEST(RfReader, WiegandInput)
{
    with_reader("", [](vsim::Sandbox& sb, BusPeer& ui, Board& board) {
        ASSERT_TRUE(board.mcu->wait_frame(vsim::mcu::MCU_D_HEART, 10000));
        ASSERT_TRUE(board.mcu->send_card({0x0A, 0x1B, 0x2C}));
        expect_one(*board.chip, ui, 0, card_fields("662316", 1));
        ASSERT_TRUE(sb.write("/vesko/cfg/sys_secret.xml", "<sys><wiegand_input><bits>34</bits></wiegand_input></sys>"));
        ASSERT_EQ(post("/control/reload"), 200);
        ASSERT_TRUE(board.mcu->send_card({0x0A, 0x1B, 0x2C, 0x3D}));
        expect_one(*board.chip, ui, 1, card_fields("662316", 1));
        // A payload longer than any card is cut to the card buffer.
        ASSERT_TRUE(board.mcu->send_card(std::vector<uint8_t>(40, 0x42)));
        expect_one(*board.chip, ui, 2, card_fields("4342338", 1));
        EXPECT_TRUE(vsim_nothing_rejected(board.mcu->rejects()));
    });
}
