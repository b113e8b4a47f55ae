#pragma once

#include <string>

#include "Pn512Emu.h"

namespace vsim {

// One use of the radio by the card reader chip in words, both directions on one line:
// "-> SELECT CL1 88 04 A1 B2  <- SAK 04 (more levels)".
class Pn512Text {
public:
    static std::string describe(const RfExchange& e);
    static std::string command(const RfExchange& e);  // the "->" half
    static std::string answer(const RfExchange& e);   // the "<-" half, with a late or damaged answer said so

private:
    static std::string answer_text(const RfExchange& e);
};

}  // namespace vsim
