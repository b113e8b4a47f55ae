// The touch panel's event device as the stroke watcher reads it: the input is cut into
// records of the machine's input_event layout (a part record at the end is left, as a
// short read is), each taken into one stroke in turn.
//
// Only a release (touch major 0) can open the calibration activity, and each opening
// is exactly one run of its fixed command; a release always begins a new stroke; the
// stroke's span changes only at a synchronisation event or a release, and never
// narrows at a synchronisation event.

#include <linux/input.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__sys_tp.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char ACTIVITY_COMMAND[] = "am start -n " TP_CALIBRATION_ACTIVITY;
// What a stroke holds when it begins.
const int SPAN_MIN_START = 100000;
const int SPAN_MAX_START = 0;

bool fresh(const tp_stroke& s)
{
    return s.min_x == SPAN_MIN_START && s.min_y == SPAN_MIN_START && s.max_x == SPAN_MAX_START &&
           s.max_y == SPAN_MAX_START && !s.started;
}

bool same_span(const tp_stroke& a, const tp_stroke& b)
{
    return a.min_x == b.min_x && a.max_x == b.max_x && a.min_y == b.min_y && a.max_y == b.max_y;
}

bool within(const tp_stroke& inner, const tp_stroke& outer)
{
    return outer.min_x <= inner.min_x && outer.max_x >= inner.max_x && outer.min_y <= inner.min_y &&
           outer.max_y >= inner.max_y;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzPlatform::Input input;
    tp_stroke s;
    memset(&s, 0, sizeof(s));
    __sys_tp::stroke_reset(&s);
    size_t opened = 0;
    for (size_t at = 0; at + sizeof(struct input_event) <= size; at += sizeof(struct input_event)) {
        struct input_event ev;
        memcpy(&ev, data + at, sizeof(ev));
        const tp_stroke before = s;
        int rc = __sys_tp::stroke(&s, ev);
        bool release = ev.type == EV_ABS && ev.code == ABS_MT_TOUCH_MAJOR && ev.value == 0;
        if (rc != 0 && (rc != 1 || !release))
            FuzzPlatform::fail("tp_events: %d from type %u code %u value %d\n", rc, ev.type, ev.code, ev.value);
        if (release && !fresh(s))
            FuzzPlatform::fail("tp_events: a release left the stroke going\n");
        if (ev.type == EV_SYN ? !within(before, s) : !release && !same_span(before, s))
            FuzzPlatform::fail("tp_events: the span changed with type %u code %u\n", ev.type, ev.code);
        opened += size_t(rc);
    }
    std::vector<std::string> commands = FuzzPlatform::commands();
    if (commands.size() != opened)
        FuzzPlatform::fail("tp_events: %zu commands for %zu openings\n", commands.size(), opened);
    for (const std::string& c : commands)
        if (c != ACTIVITY_COMMAND)
            FuzzPlatform::fail("tp_events: ran [%s]\n", c.c_str());
    return 0;
}
