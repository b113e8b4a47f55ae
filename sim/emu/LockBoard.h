#pragma once

#include <stdint.h>

#include <vector>

#include "EacProto.h"

namespace vsim {

// The lock board on the RS485 bus: two lock channels switched by EACC_LOCK, and, as
// its firmware does, their states on EACC_QUERY.
//
// A plain model: the bus that holds it keeps it consistent between threads.
class LockBoard {
public:
    // The state of a channel as last commanded (the on/off byte), -1 before any.
    int channel(int index) const;
    int commands() const { return m_commands; }
    // The answer to a frame the bus found well formed: the state for EACC_QUERY,
    // nothing for EACC_LOCK, which it carries out.
    std::vector<uint8_t> answer(const eac::Frame& request);

private:
    int m_channels[eac::CHANNELS] = {-1, -1};
    int m_commands = 0;
};

}  // namespace vsim
