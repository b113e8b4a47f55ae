/*
 * Keeps one unit's zone states and query count; answer returns the alarm report built by
 * exio::alarm only for frames addressed to this unit, counting each.
 */
#include "ExioUnit.h"

namespace vsim {

ExioUnit::ExioUnit(int address) : m_address(address)
{
}

bool ExioUnit::set_zone(int zone, uint8_t state)
{
    if (zone < 0 || zone >= int(exio::ZONES))
        return false;
    m_zones[zone] = state;
    return true;
}

std::vector<uint8_t> ExioUnit::report() const
{
    return exio::alarm(m_address, m_zones);
}

std::vector<uint8_t> ExioUnit::answer(const exio::Frame& request)
{
    if (request.address != m_address)
        return {};
    m_queries++;
    return report();
}

}  // namespace vsim
