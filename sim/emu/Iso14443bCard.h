#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <string>

#include "RfCard.h"

namespace vsim {

// A type B card (ISO/IEC 14443-3 B): REQB, ATTRIB with its PUPI (answered with the CID
// the reader gave), and the command that
// gives its 8-byte identifier. A test can make it answer that command with another
// number of bytes than the 10 (identifier and status) it should.
class Iso14443bCard : public RfCard {
public:
    Iso14443bCard(const std::array<uint8_t, 4>& pupi, const std::array<uint8_t, 8>& uid);

    bool type_b() const override { return true; }
    std::string describe() const override;
    void reset() override { m_state = IDLE; }
    bool receive(const RfFrame& in, RfFrame* out, RejectLog& rejects) override;

    void set_uid_answer_bytes(int n) { m_uid_answer = n; }
    // FWI in the ATQB's protocol information (7 as the card leaves the factory): the
    // frame waiting time that a slow card's answers to ATTRIB and the identifier
    // command keep within.
    void set_fwi(int fwi) { m_fwi = fwi < 0 ? 0 : fwi > 14 ? 14 : fwi; }

protected:
    bool slow_everywhere() const override { return false; }

private:
    enum State { IDLE, READY, ACTIVE };
    std::array<uint8_t, 4> m_pupi;
    std::array<uint8_t, 8> m_uid;
    std::atomic<int> m_uid_answer{10};
    std::atomic<int> m_fwi{7};
    State m_state = IDLE;
};

}  // namespace vsim
