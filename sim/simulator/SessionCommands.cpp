/*
 * Gives the "session" topic its verbs: platform settings, control of the emulated MCU, stopping
 * and starting the daemon, a status report, the script aids wait and expect, help and quit. Each
 * handler gets the split words with the verb at w[0] and returns a Simulator status; text meant
 * for the user goes to the trace through plain(). help draws on the Commands object and status on
 * the KeyCommands one, both held by reference, so they must outlive this topic.
 */
#include "SessionCommands.h"

#include <stdio.h>

#include "CommandLine.h"
#include "Commands.h"
#include "KeyCommands.h"
#include "Simulator.h"

namespace vsim {

// help and ? share a handler, as do quit and exit; the alias rows carry no help text of their own.
const CommandTopic::Row<SessionCommands> SessionCommands::kVerbs[] = {
    {"setting",
     "setting NS KEY [VALUE]\ta platform setting, shown or given, e.g.\n"
     "\tsetting system screen_brightness_mode 1",
     false, &SessionCommands::setting},
    {"mcu",
     "mcu reboot\trestart the MCU\n"
     "mcu version A.B.C | mcu kind N | mcu silent on|off | mcu raw HEX\n"
     "\tits version and kind, no answers at all, bytes as they go on the line",
     true, &SessionCommands::mcu},
    {"daemon", "daemon stop|start|restart\tend, start or restart the daemon", false, &SessionCommands::daemon},
    {"status", "status\twhat the daemon has set on the MCU, and who runs", false, &SessionCommands::status},
    {"wait", "wait MS\tpause (scripts)", false, &SessionCommands::wait, true},
    {"expect",
     "expect TEXT [MS]\twait for the next trace line holding TEXT (default 5000 ms);\n"
     "\ta script ends with an error when it does not come",
     false, &SessionCommands::expect, true},
    {"help",
     "help\tthe topics and their commands\n"
     "help TOPIC | help COMMAND\ta topic's commands, or one command",
     false, &SessionCommands::show_help},
    {"?", nullptr, false, &SessionCommands::show_help},
    {"quit", "quit\tend the simulator (so do end of input, Ctrl-C and SIGTERM)", false, &SessionCommands::quit},
    {"exit", nullptr, false, &SessionCommands::quit},
};

SessionCommands::SessionCommands(Simulator& sim, const Commands& commands, const KeyCommands& keys)
    : CommandTopic(sim, "session", "the daemon, scripts, platform settings and the MCU itself"),
      m_commands(commands),
      m_keys(keys)
{
    take(this, kVerbs);
}

int SessionCommands::setting(const Words& w)
{
    // NS and KEY must both be plain names, each checked with its own flag; a fourth word stores
    // the value, three words show it.
    if (w.size() < 3 || w.size() > 4 || !PlatformStores::plain_name(w[1], false) ||
        !PlatformStores::plain_name(w[2], true))
        return bad("setting NS KEY [VALUE]");
    if (w.size() == 4) {
        if (!m_sim.m_sb.set_setting(w[1], w[2], w[3]))
            return report(false, "the setting cannot be stored");
        return Simulator::OK;
    }
    std::string value;
    // A setting that is not set prints as null, told apart from an empty value.
    bool set = PlatformStores::setting(w[1], w[2], &value);
    m_sim.m_trace.plain(w[1] + " " + w[2] + " = " + (set ? value : "null (not set)"));
    return Simulator::OK;
}

int SessionCommands::mcu(const Words& w)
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
        // The %c after the third number catches trailing text: "1.2.3x" scans four items and is
        // refused, as are "1.2" and any part above 255.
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
    if (w[1] == "silent" && w.size() == 3 && CommandLine::onoff(w[2], &on)) {
        mcu.set_silent(on != 0);
        return Simulator::OK;
    }
    if (w[1] == "raw") {
        std::vector<uint8_t> bytes;
        if (!CommandLine::hex_bytes(w, 2, &bytes))
            return bad("mcu raw HEX: the bytes as they go on the line");
        return report(mcu.send_raw(bytes), "the MCU cannot write");
    }
    return bad(usage);
}

