#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "RfCard.h"

namespace vsim {

// A type A card (ISO/IEC 14443-3 A): REQA or WUPA, then anticollision and select per
// cascade level for its 4-, 7- or 10-byte identifier; a REQA while it is READY (or
// ACTIVE) sends it back to IDLE without an answer. Faults a test can ask for: a
// wrong check byte in the first level's anticollision answer, and a cascade bit that
// never ends (the SAK announces another level after the third).
class Iso14443aCard : public RfCard {
public:
    // sak is the final level's; atqa_low the low bits of ATQA byte 0 (the size bits
    // come from the identifier's length).
    Iso14443aCard(const std::vector<uint8_t>& uid, uint8_t sak, uint8_t atqa_low = 0x04);

    bool type_b() const override { return false; }
    std::string describe() const override;
    void reset() override;
    bool receive(const RfFrame& in, RfFrame* out, RejectLog& rejects) override;

    const std::vector<uint8_t>& uid() const { return m_uid; }
    uint8_t sak() const { return m_sak; }
    void set_bad_bcc(bool on) { m_bad_bcc = on; }
    void set_endless_cascade(bool on) { m_endless_cascade = on; }
    bool active() const { return m_state == ACTIVE; }

protected:
    enum State { IDLE, READY, ACTIVE, HALT };
    // A frame for the card once it is selected; the base card takes only HLTA.
    virtual bool selected(const RfFrame& in, RfFrame* out, RejectLog& rejects);
    virtual void deselect() {}
    std::string m_kind = "type A";  // in describe()

private:
    int levels() const;
    std::vector<uint8_t> level_bytes(int level) const;  // 4 bytes and the check byte

    std::vector<uint8_t> m_uid;
    uint8_t m_sak;
    uint8_t m_atqa0;
    std::atomic<bool> m_bad_bcc{false};
    std::atomic<bool> m_endless_cascade{false};
    State m_state = IDLE;
    int m_level = 0;
};

}  // namespace vsim
