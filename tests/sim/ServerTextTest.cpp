/*
 * Checks ServerText::details, which renders one datagram's fields as a short line of text. Each
 * test builds bytes with the protocol helpers or ServerEmu's packet builders, wraps them with
 * arrived and compares the resulting line. The cases cover both directions of a heartbeat, escaped
 * text messages and their echoes, card pages whose card list is cut short, and datagrams too short
 * or of an unknown command, which give an empty line.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ServerEmu.h"
#include "ServerProto.h"
#include "ServerText.h"

using namespace vsim::server;
using vsim::ServerDatagram;
using vsim::ServerEmu;
using vsim::ServerText;

namespace {

ServerDatagram arrived(std::vector<uint8_t> bytes, size_t size = 0)
{
    // A nonzero size cuts or zero-pads the bytes to exactly that length; peer_port is left at its
    // default.
    if (size)
        bytes.resize(size);
    ServerDatagram d;
    d.bytes = bytes;
    return d;
}

}  // namespace

TEST(ServerText, HeartbeatBothWays)
{
    Heartbeat hb;
    memset(&hb, 0, sizeof(hb));
    hb.head = header(HEARTBEAT, REQUEST, "S00010111110");
    hb.defence = 1;
    // The state 2 of zone 3 shows as the fourth number after "zones".
    hb.zone[3][ZONE_STATE] = 2;
    EXPECT_EQ(ServerText::details(arrived(datagram(hb))),
              "from S00010111110 defence 1 zones 0 0 0 2 0 0 0 0");

    HeartbeatAck ack;
    memset(&ack, 0, sizeof(ack));
    ack.head = header(HEARTBEAT, ANSWER, "SERVER");
    put_le16(ack.timeout, 30);
    ack.date = date(2024, 2, 29, 13, 5, 9);
    EXPECT_EQ(ServerText::details(arrived(datagram(ack))), "interval 30 s, date 2024-02-29 13:05:09");
}

TEST(ServerText, TextMessagesStayWithinTheirField)
{
    EXPECT_EQ(ServerText::details(arrived(ServerEmu::text_packet(7, 42, "hello \"there\""))),
              "seq 42 type 7 \"hello \\\"there\\\"\"");
    std::vector<uint8_t> echo = ServerEmu::text_packet(0, 42, "x");
    echo[offsetof(Header, type)] = ANSWER;
    // An echo of a text message shows only its seq.
    EXPECT_EQ(ServerText::details(arrived(echo)), "seq 42");

    // A length beyond the datagram is shown as what arrived, and said.
    std::vector<uint8_t> cut = ServerEmu::text_packet(0, 1, "abc");
    cut.resize(offsetof(Text, data) + 3);
    // Keeps three data bytes while the length field claims 150.
    put_le16(&cut[offsetof(Text, length)], 150);
    EXPECT_EQ(ServerText::details(arrived(cut)), "seq 1 type 0 \"abc\" (length 150 runs past the datagram)");
}

TEST(ServerText, CardPacketsShowTheirFirstCards)
{
    std::vector<vsim::ServerCard> cards;
    for (uint32_t i = 0; i < 6; i++)
        cards.push_back({9876543 + i, "S00010203040"});
    std::string add = ServerText::details(arrived(ServerEmu::card_packet(CARD_ADD, 3, 1, {cards[0]})));
    EXPECT_EQ(add, "seq 3 page 1, 1 card: 9876543 S00010203040");
    std::string many = ServerText::details(arrived(ServerEmu::card_packet(CARD_REMOVE, 4, 2, cards)));
    // With six cards, only the first four numbers are shown, followed by "...", and without hosts;
    // a single card shows its host.
    EXPECT_EQ(many, "seq 4 page 2, 6 cards: 9876543, 9876544, 9876545, 9876546 ...");

    // A page that claims more entries than a record holds, or than arrived.
    std::vector<uint8_t> liar = ServerEmu::card_packet(CARD_ADD, 5, 1, {cards[0]});
    put_le32(&liar[offsetof(CardAuth, total_card)], 1000000);
    // The claimed count is shown as sent, but only the one entry that arrived is listed.
    liar.resize(offsetof(CardAuth, data) + sizeof(CardEntry));
    EXPECT_EQ(ServerText::details(arrived(liar)), "seq 5 page 1, 1000000 cards: 9876543 S00010203040");
}

TEST(ServerText, ShortAndUnknownDatagramsGiveNoDetails)
{
    EXPECT_EQ(ServerText::details(arrived({1, 2, 3})), "");
    EXPECT_EQ(ServerText::details(arrived(ServerEmu::header(99, REQUEST), PACKET)), "") << "an unknown command";
    // The datagram stops at the header, so the heartbeat's fields past it show as 0.
    EXPECT_EQ(ServerText::details(arrived(ServerEmu::header(HEARTBEAT, REQUEST, "S1"), sizeof(Header))),
              "from S1 defence 0 zones 0 0 0 0 0 0 0 0");
}
