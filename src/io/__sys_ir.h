#pragma once

#include <atomic>

enum {
    SYS_IR_PERIOD_MIN = 5,
    SYS_IR_PERIOD_MAX = 50,
    // The period the MCU is believed to use before the daemon has set one.
    SYS_IR_PERIOD_DEFAULT = 30,
    // The period the MCU link sets when it connects and after the MCU restarts.
    SYS_IR_PERIOD_CONNECT = 40,
};

// Presence detection of the door station: the MCU samples an infrared sensor and sends
// each reading; a running background level decides when someone stands in front, and
// the sensor's period on the MCU is adapted so that the background stays low but
// readable. Runs on the MCU reader thread.
class __sys_ir {
public:
    __sys_ir();
    __sys_ir(const __sys_ir&) = delete;
    __sys_ir& operator=(const __sys_ir&) = delete;

    // Clamps value to the MCU's range and sends it when it differs from the period in use.
    void period(int value);
    // One reading of the sensor.
    void process(int v);
    // Traces every reading from now on ("/control/debug" with cmd "ir").
    void debug() { m_debug.store(1); }

    int period_value() const { return m_period; }
    int force() const { return m_force; }
    int lock() const { return m_lock; }

private:
    void detected(int v, int bkg);

    int m_total;
    int m_count;
    int m_period;
    int m_lock;
    int m_force;
    int m_direct;
    // Set from the bus thread, read on the MCU reader thread.
    std::atomic<int> m_debug;
};

extern __sys_ir sys_ir;
