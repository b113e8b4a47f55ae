/*
 * Drives the proximity and ambient-light sensor over I2C from a detached thread. process calls
 * start to find and configure the sensor, then wakes every 100 ms and runs step once more than 999
 * ms have passed. step averages three proximity readings and posts a changed value. When the
 * platform's brightness mode reads automatic, step also averages three light readings and sets the
 * screen brightness through a settings command. All register access goes through r8 and w8, which
 * count consecutive failures in m_i2c_err for the give-up rule. m_haved stays 0 when detection
 * fails, and the loop then only sleeps.
 */
#include "sys_ps_stk3x3x.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "dmsg.h"
#include "dxml.h"
#include "sys_board.h"
#include "vesko_command.h"

namespace {

// The sensor settles for a second after power-up before it answers.
const useconds_t DETECT_DELAY_US = 1000000;
// Up to five opens with five ID reads each, 200 ms apart, after the one-second settle.
const int DETECT_OPENS = 5;
const int DETECT_READS = 5;
const useconds_t DETECT_GAP_US = 200000;
const useconds_t RESET_SETTLE_US = 50000;
// A value is ready within a conversion time; the status is polled that long.
const useconds_t READY_POLL_US = 2000;
// With 2 ms between polls a value may wait about 200 ms before it is given up.
const int READY_POLLS = 100;
const useconds_t LOOP_US = 100000;
// A pass runs when more than this has passed since the last one.
const int64_t PASS_EVERY_MS = 999;
const int PASS_READINGS = 3;
// A proximity value posted only when it moves by more than this.
const int PS_CHANGE_MIN = 1;
// Automatic brightness: ambient light / 100 + 30, at most 255.
const int BRIGHTNESS_DIVISOR = 100;
const int BRIGHTNESS_BASE = 30;
const int BRIGHTNESS_MAX = 255;
const int BRIGHTNESS_MODE_AUTOMATIC = 1;

// The terminal's configuration of the sensor, written in this order after a reset.
const struct {
    uint8_t reg;
    uint8_t value;
} STK3X3X_CONFIG[] = {
    {STK3X3X_STATE, 0x07}, {STK3X3X_PSCTRL, 0x31}, {STK3X3X_ALSCTRL, 0xF0},
    {STK3X3X_LEDCTRL, 0x60}, {STK3X3X_WAIT, 0x40},
};

const char SETTINGS_RESULT[] = "/var/sys_cmd_result.txt";

// Wall-clock time, which can jump when the clock is set; process allows for that.
int64_t wall_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Runs a settings command with its output in the result file.
void settings(const char* cmd)
{
    char line[160];
    int n = snprintf(line, sizeof(line), "%s > %s", cmd, SETTINGS_RESULT);
    // A command that would not fit, or a format error, is not run at all rather than run cut
    // short.
    if (n < 0 || n >= int(sizeof(line)))
        return;
    vesko_system(line, VESKO_SETTINGS_LIMIT_MS);
}

} // namespace

// m_ps starts at 0, so a first proximity reading of 2 or more is posted.
sys_ps_stk3x3x::sys_ps_stk3x3x() : m_haved(0), m_i2c_err(0), m_ps(0) {}

const char* sys_ps_stk3x3x::device()
{
    // Other processor families return null, and start fails at once.
    switch (sys_cpu()) {
    case SYS_RK3368_10:
        return "/dev/i2c-1";
    case SYS_RK3566:
        return "/dev/i2c-4";
    default:
        return nullptr;
    }
}

void sys_ps_stk3x3x::counted(int rc)
{
    // Any success resets the count, so only a run of failures counts: the 33rd consecutive failure
    // passes the limit of 32.
    if (rc < 0)
        m_i2c_err++;
    else
        m_i2c_err = 0;
}

uint8_t sys_ps_stk3x3x::r8(uint8_t reg)
{
    if (given_up())
        return 0xFF;
    uint8_t value = 0xFF;
    int rc = m_i2c.r8(reg, &value, 1);
    counted(rc);
    // A failed read gives 0xFF, the same value as the given-up case.
    return rc < 0 ? 0xFF : value;
}

int sys_ps_stk3x3x::r8(uint8_t reg, uint8_t* data, int length)
{
    if (given_up())
        return -1;
    int rc = m_i2c.r8(reg, data, length);
    counted(rc);
    return rc;
}

int sys_ps_stk3x3x::w8(uint8_t reg, uint8_t value)
{
    if (given_up())
        return -1;
    int rc = m_i2c.w8(reg, value);
    counted(rc);
    return rc;
}

int sys_ps_stk3x3x::start()
{
    const char* dev = device();
    if (dev == nullptr)
        return -1;
    usleep(DETECT_DELAY_US);
    for (int i = 0; i < DETECT_OPENS; i++) {
        // Failed ID reads during detection count too, but at most 25 cannot reach the give-up
        // limit.
        if (m_i2c.open(dev) == 0) {
            m_i2c.addr(STK3X3X_ADDR);
            for (int j = 0; j < DETECT_READS; j++) {
                if (j > 0)
                    usleep(DETECT_GAP_US);
                if (r8(STK3X3X_PDT_ID) == STK3X3X_ID) {
                    m_haved = 1;
                    init();
                    fprintf(stderr, "sys_ps_stk3x3x::start i2c detect ok.\n");
                    return 0;
                }
            }
        }
        m_i2c.close();
    }
    fprintf(stderr, "sys_ps_stk3x3x::start i2c detect err...\n");
    return -1;
}

