/*
 * Plays the terminal's network hardware and the platform's network scripts inside the sandbox. It
 * plugs and unplugs the interfaces in ADAPTERS, starting a DHCP server at the LAN end where the
 * table asks for one. It also pulls eth0's cable and stands in for a stuck controller, whose
 * receive errors rise through covered sysfs counter files. A power cut takes a USB adapter's eth0
 * away and power_back brings a new one. show lists interfaces, rules and routing tables through
 * ip. poll, called over and over, advances the stuck counters and copies new lines of the DHCP
 * clients' logs and the Ethernet log into the trace. A mutex guards the stuck state, the counters
 * and the client list.
 */
#include "TerminalNet.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "PlatformStores.h"
#include "Posix.h"
#include "SandboxPaths.h"
#include "SysfsCover.h"

extern char** environ;

namespace vsim {

namespace {

// What each pluggable interface meets at its LAN end.
struct Adapter {
    const char* name;
    const char* what;   // for the trace
    const char* net;    // the first three octets of its network, with the dot
    bool dhcp;          // a DHCP server there and the platform's client service here
};

// The far end is net followed by "1". With DHCP the server leases .100 to .150; without it the
// terminal takes .5 itself.
const Adapter ADAPTERS[] = {
    {"usb0", "a USB network adapter", "192.168.50.", true},
    {"eth1", "a second Ethernet", "192.168.60.", true},
    {"wlan0", "Wi-Fi on its access point", "10.0.0.", false},
};

// The platform's restores of eth0, one line each.
const char ETHERNET_LOG[] = VSIM_LOG_DIR "/ethernet.log";
const char TX_ERRORS[] = "/sys/class/net/eth0/statistics/tx_errors";
const char RX_ERRORS[] = "/sys/class/net/eth0/statistics/rx_errors";
// A stuck Ethernet controller's receive errors, a second.
const long ERRORS_PER_S = 100;

// The tables the daemon builds its rule sets in, and the platform's own of Wi-Fi.
const char* const TABLES[] = {"210", "230", "250", "wlan0"};

// Trailing blanks are cut and empty lines dropped; a text without a final newline still gives its
// last line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(start, end - start);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
            l.pop_back();
        if (!l.empty())
            out.push_back(l);
        start = end + 1;
    }
    return out;
}

// Each run of spaces and tabs becomes one space and leading blanks are dropped: "a \t b" gives "a
// b". A single trailing blank can remain.
std::string collapse_blanks(const std::string& text)
{
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t';
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    return out;
}

bool interface_exists(const std::string& name)
{
    struct stat st;
    // An interface counts as present when its sysfs directory exists; plug, unplug and the power
    // calls decide success by this check.
    return stat(("/sys/class/net/" + name).c_str(), &st) == 0;
}

// The interface's name in a brief listing's line: "eth0@if7  UP ..." gives eth0 (the
// peer's index means nothing inside).
std::string brief_name(const std::string& line)
{
    // A line without a blank is all name, and a name without '@' stays whole.
    std::string name = line.substr(0, line.find_first_of(" \t"));
    return name.substr(0, name.find('@'));
}

const Adapter* adapter_named(const std::string& name)
{
    for (const Adapter& a : ADAPTERS)
        if (name == a.name)
            return &a;
    return nullptr;
}

}  // namespace

TerminalNet::TerminalNet(Sandbox& sb, Trace& trace)
    : m_sb(sb), m_trace(trace), m_logs(VSIM_LOG_DIR, {ETHERNET_LOG})
{
}

bool TerminalNet::set_ethernet_up(int ms, std::string* error)
{
    const std::string path = VSIM_RUN_DIR "/eth0.up_ms";
    if (ms < 0)
        return true;
    if (!write_file(path, std::to_string(ms), 0644)) {
        *error = "cannot write " + path;
        return false;
    }
    m_trace.line("sim", "the platform brings eth0's address back " + std::to_string(ms) +
                            " ms after \"ifconfig eth0 up\"");
    return true;
}

