/*
 * Binds the board verbs to their handlers through the kVerbs table. Each handler checks its words
 * and ranges with CommandLine and answers bad with a usage text on any mismatch. Otherwise it acts
 * on the simulator's zone inputs, its ADC, its RS485 bus or its UART bridge, and report turns a
 * false result into the given error text. Verbs for the bus first check that the bus exists and
 * holds the addressed device, naming the profile that provides it.
 */
#include "BoardCommands.h"

#include "CommandLine.h"
#include "EacProto.h"
#include "ExioProto.h"
#include "Hex.h"
#include "Rs485Text.h"
#include "Simulator.h"

namespace vsim {

// Each row holds the verb, its help lines (the syntax before a tab, and a line that begins with a
// tab continuing the one above), a flag given to CommandTopic, and the handler.
const CommandTopic::Row<BoardCommands> BoardCommands::kVerbs[] = {
    {"board",
     "board N hook off|on\tslave IO board N's handset off the hook (lifted) or back on\n"
     "board N unlock|call\tits unlock or call button\n"
     "board N input I V\tits alarm input I (0-3) to state V\n"
     "board N silent on|off | board N echo|corrupt [COUNT]\n"
     "\tno answers at all, or the next COUNT answers echoed or with a bad checksum\n"
     "board N turnaround MS\tthe board answers MS ms after a request's last byte",
     true, &BoardCommands::board},
    {"rs485",
     "rs485 speed N\tthe RS485 line's speed as its devices see it (1200 to 115200 baud);\n"
     "\tthe terminal's bytes at another are refused\n"
     "rs485 noise\ta burst of junk on the line, as a motor or a loose shield puts there",
     true, &BoardCommands::rs485},
    {"zone",
     "zone N on|off|cut\talarm zone N (0-7) wired to the processor: alarm, at rest,\n"
     "\tor its loop cut (door station and the boards that scan their zones)\n"
     "zone N flicker\tthe zone reads alarm once and at rest at once after",
     false, &BoardCommands::zone},
    {"din", "din K 0|1\tdigital input K (0-2) wired to the processor", false, &BoardCommands::din},
    {"ain", "ain V\tthe analogue input wired to the processor (/dev/adc)", false, &BoardCommands::ain},
    {"exio",
     "exio A zone Z V\tzone Z (0-15) of the extended-IO unit at address A (2 the main\n"
     "\tunit, 3 the extension) to state V; the unit reports on the RS485 bus",
     true, &BoardCommands::exio},
    {"lockboard", "lockboard\tthe lock board's channels as last commanded", false, &BoardCommands::lockboard},
    {"bridge",
     "bridge HEX\ta local application sends bus bytes through the UART bridge (UDP\n"
     "\t10060), e.g. bridge AC 04 02 AA asks the lock board; it hears the bus on 10061",
     false, &BoardCommands::bridge},
};

BoardCommands::BoardCommands(Simulator& sim)
    : CommandTopic(sim, "boards", "the RS485 boards, the wired zones and inputs, the UART bridge")
{
    take(this, kVerbs);
}

int BoardCommands::zone(const Words& w)
{
    long long z;
    // Exactly three words; the zone must lie in 0 to ZONES - 1.
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, ZoneInputsEmu::ZONES - 1, &z))
        return bad("zone N on|off|cut|flicker, N 0-7");
    ZoneInputsEmu& zones = *m_sim.m_zones;
    if (w[2] == "flicker")
        return report(zones.flicker(int(z), 1), "the zone cannot flicker");
    // on, off and cut map to 1, 0 and 2; any other word gives -1 and the usage.
    int state = w[2] == "on" ? 1 : w[2] == "off" ? 0 : w[2] == "cut" ? 2 : -1;
    if (state < 0)
        return bad("zone N on|off|cut|flicker");
    return report(zones.set_zone(int(z), state), "the zone cannot take that state");
}

int BoardCommands::din(const Words& w)
{
    long long k;
    int v;
    if (w.size() != 3 || !CommandLine::integer(w[1], 0, ZoneInputsEmu::INPUTS - 1, &k) || !CommandLine::onoff(w[2], &v))
        return bad("din K 0|1, K 0-2");
    return report(m_sim.m_zones->set_input(int(k), v), "the input cannot take that level");
}

int BoardCommands::ain(const Words& w)
{
    long long v;
    // The range is exactly that of a 32-bit signed int, so the cast below cannot overflow.
    if (w.size() != 2 || !CommandLine::integer(w[1], -2147483647LL - 1, 2147483647LL, &v))
        return bad("ain V");
    m_sim.m_sb.adc().set(int(v));
    return Simulator::OK;
}

int BoardCommands::exio(const Words& w)
{
    Rs485Bus* bus = m_sim.m_bus.get();
    long long a, z, v;
    // Five words; the address and the value in 0-255, the zone below exio::ZONES.
    if (w.size() != 5 || w[2] != "zone" || !CommandLine::integer(w[1], 0, 255, &a) ||
        !CommandLine::integer(w[3], 0, int(vsim::exio::ZONES) - 1, &z) || !CommandLine::integer(w[4], 0, 255, &v))
        return bad("exio A zone Z V, Z 0-15, V 0-255");
    // A missing bus and a bus without a unit at that address get the same message.
    if (!bus || !bus->has_exio(int(a)))
        return bad("no extended-IO unit at address " + w[1] + " on this terminal's RS485 bus (profile: exio)");
    return report(bus->set_exio_zone(int(a), int(z), uint8_t(v)), "the unit cannot report");
}

