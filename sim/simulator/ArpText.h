#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {

// One ARP frame of the LAN (Ethernet II) as a trace line: a gratuitous claim, a probe
// from 0.0.0.0, a discovery request with its identifier and address, a plain request
// or reply; anything else by what it is not.
class ArpText {
public:
    static std::string describe(const std::vector<uint8_t>& frame);
    // Whether frame is an ARP broadcast that asks nothing of the host at own ("a.b.c.d"):
    // another host's claim of its own address, or a question about a third's.
    static bool broadcast_for_others(const std::vector<uint8_t>& frame, const std::string& own);
};

}  // namespace vsim