void TerminalNet::show()
{
    // Each interface with its MAC: "eth0  UP  7a:3e:91:01:02:03 <BROADCAST,...>".
    std::vector<std::pair<std::string, std::string>> macs;
    for (const std::string& l : lines_of(m_sb.ip("-br link show"))) {
        std::vector<std::string> words;
        std::string text = collapse_blanks(l);
        size_t start = 0;
        // Only the first three words are needed: name, state and MAC.
        while (start < text.size() && words.size() < 3) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos)
                end = text.size();
            words.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // 17 characters is the length of a colon-separated MAC such as "7a:3e:91:01:02:03"; lines
        // without one are left out.
        if (words.size() == 3 && words[2].size() == 17)
            macs.emplace_back(brief_name(l), words[2]);
    }
    // "eth0@if7  UP  192.168.12.100/24 fe80::1/64": IPv6 addresses are no business of
    // the daemon's.
    for (const std::string& l : lines_of(m_sb.ip("-br addr show"))) {
        std::string text = collapse_blanks(l);
        size_t at = text.find('@');
        size_t blank = text.find(' ');
        // Cuts "@if7" out of the name, and only when the '@' comes before the first blank, so an
        // '@' further along is left alone.
        if (at != std::string::npos && at < blank)
            text.erase(at, blank - at);
        if (text.compare(0, 3, "lo ") == 0)
            continue;
        std::string shown;
        size_t start = 0;
        for (int word = 0; start < text.size(); word++) {
            size_t end = text.find(' ', start);
            if (end == std::string::npos)
                end = text.size();
            std::string w = text.substr(start, end - start);
            if (word < 2 || w.find(':') == std::string::npos)
                shown += (shown.empty() ? "" : " ") + w;
            start = end + 1;
        }
        // Matched on the name without its "@" part, the same way on both listings.
        for (const auto& m : macs)
            if (m.first == brief_name(l))
                shown += " " + m.second;
        m_trace.line("net", shown);
    }
    for (const std::string& l : lines_of(m_sb.ip("rule show")))
        m_trace.line("net", "rule " + collapse_blanks(l));
    // Every table in one listing, each route marked "table NAME" (the main table's not):
    // an empty table is no error then.
    std::vector<std::string> routes = lines_of(m_sb.ip("route show table all"));
    for (const char* table : TABLES) {
        const std::string mark = std::string(" table ") + table;
        bool any = false;
        for (const std::string& r : routes) {
            std::string text = collapse_blanks(r);
            size_t at = text.find(mark);
            // The mark must end the line or be followed by a blank, so " table 210" does not match
            // a route in " table 2100".
            if (at == std::string::npos || (at + mark.size() < text.size() && text[at + mark.size()] != ' '))
                continue;
            // The mark is cut so the route reads as plain text after the "table NAME:" prefix.
            text.erase(at, mark.size());
            m_trace.line("net", std::string("table ") + table + ": " + text);
            any = true;
        }
        if (!any)
            m_trace.line("net", std::string("table ") + table + ": empty");
    }
}

bool TerminalNet::pluggable(const std::string& name)
{
    return adapter_named(name) != nullptr;
}

bool TerminalNet::plug(const std::string& name, std::string* error)
{
    const Adapter* a = adapter_named(name);
    if (a == nullptr) {
        *error = "net plug usb0|eth1|wlan0";
        return false;
    }
    // An interface already present is refused rather than made a second time.
    if (interface_exists(name)) {
        *error = name + " is there already";
        return false;
    }
    const std::string net = a->net;
    Interface i;
    i.name = name;
    i.peer = net + "1/24";
    // The far end is always .1/24; the terminal gets a fixed address only when there is no DHCP.
    if (!a->dhcp)
        i.address = net + "5/24";
    if (!m_sb.add_interface(i)) {
        *error = "cannot make " + name;
        return false;
    }
    if (!a->dhcp) {
        // The platform keeps the Wi-Fi network's routes in a table of its own.
        m_sb.ip("route add " + net + "0/24 dev " + name + " table " + name);
        m_sb.ip("route add default via " + net + "1 dev " + name + " table " + name);
        // Checks that both routes went in: the table should list exactly two lines.
        if (lines_of(m_sb.ip("route show table " + name)).size() != 2) {
            *error = "cannot fill the platform's table " + name;
            return false;
        }
        m_trace.line("sim", name + " plugged: " + a->what + ", " + i.address + ", router " + net + "1");
        return true;
    }
    DhcpPool pool;
    pool.ifname = name;
    pool.first = net + "100";
    pool.last = net + "150";
    pool.router = net + "1";
    pool.dns = net + "53";
    if (!m_sb.serve_dhcp(pool)) {
        *error = "cannot start the DHCP server for " + name;
        return false;
    }
    // The adapter's DHCP client is the daemon's link supervision's to start (and to stop
    // when it finds the client without an address): a client the platform started at
    // plug time would be stopped by the first look that came before its lease.
    m_trace.line("sim", name + " plugged: " + a->what + "; a DHCP server at " + net + "1 leases " + pool.first +
                            "-" + pool.last + " (router " + pool.router + ", DNS " + pool.dns +
                            "); the daemon starts its DHCP client");
    // The log is followed from now on, before the daemon starts the client, so that the client's
    // first lines are traced.
    watch_client("dhcpcd_" + name);
    return true;
}

