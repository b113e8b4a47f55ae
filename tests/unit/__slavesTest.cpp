// The slave boards' frames in process: requests as they go on the bus, and replies
// collected read by read as the RS485 port delivers them.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "__slaves.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The answer of board 1 to CMD_IO: inputs {0, 1, 0, 0}.
const Bytes kIoReply = {0xAF, 0xD0, 0x0B, 0x20, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0xAD};

Bytes with_sum(Bytes b)
{
    uint8_t s = 0;
    for (size_t i = 0; i + 1 < b.size(); i++)
        s = uint8_t(s + b[i]);
    b.back() = s;
    return b;
}

Bytes changed(Bytes b, size_t at, uint8_t value, bool resum = true)
{
    b[at] = value;
    return resum ? with_sum(b) : b;
}

struct Collected {
    int rc;
    Bytes delivered;
    size_t reads;  // chunks taken until the result
};

// Feeds the chunks to a reply collected for (addr, cmd) until it is decided.
Collected collect(const std::vector<Bytes>& chunks, int addr, uint8_t cmd, uint8_t size)
{
    slaves_reply_t reply;
    reply.have = 0;
    Bytes buffer(size, 0xEE);
    Collected c = {__slaves::RX_MORE, {}, 0};
    for (const Bytes& chunk : chunks) {
        c.reads++;
        c.rc = __slaves::take(&reply, chunk.data(), int(chunk.size()), addr, cmd, buffer.data(), size);
        if (c.rc != __slaves::RX_MORE)
            break;
    }
    if (c.rc > 0)
        c.delivered.assign(buffer.begin(), buffer.begin() + c.rc);
    return c;
}

std::vector<Bytes> pieces(const Bytes& b, const std::vector<size_t>& cuts)
{
    std::vector<Bytes> out;
    size_t from = 0;
    for (size_t cut : cuts) {
        out.emplace_back(b.begin() + long(from), b.begin() + long(cut));
        from = cut;
    }
    out.emplace_back(b.begin() + long(from), b.end());
    return out;
}

}  // namespace

TEST(SlavesReply, AcceptedRepliesInAnyPieces)
{
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        uint8_t size;
        int rc;
        Bytes delivered;
        size_t reads;
    };
    std::vector<size_t> every;
    for (size_t i = 1; i < kIoReply.size(); i++)
        every.push_back(i);
    Bytes trailing = kIoReply;
    trailing.insert(trailing.end(), {0xAF, 0xD0, 0x00});
    const Case cases[] = {
        {"whole", {kIoReply}, 4, 4, {0, 1, 0, 0}, 1},
        {"byte by byte", pieces(kIoReply, every), 4, 4, {0, 1, 0, 0}, kIoReply.size()},
        {"head split before the direction byte", pieces(kIoReply, {3, 6}), 4, 4, {0, 1, 0, 0}, 3},
        {"reads that bring nothing",
         {{}, Bytes(kIoReply.begin(), kIoReply.begin() + 7), {}, Bytes(kIoReply.begin() + 7, kIoReply.end())},
         4,
         4,
         {0, 1, 0, 0},
         4},
        {"bytes after the frame", {trailing}, 4, 4, {0, 1, 0, 0}, 1},
        {"more payload than asked: the first bytes", {kIoReply}, 2, 2, {0, 1}, 1},
        {"less payload than asked", {with_sum({0xAF, 0xD0, 0x08, 0x20, 0x01, 0x01, 0x07, 0})}, 4, 1, {7}, 1},
        {"no payload", {with_sum({0xAF, 0xD0, 0x07, 0x20, 0x01, 0x01, 0})}, 4, 0, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collected got = collect(c.chunks, 1, __slaves::CMD_IO, c.size);
        EXPECT_EQ(got.rc, c.rc);
        EXPECT_EQ(got.delivered, c.delivered);
        EXPECT_EQ(got.reads, c.reads);
    }
}

// Bytes that cannot begin a frame, or a frame that is not sound, fail the collection
// as soon as that can be told: there is no search for a later sync.
TEST(SlavesReply, RefusedReplies)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"first sync byte", changed(kIoReply, 0, 0xAE)},
        {"second sync byte", changed(kIoReply, 1, 0xD1)},
        {"bad checksum", changed(kIoReply, 10, 0xAE, false)},
        {"payload changed under the checksum", changed(kIoReply, 7, 0, false)},
        {"length shorter than head and checksum", changed(kIoReply, 2, 6)},
        {"length 0", changed(kIoReply, 2, 0)},
        {"length beyond the reply buffer", changed(kIoReply, 2, 129)},
        {"length 255", changed(kIoReply, 2, 255)},
        {"junk before the sync", Bytes{0x00, 0xAF, 0xD0, 0x0B, 0x20, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0xAD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collected got = collect({c.bytes}, 1, __slaves::CMD_IO, 4);
        EXPECT_EQ(got.rc, __slaves::RX_FAILED);
        // Byte by byte: decided once the head is in, or the length's bytes for a checksum.
        std::vector<size_t> every;
        for (size_t i = 1; i < c.bytes.size(); i++)
            every.push_back(i);
        got = collect(pieces(c.bytes, every), 1, __slaves::CMD_IO, 4);
        EXPECT_EQ(got.rc, __slaves::RX_FAILED);
        EXPECT_LE(got.reads, c.bytes.size());
    }
}

