#pragma once

#include <stdint.h>

#include <memory>

#include "sGpio.h"

enum {
    SYS_GPIO_ZONES = 8,
    SYS_GPIO_EIO = 3,
    SYS_GPIO_SETTLE_MS = 2,   // after the multiplexer switches, before the comparators are read
    SYS_GPIO_PASS_GAP_MS = 40,
    SYS_GPIO_ADC_STEP = 16,   // an analogue value further than this from the last one is reported
    SYS_GPIO_UNCHANGED = 16,
    SYS_GPIO_PULL_UP = 3,     // PIN_CONFIG_BIAS_PULL_UP
};

// Alarm zones, digital inputs and the analogue input of boards that wire them to the
// processor: the zones through a multiplexer (three select lines) onto two
// comparators, scanned on a thread of their own and reported exactly as the MCU
// reports its own.
class __sys_gpio {
public:
    __sys_gpio();
    ~__sys_gpio();
    __sys_gpio(const __sys_gpio&) = delete;
    __sys_gpio& operator=(const __sys_gpio&) = delete;

    // 0, or -1 on a board that does not scan its inputs or without a thread.
    int start();
    // start without the thread: claims the lines and opens the analogue device; -1 on
    // a board that does not scan its inputs, which is left untouched.
    int open();
    // The state of zone z (0 to 7): 0, 1 or 2; -1 when a comparator cannot be read.
    int read(int z);
    void process();

    // The thread's steps: the first reading, which reports nothing, and one pass with
    // the last reported analogue value.
    void prime();
    void pass(int* adc);

    // Whether a board (family and variant) scans its inputs.
    static bool scans(int cpu, int mode);
    // The zone state of the comparator outputs; -1 for an output that is no level.
    static int zone_state(int in0, int in1);

private:
    static void* thread(void* arg);
    int din(int k);

    uint8_t m_io[SYS_GPIO_ZONES];
    uint8_t m_eio[SYS_GPIO_EIO];
    // Opened by start: a handle made before main would find no device.
    std::unique_ptr<sGpio> m_gpio;
    int m_adc;
};

extern __sys_gpio sys_gpio;
