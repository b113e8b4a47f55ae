#include "Commands.h"

#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "BleProto.h"
#include "BleText.h"
#include "BusBody.h"
#include "BusClient.h"
#include "CommandLine.h"
#include "Iso14443aCard.h"
#include "Iso14443bCard.h"
#include "McuText.h"
#include "ModemAtProto.h"
#include "ModemAtText.h"
#include "MifareClassicCard.h"
#include "MifarePlusSl3Card.h"
#include "EacProto.h"
#include "ExioProto.h"
#include "Hex.h"
#include "Pn512Proto.h"
#include "Posix.h"
#include "Rs485Text.h"
#include "RtcText.h"
#include "Simulator.h"

namespace vsim {

namespace {

enum { USAGE_WIDTH = 23, LATE_MAX_MS = 60000 };

// A person in front of the door station reads this at the IR sensor's reference period;
// each step of someone walking up or away is seen in this many readings.
enum { IR_NEAR_LEVEL = 60, IR_BURST = 3, IR_SAMPLES_MAX = 1000 };
// A hand over the proximity sensor, and nothing in front of it.
enum { PROXIMITY_COVERED = 3000, PROXIMITY_CLEAR = 0 };
// A stroke on the panel takes this long unless told, in this many contact reports.
enum { STROKE_MS = 1500, STROKE_POINTS = 16, STROKE_MS_MAX = 60000 };

std::string join(const std::vector<std::string>& w, size_t from)
{
    std::string out;
    for (size_t i = from; i < w.size(); i++)
        out += (i > from ? " " : "") + w[i];
    return out;
}

bool parse_onoff(const std::string& w, int* v)
{
    if (w == "on" || w == "1") {
        *v = 1;
        return true;
    }
    if (w == "off" || w == "0") {
        *v = 0;
        return true;
    }
    return false;
}

bool parse_hex(const std::vector<std::string>& w, size_t from, std::vector<uint8_t>* out)
{
    std::string digits;
    for (size_t i = from; i < w.size(); i++)
        digits += w[i];
    if (digits.empty() || digits.size() % 2 || digits.size() > 2 * 2047)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]))
            return false;
        out->push_back(uint8_t(strtoul(pair, nullptr, 16)));
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS" as local broken-down time, 1970 to 2100.
bool parse_date(const std::string& when, struct tm* out)
{
    struct tm tm = {};
    char end;
    if (sscanf(when.c_str(), "%d-%d-%d %d:%d:%d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec, &end) != 6 ||
        tm.tm_year < 1970 || tm.tm_year > 2100 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_hour < 0 || tm.tm_min < 0 ||
        tm.tm_sec < 0)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = 0;
    *out = tm;
    return true;
}

}  // namespace

