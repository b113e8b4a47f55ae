/*
 * Emulates multiplexed alarm zones and digital inputs by watching GPIO calls on GpioEmu.
 * Successful writes to the select lines change m_select and set the comparator lines for the zone
 * now chosen. Successful reads of the comparators are checked against the time of the last switch
 * and use up the zone's flicker count. All of this state is shared under m_mutex with the
 * test-facing setters. The destructor clears every watch it set by passing nullptr.
 */
#include "ZoneInputsEmu.h"

#include "GpioProto.h"

namespace vsim {

namespace {

const char GROUP[] = "rk";
// The select line of each bit of the zone.
const char* const SELECT[3] = {"4051_out2", "4051_out1", "4051_out0"};
const char* const DIN[ZoneInputsEmu::INPUTS] = {"din0", "din1", "din2"};

}  // namespace

ZoneInputsEmu::ZoneInputsEmu(GpioEmu& gpio) : m_gpio(gpio)
{
    // SELECT[bit] drives bit of the zone, so 4051_out2 is bit 0; writing 4051_out0 high with the
    // others low selects zone 4.
    for (int bit = 0; bit < 3; bit++)
        m_gpio.watch(GROUP, SELECT[bit], [this, bit](const GpioCall& c) { on_select(bit, c); });
    m_gpio.watch(GROUP, "4051_in0", [this](const GpioCall& c) { on_read(c); });
    m_gpio.watch(GROUP, "4051_in1", [this](const GpioCall& c) { on_read(c); });
    for (int k = 0; k < INPUTS; k++)
        m_gpio.set_input(GROUP, DIN[k], 0);
    // The lines start out showing zone 0 at rest: in0 0 and in1 1.
    std::lock_guard<std::mutex> lock(m_mutex);
    show_locked();
}

ZoneInputsEmu::~ZoneInputsEmu()
{
    for (int bit = 0; bit < 3; bit++)
        m_gpio.watch(GROUP, SELECT[bit], nullptr);
    m_gpio.watch(GROUP, "4051_in0", nullptr);
    m_gpio.watch(GROUP, "4051_in1", nullptr);
}

void ZoneInputsEmu::comparators(int state, int* in0, int* in1)
{
    *in0 = state == 1 ? 1 : 0;
    *in1 = state == 2 ? 0 : 1;
}

bool ZoneInputsEmu::set_zone(int zone, int state)
{
    if (zone < 0 || zone >= ZONES || state < 0 || state > 2)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_zones[zone] = state;
    show_locked();
    return true;
}

int ZoneInputsEmu::zone(int zone) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return zone >= 0 && zone < ZONES ? m_zones[zone] : -1;
}

bool ZoneInputsEmu::flicker(int zone, int selections)
{
    if (zone < 0 || zone >= ZONES || selections < 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A count of 3 means: first selection shows the other state (3 is odd), the read leaves 2;
    // second shows its own state, leaves 1; third shows the other state, leaves 0; after that the
    // zone reads its own state.
    m_flicker[zone] = selections;
    return true;
}

bool ZoneInputsEmu::set_input(int input, int level)
{
    if (input < 0 || input >= INPUTS)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any nonzero level is stored as 1.
    m_inputs[input] = level ? 1 : 0;
    m_gpio.set_input(GROUP, DIN[input], m_inputs[input]);
    return true;
}

int ZoneInputsEmu::input(int input) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return input >= 0 && input < INPUTS ? m_inputs[input] : -1;
}

bool ZoneInputsEmu::scanned(int family, bool w350)
{
    if (w350)
        return family != 3368 && family != 10 && family != 3588;
    return family == 3368 || family == 3369 || family == 10 || family == 3588 || family == 3568 || family == 3566;
}

int ZoneInputsEmu::selected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_select;
}

void ZoneInputsEmu::show_locked()
{
    int state = m_zones[m_select];
    // A glitched state 1 reads as 0, and a glitched 0 or 2 reads as 1.
    if (m_glitch)
        state = state == 1 ? 0 : 1;
    int in0 = 0;
    int in1 = 0;
    comparators(state, &in0, &in1);
    m_gpio.set_input(GROUP, "4051_in0", in0);
    m_gpio.set_input(GROUP, "4051_in1", in1);
}

void ZoneInputsEmu::on_select(int bit, const GpioCall& call)
{
    // Only successful writes move the multiplexer.
    if (call.cmd != gpio::SET || call.result != 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    int select = call.data ? (m_select | 1 << bit) : (m_select & ~(1 << bit));
    // Writing a line its own level changes nothing at the multiplexer.
    if (select == m_select)
        return;
    m_switched_us = call.t_us;
    m_select = select;
    // Whatever order the lines are written in, the zone their levels choose counts as
    // selected once it is read; the zones passed on the way are not.
    m_glitch = m_flicker[select] % 2 == 1;
    // The glitch is fixed when the zone is selected, so repeated reads of one selection all agree
    // even after the count drops.
    m_fresh = true;
    show_locked();
}

void ZoneInputsEmu::on_read(const GpioCall& call)
{
    if (call.cmd != gpio::GET || call.result != 0)
        return;
    // since stays -1 until the first switch, so reads before any select change are never refused.
    int64_t since = -1;
    int select = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_switched_us >= 0)
            since = call.t_us - m_switched_us;
        select = m_select;
        // Only the first read of a selection uses up one flicker; later reads of the same
        // selection change nothing.
        if (m_fresh) {
            m_fresh = false;
            if (m_flicker[select] > 0)
                m_flicker[select]--;
        }
    }
    // For example, a switch at 1000 us and a read at 2500 us gives 1500, which is under 2000, so
    // the read is logged. The message is built outside the lock.
    if (since >= 0 && since < SETTLE_US)
        m_rejects.add(call.sub + " read " + std::to_string(since) + " us after the multiplexer switched to zone " +
                      std::to_string(select) + ", before its " + std::to_string(SETTLE_US) + " us to settle");
}

}  // namespace vsim
