/*
 * Carries the keys topic's verbs to the simulator's emulated MCU, its proximity and light sensor
 * chip, and its touch panel. Each handler checks its word count and ranges with CommandLine. It
 * refuses what the terminal's profile lacks: with w350 the terminal is a door station, otherwise
 * an indoor unit. Each handler returns through bad or report, so a word that fails to parse gives
 * BAD and an emulator call that returns false gives FAILED. Verbs whose row needs the MCU use
 * m_sim.m_mcu without checking it, since Commands runs them only with the link present. The sensor
 * and panel verbs check their own device. The eight alarm inputs are kept here, so changing one of
 * them sends the whole set.
 */
#include "KeyCommands.h"

#include "CommandLine.h"
#include "McuText.h"
#include "Simulator.h"

namespace vsim {

namespace {

// A person in front of the door station reads this at the IR sensor's reference period;
// each step of someone walking up or away is seen in this many readings.
enum { IR_NEAR_LEVEL = 60, IR_BURST = 3, IR_SAMPLES_MAX = 1000 };
// A hand over the proximity sensor, and nothing in front of it.
enum { PROXIMITY_COVERED = 3000, PROXIMITY_CLEAR = 0 };
// A stroke on the panel takes this long unless told, in this many contact reports.
enum { STROKE_MS = 1500, STROKE_POINTS = 16, STROKE_MS_MAX = 60000 };

}  // namespace

// mcu is true only for the verbs that dereference m_sim.m_mcu. proximity, light, sensor and touch
// look for their own device instead. No row sets watch, so every verb here runs under the
// commands' lock.
const CommandTopic::Row<KeyCommands> KeyCommands::kVerbs[] = {
    {"key",
     "key K [down|up]\tpress key K: a door station's key label (0-9 * # A-D),\n"
     "\tan indoor unit's key code (pressed and released)",
     true, &KeyCommands::key},
    {"call", "call [V]\tthe door station's call button (V 1: pressed, 0: released)", true, &KeyCommands::call},
    {"button",
     "button exit|sensor|ecall V\tthe exit button, door sensor or emergency call\n"
     "button akey I V\tan extra key of the door station",
     true, &KeyCommands::button},
    {"input", "input I V\talarm input I (0-7) to state V (indoor unit)", true, &KeyCommands::input},
    {"inputs", "inputs V0 V1 ...\tevery alarm input at once", true, &KeyCommands::inputs},
    {"adc", "adc V\tan analogue value (0-65535)", true, &KeyCommands::adc},
    {"eio", "eio I V\tan extended input", true, &KeyCommands::eio},
    {"ir",
     "ir near | ir away\ta person walks up to the door station, or leaves;\n"
     "\tthe MCU samples its IR sensor a few times\n"
     "ir samples N\tN more readings of the IR sensor\n"
     "ir | ir reading N\tthe MCU's own presence report, or one raw IR reading",
     true, &KeyCommands::ir},
    {"proximity", "proximity cover|clear|N\ta hand over the proximity sensor, none, or a raw value", false,
     &KeyCommands::proximity},
    {"light", "light N\tthe ambient light the sensor measures (0-65535; 20 is dim)", false, &KeyCommands::light},
    {"sensor", "sensor off|on | sensor fail N\tthe light sensor stops answering, answers again,\n"
               "\tor leaves the next N transfers unanswered",
     false, &KeyCommands::sensor},
    {"touch",
     "touch X Y | touch up\ta finger on the touch panel at X Y (0-4095), or lifted\n"
     "touch stroke X1 Y1 X2 Y2 [MS]\ta straight stroke (default 1500 ms)",
     false, &KeyCommands::touch},
};

// take binds each row's handler to this object, so the topic must live as long as its verbs are
// run.
KeyCommands::KeyCommands(Simulator& sim)
    : CommandTopic(sim, "keys", "keys, buttons, alarm inputs, sensors and the touch panel")
{
    take(this, kVerbs);
}

// On a door station the one word is a key label: McuText::key_index maps it, and the key is
// reported once. On an indoor unit it is a code 0-255. "key 12" sends the press and then, only if
// that went, the release. "key 12 up" sends just the release.
int KeyCommands::key(const Words& w)
{
    if (w.size() < 2 || w.size() > 3)
        return bad("key K [down|up]");
    // Commands runs this verb only when m_sim.m_mcu is set, since its row needs the MCU.
    McuEmu& mcu = *m_sim.m_mcu;
    if (m_sim.m_profile.w350) {
        if (w.size() == 3)
            return bad("a door station reports a key once, without down or up");
        int index = McuText::key_index(w[1]);
        if (index < 0)
            return bad("the door station's keys are 0-9, *, #, A-D");
        return report(mcu.press_key(index), "the MCU cannot report the key");
    }
    long long code;
    if (!CommandLine::integer(w[1], 0, 255, &code))
        return bad("an indoor unit's key is a code 0-255");
    if (w.size() == 3 && w[2] != "down" && w[2] != "up")
        return bad("key K [down|up]");
    bool ok = true;
    if (w.size() == 2 || w[2] == "down")
        ok = mcu.press_key(int(code));
    if (ok && (w.size() == 2 || w[2] == "up"))
        ok = mcu.release_key(int(code));
    return report(ok, "the MCU cannot report the key");
}

// V defaults to 1, a press; "call 0" reports the release.
int KeyCommands::call(const Words& w)
{
    if (!m_sim.m_profile.w350)
        return bad("buttons belong to the door station; an indoor unit's keys are \"key CODE\"");
    long long value = 1;
    if (w.size() > 2 || (w.size() == 2 && !CommandLine::integer(w[1], 0, 255, &value)))
        return bad("call [V]");
    return report(m_sim.m_mcu->press_call(int(value)), "the MCU cannot report the call button");
}

int KeyCommands::button(const Words& w)
{
    if (!m_sim.m_profile.w350)
        return bad("buttons belong to the door station; an indoor unit's keys are \"key CODE\"");
    McuEmu& mcu = *m_sim.m_mcu;
    long long value;
    // akey needs an index and a value, four words in all. The other buttons need only a value,
    // three words.
    if (w.size() >= 2 && w[1] == "akey") {
        long long index;
        if (w.size() != 4 || !CommandLine::integer(w[2], 0, 255, &index) ||
            !CommandLine::integer(w[3], 0, 255, &value))
            return bad("button akey I V");
        return report(mcu.press_akey(int(index), int(value)), "the MCU cannot report the key");
    }
    if (w.size() != 3 || !CommandLine::integer(w[2], 0, 255, &value))
        return bad("button exit|sensor|ecall V");
    // A button name outside the four is BAD before the MCU is touched.
    bool ok;
    if (w[1] == "exit")
        ok = mcu.press_exit(int(value));
    else if (w[1] == "sensor")
        ok = mcu.send_sensor(int(value));
    else if (w[1] == "ecall")
        ok = mcu.press_ecall(int(value));
    else
        return bad("the buttons are exit, sensor, ecall and akey");
    return report(ok, "the MCU cannot report the button");
}

// The new inputs are kept before sending, so alarm_inputs shows them whether or not the MCU could
// be told.
int KeyCommands::send_inputs(const std::vector<uint8_t>& next)
{
    m_inputs = next;
    return report(m_sim.m_mcu->set_inputs(next), "the MCU cannot report its inputs");
}

int KeyCommands::input(const Words& w)
{
    if (m_sim.m_profile.w350)
        return bad("the door station's alarm zones are wired to the processor, not to the MCU");
    long long index, value;
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, 7, &index) || !CommandLine::integer(w[2], 0, 255, &value))
        return bad("input I V, I 0-7");
    // Changes one of the kept inputs and sends them all. After a fresh start, "input 3 1" sends 0
    // 0 0 1 0 0 0 0.
    std::vector<uint8_t> next = m_inputs;
    next[size_t(index)] = uint8_t(value);
    return send_inputs(next);
}