// The help of a verb: one line per form, its usage and after a tab what it does; a
// line that begins with a tab goes on with the text of the form above.
const Commands::Verb Commands::kVerbs[] = {
    {"key",
     "key K [down|up]\tpress key K: a door station's key label (0-9 * # A-D),\n"
     "\tan indoor unit's key code (pressed and released)",
     true, &Commands::key},
    {"call", "call [V]\tthe door station's call button (V 1: pressed, 0: released)", true, &Commands::call},
    {"button",
     "button exit|sensor|ecall V\tthe exit button, door sensor or emergency call\n"
     "button akey I V\tan extra key of the door station",
     true, &Commands::button},
    {"input", "input I V\talarm input I (0-7) to state V (indoor unit)", true, &Commands::input},
    {"inputs", "inputs V0 V1 ...\tevery alarm input at once", true, &Commands::inputs},
    {"adc", "adc V\tan analogue value (0-65535)", true, &Commands::adc},
    {"eio", "eio I V\tan extended input", true, &Commands::eio},
    {"ir",
     "ir near | ir away\ta person walks up to the door station, or leaves;\n"
     "\tthe MCU samples its IR sensor a few times\n"
     "ir samples N\tN more readings of the IR sensor\n"
     "ir | ir reading N\tthe MCU's own presence report, or one raw IR reading",
     true, &Commands::ir},
    {"proximity", "proximity cover|clear|N\ta hand over the proximity sensor, none, or a raw value", false,
     &Commands::proximity},
    {"light", "light N\tthe ambient light the sensor measures (0-65535; 20 is dim)", false, &Commands::light},
    {"sensor", "sensor off|on | sensor fail N\tthe light sensor stops answering, answers again,\n"
               "\tor leaves the next N transfers unanswered",
     false, &Commands::sensor},
    {"touch",
     "touch X Y | touch up\ta finger on the touch panel at X Y (0-4095), or lifted\n"
     "touch stroke X1 Y1 X2 Y2 [MS]\ta straight stroke (default 1500 ms)",
     false, &Commands::touch},
    {"setting",
     "setting NS KEY [VALUE]\ta platform setting, shown or given, e.g.\n"
     "\tsetting system screen_brightness_mode 1",
     false, &Commands::setting},
    {"wiegand", "wiegand HEX\ta Wiegand card read (door station), e.g. wiegand 12 34 56", true, &Commands::wiegand},
    {"card",
     "card present a|classic|sl3 UID [KEY] [badbcc|endless]\n"
     "\ta type A card enters the reader's field: a plain one, a Mifare Classic\n"
     "\t(KEY: key A of every sector, 12 digits) or a Mifare Plus SL3 (KEY: the AES\n"
     "\tkey of every sector, 32 digits); UID of 4, 7 or 10 bytes; badbcc: a wrong\n"
     "\tcheck byte, endless: a cascade past the third level; a second card collides\n"
     "card present b UID\ta type B card (8-byte UID; its PUPI is the first 4)\n"
     "card lift\tevery card leaves the field\n"
     "card settings NAME=V ...\twrite the card settings file (secret, mode, order,\n"
     "\tdisplay, sector, block, key); post /control/reload to apply it",
     false, &Commands::card},
    {"phone",
     "phone unlock [ROOM] [--key N|--wrong]\ta phone beside the door station asks the\n"
     "\tBluetooth module for a challenge and answers it with entry N (0-19, default 0)\n"
     "\tof the installation's key table, or with a wrong key; ROOM as 3-2-501\n"
     "phone send TEXT\ta text message through the module, e.g. phone send #BOOT\n"
     "phone card HEX [BITS]\ta card number frame from the phone (width byte BITS, 26)",
     false, &Commands::phone},
    {"ble", "ble\tthe Bluetooth module's name, advertisement and Wiegand output so far", false, &Commands::ble},
    {"mcu",
     "mcu reboot\trestart the MCU\n"
     "mcu version A.B.C | mcu kind N | mcu silent on|off | mcu raw HEX\n"
     "\tits version and kind, no answers at all, bytes as they go on the line",
     true, &Commands::mcu},
    {"board",
     "board N hook off|on\tslave IO board N's handset off the hook (lifted) or back on\n"
     "board N unlock|call\tits unlock or call button\n"
     "board N input I V\tits alarm input I (0-3) to state V\n"
     "board N silent on|off | board N echo|corrupt [COUNT]\n"
     "\tno answers at all, or the next COUNT answers echoed or with a bad checksum",
     true, &Commands::board},
    {"zone",
     "zone N on|off|cut\talarm zone N (0-7) wired to the processor: alarm, at rest,\n"
     "\tor its loop cut (door station and the boards that scan their zones)\n"
     "zone N flicker\tthe zone reads alarm once and at rest at once after",
     false, &Commands::zone},
    {"din", "din K 0|1\tdigital input K (0-2) wired to the processor", false, &Commands::din},
    {"ain", "ain V\tthe analogue input wired to the processor (/dev/adc)", false, &Commands::ain},
    {"exio",
     "exio A zone Z V\tzone Z (0-15) of the extended-IO unit at address A (2 the main\n"
     "\tunit, 3 the extension) to state V; the unit reports on the RS485 bus",
     true, &Commands::exio},
    {"lockboard", "lockboard\tthe lock board's channels as last commanded", false, &Commands::lockboard},
    {"bridge",
     "bridge HEX\ta local application sends bus bytes through the UART bridge (UDP\n"
     "\t10060), e.g. bridge AC 04 02 AA asks the lock board; it hears the bus on 10061",
     false, &Commands::bridge},
    {"server",
     "server text \"hello\" [TYPE]\ta text message for the resident\n"
     "server card add CARD ROOM ...\tcards to add, ROOM as building-unit-floor-family\n"
     "server card remove CARD ...\tcards to remove\n"
     "server card list\task the terminal for its card list\n"
     "server silent on|off | server timeout SECONDS\theartbeat answers\n"
     "server late MS\tthe next answer to a heartbeat or report MS ms late\n"
     "\t(over 100: after the terminal has stopped waiting)\n"
     "server stray\ta text message during the terminal's next wait for an answer",
     false, &Commands::server},
    {"post",
     "post /control/PATH key=value ...\ta request to the daemon, e.g.\n"
     "\tpost /control/w350/lock onoff=1 index=0",
     false, &Commands::post},
    {"net",
     "net\tthe terminal's interfaces, its routing rules and the tables 210, 230, 250\n"
     "\tand wlan0, as the kernel holds them\n"
     "net plug usb0|eth1\ta USB network adapter or a second Ethernet, with a DHCP\n"
     "\tserver at its far end; the platform (usb0) or the daemon (eth1) starts its DHCP client\n"
     "net plug wlan0\tWi-Fi on its access point (10.0.0.5/24, router 10.0.0.1)\n"
     "net unplug usb0|eth1|wlan0\ttake the adapter out again\n"
     "net unplug eth0 | net plug eth0\tpull eth0's cable (no carrier) or put it back\n"
     "net stick eth0\teth0 sticks: carrier, no address, receive errors rising 100 a second\n"
     "\tuntil the daemon cuts its hardware's power",
     false, &Commands::net},
    {"lan",
     "lan intruder [IP]\ta host with a MAC of its own claims IP (the terminal's address\n"
     "\tunless given) with a gratuitous ARP request\n"
     "lan probe [IP]\ta host asks for IP from 0.0.0.0, as one does before it takes it\n"
     "lan twin\tanother device with eth0's MAC announces an address of its own\n"
     "lan discover ID\tanother terminal (.20 of the terminal's network) sends a discovery\n"
     "\trequest with ID, and answers the terminal's with its own",
     false, &Commands::lan},
    {"usb",
     "usb plug VID:PID\ta USB modem (e.g. 1a2b:0c3d) with its first port /dev/ttyUSB0;\n"
     "\tthe platform reports it with /control/usb/attached\n"
     "usb unplug VID:PID\ttake it out again",
     false, &Commands::usb},
    {"modem",
     "modem\tthe plugged modem's SIM state and signal\n"
     "modem csq N\tits signal quality as +CSQ gives it (0 to 31, 99: not known)\n"
     "modem sim ready|pin\tits SIM ready, or waiting for its PIN\n"
     "modem silent on|off\tit stops or starts answering",
     false, &Commands::modem},
    {"peer", "peer off|on ENDPOINT\ttake the emulated application at /ui, /talk ... away or back", false,
     &Commands::peer},
    {"clock",
     "clock +SECONDS | clock -SECONDS | clock set \"YYYY-MM-DD HH:MM:SS\"\n"
     "\tmove the terminal's wall clock",
     false, &Commands::clock},
    {"rtc",
     "rtc\tthe clock chip's time and registers\n"
     "rtc set \"YYYY-MM-DD HH:MM:SS\"\tset the chip's time\n"
     "rtc lost\tthe chip lost its power: its voltage-low flag is set",
     false, &Commands::rtc},
    {"ntp", "ntp off|on\tstop or start the building server's time service (chronyd)", false, &Commands::ntp},
    {"daemon", "daemon stop|start|restart\tend, start or restart the daemon", false, &Commands::daemon},
    {"replay",
     "replay\tplay the server's and the applications' requests of the capture given with\n"
     "\t--replay into the terminal, at their pace, and say where its answers differ",
     false, &Commands::replay},
    {"status", "status\twhat the daemon has set on the MCU, and who runs", false, &Commands::status},
    {"wait", "wait MS\tpause (scripts)", false, &Commands::wait},
    {"expect",
     "expect TEXT [MS]\twait for the next trace line holding TEXT (default 5000 ms);\n"
     "\ta script ends with an error when it does not come",
     false, &Commands::expect},
    {"help", "help\tthis list", false, &Commands::show_help},
    {"?", nullptr, false, &Commands::show_help},
    {"quit", "quit\tend the simulator (so do end of input, Ctrl-C and SIGTERM)", false, &Commands::quit},
    {"exit", nullptr, false, &Commands::quit},
};

Commands::Commands(Simulator& sim) : m_sim(sim) {}

std::string Commands::help()
{
    std::string out = "Commands (the same interactively and in a script; a line that begins with '#' is a comment):\n";
    const std::string indent(2 + USAGE_WIDTH, ' ');
    for (const Verb& v : kVerbs) {
        if (!v.help)
            continue;
        const std::string text = v.help;
        for (size_t start = 0; start < text.size();) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            std::string line = text.substr(start, nl - start);
            start = nl + 1;
            size_t tab = line.find('\t');
            std::string usage = line.substr(0, tab);
            std::string what = tab == std::string::npos ? std::string() : line.substr(tab + 1);
            if (usage.empty())
                out += indent + what + "\n";
            else if (what.empty())
                out += "  " + usage + "\n";
            else if (usage.size() < USAGE_WIDTH)
                out += "  " + usage + std::string(USAGE_WIDTH - usage.size(), ' ') + what + "\n";
            else
                out += "  " + usage + "\n" + indent + what + "\n";
        }
    }
    return out + "Trace: '->' leaves the daemon, '<-' reaches it.";
}

int Commands::bad(const std::string& why)
{
    m_sim.error(why);
    return Simulator::BAD;
}

int Commands::report(bool sent, const std::string& what)
{
    if (sent)
        return Simulator::OK;
    m_sim.error(what);
    return Simulator::FAILED;
}

int Commands::execute(const std::string& line)
{
    Words w;
    std::string error;
    if (!CommandLine::split(line, &w, &error))
        return bad(error);
    if (w.empty())
        return Simulator::OK;
    for (const Verb& v : kVerbs) {
        if (w[0] != v.name)
            continue;
        if (v.mcu && !m_sim.m_mcu)
            return bad("this terminal has no MCU link (profile: mcu none)");
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        if (v.run != &Commands::wait && v.run != &Commands::expect)
            lock.lock();
        return (this->*v.run)(w);
    }
    return bad("unknown command \"" + w[0] + "\" (help lists them)");
}

