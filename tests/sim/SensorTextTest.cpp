// The simulator's readings of the touch panel's reports and of the light sensor's
// messages, as a person sees them in the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InputText.h"
#include "Stk3x3xText.h"

using vsim::InputText;
using vsim::Stk3x3xAccess;
using vsim::Stk3x3xText;
using namespace vsim::input;

namespace {

// Passes 0 as event's first argument, so each case below names only type, code and value.
Event ev(uint16_t type, uint16_t code, int32_t value)
{
    return event(0, type, code, value);
}

// Builds one bus access: write picks the arrow of the line ("->" or "<-"), acked whether the
// sensor answered, reg the register and data the bytes moved.
Stk3x3xAccess access(bool write, bool acked, uint8_t reg, std::vector<uint8_t> data)
{
    Stk3x3xAccess a;
    a.write = write;
    a.acked = acked;
    a.reg = reg;
    a.data = data;
    return a;
}

}  // namespace

TEST(InputText, ReportsByWhatTheyMean)
{
    // Most reports end with syn, but the fifth case leaves it off to show that a report is still
    // described without it.
    const Event syn = ev(SYN, REPORT, 0);
    struct Case {
        std::vector<Event> report;
        const char* text;
    } cases[] = {
        {{ev(ABS, MT_TOUCH_MAJOR, 1), ev(ABS, MT_POSITION_X, 200), ev(ABS, MT_POSITION_Y, 2000), ev(KEY, TOUCH, 1), syn},
         "contact at 200,2000"},
        {{ev(ABS, MT_POSITION_Y, 7), syn}, "contact at ?,7"},
        {{ev(ABS, MT_TOUCH_MAJOR, 0), ev(KEY, TOUCH, 0), syn}, "released"},
        {{ev(5, 7, 1), syn}, "type 5 code 7 = 1"},
        {{ev(ABS, MT_POSITION_X, 1), ev(ABS, MT_TRACKING_ID, -1), ev(ABS, MT_TOUCH_MAJOR, 0)},
         "contact at 1,?, released, ABS_MT_TRACKING_ID = -1"},
        {{syn}, "an empty report"},
        {{}, "an empty report"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InputText::describe(c.report), c.text);
}

// Configuration and values are shown; status polls, repeated values and the rest of a
// run of failures are not.
TEST(Stk3x3xText, SaysOnlyWhatIsNew)
{
    using namespace vsim::stk3x3x;
    // One Stk3x3xText serves every step, so each expected line depends on the steps before it. The
    // second read of PS_HIGH {0x0B, 0xB8} (0x0BB8 = 3000) gives "" because 3000 was already shown.
    // After the first failed write, the failed read is silent as part of the same run. The
    // successful read between the two failures ends the run, so the later failed read is shown
    // again.
    Stk3x3xText text;
    struct Step {
        Stk3x3xAccess a;
        const char* line;
    } steps[] = {
        {access(true, true, PRODUCT_ID, {}), ""},
        {access(false, true, PRODUCT_ID, {0x5F}), "<- identity 0x5F"},
        {access(true, true, SOFT_RESET, {0xFF}), "-> reset"},
        {access(true, true, STATE, {0x07}), "-> STATE = 0x07"},
        {access(false, true, FLAG, {0xC0}), ""},
        {access(false, true, PS_HIGH, {0x0B, 0xB8}), "<- proximity 3000"},
        {access(false, true, PS_HIGH, {0x0B, 0xB8}), ""},
        {access(false, true, ALS_HIGH, {0x00, 0x14}), "<- light 20"},
        {access(true, false, FLAG, {}), "-> no acknowledgement from the sensor"},
        {access(false, false, FLAG, {}), ""},
        {access(true, true, FLAG, {}), ""},
        {access(false, true, PS_HIGH, {0x0B, 0xB8}), ""},
        {access(false, false, FLAG, {}), "<- no acknowledgement from the sensor"},
        {access(false, true, PS_LOW, {0x01}), "<- PS_LOW 01"},
    };
    // Streams the register's name, so a failing step can be told apart from the others.
    for (const Step& s : steps)
        EXPECT_EQ(text.line(s.a), s.line) << vsim::stk3x3x::register_name(s.a.reg);
}
