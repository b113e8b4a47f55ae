// A frame as the capture on all interfaces hands it to the IP conflict watch: the
// 16-byte cooked header, then what followed on the link, cut at the capture's length.
// The input is the captured bytes, in a buffer of exactly that size. A discovery
// request is passed to "/talk" only from a whole ARP frame for IPv4 over Ethernet that
// the terminal did not send itself, that reaches the end of the record and names no
// 0.0.0.0, and then with the record's own
// identifier and address; nothing else reaches the bus (the jail has no eth0, so no
// address of the terminal's can clash and no ONU signal applies).

#include <linux/if_packet.h>
#include <pcap/pcap.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "FuzzBus.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "dxml.h"
#include "ipwatchd.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";

bool zero_address(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}

// The discovery request the frame holds, as "/talk/arp/query" would carry it; empty
// when it holds none.
std::string expected_query(const uint8_t* f, size_t n)
{
    if (n < IPWD_DISCOVER_AT + IPWD_DISCOVER_SIZE || f[14] != 0x08 || f[15] != 0x06 || f[20] != 6 || f[21] != 4)
        return "";
    // A frame the terminal sent itself (the cooked header's packet type) is no
    // request of another terminal's.
    if ((f[0] << 8 | f[1]) == PACKET_OUTGOING)
        return "";
    if (zero_address(f + IPWD_SPA) || zero_address(f + IPWD_TPA))
        return "";
    const uint8_t* d = f + IPWD_DISCOVER_AT;
    if (d[0] != 'Q' || d[1] != 'C')
        return "";
    uint64_t id = 0;
    for (int i = 7; i >= 0; i--)
        id = id << 8 | d[2 + i];
    char text[96];
    snprintf(text, sizeof(text), "ip=%u.%u.%u.%u id=%lld", d[10], d[11], d[12], d[13], (long long)int64_t(id));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzBus::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > IPWD_SNAPLEN)
        return -1;
    std::unique_ptr<u_char[]> frame(new u_char[size ? size : 1]);
    if (size)
        memcpy(frame.get(), data, size);
    struct pcap_pkthdr h;
    memset(&h, 0, sizeof(h));
    h.caplen = bpf_u_int32(size);
    h.len = bpf_u_int32(size);
    ipwd_analyse(nullptr, &h, frame.get());

    std::string want = expected_query(data, size);
    std::vector<vsim::BusMessage> got = FuzzBus::take();
    if (want.empty() && !got.empty())
        FuzzPlatform::fail("arp_frame: %s posted for a frame without a discovery request\n", got[0].path.c_str());
    if (!want.empty()) {
        if (got.size() != 1 || got[0].path != IPWD_QUERY_PATH)
            FuzzPlatform::fail("arp_frame: %zu posts for a discovery request\n", got.size());
        dxml doc(got[0].body.c_str());
        std::string seen = std::string("ip=") + doc.getText("/params/ip", "") + " id=" + doc.getText("/params/id", "");
        if (seen != want)
            FuzzPlatform::fail("arp_frame: posted [%s], the frame holds [%s]\n", seen.c_str(), want.c_str());
    }
    return 0;
}
