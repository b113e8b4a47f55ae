#pragma once

#include <linux/input.h>
#include <stdint.h>

// The platform's touch-screen calibration activity, which a long straight stroke opens.
#define TP_CALIBRATION_ACTIVITY "com.vesko.touchcal/.TouchCalibrationActivity"

// One stroke on the panel, from its first X position to the release.
struct tp_stroke {
    int x;
    int y;
    int major;
    bool x_seen;  // since the last synchronisation event
    bool y_seen;
    int min_x;
    int max_x;
    int min_y;
    int max_y;
    bool started;
    int64_t start_ms;  // the time of the stroke's first X position
};

// The resistive touch panel: a calibration file is made sure of, and the panel is
// watched for a long straight stroke, which opens the calibration activity.
class __sys_tp {
public:
    __sys_tp();
    ~__sys_tp();
    __sys_tp(const __sys_tp&) = delete;
    __sys_tp& operator=(const __sys_tp&) = delete;

    // Opens the panel and starts the watcher: 0, or -1.
    int start();
    // The panel's input-event device.
    static const char* device();
    // Puts the factory calibration in place when the terminal has none worth keeping.
    static void pointercal();
    // A stroke with nothing seen yet.
    static void stroke_reset(tp_stroke* s);
    // Takes one event of the panel into the stroke. Returns 1 when the event ended a
    // long straight stroke and the calibration activity was started, otherwise 0.
    static int stroke(tp_stroke* s, const struct input_event& ev);
    void process();

private:
    static void* thread(void* arg);

    int m_fd;
};

extern __sys_tp sys_tp;
