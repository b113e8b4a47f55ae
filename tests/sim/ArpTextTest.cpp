// The trace's reading of ARP frames, and the discovery record as the terminals
// carry it behind the ARP fields.
#include <gtest/gtest.h>

#include "ArpProto.h"
#include "ArpText.h"

namespace arp = vsim::arp;

namespace {

// The single MAC used as Ethernet source and sender hardware address in every test frame. Each
// expected text therefore shows the same address.
const arp::Mac kA = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Builds a broadcast frame from kA with the given operation and protocol addresses; every other
// field keeps arp::Frame's defaults. These defaults must describe IPv4 over Ethernet, since only
// the "wide" case reads otherwise.
arp::Frame frame(uint16_t op, arp::Ip4 spa, arp::Ip4 tpa)
{
    arp::Frame f;
    f.eth_dst = arp::BROADCAST;
    f.eth_src = kA;
    f.op = op;
    f.sha = kA;
    f.spa = spa;
    f.tpa = tpa;
    return f;
}

}  // namespace

TEST(ArpText, Describe)
{
    arp::Frame discovery = frame(arp::OP_REQUEST, {192, 168, 1, 20}, {192, 168, 1, 254});
    // Only the payload behind the ARP fields turns this request into a discovery. The negative id
    // is printed with its sign.
    discovery.payload = arp::discover_payload(-4711, {192, 168, 1, 20});
    arp::Frame reply = frame(arp::OP_REPLY, {192, 168, 1, 1}, {192, 168, 1, 20});
    arp::Frame other = frame(7, {192, 168, 1, 1}, {192, 168, 1, 20});
    arp::Frame wide = frame(arp::OP_REQUEST, {192, 168, 1, 1}, {192, 168, 1, 20});
    // Changing only the hardware length makes describe refuse the frame as IPv4-over-Ethernet ARP,
    // though encode still yields 42 bytes.
    wide.hlen = 8;
    std::vector<uint8_t> cut = arp::encode(reply);
    // One byte short of arp::FRAME: the expected 41 bytes against the wide frame's 42 puts FRAME
    // at 42.
    cut.resize(arp::FRAME - 1);
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {arp::encode(frame(arp::OP_REQUEST, {192, 168, 1, 100}, {192, 168, 1, 100})),
         "gratuitous: 192.168.1.100 is at 0a:0b:0c:0d:0e:0f"},
        {arp::encode(frame(arp::OP_REQUEST, {0, 0, 0, 0}, {192, 168, 1, 100})),
         "probe: who has 192.168.1.100? (0a:0b:0c:0d:0e:0f)"},
        {arp::encode(discovery), "discovery id -4711 from 192.168.1.20 (0a:0b:0c:0d:0e:0f) to 192.168.1.254"},
        {arp::encode(frame(arp::OP_REQUEST, {192, 168, 1, 20}, {192, 168, 1, 1})),
         "who has 192.168.1.1? tell 192.168.1.20 (0a:0b:0c:0d:0e:0f)"},
        {arp::encode(reply), "192.168.1.1 is at 0a:0b:0c:0d:0e:0f (to 192.168.1.20)"},
        {arp::encode(other), "operation 7 from 192.168.1.1 (0a:0b:0c:0d:0e:0f)"},
        {arp::encode(wide), "a frame of 42 bytes that is not ARP for IPv4 over Ethernet"},
        {cut, "a frame of 41 bytes, cut inside ARP"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vsim::ArpText::describe(c.bytes), c.text);
}

// What a terminal of a building leaves out of its trace, as its sender's shows it:
// broadcasts that neither ask for its address nor claim it.
TEST(ArpText, BroadcastForOthers)
{
    // The terminal's own address, as text, which is the form broadcast_for_others takes it in.
    const std::string own = "192.168.1.20";
    arp::Frame unicast = frame(arp::OP_REPLY, {192, 168, 1, 1}, {192, 168, 1, 30});
    // Addressed to one MAC rather than broadcast, so it is kept whatever its ARP fields say.
    unicast.eth_dst = {0x02, 0, 0, 0, 0, 0x30};
    // As a whole frame this claim by .30 would be another's broadcast. Cut by one byte, it is kept
    // instead.
    std::vector<uint8_t> cut = arp::encode(frame(arp::OP_REQUEST, {192, 168, 1, 30}, {192, 168, 1, 30}));
    cut.resize(arp::FRAME - 1);
    struct Case {
        std::vector<uint8_t> bytes;
        bool others;
        const char* what;
    } cases[] = {
        {arp::encode(frame(arp::OP_REQUEST, {192, 168, 1, 30}, {192, 168, 1, 30})), true, "another's claim"},
        {arp::encode(frame(arp::OP_REQUEST, {192, 168, 1, 30}, {192, 168, 1, 1})), true, "a question about a third"},
        {arp::encode(frame(arp::OP_REQUEST, {192, 168, 1, 1}, {192, 168, 1, 20})), false, "a question about us"},
        {arp::encode(frame(arp::OP_REQUEST, {192, 168, 1, 20}, {192, 168, 1, 20})), false, "a claim of our address"},
        {arp::encode(frame(arp::OP_REQUEST, {0, 0, 0, 0}, {192, 168, 1, 20})), false, "a probe for our address"},
        {arp::encode(unicast), false, "a unicast reply, shown where it passes"},
        {cut, false, "a cut frame is shown"},
    };
    // In these cases the result is true only for whole broadcasts whose target address is not own.
    // A target of .20 keeps the frame, whether it is asked about, claimed or probed.
    for (const Case& c : cases)
        EXPECT_EQ(vsim::ArpText::broadcast_for_others(c.bytes, own), c.others) << c.what;
}

TEST(ArpProto, DiscoveryRecordRoundTrip)
{
    std::vector<uint8_t> p = arp::discover_payload(4711, {192, 168, 1, 20});
    // The expected bytes pin the record's full 14-byte layout, so any change to the order or width
    // of its id or address fails here.
    EXPECT_EQ(p, (std::vector<uint8_t>{0x51, 0x43, 0x67, 0x12, 0, 0, 0, 0, 0, 0, 0xC0, 0xA8, 0x01, 0x14}));
    int64_t id = 0;
    arp::Ip4 ip{};
    ASSERT_TRUE(arp::discover_of(p, &id, &ip));
    EXPECT_EQ(id, 4711);
    EXPECT_EQ(arp::ip_text(ip), "192.168.1.20");
    // Altering the second byte alone makes discover_of refuse the record.
    p[1] = 'X';
    EXPECT_FALSE(arp::discover_of(p, &id, &ip));
    // One byte short of the record is refused rather than read with a field missing.
    p.resize(13);
    EXPECT_FALSE(arp::discover_of(p, &id, &ip));
}