// A sound frame of another exchange that comes before the reply (another unit's report
// passed on by the MCU, the request heard back) is set aside, and the reply after it is
// taken; one that is not sound still fails the collection.
TEST(SlavesReply, FramesOfOtherExchangesAreSetAside)
{
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        int rc;
        Bytes delivered;
    };
    auto join = [](std::vector<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    Bytes echo = changed(kIoReply, 5, 0);
    Bytes other_board = changed(kIoReply, 4, 2);
    Bytes other_command = changed(kIoReply, 3, __slaves::CMD_INT);
    Bytes direction2 = changed(kIoReply, 5, 2);
    Bytes unsound = changed(other_board, 10, 0x00, false);
    Bytes long_report = with_sum(Bytes{0xAF, 0xD0, 20, __slaves::CMD_IO, 3, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0});
    Bytes both = join({other_board, kIoReply});
    std::vector<size_t> every;
    for (size_t i = 1; i < both.size(); i++)
        every.push_back(i);
    const Case cases[] = {
        {"another board's reply, then the reply", {both}, 4, {0, 1, 0, 0}},
        {"the same, byte by byte", pieces(both, every), 4, {0, 1, 0, 0}},
        {"the request heard back, then the reply", {join({echo, kIoReply})}, 4, {0, 1, 0, 0}},
        {"three frames, then the reply in a read of its own",
         {join({other_command, direction2, long_report}), kIoReply},
         4,
         {0, 1, 0, 0}},
        {"a frame cut by the read, then the reply", pieces(both, {9, 14}), 4, {0, 1, 0, 0}},
        {"another board's reply alone: the reply is still awaited", {other_board}, __slaves::RX_MORE, {}},
        {"an unsound frame first", {join({unsound, kIoReply})}, __slaves::RX_FAILED, {}},
        {"a frame, then junk", {join({other_board, Bytes{0x00}, kIoReply})}, __slaves::RX_FAILED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collected got = collect(c.chunks, 1, __slaves::CMD_IO, 4);
        EXPECT_EQ(got.rc, c.rc);
        EXPECT_EQ(got.delivered, c.delivered);
    }
}

// A length of 128 fills the buffer exactly; more chunks than fit are cut at the buffer.
TEST(SlavesReply, ReplyBufferBounds)
{
    Bytes full(SLAVES_REPLY_MAX, 0x5A);
    full[0] = 0xAF;
    full[1] = 0xD0;
    full[2] = SLAVES_REPLY_MAX;
    full[3] = __slaves::CMD_INT;
    full[4] = 3;
    full[5] = 1;
    full = with_sum(full);
    Collected got = collect(pieces(full, {100}), 3, __slaves::CMD_INT, 8);
    EXPECT_EQ(got.rc, 8);
    EXPECT_EQ(got.delivered, Bytes(8, 0x5A));

    // A frame that claims 128 bytes while 300 arrive: the excess is never stored.
    Bytes over = full;
    over.back() = uint8_t(over.back() + 1);
    over.insert(over.end(), 172, 0x11);
    got = collect({over}, 3, __slaves::CMD_INT, 8);
    EXPECT_EQ(got.rc, __slaves::RX_FAILED);

    slaves_reply_t reply;
    reply.have = SLAVES_REPLY_MAX + 1;
    uint8_t b[8];
    EXPECT_EQ(__slaves::take(&reply, kIoReply.data(), int(kIoReply.size()), 1, __slaves::CMD_IO, b, 8),
              __slaves::RX_FAILED);
    EXPECT_EQ(__slaves::take(nullptr, kIoReply.data(), int(kIoReply.size()), 1, __slaves::CMD_IO, b, 8),
              __slaves::RX_FAILED);
    // No buffer: the count alone.
    reply.have = 0;
    EXPECT_EQ(__slaves::take(&reply, kIoReply.data(), int(kIoReply.size()), 1, __slaves::CMD_IO, nullptr, 4), 4);
}

// A request as it goes on the bus: the port writes it to standard error as it sends it.
TEST(SlavesRequest, FramesOnTheBus)
{
    struct Case {
        const char* name;
        int addr;
        uint8_t cmd;
        Bytes payload;
        const char* line;
    };
    const Case cases[] = {
        {"CMD_IO to board 1", 1, __slaves::CMD_IO, {}, "--> AF D0 07 20 01 00 A7 \n"},
        {"CMD_INT to board 0", 0, __slaves::CMD_INT, {}, "--> AF D0 07 01 00 00 87 \n"},
        {"CMD_HOOTER on to board 3", 3, __slaves::CMD_HOOTER, {1}, "--> AF D0 08 21 03 00 01 AC \n"},
    };
    __slaves s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        int rc = s.tx(c.addr, c.cmd, c.payload.empty() ? nullptr : c.payload.data(), uint8_t(c.payload.size()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, int(c.payload.size()));
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    uint8_t big[255] = {0};
    EXPECT_EQ(s.tx(0, __slaves::CMD_HOOTER, big, 249), -1);
    EXPECT_EQ(s.tx(0, __slaves::CMD_HOOTER, nullptr, 1), -1);
}
