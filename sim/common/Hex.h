#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace vsim {

// "A5 05 00 B0 10": bytes in hex, at most max of them, then " ..." when cut.
inline std::string hex(const std::vector<uint8_t>& bytes, size_t max = 32)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i == max) {
            out += " ...";
            break;
        }
        snprintf(b, sizeof(b), "%02X", bytes[i]);
        out += (i ? " " : "") + std::string(b);
    }
    return out;
}

}  // namespace vsim
