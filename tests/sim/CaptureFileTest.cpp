// The simulator's capture file: a pcap of link type USER0 whose records each begin
// with a header naming the port and direction.

#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CaptureFile.h"
#include "McuProto.h"

namespace {

using vsim::CaptureFile;
typedef std::vector<uint8_t> Bytes;

const char TTY[] = "/dev/ttyS3";

std::string temp_path(const std::string& name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && dir[0] ? dir : "/tmp") + "/CaptureFileTest." + std::to_string(getpid()) + "." + name;
}

// A record's header says which port and direction; the file is a pcap of link type
// USER0 that libpcap reads back record for record in the order of their stamps, a
// record longer than the snapshot cut and its length kept.
TEST(CaptureFile, RecordsReadBackWithLibpcap)
{
    std::string path = temp_path("records");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    CaptureFile capture;
    std::string error;
    ASSERT_TRUE(capture.open(f, &error)) << error;
    EXPECT_FALSE(capture.open(fopen("/dev/null", "wb"), &error));
    Bytes frame = vsim::mcu::frame(vsim::mcu::D_SYNC, vsim::mcu::MCU_D_HEART, {});
    Bytes big(CaptureFile::SNAPLEN + 100, 0x5A);
    ASSERT_TRUE(capture.write(CaptureFile::MCU_LINE, CaptureFile::FROM_TERMINAL, TTY, frame.data(), frame.size(), 1765463517123456));
    ASSERT_TRUE(capture.write(CaptureFile::RS485_BUS, CaptureFile::TO_TERMINAL, "rs485", big.data(), big.size(), 1765463518000001));
    EXPECT_FALSE(capture.write(CaptureFile::MCU_LINE, CaptureFile::FROM_TERMINAL, std::string(CaptureFile::PORT_NAME_MAX + 1, 'x'), frame.data(),
                               frame.size(), 1765463518000002));
    // Stamped before the first: it is written first.
    ASSERT_TRUE(capture.write(CaptureFile::MCU_LINE, CaptureFile::TO_TERMINAL, TTY, frame.data(), frame.size(),
                              1765463517000000));
    EXPECT_EQ(capture.records(), 3u);
    capture.close();
    EXPECT_FALSE(capture.write(CaptureFile::MCU_LINE, CaptureFile::FROM_TERMINAL, TTY, frame.data(), frame.size(), 1765463519000000));

    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    ASSERT_NE(p, nullptr) << err;
    EXPECT_EQ(pcap_datalink(p), DLT_USER0);
    pcap_pkthdr* h;
    const u_char* data;
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    EXPECT_EQ(data[1], CaptureFile::TO_TERMINAL);
    EXPECT_EQ(int64_t(h->ts.tv_usec), 0);
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    const std::string tty = TTY;
    const std::string record = std::string(1, char(CaptureFile::MCU_LINE)) + char(CaptureFile::FROM_TERMINAL) +
                               char(tty.size()) + tty + std::string(frame.begin(), frame.end());
    const Bytes want(record.begin(), record.end());
    EXPECT_EQ(Bytes(data, data + h->caplen), want);
    EXPECT_EQ(h->len, want.size());
    EXPECT_EQ(int64_t(h->ts.tv_sec), 1765463517);
    EXPECT_EQ(int64_t(h->ts.tv_usec), 123456);
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    EXPECT_EQ(h->caplen, uint32_t(CaptureFile::SNAPLEN));
    EXPECT_EQ(h->len, uint32_t(3 + 5 + big.size()));
    EXPECT_EQ(data[0], CaptureFile::RS485_BUS);
    EXPECT_EQ(pcap_next_ex(p, &h, &data), PCAP_ERROR_BREAK);
    pcap_close(p);
    unlink(path.c_str());
}

}  // namespace
