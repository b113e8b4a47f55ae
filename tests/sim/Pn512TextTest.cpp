// The trace's words for the card reader chip's radio exchanges, command and answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pn512Proto.h"
#include "Pn512Text.h"

using vsim::Pn512Text;
using vsim::RfExchange;

namespace {

// One row of the description table: the text describe must produce, the bytes sent before any CRC,
// and the cards' answer as received.
struct Case {
    const char* text;
    bool type_b;
    bool crc;  // the chip added a CRC to what it sent
    std::vector<uint8_t> tx;
    // Copied into tx.last_bits unchanged; the REQA rows give 7 and every other row 0.
    int last_bits;
    // How many cards answered; the REQA row with 0 and no rx bytes must read as "no answer".
    int answers;
    std::vector<uint8_t> rx;
};

// Builds the exchange that describe reads, so each table row can list only the payload it sends
// and let the CRC be added here.
RfExchange exchange(const Case& c)
{
    RfExchange e;
    e.type_b = c.type_b;
    e.tx.bytes = c.tx;
    e.tx.last_bits = c.last_bits;
    // Appended after the payload is copied, so the CRC covers exactly the listed bytes; type_b is
    // passed on so the CRC suits a type B exchange. The rx bytes are taken as given, with no CRC.
    if (c.crc)
        vsim::iso14443::append_crc(&e.tx.bytes, c.type_b);
    e.answers = c.answers;
    e.rx.bytes = c.rx;
    return e;
}

// Builds an answer I-block: the block number ORed into PCB_I_BLOCK, a 0x00 byte, the status byte,
// then `data` filler bytes. For example (0, 0x90, 16) gives 19 bytes, which the table expects to
// read as "I-block 0: OK, 16 bytes".
std::vector<uint8_t> i_block_answer(uint8_t number, uint8_t status, size_t data)
{
    std::vector<uint8_t> r = {uint8_t(vsim::iso14443::PCB_I_BLOCK | number), 0x00, status};
    // The filler's value is arbitrary; only its count shows in the expected text.
    r.resize(r.size() + data, 0x5A);
    return r;
}

}  // namespace

TEST(Pn512Text, DescribesEachExchange)
{
    // The rows cover good answers as well as damaged ones: an anticollision answer whose check
    // byte does not match, and a GET UID answer too short to hold a UID, which is shown as raw
    // bytes with their count.
    const Case cases[] = {
        {"-> REQA  <- ATQA 04 00 (4-byte identifier)", false, false, {0x26}, 7, 1, {0x04, 0x00}},
        {"-> REQA  <- ATQA 44 00 (7-byte identifier)", false, false, {0x26}, 7, 1, {0x44, 0x00}},
        {"-> REQA  <- no answer", false, false, {0x26}, 7, 0, {}},
        {"-> ANTICOLLISION CL2  <- CL2 C3 D4 E5 F6 BCC 00 (wrong)", false, false, {0x95, 0x20}, 0, 1,
         {0xC3, 0xD4, 0xE5, 0xF6, 0x00}},
        {"-> SELECT CL1 88 04 A1 B2  <- SAK 04 (more levels)", false, true, {0x93, 0x70, 0x88, 0x04, 0xA1, 0xB2, 0x9F},
         0, 1, {0x04}},
        {"-> SELECT CL2 C3 D4 E5 F6  <- SAK 20 (ISO 14443-4)", false, true, {0x95, 0x70, 0xC3, 0xD4, 0xE5, 0xF6, 0x04},
         0, 1, {0x20}},
        {"-> RATS FSDI 8 CID 0  <- ATS 05 78 80 70 02", false, true, {0xE0, 0x80}, 0, 1, {0x05, 0x78, 0x80, 0x70, 0x02}},
        {"-> PPS 11 00  <- PPS accepted", false, true, {0xD0, 0x11, 0x00}, 0, 1, {0xD0}},
        {"-> I-block 0: First Authenticate key 0x4004  <- I-block 0: OK, 16 bytes", false, true,
         {0x0A, 0x00, 0x70, 0x04, 0x40, 0x00}, 0, 1, i_block_answer(0, 0x90, 16)},
        {"-> I-block 1: read block 9 count 1, MACed  <- I-block 1: MAC error", false, true,
         {0x0B, 0x00, 0x33, 0x09, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 1, {0x0B, 0x00, 0x08}},
        {"-> REQB  <- ATQB PUPI A1 A2 A3 A4", true, true, {0x05, 0x00, 0x00}, 0, 1,
         {0x50, 0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 0, 0, 0, 0}},
        {"-> ATTRIB A1 A2 A3 A4  <- ATTRIB answer 00", true, true, {0x1D, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x08, 0x01, 0x01},
         0, 1, {0x00}},
        {"-> GET UID  <- UID 01 02 0A 0B 0C 0D 0E 0F status 90 00", true, true, {0x00, 0x36, 0x00, 0x00, 0x08}, 0, 1,
         {1, 2, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x90, 0x00}},
        {"-> GET UID  <- 01 02 03 (3 bytes)", true, true, {0x00, 0x36, 0x00, 0x00, 0x08}, 0, 1, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // Names the row in any failure, since all rows share one loop.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Pn512Text::describe(exchange(c)), c.text);
    }
}

TEST(Pn512Text, CollisionsAndAuthentication)
{
    // Case has no collision field, so the text here is unused and the flag is set on the built
    // exchange instead; with two answers the expected text counts two cards.
    Case two = {"", false, false, {0x93, 0x20}, 0, 2, {0x0D, 0x0E, 0x0F, 0x0C, 0x0E}};
    RfExchange e = exchange(two);
    e.collision = true;
    EXPECT_EQ(Pn512Text::describe(e), "-> ANTICOLLISION CL1  <- collision of 2 cards");

    // Built by hand, with no CRC, because Case has no fields for authent or authenticated.
    RfExchange auth;
    auth.authent = true;
    auth.tx.bytes = {0x60, 0x09, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x0A, 0x1B, 0x2C, 0x3D};
    auth.authenticated = true;
    // From the 12 sent bytes, the expected text takes key A and block 9 from the first two and the
    // card's four bytes from the last four.
    EXPECT_EQ(Pn512Text::describe(auth), "-> MFAuthent key A block 9 for 0A 1B 2C 3D  <- authenticated (Crypto1 on)");
    auth.authenticated = false;
    // Cut to 5 bytes, the command no longer holds the card's four bytes, and the text falls back
    // to the raw sent bytes; unauthenticated reads as "no answer".
    auth.tx.bytes.resize(5);
    EXPECT_EQ(Pn512Text::describe(auth), "-> MFAuthent 60 09 A0 B1 C2  <- no answer");
}