bool TerminalNet::unplug(const std::string& name, std::string* error)
{
    if (!pluggable(name)) {
        *error = "net unplug eth0|usb0|eth1|wlan0";
        return false;
    }
    if (!interface_exists(name)) {
        *error = name + " is not there";
        return false;
    }
    m_sb.ip("link del " + name);
    // Success is judged by whether the interface is gone afterwards, not by what ip printed.
    if (interface_exists(name)) {
        *error = "cannot take " + name + " out";
        return false;
    }
    m_trace.line("sim", name + " unplugged");
    return true;
}

bool TerminalNet::cable(bool in, std::string* error)
{
    // set_carrier is tried only when eth0 exists.
    if (!interface_exists("eth0") || !m_sb.set_carrier("eth0", in)) {
        *error = "eth0's carrier cannot be changed";
        return false;
    }
    m_trace.line("sim", in ? "eth0's cable plugged back: carrier" : "eth0's cable pulled: no carrier");
    return true;
}

bool TerminalNet::set_errors(long errors)
{
    // Transmit errors stay at 0; only receive errors show the controller as stuck.
    return SysfsCover::cover(TX_ERRORS, "0\n") && SysfsCover::cover(RX_ERRORS, std::to_string(errors) + "\n");
}

bool TerminalNet::stick(std::string* error)
{
    if (!interface_exists("eth0")) {
        *error = "there is no eth0";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The address goes first, then the counters are covered at the current total. From here poll
    // adds ERRORS_PER_S for each whole second since m_rise_ms.
    m_sb.ip("addr flush dev eth0");
    if (!set_errors(m_errors)) {
        *error = "eth0's error counters cannot be covered";
        return false;
    }
    m_stuck = true;
    m_rise_ms = monotonic_ms();
    m_trace.line("sim", "eth0 stuck: carrier, no address, receive errors rising " + std::to_string(ERRORS_PER_S) +
                            " a second until its power is cut");
    return true;
}

const char* TerminalNet::ethernet_name(Ethernet kind)
{
    return kind == Ethernet::USB_ADAPTER ? "a USB adapter" : "a built-in controller";
}

bool TerminalNet::set_counters(long total, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counters never go down: a total below the current one fails and leaves them as they are.
    if (total < m_errors) {
        *error = "eth0's error counters only grow: they stand at " + std::to_string(m_errors);
        return false;
    }
    if (!set_errors(total)) {
        *error = "eth0's error counters cannot be covered";
        return false;
    }
    m_errors = total;
    m_trace.line("sim", "eth0's error counters at " + std::to_string(total));
    return true;
}

const char* const TerminalNet::ADAPTER_MAC = "00:E0:4C:36:01:12";

void TerminalNet::power_cut()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool stuck = m_stuck;
    m_stuck = false;
    // A built-in controller keeps its interface and its counters; the cut only clears the stuck
    // state.
    if (m_ethernet == Ethernet::BUILT_IN) {
        m_trace.line("sim", std::string("eth0's hardware lost its power") + (stuck ? ": it starts afresh" : "") +
                                "; the built-in controller keeps its error counters at " + std::to_string(m_errors));
        return;
    }
    // Does nothing more when the adapter is already gone or eth0 is missing. The stuck state was
    // cleared above either way.
    if (m_adapter_gone || !interface_exists("eth0"))
        return;
    // The counters are the new interface's own, from 0.
    SysfsCover::uncover(TX_ERRORS);
    SysfsCover::uncover(RX_ERRORS);
    m_errors = 0;
    m_sb.ip("link del eth0");
    // True only when the delete took eth0 away; power_back acts only then.
    m_adapter_gone = !interface_exists("eth0");
    m_trace.line("sim", std::string("eth0's hardware lost its power") + (stuck ? ": it starts afresh" : "") +
                            "; the USB adapter leaves the bus, and eth0 with its address and routes" +
                            (m_adapter_gone ? "" : " (cannot be taken out)"));
}

