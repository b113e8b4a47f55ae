// A frame of a building's LAN as a terminal's trace reads it. The input's first four
// bytes are the terminal's own address, the rest the Ethernet frame. A frame is left
// out of the trace as another's broadcast exactly when it is a whole ARP frame sent to
// everyone that neither asks about the terminal's address nor claims it; every frame
// is described in one line of printable text.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ArpProto.h"
#include "ArpText.h"

namespace {

const size_t INPUT_LIMIT = 4 + 1514;

bool same(const uint8_t* a, const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace arp = vsim::arp;
    if (size < 4 || size > INPUT_LIMIT)
        return -1;
    char own[16];
    snprintf(own, sizeof(own), "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
    std::vector<uint8_t> frame(data + 4, data + size);
    const uint8_t* f = frame.data();
    bool whole = frame.size() >= arp::FRAME;
    bool others = whole && same(f + arp::ETH_DST, arp::BROADCAST.data(), 6) && f[arp::ETH_TYPE] == 0x08 &&
                  f[arp::ETH_TYPE + 1] == 0x06 && !same(f + arp::TPA, data, 4) && !same(f + arp::SPA, data, 4);
    if (vsim::ArpText::broadcast_for_others(frame, own) != others)
        abort();
    std::string line = vsim::ArpText::describe(frame);
    if (line.empty())
        abort();
    for (char c : line)
        if (c < 0x20 || c > 0x7e)
            abort();
    return 0;
}
