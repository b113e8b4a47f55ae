#include "__sys_ir.h"

#include <stdio.h>
#include <string.h>

#include "dmsg.h"
#include "sys_board.h"
#include "sys_uart.h"

namespace {

// Background level assumed before any reading has been seen.
const int IR_BKG_DEFAULT = 10;
// A reading this far above the background is someone in front of the station.
const int IR_HIGH_ABOVE = 10;
// Fixed threshold of the terminals that use one (sys_tsl).
const int IR_TSL_THRESHOLD = 20;
// Smallest reading that counts as a detection in the settling window.
const int IR_FORCE_MIN = 20;
// A reading above this in the settling window after a raise means the raise overshot.
const int IR_OVERSHOOT = 10;
// Readings judged after a period change, while the sensor settles.
const int IR_FORCE_READINGS = 2;
// Readings during which no raise may follow an overshoot.
const int IR_LOCK_READINGS = 120;
const int IR_PERIOD_STEP = 10;
// Readings taken before the period is adapted.
const int IR_ADAPT_AFTER = 10;
// Background levels beyond which the period is lowered, or at or below which it is raised.
const int IR_BKG_TOO_HIGH = 10;
const int IR_BKG_TOO_LOW = 1;
// A background that sits in this band, with a reading in it too, is a person who has
// stood still long enough to become the background.
const int IR_STILL_LOW = 31;
const int IR_STILL_HIGH = 34;
const int IR_STILL_COUNT = 5;

const char IR_DETECT_PATH[] = "/ui/ir/detect";

bool in_still_band(int v)
{
    return v >= IR_STILL_LOW && v <= IR_STILL_HIGH;
}

} // namespace

__sys_ir::__sys_ir()
    : m_total(0), m_count(0), m_period(SYS_IR_PERIOD_DEFAULT), m_lock(0), m_force(0), m_direct(0), m_debug(0)
{
}

void __sys_ir::period(int value)
{
    if (value < SYS_IR_PERIOD_MIN)
        value = SYS_IR_PERIOD_MIN;
    if (value > SYS_IR_PERIOD_MAX)
        value = SYS_IR_PERIOD_MAX;
    if (value == m_period)
        return;
    m_force = IR_FORCE_READINGS;
    m_period = value;
    mcu_cmd_t cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = MCU_D_IR2;
    cmd.length = 1;
    cmd.data[0] = uint8_t(value);
    uart.send_w350(&cmd);
    fprintf(stderr, "__sys_ir::period %d\n", value);
}

void __sys_ir::detected(int v, int bkg)
{
    dmsg msg;
    msg.request(IR_DETECT_PATH, nullptr);
    fprintf(stderr, "__sys_ir::process detect [%d - %d] %d\n", v, bkg, m_period);
}

void __sys_ir::process(int v)
{
    if (sys_tsl) {
        if (v > IR_TSL_THRESHOLD) {
            dmsg msg;
            msg.request(IR_DETECT_PATH, nullptr);
            fprintf(stderr, "__sys_ir::process ir detect...\n");
        }
        return;
    }

    int bkg = m_count > 0 ? m_total / m_count : IR_BKG_DEFAULT;
    m_total += v;
    m_count += 1;
    if (m_debug.load())
        fprintf(stderr, "__sys_ir::process [%d - %d] %d\n", v, bkg, m_period);
    bool high = v - bkg > IR_HIGH_ABOVE;

    bool detect;
    if (m_force > 0) {
        m_force--;
        if (m_lock == 0 && m_direct == 1) {
            // The raise overshot: step back, start the background afresh and allow no
            // raise for a while.
            detect = false;
            if (v > IR_OVERSHOOT) {
                period(m_period - IR_PERIOD_STEP);
                m_total = 0;
                m_count = 0;
                m_lock = IR_LOCK_READINGS;
            }
        } else {
            detect = high && v >= IR_FORCE_MIN;
        }
    } else {
        detect = high || (in_still_band(bkg) && in_still_band(v) && m_count > IR_STILL_COUNT);
    }
    if (m_lock > 0)
        m_lock--;

    if (detect)
        detected(v, bkg);

    if (m_count > IR_ADAPT_AFTER) {
        int p = m_period;
        if (bkg > IR_BKG_TOO_HIGH) {
            p -= IR_PERIOD_STEP;
            m_direct = 0;
            m_lock = 0;
        } else if (bkg <= IR_BKG_TOO_LOW && m_lock == 0) {
            p += IR_PERIOD_STEP;
            m_direct = 1;
        }
        period(p);
        m_total = bkg;
        m_count = 1;
    }
}
