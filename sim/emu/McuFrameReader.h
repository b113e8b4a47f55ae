#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {

// One frame on the MCU line, in either direction.
struct McuFrame {
    bool to_mcu = false;   // written by the daemon, received by the MCU
    bool valid = false;    // a whole frame whose check byte matched
    uint8_t sync = 0;
    int code = -1;         // -1 for bytes written raw that are not a frame of the MCU's own
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;  // every byte as it crossed the line
    int64_t t_us = 0;      // CLOCK_MONOTONIC: arrival (to_mcu) or first byte written
};

// The MCU's side of the line codec: cuts what the daemon writes into frames and tells
// which of them are commands the MCU carries out. A byte that cannot start a frame of
// either variant is junk; junk and frames of the other variant are refused, so is
// every frame of this one with a bad check byte or that is no command of the variant
// with the length and values of its definition, and a frame cut short (nothing more
// within pause_ms).
class McuFrameReader {
public:
    McuFrameReader(bool w350, int pause_ms) : m_w350(w350), m_pause_ms(pause_ms) {}

    // Bytes read from the line; t_us (CLOCK_MONOTONIC): when they arrived, taken right
    // after the read, so that a frame is stamped with the arrival of its last byte
    // however late it is taken.
    void add(const uint8_t* bytes, size_t n, int64_t t_us);
    // Takes every whole frame out of what was read; what is left is the start of a frame
    // still coming. got: every frame of this variant, commands: those to carry out, in
    // order; refused: why each refused part was, in the order of the bytes.
    void take(std::vector<McuFrame>* got, std::vector<McuFrame>* commands, std::vector<std::string>* refused);
    // Refuses the start of a frame that stopped coming; returns how long the caller may
    // sleep before it must look again (-1: no frame is coming).
    int expire(int64_t now_us, std::vector<std::string>* refused);

private:
    const bool m_w350;
    const int m_pause_ms;
    std::vector<uint8_t> m_in;
    int64_t m_in_us = 0;  // when the bytes in m_in last arrived
};

}  // namespace vsim
