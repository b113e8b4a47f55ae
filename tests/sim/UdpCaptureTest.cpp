// The capture of datagrams on an interface: each one carries the kernel's stamp of its
// passage, however late the capture is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Posix.h"
#include "UdpCapture.h"
#include "vsim_test.h"

using vsim::UdpCapture;
using vsim::UdpDatagram;
using vsim::host_realtime_us;

namespace {

const int kPort = 47011;

}  // namespace

// Three datagrams sent one after the other while the capture is not read; read only
// after the last: each stamp lies within its own send (on the host's real-time clock,
// which the kernel stamps with), so before the next send began. Stamped when read,
// all three would be later than every send.
TEST(UdpCapture, DatagramsCarryTheirPassageNotTheirReading)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        UdpCapture capture("lo", "udp dst port " + std::to_string(kPort));
        ASSERT_TRUE(capture.ok()) << capture.error();
        int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = vsim::loopback_address(kPort);
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        int64_t before[3], after[3];
        for (int i = 0; i < 3; i++) {
            std::string payload = "datagram " + std::to_string(i);
            before[i] = host_realtime_us();
            ASSERT_EQ(sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      ssize_t(payload.size()));
            after[i] = host_realtime_us();
            char buf[64];
            ASSERT_EQ(recv(rx, buf, sizeof(buf), 0), ssize_t(payload.size()));  // it has arrived
        }
        // The reader held back a millisecond past the last.
        ASSERT_TRUE(vsim::wait_until([&] { return host_realtime_us() > after[2] + 1000; }, 1000));
        std::vector<UdpDatagram> got;
        ASSERT_TRUE(vsim::wait_until(
            [&] {
                capture.poll([&got](const UdpDatagram& d) { got.push_back(d); });
                return got.size() >= 3;
            },
            30000));
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(got[i].payload, "datagram " + std::to_string(i));
            EXPECT_GE(got[i].host_us, before[i]) << i;
            EXPECT_LE(got[i].host_us, after[i]) << i;
        }
        EXPECT_LT(got[0].host_us, before[1]);
        EXPECT_LT(got[1].host_us, before[2]);
        close(rx);
        close(tx);
    });
}
