// The LAN's ARP watch: each frame carries the kernel's stamp of its passage, however
// late the watch is read.
#include <string>
#include <vector>

#include "ArpHost.h"
#include "ArpProto.h"
#include "ArpSniffer.h"
#include "LanNamespace.h"
#include "NetTest.h"
#include "Posix.h"
#include "vsim_test.h"

using vsim::ArpHost;
using vsim::ArpSniffer;
using vsim::host_realtime_us;
namespace arp = vsim::arp;

// Three claims put on eth0's link a millisecond apart while the watch is not read; read
// a millisecond after the last: each stamp lies within its own send, so before the
// next began. Stamped when read, all three would be later than every send.
TEST(ArpSniffer, FramesCarryTheirPassageNotTheirReading)
{
    vsim::Interface e = nettest::eth0("192.168.12.10/24");
    e.peer = "192.168.12.1/24";
    vsim_run(nettest::options({e}), [](vsim::Sandbox& sb) {
        ArpSniffer sniffer(sb.lan());
        ASSERT_TRUE(sniffer.ok());
        const arp::Mac mac = {0x02, 0x00, 0x00, 0x00, 0x07, 0x01};
        ArpHost host(sb.lan(), vsim::LanNamespace::far_end("eth0"), mac, {192, 168, 12, 70});
        ASSERT_TRUE(host.ok());
        int64_t before[3], after[3];
        for (int i = 0; i < 3; i++) {
            if (i > 0) {  // the next frame a millisecond on, by the clock
                ASSERT_TRUE(vsim::wait_until([&] { return host_realtime_us() > after[i - 1] + 1000; }, 1000));
            }
            before[i] = host_realtime_us();
            ASSERT_TRUE(host.claim({192, 168, 12, uint8_t(70 + i)}));
            after[i] = host_realtime_us();
        }
        // The reader held back a millisecond past the last.
        ASSERT_TRUE(vsim::wait_until([&] { return host_realtime_us() > after[2] + 1000; }, 1000));
        struct Seen {
            std::vector<uint8_t> frame;
            bool to_terminal;
            int64_t host_us;
        };
        std::vector<Seen> got;
        ASSERT_TRUE(vsim::wait_until(
            [&] {
                sniffer.poll([&](const std::vector<uint8_t>& f, bool to_terminal, int64_t host_us) {
                    arp::Frame decoded;
                    if (arp::decode(f, &decoded) && decoded.sha == mac)
                        got.push_back({f, to_terminal, host_us});
                });
                return got.size() >= 3;
            },
            30000));
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; i++) {
            arp::Frame f;
            ASSERT_TRUE(arp::decode(got[i].frame, &f));
            EXPECT_EQ(f.spa[3], 70 + i);
            EXPECT_TRUE(got[i].to_terminal);
            EXPECT_GE(got[i].host_us, before[i]) << i;
            EXPECT_LE(got[i].host_us, after[i]) << i;
        }
        EXPECT_LT(got[0].host_us, before[1]);
        EXPECT_LT(got[1].host_us, before[2]);
    });
}
