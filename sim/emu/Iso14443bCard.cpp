/*
 * Models a type B card. Every frame needs a valid CRC_B. REQB or WUPB with AFI_ALL moves the card
 * to READY and answers an ATQB carrying its PUPI, and an ATTRIB naming that PUPI makes it ACTIVE.
 * After that, only the get-UID command is answered, with delays from slow_ms() and a length from
 * m_uid_answer.
 */
#include "Iso14443bCard.h"

#include <string.h>

#include <algorithm>

#include "Hex.h"
#include "Pn512Proto.h"

namespace vsim {

using namespace iso14443;

namespace {
// Application data (4 bytes) and protocol information (3 bytes) of the ATQB.
const uint8_t APP_DATA[] = {0x00, 0x00, 0x00, 0x00};
const uint8_t PROT_INFO[] = {0x00, 0x81, 0x71};  // the last byte: FWI, ADC, FO
const uint8_t CID_MASK = 0x0F;  // ATTRIB Param 4 and its answer: the CID
}  // namespace

Iso14443bCard::Iso14443bCard(const std::array<uint8_t, 4>& pupi, const std::array<uint8_t, 8>& uid)
    : m_pupi(pupi), m_uid(uid)
{
}

std::string Iso14443bCard::describe() const
{
    return "type B " + hex(std::vector<uint8_t>(m_uid.begin(), m_uid.end()));
}

bool Iso14443bCard::receive(const RfFrame& in, RfFrame* out, RejectLog& rejects)
{
    // A copy, since check_crc works through a pointer; in.bytes stays as received for the reject
    // messages.
    std::vector<uint8_t> frame = in.bytes;
    if (in.last_bits != 0 || !check_crc(&frame, true)) {
        rejects.add("type B frame without a valid CRC_B: " + hex(in.bytes));
        return false;
    }
    if (frame.empty())
        return false;
    if (frame[0] == REQB) {
        if (frame.size() != 3) {
            rejects.add("REQB of " + std::to_string(frame.size()) + " bytes: " + hex(frame));
            return false;
        }
        // A plain REQB wakes the card only from IDLE or READY. With the WUPB bit set, it wakes the
        // card from any state and returns it to READY.
        bool wake = (frame[2] & REQB_WUPB) != 0;
        if (frame[1] != AFI_ALL || (m_state != IDLE && !wake && m_state != READY))
            return false;
        m_state = READY;
        out->bytes = {ATQB};
        out->bytes.insert(out->bytes.end(), m_pupi.begin(), m_pupi.end());
        out->bytes.insert(out->bytes.end(), APP_DATA, APP_DATA + sizeof(APP_DATA));
        out->bytes.insert(out->bytes.end(), PROT_INFO, PROT_INFO + sizeof(PROT_INFO));
        // The high nibble comes from m_fwi: a value of 8 turns 0x71 into 0x81.
        out->bytes.back() = uint8_t((m_fwi << 4) | (PROT_INFO[2] & 0x0F));
        append_crc(&out->bytes, true);
        return true;
    }
    if (frame[0] == ATTRIB) {
        if (frame.size() != 9) {
            rejects.add("ATTRIB of " + std::to_string(frame.size()) + " bytes: " + hex(frame));
            return false;
        }
        // An ATTRIB for another PUPI, or one before the card is READY, is ignored without a reject
        // message.
        if (m_state != READY || memcmp(frame.data() + 1, m_pupi.data(), 4) != 0)
            return false;
        m_state = ACTIVE;
        // MBLI 0 and the CID the reader gave.
        out->bytes = {uint8_t(frame[8] & CID_MASK)};
        append_crc(&out->bytes, true);
        out->delay_us = slow_ms() * 1000;
        return true;
    }
    if (m_state == ACTIVE && frame.size() == sizeof(GET_UID) && std::equal(frame.begin(), frame.end(), GET_UID)) {
        std::vector<uint8_t> answer(m_uid.begin(), m_uid.end());
        answer.insert(answer.end(), SW_OK, SW_OK + sizeof(SW_OK));
        // A shorter length cuts the answer short, a longer one pads it with zero bytes, and a
        // negative one leaves only the CRC.
        answer.resize(size_t(std::max(0, m_uid_answer.load())), 0x00);
        out->bytes = answer;
        append_crc(&out->bytes, true);
        out->delay_us = slow_ms() * 1000;
        return true;
    }
    // This also covers the get-UID command when it is sent before ATTRIB.
    rejects.add("type B command " + hex(frame) + " is not emulated");
    return false;
}

}  // namespace vsim