void sys_ps_stk3x3x::init()
{
    // The soft reset comes first so the configuration starts from known values, with 50 ms to
    // settle before the writes.
    w8(STK3X3X_SOFT_RESET, STK3X3X_RESET_VALUE);
    usleep(RESET_SETTLE_US);
    for (const auto& c : STK3X3X_CONFIG)
        w8(c.reg, c.value);
}

// Once the sensor has been given up the status reads 0xFF, which says ready, and the
// data read fails: the reading is then -1 at once.
int sys_ps_stk3x3x::read_value(uint8_t ready, uint8_t reg)
{
    int polls = 0;
    while (!(r8(STK3X3X_FLAG) & ready)) {
        // Returns -1 on the 100th not-ready status, after 99 sleeps.
        if (++polls >= READY_POLLS)
            return -1;
        usleep(READY_POLL_US);
    }
    uint8_t data[2];
    if (r8(reg, data, sizeof(data)) < 0)
        return -1;
    // High byte first: bytes 01 2C give 300.
    return data[0] * 256 + data[1];
}

int sys_ps_stk3x3x::read_ps()
{
    return read_value(STK3X3X_FLAG_PS_READY, STK3X3X_PS_DATA);
}

int sys_ps_stk3x3x::read_als()
{
    return read_value(STK3X3X_FLAG_ALS_READY, STK3X3X_ALS_DATA);
}

int sys_ps_stk3x3x::read_repeat(uint8_t ready, uint8_t reg, int n)
{
    int64_t sum = 0;
    int good = 0;
    for (int i = 0; i < n; i++) {
        int v = read_value(ready, reg);
        if (v < 0)
            continue;
        sum += v;
        good++;
    }
    if (good == 0)
        return -1;
    // Failed readings are left out and the mean is truncated: 10, 11 and 11 give 10. A
    // non-positive n gives -1.
    return int(sum / good);
}

int sys_ps_stk3x3x::read_ps_repeat(int n)
{
    return read_repeat(STK3X3X_FLAG_PS_READY, STK3X3X_PS_DATA, n);
}

int sys_ps_stk3x3x::read_als_repeat(int n)
{
    return read_repeat(STK3X3X_FLAG_ALS_READY, STK3X3X_ALS_DATA, n);
}

int sys_ps_stk3x3x::brightness_mode()
{
    settings("settings get system screen_brightness_mode");
    int mode;
    // An unreadable result gives 0, which is not automatic, so brightness is left alone.
    if (!sys_read_int(SETTINGS_RESULT, &mode))
        return 0;
    return mode;
}

int sys_ps_stk3x3x::brightness_of(int als)
{
    // Light 5000 gives 80; light 30000 gives 330, capped at 255.
    int b = als / BRIGHTNESS_DIVISOR + BRIGHTNESS_BASE;
    return b < BRIGHTNESS_MAX ? b : BRIGHTNESS_MAX;
}

void sys_ps_stk3x3x::step()
{
    int p = read_ps_repeat(PASS_READINGS);
    // A change of 2 or more is posted. A failed pass gives -1, which is posted when the last value
    // was 1 or more.
    if (abs(p - m_ps) > PS_CHANGE_MIN) {
        m_ps = p;
        dxml body;
        body.setInt("/params/ps", p);
        dmsg msg;
        msg.request("/ui/sensor/ps", body.data());
    }
    if (brightness_mode() != BRIGHTNESS_MODE_AUTOMATIC)
        return;
    int a = read_als_repeat(PASS_READINGS);
    // A failed or zero light reading leaves the brightness as it is.
    if (a <= 0)
        return;
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "settings put system screen_brightness %d", brightness_of(a));
    settings(cmd);
}

void sys_ps_stk3x3x::process()
{
    int64_t noted = wall_ms();
    // Runs here, on the thread, so the detection delays do not hold up start_thread's caller.
    start();
    for (;;) {
        usleep(LOOP_US);
        if (!m_haved)
            continue;
        int64_t now = wall_ms();
        // Either way: a clock set backwards lets the interval expire as well.
        if (llabs(now - noted) > PASS_EVERY_MS) {
            noted = now;
            step();
        }
    }
}

void* sys_ps_stk3x3x::thread(void* arg)
{
    static_cast<sys_ps_stk3x3x*>(arg)->process();
    return nullptr;
}

int sys_ps_stk3x3x::start_thread()
{
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread, this);
    if (rc != 0) {
        // The error returned by pthread_create is copied into errno for perror.
        errno = rc;
        perror("sys_ps_stk3x3x::start pthread_create");
        return -1;
    }
    pthread_setname_np(tid, "ps_stk3x3x");
    pthread_detach(tid);
    return 0;
}
