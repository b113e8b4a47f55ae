#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "RejectLog.h"

namespace vsim {

// One frame on the radio: its bytes (a CRC where the sender adds one) and the bits of
// its last byte, 0 for a whole byte (a type A short frame has 7).
struct RfFrame {
    std::vector<uint8_t> bytes;
    int last_bits = 0;
    bool crypto = false;  // sent under the reader's Mifare Classic encryption
};

// A contactless card in the reader's field. The field going off resets it.
class RfCard {
public:
    virtual ~RfCard() = default;
    virtual bool type_b() const = 0;
    virtual std::string describe() const = 0;
    virtual void reset() = 0;
    // A frame from the reader; false leaves the card silent. A frame that breaks the
    // protocol is refused into rejects.
    virtual bool receive(const RfFrame& in, RfFrame* out, RejectLog& rejects) = 0;
    // The Mifare Classic three-pass authentication that the reader chip runs with its
    // MFAuthent command: true when the card takes the key for that block.
    virtual bool authenticate(uint8_t code, uint8_t block, const uint8_t* key, const uint8_t* uid4)
    {
        (void)code;
        (void)block;
        (void)key;
        (void)uid4;
        return false;
    }
};

}  // namespace vsim