std::vector<uint8_t> Commands::inputs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inputs;
}

int Commands::show_help(const Words&)
{
    m_sim.m_trace.plain(help());
    return Simulator::OK;
}

int Commands::quit(const Words&)
{
    m_sim.m_quit.set();
    return Simulator::QUIT;
}

int Commands::key(const Words& w)
{
    if (w.size() < 2 || w.size() > 3)
        return bad("key K [down|up]");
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

int Commands::call(const Words& w)
{
    if (!m_sim.m_profile.w350)
        return bad("buttons belong to the door station; an indoor unit's keys are \"key CODE\"");
    long long value = 1;
    if (w.size() > 2 || (w.size() == 2 && !CommandLine::integer(w[1], 0, 255, &value)))
        return bad("call [V]");
    return report(m_sim.m_mcu->press_call(int(value)), "the MCU cannot report the call button");
}

int Commands::button(const Words& w)
{
    if (!m_sim.m_profile.w350)
        return bad("buttons belong to the door station; an indoor unit's keys are \"key CODE\"");
    McuEmu& mcu = *m_sim.m_mcu;
    long long value;
    if (w.size() >= 2 && w[1] == "akey") {
        long long index;
        if (w.size() != 4 || !CommandLine::integer(w[2], 0, 255, &index) ||
            !CommandLine::integer(w[3], 0, 255, &value))
            return bad("button akey I V");
        return report(mcu.press_akey(int(index), int(value)), "the MCU cannot report the key");
    }
    if (w.size() != 3 || !CommandLine::integer(w[2], 0, 255, &value))
        return bad("button exit|sensor|ecall V");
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

int Commands::send_inputs(const std::vector<uint8_t>& next)
{
    m_inputs = next;
    return report(m_sim.m_mcu->set_inputs(next), "the MCU cannot report its inputs");
}

int Commands::input(const Words& w)
{
    if (m_sim.m_profile.w350)
        return bad("the door station's alarm zones are wired to the processor, not to the MCU");
    long long index, value;
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, 7, &index) || !CommandLine::integer(w[2], 0, 255, &value))
        return bad("input I V, I 0-7");
    std::vector<uint8_t> next = m_inputs;
    next[size_t(index)] = uint8_t(value);
    return send_inputs(next);
}

int Commands::inputs(const Words& w)
{
    if (m_sim.m_profile.w350)
        return bad("the door station's alarm zones are wired to the processor, not to the MCU");
    if (w.size() < 2 || w.size() > 9)
        return bad("inputs V0 [V1 ... V7]");
    std::vector<uint8_t> next(w.size() - 1, 0);
    for (size_t i = 1; i < w.size(); i++) {
        long long value;
        if (!CommandLine::integer(w[i], 0, 255, &value))
            return bad("an input state is 0-255");
        next[i - 1] = uint8_t(value);
    }
    return send_inputs(next);
}

int Commands::adc(const Words& w)
{
    long long v;
    if (w.size() != 2 || !CommandLine::integer(w[1], 0, 65535, &v))
        return bad("adc V, V 0-65535");
    return report(m_sim.m_mcu->send_adc(int(v)), "the MCU cannot report the value");
}

int Commands::eio(const Words& w)
{
    long long io, v;
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, 255, &io) || !CommandLine::integer(w[2], 0, 255, &v))
        return bad("eio I V");
    return report(m_sim.m_mcu->send_eio(int(io), int(v)), "the MCU cannot report the input");
}

int Commands::ir(const Words& w)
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
    if (w.size() != 3 || w[1] != "reading" || !CommandLine::integer(w[2], -32768, 32767, &v))
        return bad("ir near | away | samples N | reading N (N -32768 to 32767)");
    return report(mcu.send_ir_reading(int(v)), "the MCU cannot report the reading");
}

Stk3x3xEmu* Commands::stk3x3x()
{
    if (!m_sim.m_stk3x3x)
        bad("this terminal has no proximity and light sensor (profile: stk3x3x)");
    return m_sim.m_stk3x3x.get();
}

int Commands::proximity(const Words& w)
{
    Stk3x3xEmu* chip = stk3x3x();
    if (!chip)
        return Simulator::BAD;
    long long v;
    if (w.size() == 2 && w[1] == "cover")
        v = PROXIMITY_COVERED;
    else if (w.size() == 2 && w[1] == "clear")
        v = PROXIMITY_CLEAR;
    else if (w.size() != 2 || !CommandLine::integer(w[1], 0, 65535, &v))
        return bad("proximity cover|clear|N, N 0-65535");
    chip->set_proximity(int(v));
    m_sim.m_trace.line("sim", "the proximity sensor now sees " + std::to_string(v));
    return Simulator::OK;
}

int Commands::light(const Words& w)
{
    Stk3x3xEmu* chip = stk3x3x();
    if (!chip)
        return Simulator::BAD;
    long long v;
    if (w.size() != 2 || !CommandLine::integer(w[1], 0, 65535, &v))
        return bad("light N, N 0-65535");
    chip->set_light(int(v));
    m_sim.m_trace.line("sim", "the ambient light is now " + std::to_string(v));
    return Simulator::OK;
}

int Commands::sensor(const Words& w)
{
    Stk3x3xEmu* chip = stk3x3x();
    if (!chip)
        return Simulator::BAD;
    long long n;
    if (w.size() == 2 && (w[1] == "off" || w[1] == "on"))
        chip->set_present(w[1] == "on");
    else if (w.size() == 3 && w[1] == "fail" && CommandLine::integer(w[2], 0, 1000000, &n))
        chip->fail_next(int(n));
    else
        return bad("sensor off|on | sensor fail N");
    return Simulator::OK;
}

int Commands::touch(const Words& w)
{
    if (!m_sim.m_touch)
        return bad("this terminal has no touch panel (profile: touch)");
    TouchPanelEmu& panel = *m_sim.m_touch;
    const int max = TouchPanelEmu::MAX;
    if (w.size() == 2 && w[1] == "up")
        return report(panel.lift(), "the panel cannot report");
    long long x, y;
    // A finger may go past the edge: the panel then reports the release.
    if (w.size() == 3 && CommandLine::integer(w[1], -max, 2 * max, &x) && CommandLine::integer(w[2], -max, 2 * max, &y))
        return report(panel.touch(int(x), int(y)), "the panel cannot report");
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
    return bad("touch X Y | touch up | touch stroke X1 Y1 X2 Y2 [MS]");
}

int Commands::setting(const Words& w)
{
    if (w.size() < 3 || w.size() > 4 || !PlatformStores::plain_name(w[1], false) ||
        !PlatformStores::plain_name(w[2], true))
        return bad("setting NS KEY [VALUE]");
    if (w.size() == 4) {
        if (!m_sim.m_sb.set_setting(w[1], w[2], w[3]))
            return report(false, "the setting cannot be stored");
        return Simulator::OK;
    }
    std::string value;
    bool set = PlatformStores::setting(w[1], w[2], &value);
    m_sim.m_trace.plain(w[1] + " " + w[2] + " = " + (set ? value : "null (not set)"));
    return Simulator::OK;
}

