/*
 * Turns one touch panel report into a line a person reads. The line gives the contact's X and Y,
 * then a release, then every other event by name and value, in the order they came.
 */
#include "InputText.h"

namespace vsim {

using namespace input;

std::string InputText::describe(const std::vector<Event>& report)
{
    bool have_x = false, have_y = false, released = false;
    int x = 0, y = 0;
    std::string others;
    // When a report carries several X or Y events, the last one wins. A missing one prints as "?",
    // so a report with only X 200 reads "contact at 200,?".
    for (const Event& e : report) {
        if (e.type == SYN && e.code == REPORT)
            continue;
        if (e.type == KEY && e.code == TOUCH)
            continue;  // follows the contact and the release
        if (e.type == ABS && e.code == MT_POSITION_X) {
            have_x = true;
            x = e.value;
            continue;
        }
        if (e.type == ABS && e.code == MT_POSITION_Y) {
            have_y = true;
            y = e.value;
            continue;
        }
        // A touch major of zero anywhere in the report marks the release, whatever else it holds.
        if (e.type == ABS && e.code == MT_TOUCH_MAJOR) {
            released = released || e.value == 0;
            continue;
        }
        // Events are joined with ", " as they come; name_of gives each one's name.
        others += (others.empty() ? "" : ", ") + name_of(e.type, e.code) + " = " + std::to_string(e.value);
    }
    std::string out;
    if (have_x || have_y)
        out = "contact at " + (have_x ? std::to_string(x) : "?") + "," + (have_y ? std::to_string(y) : "?");
    if (released)
        out += std::string(out.empty() ? "" : ", ") + "released";
    if (!others.empty())
        out += (out.empty() ? "" : ", ") + others;
    // A report of nothing but the sync and touch key events reads "an empty report".
    return out.empty() ? "an empty report" : out;
}

}  // namespace vsim
