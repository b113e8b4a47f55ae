#pragma once

#include <stdint.h>

#include <string>

namespace vsim {

// An SNTP packet in a line of the trace: a client's request by its version and mode;
// a server's answer by its mode, stratum and transmit time, and how far the terminal's
// clock is from that time; a kiss-of-death by its code; anything else by its size.
class SntpText {
public:
    // terminal_us: the terminal's wall clock when the packet was seen.
    static std::string describe(const std::string& packet, int64_t terminal_us);
    // "2026-12-13 05:32:35.141" in the terminal's zone.
    static std::string time_text(int64_t unix_us);
};

}  // namespace vsim