int Commands::phone(const Words& w)
{
    if (!m_sim.m_phone)
        return bad("this terminal has no Bluetooth module (the profile's ble key)");
    const int ANSWER_MS = 3000;
    const char* usage = "phone unlock [ROOM] [--key N|--wrong] | phone send TEXT | phone card HEX [BITS]";
    if (w.size() >= 2 && w[1] == "unlock") {
        std::string room = "1-1-101";
        int key = 0;
        for (size_t i = 2; i < w.size(); i++) {
            if (w[i] == "--wrong") {
                key = -1;
            } else if (w[i] == "--key" && i + 1 < w.size() && w[i + 1].size() <= 2 &&
                       std::all_of(w[i + 1].begin(), w[i + 1].end(), ::isdigit) && atoi(w[i + 1].c_str()) < 20) {
                key = atoi(w[++i].c_str());
            } else if (w[i][0] != '-' && w[i].size() <= 20 && w[i].find('#') == std::string::npos) {
                room = w[i];
            } else {
                return bad(usage);
            }
        }
        int r = m_sim.m_phone->unlock(room, key, ANSWER_MS);
        if (r < 0)
            return report(false, "the door station did not answer the phone");
        m_sim.m_trace.line("sim", r == 0 ? "the door station let the phone in" : "the door station refused the phone");
        return Simulator::OK;
    }
    if (w.size() >= 3 && w[1] == "send") {
        std::string text = w[2];
        for (size_t i = 3; i < w.size(); i++)
            text += " " + w[i];
        m_sim.m_phone->send_text(text);
        return Simulator::OK;
    }
    if ((w.size() == 3 || w.size() == 4) && w[1] == "card") {
        std::vector<uint8_t> card;
        if (!parse_hex(Words{w[2]}, 0, &card) || card.empty() || card.size() > 16)
            return bad("phone card HEX [BITS]: 1 to 16 bytes, e.g. phone card 0A1B2C");
        int bits = w.size() == 4 ? atoi(w[3].c_str()) : ble::WIEGAND_26;
        if (bits < 0 || bits > 255)
            return bad("phone card HEX [BITS]: BITS is 0-255");
        m_sim.m_phone->send_card(card, bits);
        return Simulator::OK;
    }
    return bad(usage);
}

int Commands::ble(const Words& w)
{
    if (!m_sim.m_ble)
        return bad("this terminal has no Bluetooth module (the profile's ble key)");
    if (w.size() != 1)
        return bad("ble");
    std::string adv = m_sim.m_ble->advertisement();
    m_sim.m_trace.line("sim", "Bluetooth module " + m_sim.m_ble->mac_text() + ", name \"" + m_sim.m_ble->name() +
                                  "\", " + (adv.empty() ? std::string("no iBeacon") : "iBeacon " + adv));
    std::vector<WiegandOut> out = m_sim.m_ble->wiegand();
    m_sim.m_trace.line("sim", std::to_string(out.size()) + " Wiegand output frames");
    for (const WiegandOut& o : out) {
        BleEvent e;
        e.kind = BleEvent::WIEGAND;
        e.wiegand = o;
        m_sim.m_trace.line("sim", BleText::describe(e));
    }
    return Simulator::OK;
}

int Commands::wiegand(const Words& w)
{
    if (!m_sim.m_profile.w350)
        return bad("the Wiegand input belongs to the door station");
    std::vector<uint8_t> bytes;
    if (w.size() < 2 || !parse_hex(w, 1, &bytes))
        return bad("wiegand HEX: the Wiegand bytes, e.g. wiegand 12 34 56 or wiegand 123456");
    return report(m_sim.m_mcu->send_card(bytes), "the MCU cannot report the card");
}

int Commands::card(const Words& w)
{
    if (!m_sim.m_chip)
        return bad("this terminal has no card reader (the profile's reader key)");
    const char* usage = "card present a|classic|sl3 UID [KEY] [badbcc|endless] | card present b UID | card lift";
    if (w.size() == 2 && w[1] == "lift") {
        m_sim.m_chip->lift();
        return 0;
    }
    if (w.size() >= 2 && w[1] == "settings") {
        static const char* const names[] = {"secret", "mode", "order", "display", "sector", "block", "key"};
        std::string xml = "<sys>";
        for (size_t i = 2; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            std::string name = w[i].substr(0, eq);
            std::string value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
            bool known = std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) !=
                         std::end(names);
            bool plain = std::all_of(value.begin(), value.end(), [](char c) { return isalnum((unsigned char)c); });
            if (!known || value.empty() || !plain)
                return bad("card settings NAME=V ..., NAME one of secret mode order display sector block key");
            xml += "<" + name + ">" + value + "</" + name + ">";
        }
        xml += "</sys>";
        return report(m_sim.m_sb.write("/vesko/cfg/sys_secret.xml", xml), "cannot write the settings file");
    }
    if (w.size() < 4 || w[1] != "present")
        return bad(usage);
    const std::string& kind = w[2];
    std::vector<uint8_t> uid;
    if (!parse_hex(Words{w[3]}, 0, &uid))
        return bad(std::string("the UID is hex digits; ") + usage);
    if (kind == "b") {
        if (uid.size() != 8 || w.size() != 4)
            return bad("card present b UID: a type B UID is 8 bytes");
        std::array<uint8_t, 4> pupi;
        std::array<uint8_t, 8> id;
        std::copy(uid.begin(), uid.begin() + 4, pupi.begin());
        std::copy(uid.begin(), uid.end(), id.begin());
        m_sim.m_chip->present(std::make_shared<Iso14443bCard>(pupi, id));
        return 0;
    }
    if (uid.size() != 4 && uid.size() != 7 && uid.size() != 10)
        return bad("a type A UID is 4, 7 or 10 bytes");
    std::vector<uint8_t> key;
    bool bad_bcc = false, endless = false;
    for (size_t i = 4; i < w.size(); i++) {
        if (w[i] == "badbcc")
            bad_bcc = true;
        else if (w[i] == "endless")
            endless = true;
        else if (!key.empty() || !parse_hex(Words{w[i]}, 0, &key))
            return bad(usage);
    }
    std::shared_ptr<Iso14443aCard> card;
    if (kind == "a") {
        if (!key.empty())
            return bad("a plain type A card has no key");
        card = std::make_shared<Iso14443aCard>(uid, 0x00);
    } else if (kind == "classic") {
        if (!key.empty() && key.size() != mifare::KEY_BYTES)
            return bad("a Mifare Classic key is 6 bytes (12 digits)");
        auto classic = std::make_shared<MifareClassicCard>(uid);
        if (!key.empty()) {
            MifareClassicCard::Key k;
            std::copy(key.begin(), key.end(), k.begin());
            for (int sector = 0; sector < MifareClassicCard::SECTORS; sector++)
                classic->set_key(sector, false, k);
        }
        card = classic;
    } else if (kind == "sl3") {
        if (key.size() != size_t(mifare::AES_BYTES))
            return bad("a Mifare Plus SL3 card needs its AES key (32 digits)");
        auto plus = std::make_shared<MifarePlusSl3Card>(uid);
        MifarePlusSl3Card::Bytes16 k;
        std::copy(key.begin(), key.end(), k.begin());
        for (int sector = 0; sector < 32; sector++)
            plus->set_key(uint16_t(mifare::AES_KEY_BASE + 2 * sector), k);
        card = plus;
    } else {
        return bad(usage);
    }
    card->set_bad_bcc(bad_bcc);
    card->set_endless_cascade(endless);
    m_sim.m_chip->present(card);
    return 0;
}

