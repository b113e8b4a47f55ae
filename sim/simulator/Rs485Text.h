#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {

// Bytes that crossed the RS485 bus as a person reads them: a slave board's frame by
// command, board and meaning ("CMD_INT board 0", "CMD_INT board 0: handset up,
// unlock", "CMD_IO board 1: inputs 0 1 0 0"), an extended-IO unit's ("extended-IO
// alarm report, main unit (address 2): zones 0 1 ..."), the lock board's ("lock board
// EACC_LOCK channel 0 on"), anything else as hex bytes with what is wrong with it.
class Rs485Text {
public:
    static std::string describe(bool from_terminal, const std::vector<uint8_t>& bytes);
    // "handset up, call", or "nothing" for a word without events.
    static std::string interrupts(uint64_t word);
    // A whole extended-IO frame, a whole lock-board frame.
    static std::string exio_frame(const std::vector<uint8_t>& bytes);
    static std::string lock_frame(const std::vector<uint8_t>& bytes);
};

}  // namespace vsim
