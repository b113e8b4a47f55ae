#pragma once

// The framing the RS485 bus's devices share: a frame begins with fixed sync bytes and
// carries its whole length in one byte at a fixed place.

#include <stddef.h>
#include <stdint.h>

namespace vsim {
namespace framing {

enum Scan { MORE, FRAME, JUNK };

// Looks at the head of a stream: FRAME with the frame's length in *used, MORE while the
// head may still become a frame, JUNK (one byte in *used) when it cannot: a sync byte
// differs, or the length byte says less than the shortest frame.
inline Scan scan(const uint8_t* p, size_t n, const uint8_t* sync, size_t sync_len, size_t length_at,
                 size_t shortest, size_t* used)
{
    *used = 0;
    for (size_t i = 0; i < sync_len && i < n; i++)
        if (p[i] != sync[i]) {
            *used = 1;
            return JUNK;
        }
    if (n <= length_at)
        return MORE;
    if (p[length_at] < shortest) {
        *used = 1;
        return JUNK;
    }
    if (n < p[length_at])
        return MORE;
    *used = p[length_at];
    return FRAME;
}

}  // namespace framing
}  // namespace vsim