int Commands::mcu(const Words& w)
{
    const char* usage = "mcu reboot | version A.B.C | kind N | silent on|off | raw HEX";
    McuEmu& mcu = *m_sim.m_mcu;
    if (w.size() < 2)
        return bad(usage);
    if (w[1] == "reboot" && w.size() == 2)
        return report(mcu.reboot(), "the MCU cannot restart");
    if (w[1] == "version" && w.size() == 3) {
        int x, y, z;
        char end;
        if (sscanf(w[2].c_str(), "%d.%d.%d%c", &x, &y, &z, &end) != 3 || x < 0 || x > 255 || y < 0 || y > 255 ||
            z < 0 || z > 255)
            return bad("mcu version A.B.C, each 0-255");
        mcu.set_version(x, y, z);
        return Simulator::OK;
    }
    long long kind;
    if (w[1] == "kind" && w.size() == 3) {
        if (!CommandLine::integer(w[2], 0, 255, &kind))
            return bad("mcu kind N");
        mcu.set_kind(int(kind));
        return Simulator::OK;
    }
    int on;
    if (w[1] == "silent" && w.size() == 3 && parse_onoff(w[2], &on)) {
        mcu.set_silent(on != 0);
        return Simulator::OK;
    }
    if (w[1] == "raw") {
        std::vector<uint8_t> bytes;
        if (!parse_hex(w, 2, &bytes))
            return bad("mcu raw HEX: the bytes as they go on the line");
        return report(mcu.send_raw(bytes), "the MCU cannot write");
    }
    return bad(usage);
}

int Commands::zone(const Words& w)
{
    long long z;
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, ZoneInputsEmu::ZONES - 1, &z))
        return bad("zone N on|off|cut|flicker, N 0-7");
    ZoneInputsEmu& zones = *m_sim.m_zones;
    if (w[2] == "flicker")
        return report(zones.flicker(int(z), 1), "the zone cannot flicker");
    int state = w[2] == "on" ? 1 : w[2] == "off" ? 0 : w[2] == "cut" ? 2 : -1;
    if (state < 0)
        return bad("zone N on|off|cut|flicker");
    return report(zones.set_zone(int(z), state), "the zone cannot take that state");
}

int Commands::din(const Words& w)
{
    long long k;
    int v;
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, ZoneInputsEmu::INPUTS - 1, &k) || !parse_onoff(w[2], &v))
        return bad("din K 0|1, K 0-2");
    return report(m_sim.m_zones->set_input(int(k), v), "the input cannot take that level");
}

int Commands::ain(const Words& w)
{
    long long v;
    if (w.size() != 2 || !CommandLine::integer(w[1], -2147483647LL - 1, 2147483647LL, &v))
        return bad("ain V");
    m_sim.m_sb.adc().set(int(v));
    return Simulator::OK;
}

int Commands::exio(const Words& w)
{
    Rs485Bus* bus = m_sim.m_bus.get();
    long long a, z, v;
    if (w.size() != 5 || w[2] != "zone" || !CommandLine::integer(w[1], 0, 255, &a) ||
        !CommandLine::integer(w[3], 0, int(vsim::exio::ZONES) - 1, &z) || !CommandLine::integer(w[4], 0, 255, &v))
        return bad("exio A zone Z V, Z 0-15, V 0-255");
    if (!bus || !bus->has_exio(int(a)))
        return bad("no extended-IO unit at address " + w[1] + " on this terminal's RS485 bus (profile: exio)");
    return report(bus->set_exio_zone(int(a), int(z), uint8_t(v)), "the unit cannot report");
}

int Commands::lockboard(const Words& w)
{
    Rs485Bus* bus = m_sim.m_bus.get();
    if (w.size() != 1)
        return bad("lockboard");
    if (!bus || !bus->has_lock_board())
        return bad("no lock board on this terminal's RS485 bus (profile: lockboard)");
    std::string text = "the lock board:";
    for (int c = 0; c < eac::CHANNELS; c++) {
        int v = bus->lock_channel(c);
        text += " channel " + std::to_string(c) + (v < 0 ? " never commanded" : v ? " on" : " off") +
                (c + 1 < eac::CHANNELS ? "," : "");
    }
    m_sim.m_trace.line("sim", text);
    return Simulator::OK;
}

int Commands::bridge(const Words& w)
{
    std::vector<uint8_t> bytes;
    if (w.size() < 2 || !parse_hex(w, 1, &bytes) || bytes.size() > vsim::bridge::DATAGRAM_MAX)
        return bad("bridge HEX, at most 1024 bytes");
    if (!m_sim.m_bridge)
        return bad("the simulator has no place on the UART bridge");
    m_sim.m_trace.line("bridge", "-> " + hex(bytes) + ": " + Rs485Text::describe(true, bytes));
    return report(m_sim.m_bridge->send(bytes), "the datagram could not be sent");
}

int Commands::board(const Words& w)
{
    const char* usage = "board N hook off|on | unlock | call | input I V | silent on|off | echo|corrupt [COUNT]";
    Rs485Bus* bus = m_sim.m_bus.get();
    if (!bus)
        return bad("no slave IO boards on this terminal's RS485 bus (profile: boards)");
    long long a;
    if (w.size() < 3 || !CommandLine::integer(w[1], 0, rs485::BOARDS - 1, &a))
        return bad(usage);
    int address = int(a);
    if (!bus->has_board(address)) {
        std::string there;
        for (int b : bus->addresses())
            there += " " + std::to_string(b);
        return bad("no board at address " + w[1] + "; the boards are at" + there);
    }
    const std::string& what = w[2];
    if (what == "hook" && w.size() == 4 && (w[3] == "off" || w[3] == "on")) {
        bool lift = w[3] == "off";
        return report(bus->act(address, [lift](SlaveBoard& b) { return lift ? b.lift() : b.hang_up(); }),
                      lift ? "the handset is off the hook already" : "the handset is on the hook already");
    }
    if ((what == "unlock" || what == "call") && w.size() == 3) {
        bool unlock = what == "unlock";
        return report(bus->act(address, [unlock](SlaveBoard& b) { return unlock ? b.press_unlock() : b.press_call(); }),
                      "the board cannot report the button");
    }
    long long input, value;
    if (what == "input" && w.size() == 5) {
        if (!CommandLine::integer(w[3], 0, rs485::INPUTS - 1, &input) || !CommandLine::integer(w[4], 0, 255, &value))
            return bad("board N input I V, I 0-3, V 0-255");
        return report(bus->act(address, [&](SlaveBoard& b) { return b.set_input(int(input), int(value)); }),
                      "input " + w[3] + " is at " + w[4] + " already");
    }
    int on;
    if (what == "silent" && w.size() == 4 && parse_onoff(w[3], &on)) {
        bus->configure(address, [on](SlaveBoard& b) { b.set_silent(on != 0); });
        return Simulator::OK;
    }
    long long count = 1;
    if ((what == "echo" || what == "corrupt") && w.size() <= 4) {
        if (w.size() == 4 && !CommandLine::integer(w[3], 1, 1000, &count))
            return bad("board N echo|corrupt [COUNT], COUNT 1-1000");
        bool echo = what == "echo";
        bus->configure(address, [echo, count](SlaveBoard& b) {
            if (echo)
                b.echo_next(int(count));
            else
                b.corrupt_next(int(count));
        });
        return Simulator::OK;
    }
    return bad(usage);
}

