#pragma once

#include <string>

namespace vsim {

// The modem's AT port in a line of the trace: a command with what it asks, an answer
// line by line (separated by " | ") with the SIM state and the signal spelt out.
class ModemAtText {
public:
    static std::string command(const std::string& line);
    static std::string answer(const std::string& bytes);
};

}  // namespace vsim