int KeyCommands::inputs(const Words& w)
{
    if (m_sim.m_profile.w350)
        return bad("the door station's alarm zones are wired to the processor, not to the MCU");
    if (w.size() < 2 || w.size() > 9)
        return bad("inputs V0 [V1 ... V7]");
    // Sends only the values given, one to eight of them. "inputs 1 0" sends two, both replacing
    // the kept set.
    std::vector<uint8_t> next(w.size() - 1, 0);
    for (size_t i = 1; i < w.size(); i++) {
        long long value;
        if (!CommandLine::integer(w[i], 0, 255, &value))
            return bad("an input state is 0-255");
        next[i - 1] = uint8_t(value);
    }
    return send_inputs(next);
}

int KeyCommands::adc(const Words& w)
{
    long long v;
    // The value must fit 16 bits unsigned, 0 to 65535.
    if (w.size() != 2 || !CommandLine::integer(w[1], 0, 65535, &v))
        return bad("adc V, V 0-65535");
    return report(m_sim.m_mcu->send_adc(int(v)), "the MCU cannot report the value");
}

int KeyCommands::eio(const Words& w)
{
    long long io, v;
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, 255, &io) || !CommandLine::integer(w[2], 0, 255, &v))
        return bad("eio I V");
    return report(m_sim.m_mcu->send_eio(int(io), int(v)), "the MCU cannot report the input");
}