int Commands::server(const Words& w)
{
    if (!m_sim.m_server)
        return bad("no building server is emulated (its address is on no interface of the profile)");
    ServerEmu& server = *m_sim.m_server;
    const char* usage = "server text \"TEXT\" [TYPE] | card add CARD ROOM ... | card remove CARD ... | card list | "
                        "silent on|off | timeout SECONDS | late MS | stray";
    if (w.size() < 2)
        return bad(usage);
    if (w[1] == "text") {
        long long type = 0;
        if (w.size() < 3 || w.size() > 4 || (w.size() == 4 && !CommandLine::integer(w[3], 0, 65535, &type)))
            return bad("server text \"TEXT\" [TYPE]");
        if (w[2].size() > server::TEXT_SIZE)
            return bad("a text message holds at most 200 bytes");
        return report(server.send_text(uint16_t(type), ++m_seq, w[2]), "the server cannot send");
    }
    if (w[1] == "card" && w.size() >= 3)
        return server_card(w);
    int on;
    if (w[1] == "silent" && w.size() == 3 && parse_onoff(w[2], &on)) {
        server.set_heartbeat_silent(on != 0);
        return Simulator::OK;
    }
    long long seconds;
    if (w[1] == "timeout" && w.size() == 3 && CommandLine::integer(w[2], 0, 65535, &seconds)) {
        server.set_timeout(uint16_t(seconds));
        return Simulator::OK;
    }
    long long ms;
    if (w[1] == "late" && w.size() == 3 && CommandLine::integer(w[2], 1, LATE_MAX_MS, &ms)) {
        server.answer_late(int(ms));
        return Simulator::OK;
    }
    if (w[1] == "stray" && w.size() == 2) {
        server.stray_in_next_wait(ServerEmu::text_packet(0, ++m_seq, "stray datagram"));
        return Simulator::OK;
    }
    return bad(usage);
}

int Commands::server_card(const Words& w)
{
    ServerEmu& server = *m_sim.m_server;
    if (w[2] == "list" && w.size() == 3)
        return report(server.request_card_list(++m_seq), "the server cannot send");
    if (w[2] == "add") {
        if (w.size() < 5 || (w.size() - 3) % 2 || (w.size() - 3) / 2 > server::PAGE_CARDS)
            return bad("server card add CARD ROOM [CARD ROOM ...], ROOM as building-unit-floor-family, "
                       "at most 50 cards");
        std::vector<ServerCard> cards;
        std::string why = CommandLine::card_entries(w, 3, &cards);
        if (!why.empty())
            return bad(why);
        return report(server.add_cards(++m_seq, 1, cards), "the server cannot send");
    }
    if (w[2] == "remove") {
        if (w.size() < 4 || w.size() - 3 > server::PAGE_CARDS)
            return bad("server card remove CARD [CARD ...], at most 50 cards");
        std::vector<uint32_t> cards;
        std::string why = CommandLine::card_numbers(w, 3, &cards);
        if (!why.empty())
            return bad(why);
        return report(server.remove_cards(++m_seq, 1, cards), "the server cannot send");
    }
    return bad("server card add CARD ROOM ... | card remove CARD ... | card list");
}

int Commands::post(const Words& w)
{
    if (w.size() < 2)
        return bad("post /control/PATH [key=value ...]");
    const std::string& path = w[1];
    if (!bus::valid_path(path) || path.compare(0, 9, "/control/") != 0)
        return bad("post sends to the daemon: the path begins with /control/, without blanks, at most 127 "
                   "characters");
    std::string body, error;
    if (!BusBody::build(std::vector<std::string>(w.begin() + 2, w.end()), &body, &error))
        return bad(error);
    // The request and the answer are traced from the loopback interface, like those of
    // every other application; without that watch, here.
    Trace& trace = m_sim.m_trace;
    bool sniffed = m_sim.m_sniffer != nullptr;
    std::string shown = BusBody::flatten(body);
    if (!sniffed)
        trace.line("bus", "<- " + path + (shown.empty() ? "" : " " + shown));
    BusClient client;
    int code = client.request(path, body);
    if (code == BusClient::MALFORMED) {
        trace.line("bus", "rejected: " + client.why(code) + " to " + path + ": " + BusBody::quote(client.answer().raw));
        return report(false, path + " got a malformed answer");
    }
    if (code < 0) {
        trace.line("bus", path + ": " + client.why(code));
        return Simulator::FAILED;
    }
    std::string answer = BusBody::flatten(client.answer().body);
    if (!sniffed)
        trace.line("bus", "-> " + std::to_string(code) + " answers " + path + (answer.empty() ? "" : " " + answer));
    if (code != bus::HANDLED)
        return report(false, path + " was answered " + std::to_string(code) +
                                 (code == bus::NO_HANDLER ? " (the daemon has no handler for that path)" : ""));
    return Simulator::OK;
}

int Commands::net(const Words& w)
{
    if (w.size() == 1) {
        m_sim.m_net.show();
        return Simulator::OK;
    }
    const char usage[] = "net | net plug|unplug usb0|eth1|wlan0|eth0 | net stick eth0";
    if (w.size() != 3)
        return bad(usage);
    std::string error;
    if (w[2] == "eth0" && (w[1] == "plug" || w[1] == "unplug"))
        return report(m_sim.m_net.cable(w[1] == "plug", &error), error);
    if (w[2] == "eth0" && w[1] == "stick")
        return report(m_sim.m_net.stick(&error), error);
    if (!TerminalNet::pluggable(w[2]))
        return bad(usage);
    if (w[1] == "plug")
        return report(m_sim.m_net.plug(w[2], &error), error);
    if (w[1] == "unplug")
        return report(m_sim.m_net.unplug(w[2], &error), error);
    return bad(usage);
}

int Commands::usb(const Words& w)
{
    uint16_t vendor, product;
    if (w.size() != 3 || (w[1] != "plug" && w[1] != "unplug") || !UsbBus::parse_id(w[2], &vendor, &product))
        return bad("usb plug|unplug VID:PID");
    const char port[] = "/dev/ttyUSB0";
    if (w[1] == "unplug") {
        if (!m_sim.m_usb.unplug(vendor, product))
            return report(false, w[2] + " is not plugged");
        if (m_sim.m_usb.devices().empty()) {
            umount2(port, MNT_DETACH);
            m_sim.m_sb.remove(port);
            if (m_sim.m_modem) {
                std::string at = m_sim.m_modem->dev();
                m_sim.m_modem.reset();
                umount2(at.c_str(), MNT_DETACH);
                m_sim.m_sb.remove(at);
            }
        }
        m_sim.m_trace.line("sim", "usb " + w[2] + " unplugged");
        return Simulator::OK;
    }
    std::string name = m_sim.m_usb.plug(vendor, product);
    if (name.empty())
        return report(false, "cannot plug " + w[2]);
    if (!m_sim.m_sb.exists(port) && m_sim.m_sb.serial(port) < 0)
        return report(false, std::string("cannot make ") + port);
    m_sim.m_trace.line("sim", "usb " + w[2] + " plugged at " + name + ", its first port " + port);
    attach_modem(vendor, product);
    // The platform's USB hot-plug reports the device to the daemon.
    return post({"post", "/control/usb/attached", "vendor=" + std::to_string(vendor),
                 "product=" + std::to_string(product)});
}