int BoardCommands::lockboard(const Words& w)
{
    Rs485Bus* bus = m_sim.m_bus.get();
    if (w.size() != 1)
        return bad("lockboard");
    if (!bus || !bus->has_lock_board())
        return bad("no lock board on this terminal's RS485 bus (profile: lockboard)");
    std::string text = "the lock board:";
    for (int c = 0; c < eac::CHANNELS; c++) {
        // A negative channel value means never commanded, zero off and anything else on; the last
        // channel has no trailing comma.
        int v = bus->lock_channel(c);
        text += " channel " + std::to_string(c) + (v < 0 ? " never commanded" : v ? " on" : " off") +
                (c + 1 < eac::CHANNELS ? "," : "");
    }
    m_sim.m_trace.line("sim", text);
    return Simulator::OK;
}

int BoardCommands::bridge(const Words& w)
{
    std::vector<uint8_t> bytes;
    // An empty or malformed hex list, or one longer than DATAGRAM_MAX, gets the usage.
    if (w.size() < 2 || !CommandLine::hex_bytes(w, 1, &bytes) || bytes.size() > vsim::bridge::DATAGRAM_MAX)
        return bad("bridge HEX, at most 1024 bytes");
    if (!m_sim.m_bridge)
        return bad("the simulator has no place on the UART bridge");
    // The bytes are traced before the send, so they show even when the send fails.
    m_sim.m_trace.line("bridge", "-> " + hex(bytes) + ": " + Rs485Text::describe(true, bytes));
    return report(m_sim.m_bridge->send(bytes), "the datagram could not be sent");
}

int BoardCommands::board(const Words& w)
{
    const char* usage =
        "board N hook off|on | unlock | call | input I V | silent on|off | echo|corrupt [COUNT] | turnaround MS";
    Rs485Bus* bus = m_sim.m_bus.get();
    if (!bus)
        return bad("no slave IO boards on this terminal's RS485 bus (profile: boards)");
    long long a;
    if (w.size() < 3 || !CommandLine::integer(w[1], 0, rs485::BOARDS - 1, &a))
        return bad(usage);
    int address = int(a);
    // An unknown address lists the addresses the bus does have, e.g. "the boards are at 1 2".
    if (!bus->has_board(address)) {
        std::string there;
        for (int b : bus->addresses())
            there += " " + std::to_string(b);
        return bad("no board at address " + w[1] + "; the boards are at" + there);
    }
    const std::string& what = w[2];
    // Each branch below matches both the subcommand and its exact word count; anything else falls
    // through to the usage at the end.
    if (what == "hook" && w.size() == 4 && (w[3] == "off" || w[3] == "on")) {
        bool lift = w[3] == "off";
        // act runs the lambda on the board at address; a false result is reported as the handset
        // already being in that position.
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
        // The lambda captures input and value by reference, which holds because act is called and
        // returns within this statement.
        return report(bus->act(address, [&](SlaveBoard& b) { return b.set_input(int(input), int(value)); }),
                      "input " + w[3] + " is at " + w[4] + " already");
    }
    long long ms;
    if (what == "turnaround" && w.size() == 4) {
        if (!CommandLine::integer(w[3], 0, 10000, &ms))
            return bad("board N turnaround MS, MS 0-10000");
        return report(bus->set_board_turnaround_ms(address, int(ms)), "the board cannot take that turnaround");
    }
    int on;
    if (what == "silent" && w.size() == 4 && CommandLine::onoff(w[3], &on)) {
        // configure returns nothing here, so silent, echo and corrupt always answer OK once their
        // words parse.
        bus->configure(address, [on](SlaveBoard& b) { b.set_silent(on != 0); });
        return Simulator::OK;
    }
    // Without COUNT, echo and corrupt apply to the next single answer.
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

int BoardCommands::rs485(const Words& w)
{
    Rs485Bus* bus = m_sim.m_bus.get();
    if (!bus)
        return bad("no RS485 bus on this terminal (profile: boards, exio, lockboard)");
    if (w.size() == 2 && w[1] == "noise") {
        bus->noise();
        return Simulator::OK;
    }
    long long baud;
    // The speed must equal an entry of rs485::BAUD, whose index becomes the speed code while the
    // parity stays as it is; e.g. 10000 passes the range check but matches no entry, so it gets
    // the usage.
    if (w.size() == 3 && w[1] == "speed" && CommandLine::integer(w[2], 1200, 115200, &baud)) {
        for (int code = 0; code < rs485::SPEED_CODES; code++)
            if (rs485::BAUD[code] == baud) {
                bus->set_line(code, bus->parity());
                return Simulator::OK;
            }
    }
    return bad("rs485 speed N | noise, N 1200 2400 4800 9600 19200 38400 57600 115200");
}

}  // namespace vsim
