#pragma once

#include <string>

#include "BleEmu.h"

namespace vsim {

// What passes through the Bluetooth module, as a person reads it: "-> AT+MAC?",
// "<- MAC=C8:47:8C:10:2A:5E", "phone -> #10", "phone <- #11#38125590",
// "phone <- #21#0 (unlocked)", "-> BLE_D_CARD_OUTPUT 1A 3D 2C 1B 00",
// "wiegand out 26 bits 0x1B2C3D: 1 000110110010110000111101 0". Text is shown as
// text up to its first byte that is not printable, the rest as hex bytes.
class BleText {
public:
    // The line of one event, or an empty text when another line shows it.
    static std::string describe(const BleEvent& e);
    // Bytes as text where printable, then the rest in hex.
    static std::string bytes(const std::vector<uint8_t>& b);
};

}  // namespace vsim
