// The MCU side's frame reader on its own: frames carry the time their bytes arrived,
// however late the reader takes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "McuFrameReader.h"
#include "McuProto.h"

using vsim::McuFrame;
using vsim::McuFrameReader;
using namespace vsim::mcu;

namespace {

struct Taken {
    std::vector<McuFrame> got, commands;
    std::vector<std::string> refused;
};

Taken take(McuFrameReader& reader)
{
    Taken t;
    reader.take(&t.got, &t.commands, &t.refused);
    return t;
}

}  // namespace

// Stamps are those given with the bytes (the read's wake-up), not the time of the take:
// a frame whole in one read has that read's, a frame split over reads its last one's,
// and frames that arrived together share their read's.
TEST(McuFrameReader, FramesCarryTheArrivalOfTheirLastBytes)
{
    McuFrameReader reader(false, 50);
    const std::vector<uint8_t> heart = frame(sync_of(false), MCU_HEART, {});

    reader.add(heart.data(), heart.size(), 1000);
    Taken one = take(reader);
    ASSERT_EQ(one.got.size(), 1u);
    EXPECT_EQ(one.got[0].t_us, 1000);
    EXPECT_TRUE(one.refused.empty());

    reader.add(heart.data(), 2, 2000);
    EXPECT_TRUE(take(reader).got.empty());
    reader.add(heart.data() + 2, heart.size() - 2, 2700);
    Taken split = take(reader);
    ASSERT_EQ(split.got.size(), 1u);
    EXPECT_EQ(split.got[0].t_us, 2700);

    std::vector<uint8_t> two = heart;
    two.insert(two.end(), heart.begin(), heart.end());
    reader.add(two.data(), two.size(), 5000);
    Taken both = take(reader);
    ASSERT_EQ(both.got.size(), 2u);
    EXPECT_EQ(both.got[0].t_us, 5000);
    EXPECT_EQ(both.got[1].t_us, 5000);
}

// A frame cut short is judged by the pause since its last bytes arrived.
TEST(McuFrameReader, PauseCountsFromTheLastArrival)
{
    McuFrameReader reader(false, 50);
    const std::vector<uint8_t> heart = frame(sync_of(false), MCU_HEART, {});
    std::vector<std::string> refused;
    reader.add(heart.data(), 2, 10000);
    EXPECT_TRUE(take(reader).got.empty());
    EXPECT_EQ(reader.expire(10000 + 20000, &refused), 30);
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(reader.expire(10000 + 50000, &refused), -1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("a frame cut short: 2"), std::string::npos) << refused[0];
}