int SessionCommands::daemon(const Words& w)
{
    if (w.size() != 2 || (w[1] != "stop" && w[1] != "start" && w[1] != "restart"))
        return bad("daemon stop|start|restart");
    // stop and restart first stop the daemon; only a plain stop fails when nothing was running,
    // while restart goes on to start it.
    if (w[1] != "start" && !m_sim.stop_daemon() && w[1] == "stop")
        return report(false, "the daemon is not running");
    if (w[1] == "stop")
        return Simulator::OK;
    // This check covers start, and a restart whose stop left the daemon up.
    if (m_sim.daemon_up())
        return report(false, "the daemon is running already");
    return m_sim.start_daemon() ? Simulator::OK : Simulator::FAILED;
}

int SessionCommands::status(const Words&)
{
    const Profile& profile = m_sim.m_profile;
    std::string out = std::string("daemon: ") + (m_sim.daemon_up() ? "running" : "not running") + "\n";
    out += "profile: " + profile.title + " (" + profile.dir + ")\n";
    // The MCU section appears only with an emulated MCU; v() prints any negative value as "-".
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
        // profile.w350 picks the output set shown: lock, RGB, IR and lights, or else hooter,
        // audio, power, LEDs, medical outputs and the alarm inputs taken from KeyCommands.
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
            for (uint8_t i : m_keys.alarm_inputs())
                out += " " + std::to_string(i);
            out += "\n";
        }
        out += "  RS485 parity " + v(o.rs485_pb) + " speed " + v(o.rs485_br) + " mode " + v(o.rs485_m) +
               ", Ethernet resets " + std::to_string(o.eth_resets) + "\n";
        if (m_sim.m_bus) {
            // One line per slave board on the emulated RS485 bus, with its handset, hooter, inputs
            // and how many requests it took.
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
        // Both brightness settings are read from the platform store on each call; an unset or
        // empty one shows as "-".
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
               (m_sim.m_time.serving() ? std::string("chronyd") : "stopped") + "\n";
    out += "bus applications:";
    for (const std::string& url : m_sim.peer_urls())
        out += " " + url + (m_sim.peer_emulated(url) ? "" : m_sim.peer_relayed(url) ? " (on this machine)" : " (free)");
    m_sim.m_trace.plain(out);
    return Simulator::OK;
}

int SessionCommands::wait(const Words& w)
{
    long long ms;
    // The pause is 0 to WAIT_MAX_MS.
    if (w.size() != 2 || !CommandLine::integer(w[1], 0, Simulator::WAIT_MAX_MS, &ms))
        return bad("wait MS, at most an hour");
    m_sim.pause_ms(int(ms));
    return Simulator::OK;
}

int SessionCommands::expect(const Words& w)
{
    long long ms = Simulator::EXPECT_TIMEOUT_MS;
    // Without a second number the wait is EXPECT_TIMEOUT_MS; an empty TEXT is refused, as every
    // line would hold it.
    if (w.size() < 2 || w.size() > 3 || w[1].empty() ||
        (w.size() == 3 && !CommandLine::integer(w[2], 0, Simulator::WAIT_MAX_MS, &ms)))
        return bad("expect TEXT [MS]");
    // expect_unless also stops when a quit is requested; that outcome returns QUIT, not a failure,
    // so no expect error is printed.
    Trace::Expected e = m_sim.m_trace.expect_unless(w[1], int(ms), [this] { return m_sim.quit_requested(); });
    if (e != Trace::MISSED)
        return e == Trace::SEEN ? Simulator::OK : Simulator::QUIT;
    m_sim.error("expect: no trace line with \"" + w[1] + "\" within " + std::to_string(ms) + " ms");
    return Simulator::FAILED;
}

int SessionCommands::show_help(const Words& w)
{
    if (w.size() > 2)
        return bad("help [TOPIC|COMMAND]");
    std::string text;
    // With no word, help covers all topics; when the name is unknown, Commands::help leaves its
    // error in text.
    if (!m_commands.help(w.size() == 2 ? w[1] : std::string(), &text))
        return bad(text);
    m_sim.m_trace.plain(text);
    return Simulator::OK;
}

int SessionCommands::quit(const Words&)
{
    // The quit flag is set as well as QUIT returned, so quit_requested() reports it afterwards.
    m_sim.m_quit.set();
    return Simulator::QUIT;
}

}  // namespace vsim
