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
};

}  // namespace vsim
