#pragma once

#include <string>
#include <vector>

#include "InputProto.h"

namespace vsim {

// A report of the touch panel as a person reads it: "contact at 200,2000",
// "released", and every event that is not part of those by name and value
// ("type 5 code 7 = 1").
class InputText {
public:
    static std::string describe(const std::vector<input::Event>& report);
};

}  // namespace vsim
