#pragma once

#include "CommandTopic.h"

namespace vsim {

// The slave IO boards, extended-IO units and lock board on the RS485 bus, what a local
// application sends through the UART bridge, and the zones and inputs wired to the
// processor.
class BoardCommands : public CommandTopic {
public:
    explicit BoardCommands(Simulator& sim);

private:
    static const Row<BoardCommands> kVerbs[];

    int zone(const Words& w);
    int din(const Words& w);
    int ain(const Words& w);
    int exio(const Words& w);
    int lockboard(const Words& w);
    int bridge(const Words& w);
    int board(const Words& w);
    int rs485(const Words& w);
};

}  // namespace vsim
