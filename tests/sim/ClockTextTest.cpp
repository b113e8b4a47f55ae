// The trace's lines of the SNTP exchange and of the clock chip's accesses.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "RtcText.h"
#include "SntpEmu.h"
#include "SntpText.h"

using namespace vsim::sntp;

namespace {

std::string text_of(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class ClockText : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

}  // namespace

TEST_F(ClockText, SntpPackets)
{
    std::vector<uint8_t> request(PACKET, 0);
    request[LI_VN_MODE] = 0x1B;
    EXPECT_EQ(vsim::SntpText::describe(text_of(request), 0), "request (version 3, mode 3, client)");

    const int64_t at = 1765600000LL * 1000000 + 141000;  // 2025-12-13 04:26:40.141
    vsim::SntpAnswer a;
    std::vector<uint8_t> answer = vsim::SntpEmu::answer_to(request, a, at);
    EXPECT_EQ(vsim::SntpText::describe(text_of(answer), at + 3600 * 1000000LL),
              "answer, stratum 2, transmit 2025-12-13 04:26:40.141 (the terminal is 3600.000 s ahead)");
    EXPECT_EQ(vsim::SntpText::describe(text_of(answer), at - 4500000),
              "answer, stratum 2, transmit 2025-12-13 04:26:40.141 (the terminal is 4.500 s behind)");
    EXPECT_EQ(vsim::SntpText::describe(text_of(answer), at), "answer, stratum 2, transmit 2025-12-13 04:26:40.141 "
                                                             "(the terminal agrees)");

    a.stratum = STRATUM_KISS;
    a.kiss = "RATE";
    EXPECT_EQ(vsim::SntpText::describe(text_of(vsim::SntpEmu::answer_to(request, a, at)), at),
              "kiss-of-death RATE (stratum 0)");
    a = vsim::SntpAnswer();
    a.zero_transmit = true;
    EXPECT_EQ(vsim::SntpText::describe(text_of(vsim::SntpEmu::answer_to(request, a, at)), at),
              "answer, stratum 2, without a transmit time");
    a = vsim::SntpAnswer();
    a.length = 47;
    EXPECT_EQ(vsim::SntpText::describe(text_of(vsim::SntpEmu::answer_to(request, a, at)), at),
              "47 bytes, not a whole packet");
    a = vsim::SntpAnswer();
    a.mode = MODE_BROADCAST;
    EXPECT_EQ(vsim::SntpText::describe(text_of(vsim::SntpEmu::answer_to(request, a, at)), at),
              "mode 5 packet (version 3, mode 5)");
}

TEST_F(ClockText, RtcAccesses)
{
    vsim::RtcAccess pointer;
    pointer.first = 0x02;
    EXPECT_EQ(vsim::RtcText::describe(pointer), "") << "setting the address pointer says nothing";

    vsim::RtcAccess w;
    w.first = 0x02;
    w.values = {0x35};
    EXPECT_EQ(vsim::RtcText::describe(w), "-> write seconds (0x02) = 0x35");

    vsim::RtcAccess probe;
    probe.read = true;
    probe.first = 0x00;
    probe.values = {0x00};
    EXPECT_EQ(vsim::RtcText::describe(probe), "<- read control 1 (0x00) = 0x00");

    vsim::RtcAccess r;
    r.read = true;
    r.first = 0x02;
    r.values = {0x30, 0x45, 0x13, 0x21, 0x06, 0x89, 0x24};
    EXPECT_EQ(vsim::RtcText::describe(r),
              "<- read 0x02-0x08 = 30 45 13 21 06 89 24: 2024-09-21 13:45:30 (century bit set)");
    r.values = {0xB0, 0x45, 0x13, 0x21, 0x06, 0x09, 0x24};
    EXPECT_EQ(vsim::RtcText::describe(r), "<- read 0x02-0x08 = B0 45 13 21 06 09 24: 2024-09-21 13:45:30, voltage low");
    r.values = {0x30, 0x45, 0x13, 0x31, 0x06, 0x02, 0x24};
    EXPECT_EQ(vsim::RtcText::describe(r), "<- read 0x02-0x08 = 30 45 13 31 06 02 24: no valid time");
}
