// The touch panel's watcher in process, inside a sandbox whose activity manager only
// logs: strokes event by event, the calibration file, the panel's device, and the
// watcher thread on an emulated panel whose reports carry the sandbox's clock.
#include <limits.h>
#include <linux/input.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TouchPanelEmu.h"
#include "__sys_tp.h"
#include "vsim_test.h"

using vsim::TouchPanelEmu;

namespace {

const char kActivity[] = "am start -n " TP_CALIBRATION_ACTIVITY;

struct input_event ev(int64_t ms, int type, int code, int value)
{
    struct input_event e;
    memset(&e, 0, sizeof(e));
    e.input_event_sec = decltype(e.input_event_sec)(ms / 1000);
    e.input_event_usec = decltype(e.input_event_usec)((ms % 1000) * 1000);
    e.type = uint16_t(type);
    e.code = uint16_t(code);
    e.value = value;
    return e;
}

// A contact report at (x, y), and the release, as the panel sends them.
std::vector<struct input_event> contact(int64_t ms, int x, int y)
{
    return {ev(ms, EV_ABS, ABS_MT_TOUCH_MAJOR, 1), ev(ms, EV_ABS, ABS_MT_POSITION_X, x),
            ev(ms, EV_ABS, ABS_MT_POSITION_Y, y), ev(ms, EV_SYN, SYN_REPORT, 0)};
}

std::vector<struct input_event> release(int64_t ms)
{
    return {ev(ms, EV_ABS, ABS_MT_TOUCH_MAJOR, 0), ev(ms, EV_SYN, SYN_REPORT, 0)};
}

// A straight stroke of n points from (x0, y0) to (x1, y1) over ms, then the release.
std::vector<struct input_event> stroke(int64_t start, int x0, int y0, int x1, int y1, int64_t ms, int n = 10)
{
    std::vector<struct input_event> out;
    for (int i = 0; i < n; i++) {
        auto c = contact(start + ms * i / (n - 1), x0 + (x1 - x0) * i / (n - 1), y0 + (y1 - y0) * i / (n - 1));
        out.insert(out.end(), c.begin(), c.end());
    }
    auto r = release(start + ms);
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Feeds the events to a fresh stroke; the number of events that opened the activity.
int opened(const std::vector<struct input_event>& events)
{
    tp_stroke s;
    memset(&s, 0, sizeof(s));
    __sys_tp::stroke_reset(&s);
    int n = 0;
    for (const struct input_event& e : events)
        n += __sys_tp::stroke(&s, e);
    return n;
}

size_t activity_starts(vsim::Sandbox& sb)
{
    size_t n = 0;
    for (const std::string& c : sb.commands())
        n += c == kActivity;
    return n;
}

std::vector<struct input_event> join(std::vector<std::vector<struct input_event>> parts)
{
    std::vector<struct input_event> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(sys_tp, LongStraightStrokesOpenTheCalibration)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const int64_t t0 = 1700000000000LL;
        struct {
            const char* name;
            std::vector<struct input_event> events;
            int opens;
        } cases[] = {
            {"horizontal, 1.5 s", stroke(t0, 200, 2000, 3900, 2050, 1500), 1},
            {"horizontal, 0.8 s", stroke(t0, 200, 2000, 3900, 2050, 800), 0},
            {"vertical, 1.2 s", stroke(t0, 1000, 100, 1100, 3500, 1200), 1},
            {"diagonal", stroke(t0, 200, 200, 3900, 3900, 1500), 0},
            {"exactly 1000 ms", stroke(t0, 200, 2000, 3900, 2000, 1000), 0},
            {"1001 ms", stroke(t0, 200, 2000, 3900, 2000, 1001), 1},
            {"3000 wide", stroke(t0, 500, 2000, 3500, 2000, 1500, 2), 0},
            {"3001 wide", stroke(t0, 500, 2000, 3501, 2000, 1500, 2), 1},
            {"199 across", stroke(t0, 200, 2000, 3900, 2199, 1500, 2), 1},
            {"200 across", stroke(t0, 200, 2000, 3900, 2200, 1500, 2), 0},
            {"a release alone", release(t0 + 5000), 0},
            {"a long press in one place", join({contact(t0, 2000, 2000), release(t0 + 3000)}), 0},
            // Times are compared either way: a clock set back during the stroke.
            {"the clock set back", join({contact(t0, 200, 2000), contact(t0 + 100, 3900, 2000), release(t0 - 2000)}), 1},
            // The release's report carries no position: a point after the last report
            // does not count.
            {"the last point comes with the release",
             join({contact(t0, 200, 2000), contact(t0 + 500, 2000, 2000),
                   {ev(t0 + 1500, EV_ABS, ABS_MT_POSITION_X, 3900), ev(t0 + 1500, EV_ABS, ABS_MT_POSITION_Y, 2000),
                    ev(t0 + 1500, EV_ABS, ABS_MT_TOUCH_MAJOR, 0), ev(t0 + 1500, EV_SYN, SYN_REPORT, 0)}}),
             0},
            // A position without the other coordinate in its report widens nothing.
            {"X alone", join({contact(t0, 200, 2000), {ev(t0 + 500, EV_ABS, ABS_MT_POSITION_X, 3900),
                                                        ev(t0 + 500, EV_SYN, SYN_REPORT, 0)},
                              release(t0 + 1500)}),
             0},
            // Two strokes: each begins afresh after a release.
            {"a long stroke, then a short one",
             join({stroke(t0, 200, 2000, 3900, 2000, 1500), stroke(t0 + 3000, 200, 2000, 3900, 2000, 500)}), 1},
            {"a short stroke, then a long one",
             join({stroke(t0, 200, 2000, 3900, 2000, 500), stroke(t0 + 3000, 200, 2000, 3900, 2000, 1500)}), 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sb.clear_commands();
            EXPECT_EQ(opened(c.events), c.opens);
            EXPECT_EQ(activity_starts(sb), size_t(c.opens));
        }
    });
}

// Events of other types and codes are ignored wherever they fall.
TEST(sys_tp, OtherEventsAreIgnored)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const int64_t t0 = 5000;
        std::vector<struct input_event> noise = {
            ev(t0, EV_KEY, BTN_TOUCH, 1),     ev(t0, EV_MSC, MSC_SCAN, 7),          ev(t0, EV_REL, REL_X, 5),
            ev(t0, EV_ABS, ABS_X, 9999),      ev(t0, EV_ABS, ABS_MT_TRACKING_ID, -1), ev(t0, EV_ABS, ABS_PRESSURE, 0),
            ev(t0, 0x1F, 0x35, 0),            ev(t0, EV_LED, ABS_MT_TOUCH_MAJOR, 0),  ev(t0, 0xFFFF, 0xFFFF, -1),
        };
        std::vector<struct input_event> events;
        for (const struct input_event& e : stroke(t0, 200, 2000, 3900, 2000, 1500)) {
            events.push_back(e);
            for (const struct input_event& n : noise)
                events.push_back(n);
        }
        EXPECT_EQ(opened(events), 1);
        EXPECT_EQ(opened(noise), 0);
        EXPECT_EQ(activity_starts(sb), 1u);
    });
}