void TerminalNet::power_back()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_adapter_gone)
        return;
    // Rebuilt from m_eth0 with no address and the adapter's fixed MAC, then set down, so it comes
    // back as a fresh link.
    Interface i = m_eth0;
    i.address.clear();
    i.mac = ADAPTER_MAC;
    // A building is recognised by a non-empty uplink option; there the new eth0 has to rejoin the
    // shared LAN.
    bool building = !m_sb.options().uplink.empty();
    bool ok = !interface_exists("eth0") && m_sb.add_interface(i);
    if (ok)
        m_sb.ip("link set dev eth0 down");
    if (ok && building)
        ok = m_sb.lan().rejoin_building("eth0");
    // Cleared even on failure, so a further power_back does nothing until the next cut.
    m_adapter_gone = false;
    std::string index;
    // The new interface's index is read only for the trace; a failed read leaves it empty.
    read_file("/sys/class/net/eth0/ifindex", &index);
    while (!index.empty() && index.back() == '\n')
        index.pop_back();
    if (!ok) {
        m_trace.line("sim", "eth0's USB adapter cannot enumerate again");
        return;
    }
    m_trace.line("sim", std::string("eth0's USB adapter enumerates again: a new eth0 (index ") + index +
                            "), down, no address, its error counters at 0, the adapter's own MAC " + ADAPTER_MAC);
}

bool TerminalNet::dhcp_client(const std::string& name, std::string* error)
{
    return start_service("dhcpcd_" + name, error);
}

bool TerminalNet::renew(const std::string& name, std::string* error)
{
    std::string text;
    long pid = 0;
    // The pid comes from the client's pid file. A name that is not plain, a missing file, a pid
    // that is not positive or a failed signal all give the same error.
    if (!PlatformStores::plain_name(name, true) ||
        !read_file(std::string(VSIM_RUN_DIR "/dhcpcd_") + name + ".pid", &text) ||
        (pid = strtol(text.c_str(), nullptr, 10)) <= 0 || kill(pid_t(pid), SIGUSR1) != 0) {
        *error = "no DHCP client runs for " + name;
        return false;
    }
    m_trace.line("sim", name + ": the platform's DHCP client renews its lease");
    return true;
}

// A DHCP client service writes to a log of its own, traced from here on.
void TerminalNet::watch_client(const std::string& service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Client c;
    // The interface is what follows the first underscore: "dhcpcd_usb0" gives "usb0". Without an
    // underscore, find's npos plus one is 0, so the whole name is taken.
    c.ifname = service.substr(service.find('_') + 1);
    c.log = std::string(VSIM_LOG_DIR "/") + service + ".log";
    // A log that is already followed is not added again, so plugging or starting the same client
    // twice traces its lines once.
    for (const Client& known : m_clients)
        if (known.log == c.log)
            return;
    m_logs.follow(c.log);
    m_clients.push_back(c);
}

// The platform's init service, through the same "start" that the daemon's commands use.
bool TerminalNet::start_service(const std::string& service, std::string* error)
{
    // The log is watched before the start so that none of the service's first lines are missed.
    watch_client(service);
    const std::string start = VSIM_BIN_DIR "/start";
    char* argv[] = {const_cast<char*>("start"), const_cast<char*>(service.c_str()), nullptr};
    pid_t pid;
    // Blocks until the start script ends. Failing to spawn it, or a nonzero exit, counts as
    // failure.
    if (posix_spawn(&pid, start.c_str(), nullptr, nullptr, argv, environ) != 0 || wait_child(pid) != 0) {
        *error = "the platform cannot start " + service;
        return false;
    }
    return true;
}

void TerminalNet::poll(bool flush)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stuck) {
        int64_t now = monotonic_ms();
        // Only whole seconds are added, and m_rise_ms moves by just those, so the rest carries
        // over. 2.7 s after stick, 200 errors are added and 0.7 s is left for the next poll.
        long seconds = long((now - m_rise_ms) / 1000);
        if (seconds > 0) {
            m_errors += seconds * ERRORS_PER_S;
            m_rise_ms += seconds * 1000;
            set_errors(m_errors);
        }
    }
    for (Client& c : m_clients)
        for (const LogLine& l : m_logs.lines(c.log, flush))
            m_trace.line_at(Trace::wall_of_monotonic(l.t_us), "dhcp", c.ifname + ": " + l.text);
    for (const LogLine& l : m_logs.lines(ETHERNET_LOG, flush))
        m_trace.line_at(Trace::wall_of_monotonic(l.t_us), "net", l.text);
}

}  // namespace vsim
