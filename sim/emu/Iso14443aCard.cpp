/*
 * Models a type A card moving from IDLE through READY to ACTIVE or HALT. receive() sorts each
 * frame into one of three kinds: a short wake-up frame, a per-level anticollision or select frame,
 * or a frame for a selected card, which goes to the virtual selected(). m_level counts the cascade
 * levels already selected, and level_bytes() builds what each level shows of the identifier.
 */
#include "Iso14443aCard.h"

#include <algorithm>

#include "Hex.h"
#include "Pn512Proto.h"

namespace vsim {

using namespace iso14443;

Iso14443aCard::Iso14443aCard(const std::vector<uint8_t>& uid, uint8_t sak, uint8_t atqa_low)
    : m_uid(uid), m_sak(sak), m_atqa0(atqa_low)
{
    // Only the low six bits of atqa_low are kept; the top two come from the identifier's length,
    // so a 7-byte identifier gives the double-size bits.
    m_atqa0 = uint8_t((m_atqa0 & 0x3F) | (uid.size() == 10 ? ATQA_UID_TRIPLE
                                          : uid.size() == 7 ? ATQA_UID_DOUBLE
                                                            : ATQA_UID_SINGLE));
}

std::string Iso14443aCard::describe() const
{
    return m_kind + " " + hex(m_uid);
}

void Iso14443aCard::reset()
{
    m_state = IDLE;
    m_level = 0;
    deselect();
}

int Iso14443aCard::levels() const
{
    // A 4-byte identifier takes one level, a 7-byte one two and a 10-byte one three. Any other
    // length is counted as one level.
    return m_uid.size() == 10 ? 3 : m_uid.size() == 7 ? 2 : 1;
}

std::vector<uint8_t> Iso14443aCard::level_bytes(int level) const
{
    std::vector<uint8_t> b;
    // For a 7-byte identifier u0..u6, level 0 gives CT u0 u1 u2 and level 1 gives u3 u4 u5 u6,
    // each followed by its check byte.
    if (level < levels() - 1) {
        b.push_back(CASCADE_TAG);
        b.insert(b.end(), m_uid.begin() + 3 * level, m_uid.begin() + 3 * level + 3);
    } else if (level == levels() - 1) {
        b.insert(b.end(), m_uid.begin() + 3 * level, m_uid.begin() + 3 * level + 4);
    } else {
        // Past its identifier a card with an endless cascade repeats its last bytes.
        b.insert(b.end(), m_uid.end() - 4, m_uid.end());
    }
    uint8_t check = bcc(b.data());
    if (level == 0 && m_bad_bcc)
        check = uint8_t(~check);
    b.push_back(check);
    return b;
}

bool Iso14443aCard::receive(const RfFrame& in, RfFrame* out, RejectLog& rejects)
{
    if (in.bytes.empty())
        return false;
    if (in.last_bits == SHORT_FRAME_BITS && in.bytes.size() == 1) {
        uint8_t code = in.bytes[0];
        // REQA wakes only an IDLE card; WUPA also wakes one in HALT.
        bool wake = code == REQA ? m_state == IDLE : code == WUPA ? (m_state == IDLE || m_state == HALT) : false;
        if (code != REQA && code != WUPA)
            rejects.add("short frame " + hex({code}) + " is neither REQA nor WUPA");
        if (!wake) {
            // A request that does not wake a card in READY or ACTIVE is an unexpected
            // command there: the card falls back to IDLE (HALT stays HALT).
            if (m_state == READY || m_state == ACTIVE) {
                m_state = IDLE;
                m_level = 0;
                deselect();
            }
            return false;
        }
        m_state = READY;
        m_level = 0;
        out->bytes = {m_atqa0, 0x00};
        out->last_bits = 0;
        return true;
    }
    // Bit-oriented frames, such as a partial anticollision, are refused, so only the full NVB
    // forms below are emulated.
    if (in.last_bits != 0) {
        rejects.add("a frame of " + std::to_string(in.bytes.size()) + " bytes ends in " + std::to_string(in.last_bits) +
                    " bits");
        return false;
    }
    uint8_t code = in.bytes[0];
    if (code == SEL_CL1 || code == SEL_CL2 || code == SEL_CL3) {
        if (m_state != READY)
            return false;
        // The select codes step by two, so CL1, CL2 and CL3 give levels 0, 1 and 2. With an
        // endless cascade, m_level reaches 3 and the next select is refused.
        int level = (code - SEL_CL1) / 2;
        if (level != m_level) {
            rejects.add("select code " + hex({code}) + " where cascade level " + std::to_string(m_level + 1) +
                        " was due");
            return false;
        }
        if (in.bytes.size() == 2 && in.bytes[1] == NVB_ANTICOLL) {
            out->bytes = level_bytes(level);
            return true;
        }
        std::vector<uint8_t> frame = in.bytes;
        if (frame.size() != 9 || frame[1] != NVB_SELECT) {
            rejects.add("anticollision or select frame " + hex(in.bytes) + " is not emulated");
            return false;
        }
        if (!check_crc(&frame, false)) {
            rejects.add("SELECT without a valid CRC_A: " + hex(in.bytes));
            return false;
        }
        std::vector<uint8_t> mine = level_bytes(level);
        // A select naming another card sends this one back to IDLE without an answer.
        if (!std::equal(mine.begin(), mine.end(), frame.begin() + 2)) {
            m_state = IDLE;
            return false;
        }
        // SAK_CASCADE tells the reader that another level follows. Only the last level answers
        // with the real SAK and makes the card ACTIVE.
        bool more = level + 1 < levels() || m_endless_cascade;
        out->bytes = {more ? SAK_CASCADE : m_sak};
        append_crc(&out->bytes, false);
        if (more)
            m_level++;
        else
            m_state = ACTIVE;
        return true;
    }
    // Frames that are not selection frames are ignored without a message until the card is ACTIVE.
    if (m_state != ACTIVE)
        return false;
    return selected(in, out, rejects);
}

bool Iso14443aCard::selected(const RfFrame& in, RfFrame*, RejectLog&)
{
    // A 4-byte HLTA halts the card without an answer and without its CRC being checked. From HALT,
    // only WUPA wakes the card again.
    if (in.bytes.size() == 4 && in.bytes[0] == HLTA)
        m_state = HALT;
    return false;
}

}  // namespace vsim
