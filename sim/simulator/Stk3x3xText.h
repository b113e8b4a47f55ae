#pragma once

#include <string>

#include "Stk3x3xEmu.h"

namespace vsim {

// What the terminal does with its proximity and light sensor, as a person reads it:
// "-> reset", "-> STATE = 0x07", "<- identity 0x5F", "<- proximity 100", "<- light
// 20000". The status polls say nothing, a value only when it differs from the last one
// shown, and only the first of a run of unacknowledged messages is shown, so that a
// sensor read every second does not drown the trace.
class Stk3x3xText {
public:
    // The line of one message, or an empty text when it says nothing new.
    std::string line(const Stk3x3xAccess& a);

private:
    int m_ps = -1;
    int m_als = -1;
    bool m_failing = false;
};

}  // namespace vsim
