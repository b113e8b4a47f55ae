/*
 * Refuses a panel command line when it is longer than MAX_COMMAND or when its first word ends the
 * simulator or waits.
 */
#include "PanelCommand.h"

#include <vector>

#include "CommandLine.h"
#include "PanelWire.h"

namespace vsim {

bool PanelCommand::refused(const std::string& line)
{
    if (line.size() > panel::MAX_COMMAND)
        return true;
    std::vector<std::string> w;
    std::string error;
    // A line that cannot be split, or a blank one, passes through so the simulator can answer it;
    // only the first word is compared, exactly.
    if (!CommandLine::split(line, &w, &error) || w.empty())
        return false;
    static const char* const kRefused[] = {"quit", "exit", "wait", "expect"};
    for (const char* r : kRefused)
        if (w[0] == r)
            return true;
    return false;
}

}  // namespace vsim