// With no word, the MCU sends its own presence report. near or away sets the level the emulated
// sensor reads and samples IR_BURST readings; away goes back to McuEmu::IR_BACKGROUND. samples N
// reads N more at the current level. reading N sends one raw value as given.
int KeyCommands::ir(const Words& w)
{
    if (!m_sim.m_profile.w350)
        return bad("the IR presence sensor belongs to the door station");
    McuEmu& mcu = *m_sim.m_mcu;
    if (w.size() == 1)
        return report(mcu.send_ir_detect(), "the MCU cannot report presence");
    if (w.size() == 2 && (w[1] == "near" || w[1] == "away")) {
        mcu.set_ir_level(w[1] == "near" ? int(IR_NEAR_LEVEL) : int(McuEmu::IR_BACKGROUND));
        return report(mcu.sample_ir(IR_BURST), "the MCU cannot report the readings");
    }
    long long v;
    if (w.size() == 3 && w[1] == "samples") {
        if (!CommandLine::integer(w[2], 1, IR_SAMPLES_MAX, &v))
            return bad("ir samples N, N 1-" + std::to_string(IR_SAMPLES_MAX));
        return report(mcu.sample_ir(int(v)), "the MCU cannot report the readings");
    }
    // Anything else is BAD, including a reading outside -32768 to 32767.
    if (w.size() != 3 || w[1] != "reading" || !CommandLine::integer(w[2], -32768, 32767, &v))
        return bad("ir near | away | samples N | reading N (N -32768 to 32767)");
    return report(mcu.send_ir_reading(int(v)), "the MCU cannot report the reading");
}

// Returns null when the profile has no such chip. The error is shown here, so callers only return
// BAD.
Stk3x3xEmu* KeyCommands::stk3x3x()
{
    if (!m_sim.m_stk3x3x)
        bad("this terminal has no proximity and light sensor (profile: stk3x3x)");
    return m_sim.m_stk3x3x.get();
}

