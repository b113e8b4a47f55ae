#pragma once

#include <stdint.h>

#include "i2c_dev.h"

// The STK3x3x proximity and ambient-light sensor on I2C.
enum {
    STK3X3X_ADDR = 0x47,
    STK3X3X_STATE = 0x00,
    STK3X3X_PSCTRL = 0x01,
    STK3X3X_ALSCTRL = 0x02,
    STK3X3X_LEDCTRL = 0x03,
    STK3X3X_WAIT = 0x05,
    STK3X3X_FLAG = 0x10,
    STK3X3X_PS_DATA = 0x11,   // high byte first, two bytes
    STK3X3X_ALS_DATA = 0x13,  // high byte first, two bytes
    STK3X3X_PDT_ID = 0x3E,
    STK3X3X_SOFT_RESET = 0x80,

    STK3X3X_FLAG_PS_READY = 0x40,
    STK3X3X_FLAG_ALS_READY = 0x80,
    STK3X3X_ID = 0x5F,
    STK3X3X_RESET_VALUE = 0xFF,

    // Consecutive failed accesses after which the sensor is never touched again.
    STK3X3X_ERR_GIVE_UP = 32,
};

// The proximity and light sensor of the boards of family 3369: its thread posts
// proximity changes to "/ui/sensor/ps" and, while the platform's screen brightness is
// automatic, sets the brightness from the ambient light, once a second.
class sys_ps_stk3x3x {
public:
    sys_ps_stk3x3x();
    sys_ps_stk3x3x(const sys_ps_stk3x3x&) = delete;
    sys_ps_stk3x3x& operator=(const sys_ps_stk3x3x&) = delete;

    int start_thread();

    // The adapter of the board's sensor, or null on a family without one.
    static const char* device();
    // Finds and configures the sensor: 0, or -1 when it does not answer.
    int start();
    void init();

    // One value, -1 when it was not ready in time or could not be read.
    int read_ps();
    int read_als();
    // The mean of the readings of n that succeeded; -1 when none did or n <= 0.
    int read_ps_repeat(int n);
    int read_als_repeat(int n);

    // One pass of the thread: proximity, then brightness.
    void step();
    void process();

    // The platform's brightness mode (1: automatic), 0 when it cannot be read.
    static int brightness_mode();
    // The screen brightness for an ambient-light value.
    static int brightness_of(int als);

    int haved() const { return m_haved; }
    int ps() const { return m_ps; }
    int i2c_err() const { return m_i2c_err; }

private:
    static void* thread(void* arg);
    // Register access counted for the give-up rule.
    uint8_t r8(uint8_t reg);
    int r8(uint8_t reg, uint8_t* data, int length);
    int w8(uint8_t reg, uint8_t value);
    bool given_up() const { return m_i2c_err > STK3X3X_ERR_GIVE_UP; }
    void counted(int rc);
    int read_value(uint8_t ready, uint8_t reg);
    int read_repeat(uint8_t ready, uint8_t reg, int n);

    i2c_dev m_i2c;
    int m_haved;
    int m_i2c_err;
    int m_ps;
};

extern sys_ps_stk3x3x ps_stk3x3x;