// The modem answers on the AT port its profile names, as the terminal finds it.
void Commands::attach_modem(uint16_t vendor, uint16_t product)
{
    if (m_sim.m_modem)
        return;
    char dir[64];
    snprintf(dir, sizeof(dir), "/system/etc/ppp/%04x_%04x", vendor, product);
    std::string text = m_sim.m_sb.read(std::string(dir) + "/4G-ppp-at");
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return;
    std::string at = text.substr(start, text.find_first_of(" \t\r\n", start) - start);
    auto modem = std::make_shared<ModemAtEmu>(m_sim.m_sb, at);
    if (!modem->ok()) {
        m_sim.m_trace.line("sim", "cannot make the modem's AT port " + at);
        return;
    }
    Trace& trace = m_sim.m_trace;
    modem->set_trace([&trace](const std::string& dir, const std::string& bytes) {
        trace.line("modem", dir == "<-" ? ModemAtText::command(bytes) : ModemAtText::answer(bytes));
    });
    modem->rejects().set_callback([&trace](const std::string& what) { trace.line("modem", "rejected: " + what); });
    m_sim.m_modem = modem;
    trace.line("sim", "the modem answers AT commands on " + at);
}

int Commands::modem(const Words& w)
{
    const char* usage = "modem | modem csq N | modem sim ready|pin | modem silent on|off";
    if (!m_sim.m_modem)
        return report(false, "no modem is plugged (usb plug 1a2b:0c3d)");
    ModemAtEmu& modem = *m_sim.m_modem;
    if (w.size() == 3 && w[1] == "csq") {
        char* end = nullptr;
        long n = strtol(w[2].c_str(), &end, 10);
        if (end == w[2].c_str() || *end != 0 || n < 0 || (n > vsim::modem::kRssiMax && n != vsim::modem::kRssiUnknown))
            return bad("modem csq 0..31|99");
        modem.set_rssi(int(n));
    } else if (w.size() == 3 && w[1] == "sim" && (w[2] == "ready" || w[2] == "pin")) {
        modem.set_sim_ready(w[2] == "ready");
    } else if (w.size() == 3 && w[1] == "silent" && (w[2] == "on" || w[2] == "off")) {
        modem.set_silent(w[2] == "on");
    } else if (w.size() != 1) {
        return bad(usage);
    }
    m_sim.m_trace.line("sim", "modem on " + modem.dev() + ": SIM " + (modem.sim_ready() ? "ready" : "waiting for its PIN") +
                                  ", +CSQ " + std::to_string(modem.rssi()) + (modem.silent() ? ", silent" : ""));
    return Simulator::OK;
}

int Commands::lan(const Words& w)
{
    const char* usage = "lan intruder [IP] | lan probe [IP] | lan twin | lan discover ID";
    arp::Ip4 own{};
    if (w.size() < 2 || !arp::parse_ip(m_sim.m_terminal, &own))
        return bad(usage);
    // The hosts live in the terminal's network, beside it.
    auto beside = [&](uint8_t last) {
        arp::Ip4 a = own;
        a[3] = last;
        return a;
    };
    arp::Ip4 address = own;
    if ((w[1] == "intruder" || w[1] == "probe") && w.size() == 3 && !arp::parse_ip(w[2], &address))
        return bad(usage);
    if (w[1] == "intruder" && w.size() <= 3) {
        ArpHost* h = m_sim.lan_host("intruder", arp::Mac{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, beside(66));
        return report(h && h->claim(address), "the intruder cannot send its claim");
    }
    if (w[1] == "probe" && w.size() <= 3) {
        ArpHost* h = m_sim.lan_host("prober", arp::Mac{0x02, 0x00, 0x00, 0x00, 0x04, 0x00}, beside(67));
        return report(h && h->probe(address), "the host cannot send its probe");
    }
    if (w[1] == "twin" && w.size() == 2) {
        std::string text = m_sim.m_sb.read("/sys/class/net/eth0/address");
        arp::Mac mac{};
        if (!arp::parse_mac(text.substr(0, text.find('\n')), &mac))
            return report(false, "eth0's MAC cannot be read");
        // A new host each time: eth0's MAC may have changed since.
        m_sim.m_lan_hosts.erase("twin");
        ArpHost* h = m_sim.lan_host("twin", mac, beside(99));
        return report(h && h->claim(h->ip()), "the device cannot send its announcement");
    }
    long long id;
    if (w[1] == "discover" && w.size() == 3 && CommandLine::integer(w[2], LLONG_MIN, LLONG_MAX, &id)) {
        ArpHost* h = m_sim.lan_host("terminal", arp::Mac{0x02, 0x00, 0x00, 0x00, 0x03, 0x00}, beside(20));
        if (h)
            h->answer_discovery(true, id);
        return report(h && h->discover(id, beside(254)), "the other terminal cannot send its request");
    }
    return bad(usage);
}

int Commands::peer(const Words& w)
{
    if (w.size() != 3 || (w[1] != "on" && w[1] != "off"))
        return bad("peer off|on ENDPOINT");
    int rc = m_sim.set_peer(w[2], w[1] == "on");
    if (rc == Simulator::BAD) {
        std::string names;
        for (const std::string& url : m_sim.peer_urls())
            names += " " + url;
        return bad("the endpoints are" + names);
    }
    return rc;
}

int Commands::clock(const Words& w)
{
    Sandbox& sb = m_sim.m_sb;
    if (w.size() == 2 && (w[1][0] == '+' || w[1][0] == '-')) {
        long long seconds;
        if (!CommandLine::integer(w[1], -(1LL << 40), 1LL << 40, &seconds))
            return bad("clock +SECONDS | -SECONDS");
        sb.clock_advance(int64_t(seconds) * 1000000);
    } else if (w.size() >= 3 && w[1] == "set") {
        struct tm tm;
        if (!parse_date(join(w, 2), &tm))
            return bad("clock set \"YYYY-MM-DD HH:MM:SS\"");
        time_t t = mktime(&tm);
        if (t == time_t(-1))
            return bad("clock set: no such time");
        sb.clock_set(int64_t(t));
    } else {
        return bad("clock +SECONDS | -SECONDS | set \"YYYY-MM-DD HH:MM:SS\"");
    }
    m_sim.clock_moved();
    time_t now = time_t(wall_us() / 1000000);
    struct tm tm;
    char buf[40];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tm));
    m_sim.m_trace.line("sim", std::string("the terminal's clock now reads ") + buf);
    return Simulator::OK;
}

int Commands::replay(const Words& w)
{
    if (w.size() != 1)
        return bad("replay takes no arguments: the capture is given with --replay FILE");
    if (!m_sim.m_replay)
        return report(false, "no capture to replay: start the simulator with --replay FILE");
    int differ = m_sim.m_replay->play(m_sim.m_server.get(), m_sim.m_trace, [this](int ms) { return m_sim.pause_ms(ms); });
    return differ == 0 ? Simulator::OK : Simulator::FAILED;
}