int KeyCommands::proximity(const Words& w)
{
    Stk3x3xEmu* chip = stk3x3x();
    if (!chip)
        return Simulator::BAD;
    long long v;
    // "cover" and "clear" stand for PROXIMITY_COVERED and PROXIMITY_CLEAR; any other word must be
    // a number 0-65535.
    if (w.size() == 2 && w[1] == "cover")
        v = PROXIMITY_COVERED;
    else if (w.size() == 2 && w[1] == "clear")
        v = PROXIMITY_CLEAR;
    else if (w.size() != 2 || !CommandLine::integer(w[1], 0, 65535, &v))
        return bad("proximity cover|clear|N, N 0-65535");
    // Setting the chip cannot fail here, so the verb returns OK. The change goes into the trace
    // under "sim" with the value as set.
    chip->set_proximity(int(v));
    m_sim.m_trace.line("sim", "the proximity sensor now sees " + std::to_string(v));
    return Simulator::OK;
}

int KeyCommands::light(const Words& w)
{
    Stk3x3xEmu* chip = stk3x3x();
    if (!chip)
        return Simulator::BAD;
    long long v;
    if (w.size() != 2 || !CommandLine::integer(w[1], 0, 65535, &v))
        return bad("light N, N 0-65535");
    // The light is only set on the chip and traced; nothing is sent until something reads the
    // chip.
    chip->set_light(int(v));
    m_sim.m_trace.line("sim", "the ambient light is now " + std::to_string(v));
    return Simulator::OK;
}

int KeyCommands::sensor(const Words& w)
{
    Stk3x3xEmu* chip = stk3x3x();
    if (!chip)
        return Simulator::BAD;
    long long n;
    // off makes the chip absent and on present again. "fail N" takes N from 0 to 1000000 and hands
    // it to fail_next.
    if (w.size() == 2 && (w[1] == "off" || w[1] == "on"))
        chip->set_present(w[1] == "on");
    else if (w.size() == 3 && w[1] == "fail" && CommandLine::integer(w[2], 0, 1000000, &n))
        chip->fail_next(int(n));
    else
        return bad("sensor off|on | sensor fail N");
    return Simulator::OK;
}

// The forms are tried in order: up, then X Y, then stroke. Words that fit none of them fall
// through to the usage.
int KeyCommands::touch(const Words& w)
{
    if (!m_sim.m_touch)
        return bad("this terminal has no touch panel (profile: touch)");
    TouchPanelEmu& panel = *m_sim.m_touch;
    // Each coordinate may run from -MAX to 2*MAX, a panel's width beyond either edge.
    const int max = TouchPanelEmu::MAX;
    if (w.size() == 2 && w[1] == "up")
        return report(panel.lift(), "the panel cannot report");
    long long x, y;
    // A finger may go past the edge: the panel then reports the release.
    if (w.size() == 3 && CommandLine::integer(w[1], -max, 2 * max, &x) && CommandLine::integer(w[2], -max, 2 * max, &y))
        return report(panel.touch(int(x), int(y)), "the panel cannot report");
    // ms keeps STROKE_MS when the seventh word is absent. The stroke goes out as STROKE_POINTS
    // reports over ms, such as 16 reports over 1500 ms.
    long long p[4], ms = STROKE_MS;
    if (w.size() >= 6 && w.size() <= 7 && w[1] == "stroke") {
        bool ok = true;
        for (int i = 0; i < 4; i++)
            ok = ok && CommandLine::integer(w[size_t(2 + i)], -max, 2 * max, &p[i]);
        if (ok && (w.size() == 6 || CommandLine::integer(w[6], 0, STROKE_MS_MAX, &ms))) {
            m_sim.m_trace.line("sim", "a stroke of " + std::to_string(ms) + " ms in " + std::to_string(STROKE_POINTS) +
                                          " reports, stamped over its time");
            return report(panel.stroke(int(p[0]), int(p[1]), int(p[2]), int(p[3]), int(ms), STROKE_POINTS),
                          "the panel cannot report");
        }
    }
    // Every form whose parse fails ends here, stroke included.
    return bad("touch X Y | touch up | touch stroke X1 Y1 X2 Y2 [MS]");
}

}  // namespace vsim
