#pragma once

#include <string>

namespace vsim {

// What the simulator's end of the front panel's link decides about a command line
// before the simulator sees it.
class PanelCommand {
public:
    // The command lines the panel may not give: longer than a command, ending the
    // simulator, and waits that belong to scripts. A line the command language cannot
    // read is not refused here: the simulator says what is wrong with it.
    static bool refused(const std::string& line);
};

}  // namespace vsim
