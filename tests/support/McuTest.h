#pragma once

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "McuEmu.h"
#include "McuProto.h"
#include "Pn512Emu.h"
#include "Pn512Proto.h"
#include "Sandbox.h"
#include "vsim_test.h"

namespace mcutest {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::pair<std::string, std::string>> Fields;

inline std::string hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        snprintf(t, sizeof(t), "%02X ", v);
        s += t;
    }
    return s;
}

// The keys of a bus body under its root "params", in document order: every element
// that holds only text. (Read by hand: std::regex does not compile warning-free in a
// sanitizer build.)
inline Fields fields(const std::string& body)
{
    Fields out;
    size_t at = 0;
    while ((at = body.find('<', at)) != std::string::npos) {
        size_t name_end = at + 1;
        while (name_end < body.size() && (isalnum(static_cast<unsigned char>(body[name_end])) || body[name_end] == '_'))
            name_end++;
        if (name_end == at + 1 || name_end >= body.size() || body[name_end] != '>') {
            at++;
            continue;
        }
        std::string name = body.substr(at + 1, name_end - at - 1);
        size_t text_end = body.find('<', name_end + 1);
        std::string close = "</" + name + ">";
        if (text_end == std::string::npos || body.compare(text_end, close.size(), close) != 0) {
            at++;
            continue;
        }
        out.emplace_back(name, body.substr(name_end + 1, text_end - name_end - 1));
        at = text_end + close.size();
    }
    return out;
}

inline const int64_t kCycleUs = 11 * 1000000LL;

// Moves the wall clock past one supervision cycle until cond holds: the daemon notes
// the cycle's start at a moment the test cannot see, so a step that lands before it
// is repeated.
inline bool advance_until(vsim::Sandbox& sb, const std::function<bool()>& cond, int tries = 4)
{
    for (int i = 0; i < tries; i++) {
        sb.clock_advance(kCycleUs);
        if (vsim::wait_until(cond, 1500))
            return true;
    }
    return false;
}

inline size_t count_text(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// Reports restarts and returns the widest gap seen between the RS485 mode command
// and the line-setting command that follow each, or -1 when one did not come. The
// MCU's side can only time arrivals, and a late read of the first frame narrows one
// gap, not all of them.
inline int64_t widest_restart_gap(vsim::McuEmu& mcu, int restarts, vsim::McuFrame* mode, vsim::McuFrame* line)
{
    int64_t widest = -1;
    for (int i = 0; i < restarts; i++) {
        size_t from = mcu.received_count(-1);
        if (!mcu.reboot() || !mcu.wait_frame(vsim::mcu::MCU_RS485_M, 3000, mode, from) ||
            !mcu.wait_frame(vsim::mcu::MCU_RS485_C, 3000, line, from))
            return -1;
        widest = std::max(widest, line->t_us - mode->t_us);
    }
    return widest;
}

// The door-station product variant, with its card reader chip where most families
// look for it (i2c-1): start-up waits for the chip's probe, some 26 s when none answers.
inline void make_door_station(vsim::Sandbox& sb)
{
    sb.write("/vesko/bin/limit", "970");
    sb.i2c(1).attach(vsim::pn512::I2C_ADDR, std::make_shared<vsim::Pn512Emu>());
}

}  // namespace mcutest
