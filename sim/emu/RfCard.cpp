#include "RfCard.h"

namespace vsim {

bool RfCard::answer(const RfFrame& in, RfFrame* out, RejectLog& rejects)
{
    if (!receive(in, out, rejects))
        return false;
    int nth = ++m_answers;
    if (slow_everywhere())
        out->delay_us += m_slow_ms * 1000;
    if (m_noise_nth != 0 && nth == m_noise_nth && !out->bytes.empty()) {
        RfDamage kind = RfDamage(m_noise_kind.load());
        // Without parity bits (type B) a single flipped bit shows only in the CRC.
        if (kind == RF_DAMAGE_PARITY && type_b())
            kind = RF_DAMAGE_CRC;
        uint8_t& b = out->bytes[0];
        if (kind == RF_DAMAGE_PARITY)
            b ^= 0x01;
        else if (kind == RF_DAMAGE_CRC)
            b ^= 0x03;
        out->damage = kind;
    }
    return true;
}

}  // namespace vsim