int Commands::rtc(const Words& w)
{
    RtcEmu& chip = *m_sim.m_rtc;
    if (w.size() == 2 && w[1] == "lost") {
        chip.set_reg(rtc::SECONDS, uint8_t(chip.reg(rtc::SECONDS) | rtc::VL));
        m_sim.m_trace.line("sim", "the clock chip lost its power: voltage low");
        return Simulator::OK;
    }
    if (w.size() >= 3 && w[1] == "set") {
        struct tm tm;
        if (!parse_date(join(w, 2), &tm) || tm.tm_year < 100 || tm.tm_year > 199)
            return bad("rtc set \"YYYY-MM-DD HH:MM:SS\", 2000 to 2099");
        // The weekday as the calendar has it.
        struct tm norm = tm;
        timegm(&norm);
        tm.tm_wday = norm.tm_wday;
        chip.set_time(tm);
    } else if (w.size() != 1) {
        return bad("rtc | rtc set \"YYYY-MM-DD HH:MM:SS\" | rtc lost");
    }
    uint8_t regs[rtc::REGISTERS];
    for (uint8_t r = 0; r < rtc::REGISTERS; r++)
        regs[r] = chip.reg(r);
    std::string text = "clock chip on /dev/i2c-" + std::to_string(m_sim.m_rtc_bus) + " at 0x51: " +
                       RtcText::time_of(regs + rtc::SECONDS) + ((regs[rtc::SECONDS] & rtc::VL) ? ", voltage low" : "") +
                       "\n  registers 0x00-0x0F:";
    char b[4];
    for (uint8_t v : regs) {
        snprintf(b, sizeof(b), " %02X", v);
        text += b;
    }
    m_sim.m_trace.plain(text);
    return Simulator::OK;
}

int Commands::ntp(const Words& w)
{
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
        return bad("ntp off|on");
    if (!m_sim.m_server)
        return bad("no building server is emulated (its address is on no interface of the profile)");
    if (w[1] == "off") {
        m_sim.stop_time_service();
        m_sim.m_trace.line("sim", "the building server's time service is stopped");
        return Simulator::OK;
    }
    return report(m_sim.start_time_service(), "the time service cannot start");
}

int Commands::daemon(const Words& w)
{
    if (w.size() != 2 || (w[1] != "stop" && w[1] != "start" && w[1] != "restart"))
        return bad("daemon stop|start|restart");
    if (w[1] != "start" && !m_sim.stop_daemon() && w[1] == "stop")
        return report(false, "the daemon is not running");
    if (w[1] == "stop")
        return Simulator::OK;
    if (m_sim.daemon_up())
        return report(false, "the daemon is running already");
    return m_sim.start_daemon() ? Simulator::OK : Simulator::FAILED;
}

int Commands::status(const Words&)
{
    const Profile& profile = m_sim.m_profile;
    std::string out = std::string("daemon: ") + (m_sim.daemon_up() ? "running" : "not running") + "\n";
    out += "profile: " + profile.title + " (" + profile.dir + ")\n";
    if (m_sim.m_mcu) {
        McuLine l = m_sim.m_mcu->line();
        McuOutputs o = m_sim.m_mcu->outputs();
        out += "MCU on " + profile.mcu_port + ": ";
        if (l.ok)
            out += std::to_string(l.speed) + " baud" + (l.raw ? " raw" : " not raw") + (l.cs8 ? " 8 bits" : "") +
                   (l.parity ? " parity" : "") + "\n";
        else
            out += "the line settings cannot be read\n";
        auto v = [](int x) { return x < 0 ? std::string("-") : std::to_string(x); };
        if (profile.w350) {
            out += "  lock " + v(o.lock) + ", lock2 " + v(o.lock2) + ", rgb " + v(o.rgb) + ", IR period " +
                   v(o.ir_period) + " (reading " + std::to_string(m_sim.m_mcu->ir_reading()) + "), lights";
            for (const auto& kv : o.light)
                out += " " + std::to_string(kv.first) + ":" + std::to_string(kv.second);
            out += "\n";
        } else {
            out += "  hooter " + v(o.hooter) + ", audio " + v(o.audio) + ", power " + v(o.power) + ", leds";
            for (const auto& kv : o.led)
                out += " " + std::to_string(kv.first) + ":" + std::to_string(kv.second);
            out += ", medical";
            for (const auto& kv : o.medical)
                out += " " + std::to_string(kv.first) + ":" + std::to_string(kv.second);
            out += ", inputs";
            for (uint8_t i : m_inputs)
                out += " " + std::to_string(i);
            out += "\n";
        }
        out += "  RS485 parity " + v(o.rs485_pb) + " speed " + v(o.rs485_br) + " mode " + v(o.rs485_m) +
               ", Ethernet resets " + std::to_string(o.eth_resets) + "\n";
        if (m_sim.m_bus) {
            for (int a : m_sim.m_bus->addresses()) {
                SlaveBoardState b = m_sim.m_bus->board(a);
                out += "  board " + std::to_string(a) + ": handset " + (b.handset_up ? "up" : "down") +
                       (b.ringing ? ", ringing" : "") + (b.talking ? ", talking" : "") + ", hooter " +
                       std::to_string(b.hooter) + ", inputs";
                for (uint8_t i : b.inputs)
                    out += " " + std::to_string(i);
                out += ", " + std::to_string(b.requests) + " requests taken\n";
            }
        }
    }
    if (m_sim.m_stk3x3x) {
        const Stk3x3xEmu& chip = *m_sim.m_stk3x3x;
        std::string mode, brightness;
        PlatformStores::setting("system", "screen_brightness_mode", &mode);
        PlatformStores::setting("system", "screen_brightness", &brightness);
        auto shown = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
        out += "proximity and light sensor on /dev/i2c-" + std::to_string(profile.stk3x3x_bus) + ": proximity " +
               std::to_string(chip.proximity()) + ", light " + std::to_string(chip.light()) +
               (chip.measuring() ? ", measuring" : ", idle") + ", resets " + std::to_string(chip.resets()) + "\n";
        out += "  screen brightness mode " + shown(mode) + ", brightness " + shown(brightness) + "\n";
    }
    if (m_sim.m_touch)
        out += "touch panel " + profile.touch_name + " on " + m_sim.m_touch->node() +
               (m_sim.m_touch->touching() ? ", touched" : "") + "\n";
    if (m_sim.m_server)
        out += "building server " + profile.server + ": " + std::to_string(m_sim.m_server->count()) +
               " datagrams from the terminal; time service " +
               (m_sim.m_chrony.empty() ? std::string("stopped") : "chronyd") + "\n";
    out += "bus applications:";
    for (const std::string& url : m_sim.peer_urls())
        out += " " + url + (m_sim.peer_emulated(url) ? "" : m_sim.peer_relayed(url) ? " (on this machine)" : " (free)");
    m_sim.m_trace.plain(out);
    return Simulator::OK;
}

int Commands::wait(const Words& w)
{
    long long ms;
    if (w.size() != 2 || !CommandLine::integer(w[1], 0, Simulator::WAIT_MAX_MS, &ms))
        return bad("wait MS, at most an hour");
    m_sim.pause_ms(int(ms));
    return Simulator::OK;
}

int Commands::expect(const Words& w)
{
    long long ms = Simulator::EXPECT_TIMEOUT_MS;
    if (w.size() < 2 || w.size() > 3 || w[1].empty() ||
        (w.size() == 3 && !CommandLine::integer(w[2], 0, Simulator::WAIT_MAX_MS, &ms)))
        return bad("expect TEXT [MS]");
    Trace::Expected e = m_sim.m_trace.expect_unless(w[1], int(ms), [this] { return m_sim.quit_requested(); });
    if (e != Trace::MISSED)
        return e == Trace::SEEN ? Simulator::OK : Simulator::QUIT;
    m_sim.error("expect: no trace line with \"" + w[1] + "\" within " + std::to_string(ms) + " ms");
    return Simulator::FAILED;
}

}  // namespace vsim
