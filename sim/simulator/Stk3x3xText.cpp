/*
 * Turns each access of the emulated proximity and light sensor into a line of trace text, or into
 * an empty text that is dropped. The object remembers the last proximity and light values it
 * showed and whether a run of failures is under way. For that reason one instance has to see every
 * access, in order.
 */
#include "Stk3x3xText.h"

#include <stdio.h>

#include "Hex.h"

namespace vsim {

using namespace stk3x3x;

namespace {

std::string byte_text(uint8_t v)
{
    char b[8];
    snprintf(b, sizeof(b), "0x%02X", v);
    return b;
}

}  // namespace

std::string Stk3x3xText::line(const Stk3x3xAccess& a)
{
    // An acknowledged access clears m_failing below, so the next failure after it is shown again.
    if (!a.acked) {
        if (m_failing)
            return std::string();
        m_failing = true;
        return std::string(a.write ? "-> " : "<- ") + "no acknowledgement from the sensor";
    }
    m_failing = false;
    if (a.write) {
        // A write without data only sets the register pointer that the following read uses.
        if (a.data.empty())
            return std::string();  // the register of a read that follows
        if (a.reg == SOFT_RESET && a.data.size() == 1 && a.data[0] == RESET_VALUE)
            return "-> reset";
        std::string out = "-> " + register_name(a.reg) + " =";
        for (uint8_t v : a.data)
            out += " " + byte_text(v);
        return out;
    }
    // One-byte reads of the flag register are the status polls and are never shown.
    if (a.reg == FLAG && a.data.size() == 1)
        return std::string();
    if (a.reg == PRODUCT_ID && a.data.size() == 1)
        return "<- identity " + byte_text(a.data[0]);
    if ((a.reg == PS_HIGH || a.reg == ALS_HIGH) && a.data.size() == 2) {
        // High byte first: 0x00 0x64 gives 100. A repeat of the value last shown returns empty.
        int v = a.data[0] * 256 + a.data[1];
        int& last = a.reg == PS_HIGH ? m_ps : m_als;
        if (v == last)
            return std::string();
        last = v;
        return std::string(a.reg == PS_HIGH ? "<- proximity " : "<- light ") + std::to_string(v);
    }
    return "<- " + register_name(a.reg) + " " + hex(a.data);
}

}  // namespace vsim