// Whatever a panel reports, positions and times at the ends of their ranges.
TEST(sys_tp, ExtremeValues)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        const int64_t far = int64_t(LONG_MAX / 1000) * 1000;
        EXPECT_EQ(opened(join({contact(0, INT_MIN, 0), contact(500, INT_MAX, 0), release(1500)})), 1);
        EXPECT_EQ(opened(join({contact(0, INT_MIN, INT_MIN), contact(500, INT_MAX, INT_MAX), release(1500)})), 0);
        EXPECT_EQ(opened(join({contact(0, -5000, 10), contact(500, -1000, 10), release(1500)})), 1);
        EXPECT_EQ(opened(join({contact(far, 200, 2000), contact(far, 3900, 2000), release(-far)})), 1);
        EXPECT_EQ(opened(join({contact(-far, 200, 2000), contact(-far, 3900, 2000), release(-far)})), 0);
    });
}

TEST(sys_tp, CalibrationFile)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const std::string factory = "-67 23456 -1234567 34567 12 -2345678 65536 800 480\n";
        ASSERT_GT(factory.size(), 48u);
        ASSERT_TRUE(sb.write("/vesko/bin/pointercal", factory));
        struct {
            const char* name;
            std::string present;  // what /data/pointercal holds before; "-" for no file
            bool replaced;
        } cases[] = {
            {"no file", "-", true},
            {"empty", "", true},
            {"48 bytes", std::string(48, '1'), true},
            {"49 bytes", std::string(49, '2'), false},
            {"a calibration of its own", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25\n", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sb.remove("/data/pointercal");
            if (c.present != "-") {
                ASSERT_TRUE(sb.write("/data/pointercal", c.present, 0600));
            }
            __sys_tp::pointercal();
            EXPECT_EQ(sb.read("/data/pointercal"), c.replaced ? factory : c.present);
            if (c.replaced) {
                EXPECT_EQ(sb.mode("/data/pointercal"), 0777);
            }
        }
        // A link at the name (the directory is the platform's) is left alone, and what
        // it points at keeps its contents and its mode.
        sb.remove("/data/pointercal");
        ASSERT_TRUE(sb.write("/data/elsewhere", "x", 0600));
        ASSERT_EQ(symlink("/data/elsewhere", "/data/pointercal"), 0);
        __sys_tp::pointercal();
        EXPECT_EQ(sb.read("/data/elsewhere"), "x");
        EXPECT_EQ(sb.mode("/data/elsewhere"), 0600);
        // Without a factory copy the terminal goes on without a calibration.
        sb.remove("/vesko/bin/pointercal");
        sb.remove("/data/pointercal");
        __sys_tp::pointercal();
        EXPECT_FALSE(sb.exists("/data/pointercal"));
    });
}

