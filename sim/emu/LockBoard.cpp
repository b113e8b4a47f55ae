/*
 * Stores the state byte of each LOCK command per channel and counts every frame answered; any
 * other frame gets a QUERY frame with both channels' states.
 */
#include "LockBoard.h"

namespace vsim {

int LockBoard::channel(int index) const
{
    // An index out of range reads as -1, like a channel never commanded.
    return index >= 0 && index < eac::CHANNELS ? m_channels[index] : -1;
}

std::vector<uint8_t> LockBoard::answer(const eac::Frame& request)
{
    m_commands++;
    if (request.command == eac::LOCK) {
        m_channels[request.payload[0]] = request.payload[1];
        return {};
    }
    // A channel never commanded reads as closed.
    return eac::frame(eac::QUERY, {uint8_t(m_channels[0] < 0 ? 0 : m_channels[0]),
                                   uint8_t(m_channels[1] < 0 ? 0 : m_channels[1])});
}

}  // namespace vsim
