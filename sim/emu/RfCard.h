#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "RejectLog.h"

namespace vsim {

// How a frame was damaged on its way through the field, as the reader's receiver sees it.
enum RfDamage {
    RF_DAMAGE_NONE = 0,
    RF_DAMAGE_PARITY,    // one bit flipped: the byte's parity and the frame's CRC show it
    RF_DAMAGE_CRC,       // two bits of one byte flipped: the parity holds, only the CRC shows it
    RF_DAMAGE_PROTOCOL,  // a broken start or end of frame
};

// One frame on the radio: its bytes (a CRC where the sender adds one) and the bits of
// its last byte, 0 for a whole byte (a type A short frame has 7).
struct RfFrame {
    std::vector<uint8_t> bytes;
    int last_bits = 0;
    bool crypto = false;  // sent under the reader's Mifare Classic encryption
    int delay_us = 0;     // an answer: how long the card worked on it before it began
    RfDamage damage = RF_DAMAGE_NONE;
};

// A contactless card in the reader's field. The field going off resets it. A test can
// make the card answer late (slow) or damage one of its answers (noisy).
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
    // MFAuthent command: true when the card takes the key for that block. A card that
    // refuses the key answers with a 4-bit NAK (nak set) rather than staying silent.
    virtual bool authenticate(uint8_t code, uint8_t block, const uint8_t* key, const uint8_t* uid4, bool* nak)
    {
        (void)code;
        (void)block;
        (void)key;
        (void)uid4;
        *nak = false;
        return false;
    }

    // receive() with the card's timing and noise applied to its answer.
    bool answer(const RfFrame& in, RfFrame* out, RejectLog& rejects);

    // Every answer comes this much later than ISO 14443 asks (a card whose own work is
    // slow only delays that work).
    void set_slow_ms(int ms) { m_slow_ms = ms < 0 ? 0 : ms; }
    int slow_ms() const { return m_slow_ms; }
    // The card's nth answer from now on (1 the next) is damaged, once; 0 none.
    void set_noise(int nth, RfDamage kind = RF_DAMAGE_CRC)
    {
        m_noise_kind = kind;
        m_answers = 0;
        m_noise_nth = nth < 0 ? 0 : nth;
    }
    int noise_nth() const { return m_noise_nth; }

protected:
    // Whether slowness delays every answer, or only the work the card does itself.
    virtual bool slow_everywhere() const { return true; }

private:
    std::atomic<int> m_slow_ms{0};
    std::atomic<int> m_noise_nth{0};
    std::atomic<int> m_noise_kind{RF_DAMAGE_CRC};
    std::atomic<int> m_answers{0};
};

}  // namespace vsim
