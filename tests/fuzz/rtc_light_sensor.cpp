// The two I2C chips whose registers the daemon reads to set or steer something, chosen
// by the input's first byte, on an adapter whose every transfer the input answers: a
// transfer takes one byte of the input (below 0x20 it fails) and a read then takes its
// bytes; when the input is used up every transfer fails.
//
// - even: the clock chip at start-up. Its control register reading 0xFF (or not at
//   all) leaves everything alone; registers that hold a time of the chip (BCD digits,
//   fields in range, a day of its month, the voltage-low bit clear) set the system
//   clock once, to exactly that time (the jail's time zone is UTC); any other reading
//   sets no clock and writes the system's time to the chip, which reads back as the
//   time of the write.
// - odd: the proximity and light sensor, found, then read as the daemon's thread does.
//   A reading is -1 or the last value the chip handed over for it (high byte first);
//   a repeated reading is the mean of the values handed over, -1 when there was none;
//   the brightness of a reading stays in the screen's range; the sensor is configured
//   only once found; once given up it is never touched again.

#include <linux/i2c.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "FuzzI2c.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__sys_rtc.h"
#include "sys_board.h"
#include "sys_ps_stk3x3x.h"

namespace {

// A family with both chips on one adapter.
const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3368\n";
const char SDK[] = "29";
const char DEVICE[] = "/dev/i2c-1";
const size_t INPUT_LIMIT = 4096;
const uint8_t FAIL_BELOW = 0x20;
const int REPEAT_MAX = 4;
const int BRIGHTNESS_LOW = 30;
const int BRIGHTNESS_HIGH = 255;

struct Transfer {
    uint8_t addr;
    bool read;
    uint8_t reg;  // a read: the register last addressed
    std::vector<uint8_t> bytes;
    bool ok;
};

const uint8_t* g_input = nullptr;
size_t g_left = 0;
uint8_t g_reg[128];
std::vector<Transfer> g_log;

int chip(i2c_rdwr_ioctl_data* rdwr)
{
    for (unsigned i = 0; i < rdwr->nmsgs; i++) {
        i2c_msg& m = rdwr->msgs[i];
        Transfer t{uint8_t(m.addr & 0x7f), (m.flags & I2C_M_RD) != 0, 0, {}, false};
        t.ok = g_left > 0 && g_input[0] >= FAIL_BELOW;
        if (g_left > 0) {
            g_input++;
            g_left--;
        }
        if (t.read) {
            t.reg = g_reg[t.addr];
            if (t.ok) {
                for (size_t k = 0; k < m.len; k++) {
                    m.buf[k] = g_left > 0 ? g_input[0] : 0;
                    if (g_left > 0) {
                        g_input++;
                        g_left--;
                    }
                }
                t.bytes.assign(m.buf, m.buf + m.len);
            }
        } else {
            t.bytes.assign(m.buf, m.buf + m.len);
            if (t.ok && m.len > 0)
                g_reg[t.addr] = m.buf[0];
        }
        g_log.push_back(t);
        if (!t.ok)
            return -1;
    }
    return int(rdwr->nmsgs);
}

int bcd(uint8_t v)
{
    return (v >> 4) * 10 + (v & 0x0f);
}

bool bcd_in(uint8_t v, int low, int high)
{
    return (v & 0x0f) <= 9 && (v >> 4) <= 9 && bcd(v) >= low && bcd(v) <= high;
}

// The registers 0x02 to 0x08 as the chip's data sheet has them, the weekday aside.
bool chip_time(const uint8_t r[RTC_TIME_REGS], struct tm* out)
{
    if (r[0] & RTC_VL)
        return false;
    uint8_t sec = r[0] & 0x7f, min = r[1] & 0x7f, hour = r[2] & 0x3f, day = r[3] & 0x3f, month = r[5] & 0x1f,
            year = r[6];
    if (!bcd_in(sec, 0, 59) || !bcd_in(min, 0, 59) || !bcd_in(hour, 0, 23) || !bcd_in(day, 1, 31) ||
        !bcd_in(month, 1, 12) || !bcd_in(year, 0, 99))
        return false;
    int full_year = bcd(year) < 70 ? 2000 + bcd(year) : 1900 + bcd(year);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (full_year % 4 == 0 && full_year % 100 != 0) || full_year % 400 == 0;
    int month_days = bcd(month) == 2 && leap ? 29 : days[bcd(month) - 1];
    if (bcd(day) > month_days)
        return false;
    struct tm t = {};
    t.tm_sec = bcd(sec);
    t.tm_min = bcd(min);
    t.tm_hour = bcd(hour);
    t.tm_mday = bcd(day);
    t.tm_mon = bcd(month) - 1;
    t.tm_year = full_year - 1900;
    *out = t;
    return true;
}

// The value of the last read of len bytes that the chip answered, in log[from..].
bool last_read(size_t from, size_t len, std::vector<uint8_t>* bytes)
{
    bool found = false;
    for (size_t i = from; i < g_log.size(); i++)
        if (g_log[i].read && g_log[i].ok && g_log[i].bytes.size() == len) {
            *bytes = g_log[i].bytes;
            found = true;
        }
    return found;
}

void clock_chip()
{
    __sys_rtc rtc;
    time_t before = time(nullptr);
    rtc.start();
    time_t after = time(nullptr);

    for (const Transfer& t : g_log)
        if (t.addr != RTC_I2C_ADDR)
            FuzzPlatform::fail("rtc_light_sensor: the clock chip's start reached address 0x%02x\n", t.addr);
    std::vector<uint8_t> control;
    if (!last_read(0, 1, &control) || control[0] == 0xFF) {
        for (const Transfer& t : g_log)
            if (!t.read && t.bytes.size() > 1)
                FuzzPlatform::fail("rtc_light_sensor: a chip that does not answer was written\n");
        if (FuzzPlatform::clock_sets() != 0)
            FuzzPlatform::fail("rtc_light_sensor: a chip that does not answer set the clock\n");
        return;
    }
    std::vector<uint8_t> regs(RTC_TIME_REGS, 0xFF);
    last_read(0, RTC_TIME_REGS, &regs);
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    for (const Transfer& t : g_log)
        if (!t.read && t.bytes.size() == 2 && (writes.empty() || writes.back().first != t.bytes[0]))
            writes.push_back({t.bytes[0], t.bytes[1]});

    struct tm want;
    if (chip_time(regs.data(), &want)) {
        time_t expected = timegm(&want);
        if (FuzzPlatform::clock_sets() != 1 || FuzzPlatform::clock_set_to() != (long long)expected)
            FuzzPlatform::fail("rtc_light_sensor: the chip's time %lld set the clock %d times, to %lld\n",
                               (long long)expected, FuzzPlatform::clock_sets(), FuzzPlatform::clock_set_to());
        if (!writes.empty())
            FuzzPlatform::fail("rtc_light_sensor: a chip with a time of its own was written\n");
        return;
    }
    if (FuzzPlatform::clock_sets() != 0)
        FuzzPlatform::fail("rtc_light_sensor: registers without a time set the clock\n");
    const uint8_t order[] = {RTC_REG_SECONDS, RTC_REG_MINUTES, RTC_REG_HOURS,
                             RTC_REG_DAYS,    RTC_REG_MONTHS,  RTC_REG_YEARS};
    if (writes.size() != sizeof(order))
        FuzzPlatform::fail("rtc_light_sensor: %zu registers written for the system's time\n", writes.size());
    uint8_t back[RTC_TIME_REGS] = {};
    for (size_t i = 0; i < writes.size(); i++) {
        if (writes[i].first != order[i])
            FuzzPlatform::fail("rtc_light_sensor: register 0x%02x written in place of 0x%02x\n", writes[i].first,
                               order[i]);
        back[writes[i].first - RTC_REG_SECONDS] = writes[i].second;
    }
    struct tm written;
    if (!chip_time(back, &written))
        FuzzPlatform::fail("rtc_light_sensor: the system's time was written as no time\n");
    time_t w = timegm(&written);
    if (w < before || w > after)
        FuzzPlatform::fail("rtc_light_sensor: the chip got %lld, the time was %lld to %lld\n", (long long)w,
                           (long long)before, (long long)after);
}

// The values the chip handed over for the data register reg in log[from..].
std::vector<int> values_of(size_t from, uint8_t reg)
{
    std::vector<int> v;
    for (size_t i = from; i < g_log.size(); i++) {
        const Transfer& t = g_log[i];
        if (t.read && t.ok && t.reg == reg && t.bytes.size() == 2)
            v.push_back(t.bytes[0] * 256 + t.bytes[1]);
    }
    return v;
}

void check_reading(const char* what, int got, const std::vector<int>& values, bool repeated)
{
    int want = -1;
    if (!values.empty()) {
        long long sum = 0;
        for (int v : values)
            sum += v;
        want = repeated ? int(sum / (long long)values.size()) : values.back();
    }
    if (got != want || (!repeated && values.size() > 1))
        FuzzPlatform::fail("rtc_light_sensor: %s read %d from %zu values, expected %d\n", what, got, values.size(),
                           want);
    if (got >= 0) {
        int b = sys_ps_stk3x3x::brightness_of(got);
        if (b < BRIGHTNESS_LOW || b > BRIGHTNESS_HIGH || b > sys_ps_stk3x3x::brightness_of(got + 1))
            FuzzPlatform::fail("rtc_light_sensor: brightness %d for the light %d\n", b, got);
    }
}

// False once the sensor is given up: it is then checked to stay untouched.
bool going(sys_ps_stk3x3x& sensor)
{
    if (sensor.i2c_err() <= STK3X3X_ERR_GIVE_UP)
        return true;
    size_t mark = g_log.size();
    int v = sensor.read_als();
    if (v != -1 || g_log.size() != mark)
        FuzzPlatform::fail("rtc_light_sensor: a sensor given up was read (%d)\n", v);
    return false;
}

void light_sensor(uint8_t plan)
{
    sys_ps_stk3x3x sensor;
    int rc = sensor.start();
    bool found = false;
    for (const Transfer& t : g_log) {
        if (t.addr != STK3X3X_ADDR)
            FuzzPlatform::fail("rtc_light_sensor: the sensor's start reached address 0x%02x\n", t.addr);
        if (t.read && t.ok && t.reg == STK3X3X_PDT_ID && t.bytes.size() == 1 && t.bytes[0] == STK3X3X_ID)
            found = true;
        if (!t.read && t.bytes.size() == 2 && !found)
            FuzzPlatform::fail("rtc_light_sensor: register 0x%02x written before the sensor was found\n",
                               t.bytes[0]);
    }
    if ((rc == 0) != found || sensor.haved() != (rc == 0))
        FuzzPlatform::fail("rtc_light_sensor: start %d, found %d, haved %d\n", rc, found, sensor.haved());
    if (rc != 0 || !going(sensor))
        return;

    int n = plan % (REPEAT_MAX + 1);
    // Each reading is taken before the log is looked at.
    size_t mark = g_log.size();
    int v = sensor.read_ps();
    check_reading("proximity", v, values_of(mark, STK3X3X_PS_DATA), false);
    if (!going(sensor))
        return;
    mark = g_log.size();
    v = sensor.read_als();
    check_reading("light", v, values_of(mark, STK3X3X_ALS_DATA), false);
    if (!going(sensor))
        return;
    mark = g_log.size();
    v = sensor.read_ps_repeat(n);
    check_reading("repeated proximity", v, values_of(mark, STK3X3X_PS_DATA), true);
    if (!going(sensor))
        return;
    mark = g_log.size();
    v = sensor.read_als_repeat(n);
    check_reading("repeated light", v, values_of(mark, STK3X3X_ALS_DATA), true);
    going(sensor);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    setenv("TZ", "UTC", 1);
    tzset();
    if (!FuzzJail::write("/var/etc/sdk.txt", SDK))
        FuzzPlatform::fail("rtc_light_sensor: cannot write the SDK level\n");
    if (sys_cpu() != SYS_RK3368_10 || strcmp(sys_ps_stk3x3x::device(), DEVICE) != 0 ||
        strcmp(__sys_rtc::device(), DEVICE) != 0)
        FuzzPlatform::fail("rtc_light_sensor: the chips are not on %s\n", DEVICE);
    FuzzI2c::attach(DEVICE, chip, "rtc_light_sensor");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > INPUT_LIMIT)
        return -1;
    FuzzPlatform::Input input;
    g_input = data + 2;
    g_left = size - 2;
    memset(g_reg, 0, sizeof(g_reg));
    g_log.clear();
    if (data[0] & 1)
        light_sensor(data[1]);
    else
        clock_chip();
    return 0;
}