TEST(sys_tp, PanelDevice)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        struct {
            const char* name;  // in event2's name file; null for none
            const char* device;
        } cases[] = {
            {"NS2009\n", "/dev/input/event2"},
            {"NS2009", "/dev/input/event2"},
            {"  NS2009 touchscreen\n", "/dev/input/event2"},
            {"NS20091\n", "/dev/input/event3"},
            {"ns2009\n", "/dev/input/event3"},
            {"gpio-keys\n", "/dev/input/event3"},
            {"", "/dev/input/event3"},
            {nullptr, "/dev/input/event3"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name ? c.name : "(no file)");
            sb.remove("/sys/class/input/event2/device/name");
            if (c.name) {
                ASSERT_TRUE(sb.write("/sys/class/input/event2/device/name", c.name));
            }
            EXPECT_STREQ(__sys_tp::device(), c.device);
        }
        ASSERT_TRUE(sb.write("/sys/class/input/event2/device/name", std::string(300, 'N')));
        EXPECT_STREQ(__sys_tp::device(), "/dev/input/event3");
    });
}

// The watcher on the panel: the calibration file first, then strokes drawn on the
// emulated panel, timed by the sandbox's clock.
TEST(sys_tp, WatcherOnThePanel)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/vesko/bin/pointercal", std::string(60, '7')));
        TouchPanelEmu panel(2, "NS2009");
        ASSERT_TRUE(panel.ok()) << panel.error();
        ASSERT_EQ(sys_tp.start(), 0);
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read("/data/pointercal") == std::string(60, '7'); }, 3000));

        // Held for 1.5 s by the terminal's clock.
        ASSERT_TRUE(panel.touch(200, 2000));
        ASSERT_TRUE(panel.touch(2000, 2010));
        sb.clock_advance(1500000);
        ASSERT_TRUE(panel.touch(3900, 2020));
        ASSERT_TRUE(panel.lift());
        EXPECT_TRUE(sb.wait_command(kActivity, 3000));
        EXPECT_TRUE(panel.wait_read(3000));

        // The same stroke in 0.8 s opens nothing.
        sb.clear_commands();
        ASSERT_TRUE(panel.touch(200, 2000));
        sb.clock_advance(800000);
        ASSERT_TRUE(panel.touch(3900, 2000));
        ASSERT_TRUE(panel.lift());
        // A stroke that runs off the panel's edge is released there; it still counts
        // when it was long and straight enough before it left.
        ASSERT_TRUE(panel.stroke(100, 3000, 5000, 3000, 2000, 20));
        EXPECT_TRUE(sb.wait_command(kActivity, 3000));
        EXPECT_TRUE(panel.wait_read(3000));
        EXPECT_EQ(activity_starts(sb), 1u);
    });
}

// Another panel than the NS2009 is the fourth input device; a missing one is no error
// worth a message.
TEST(sys_tp, StartOnOtherPanels)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        __sys_tp none;
        EXPECT_EQ(none.start(), -1);
        ASSERT_TRUE(sb.write("/sys/class/input/event2/device/name", "gpio-keys\n"));
        TouchPanelEmu panel(3, "ADS7846");
        ASSERT_TRUE(panel.ok()) << panel.error();
        ASSERT_EQ(sys_tp.start(), 0);
        ASSERT_TRUE(panel.stroke(1800, 100, 1800, 4000, 1500, 10));
        EXPECT_TRUE(sb.wait_command(kActivity, 3000));
    });
}
