#pragma once

#include "CommandTopic.h"

namespace vsim {

// The terminal's wall clock, the board's clock chip and the building server's time
// service.
class ClockCommands : public CommandTopic {
public:
    explicit ClockCommands(Simulator& sim);

private:
    static const Row<ClockCommands> kVerbs[];

    int clock(const Words& w);
    int rtc(const Words& w);
    int ntp(const Words& w);
};

}  // namespace vsim
