#pragma once

#include <string>

#include "RtcEmu.h"

namespace vsim {

// An access to the clock chip in a line of the trace: the registers written or read
// by name with their values, and the time that a read of the time registers gives.
// A write that only sets the address pointer says nothing (empty).
class RtcText {
public:
    static std::string describe(const RtcAccess& a);
    // "2024-09-21 13:45:30", or "no valid time", of the seven time registers; the
    // years are those of 2000 to 2099, the century bit is named when it is set.
    static std::string time_of(const uint8_t regs[7]);
};

}  // namespace vsim
