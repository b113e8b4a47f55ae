#pragma once

#include <stdint.h>

#include <vector>

#include "ExioProto.h"

namespace vsim {

// One extended-IO unit on the RS485 bus: sixteen alarm zones, a main unit (which the
// terminal's query names, address 2) or the extension unit (address 3). The main unit
// answers the query with its alarm report; either reports when a zone changes.
//
// A plain model: the bus that holds it keeps it consistent between threads.
class ExioUnit {
public:
    explicit ExioUnit(int address);

    int address() const { return m_address; }
    std::vector<uint8_t> zones() const { return std::vector<uint8_t>(m_zones, m_zones + exio::ZONES); }
    // Sets a zone's state (any byte the unit reports); false for a zone out of range.
    bool set_zone(int zone, uint8_t state);
    // The unit's alarm report as it stands.
    std::vector<uint8_t> report() const;
    // The answer to a frame of the terminal that the bus found well formed: the report
    // when the query names this unit, nothing otherwise.
    std::vector<uint8_t> answer(const exio::Frame& request);
    int queries() const { return m_queries; }

private:
    int m_address;
    uint8_t m_zones[exio::ZONES] = {};
    int m_queries = 0;
};

}  // namespace vsim
