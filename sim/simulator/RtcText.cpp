/*
 * Formats clock-chip register accesses for the trace. describe() names a single register or prints
 * a run of registers as hex bytes. For a read of seven or more registers starting at SECONDS, it
 * adds the time decoded by time_of() and the voltage-low flag.
 */
#include "RtcText.h"

#include <stdio.h>

namespace vsim {

using namespace rtc;

std::string RtcText::time_of(const uint8_t regs[7])
{
    if (!time_valid(regs))
        return "no valid time";
    char buf[64];
    // regs starts at SECONDS, so register R sits at regs[R - SECONDS]; each value is masked to its
    // BCD bits before decoding.
    snprintf(buf, sizeof(buf), "%d-%02d-%02d %02d:%02d:%02d%s", 2000 + from_bcd(regs[YEARS - SECONDS]),
             from_bcd(regs[MONTHS - SECONDS] & value_mask(MONTHS)), from_bcd(regs[DAYS - SECONDS] & value_mask(DAYS)),
             from_bcd(regs[HOURS - SECONDS] & value_mask(HOURS)),
             from_bcd(regs[MINUTES - SECONDS] & value_mask(MINUTES)),
             from_bcd(regs[SECONDS - SECONDS] & value_mask(SECONDS)),
             (regs[MONTHS - SECONDS] & CENTURY) ? " (century bit set)" : "");
    return buf;
}

std::string RtcText::describe(const RtcAccess& a)
{
    if (a.values.empty())
        return std::string();
    std::string text = a.read ? "<- read " : "-> write ";
    char buf[32];
    if (a.values.size() == 1) {
        snprintf(buf, sizeof(buf), " (0x%02X) = 0x%02X", a.first, a.values[0]);
        text += std::string(register_name(a.first)) + buf;
    } else {
        // The register address wraps at REGISTERS, so a run that starts near the last register
        // ends at low addresses.
        unsigned last = (a.first + a.values.size() - 1) % REGISTERS;
        snprintf(buf, sizeof(buf), "0x%02X-0x%02X =", a.first, last);
        text += buf;
        for (uint8_t v : a.values) {
            snprintf(buf, sizeof(buf), " %02X", v);
            text += buf;
        }
    }
    if (a.read && a.first == SECONDS && a.values.size() >= 7) {
        text += ": " + time_of(a.values.data());
        if (a.values[0] & VL)
            text += ", voltage low";
    }
    return text;
}

}  // namespace vsim
