/*
 * Models one IO extension board on the bus. A person's actions set bits in an interrupt word, and
 * carry_out turns a request into a reply frame while updating the ringer, call and hooter state.
 * answer applies the test's faults in a fixed order: silence, then echoes, then queued raw
 * replies. Only after those does it carry the request out, possibly corrupt the reply and possibly
 * split it.
 */
#include "SlaveBoard.h"

namespace vsim {

using namespace rs485;

SlaveBoard::SlaveBoard(int address)
{
    m_state.address = address;
}

bool SlaveBoard::lift()
{
    if (m_state.handset_up)
        return false;
    m_state.handset_up = true;
    // Bits from several actions pile up until the next CMD_INT read clears them all at once.
    m_state.interrupts |= uint64_t(1) << INT_HK_ON;
    return true;
}

bool SlaveBoard::hang_up()
{
    if (!m_state.handset_up)
        return false;
    m_state.handset_up = false;
    m_state.talking = false;
    m_state.interrupts |= uint64_t(1) << INT_HK_OFF;
    return true;
}

bool SlaveBoard::press_unlock()
{
    m_state.interrupts |= uint64_t(1) << INT_UNLOCK;
    return true;
}

bool SlaveBoard::press_call()
{
    m_state.interrupts |= uint64_t(1) << INT_CALL;
    return true;
}

bool SlaveBoard::set_input(int input, int value)
{
    // The value is cut to a byte before comparing, so an unchanged value, or 256 against 0, raises
    // no interrupt.
    if (input < 0 || input >= INPUTS || m_state.inputs[input] == uint8_t(value))
        return false;
    m_state.inputs[input] = uint8_t(value);
    m_state.interrupts |= uint64_t(1) << INT_IO;
    return true;
}

void SlaveBoard::split_next(int count, size_t at, int gap_ms)
{
    // Only stored here; answer uses up one count for each reply long enough to be split.
    m_split = count;
    m_split_at = at;
    m_split_gap_ms = gap_ms;
}

std::vector<uint8_t> SlaveBoard::carry_out(const Frame& request)
{
    // Counted before the command is looked at, so an unknown command still counts as taken.
    m_state.requests++;
    std::vector<uint8_t> payload;
    switch (request.command) {
    case CMD_INT:
        payload = le64_bytes(m_state.interrupts);
        // Reading clears the word: a second CMD_INT with no action in between returns all zeros.
        m_state.interrupts = 0;
        break;
    case CMD_IO:
        payload.assign(m_state.inputs, m_state.inputs + INPUTS);
        break;
    case CMD_RING:
        m_state.ringing = true;
        payload = {1};
        break;
    case CMD_STOP:
        m_state.ringing = false;
        m_state.talking = false;
        payload = {0};
        break;
    case CMD_ANSWER:
        m_state.ringing = false;
        m_state.talking = true;
        payload = {1};
        break;
    case CMD_HOOTER:
        m_state.hooter = request.payload[0];
        payload = {request.payload[0]};
        break;
    default:
        // An unknown command gets no frame, and answer then puts nothing on the bus.
        return {};
    }
    return frame(request.command, m_state.address, REPLY, payload);
}

SlaveAnswer SlaveBoard::answer(const Frame& request)
{
    SlaveAnswer a;
    if (m_silent)
        return a;
    if (m_echo > 0) {
        m_echo--;
        a.bytes = request.raw;
        return a;
    }
    if (!m_raw.empty()) {
        a.bytes = m_raw.front();
        m_raw.erase(m_raw.begin());
        return a;
    }
    a.bytes = carry_out(request);
    if (a.bytes.empty())
        return a;
    if (m_corrupt > 0) {
        m_corrupt--;
        // The last byte goes up by one (0xFF wraps to 0x00), so the frame no longer checks.
        a.bytes.back() = uint8_t(a.bytes.back() + 1);
    }
    // A split point of 0, or at or past the end, leaves the reply whole and keeps the count. For
    // example, an 8-byte reply split at 3 sends 3 bytes now and the other 5 after gap_ms.
    if (m_split > 0 && m_split_at > 0 && m_split_at < a.bytes.size()) {
        m_split--;
        a.rest.assign(a.bytes.begin() + long(m_split_at), a.bytes.end());
        a.bytes.resize(m_split_at);
        a.gap_ms = m_split_gap_ms;
    }
    return a;
}

}  // namespace vsim
