/*
 * Implements the "network" command topic with the verbs net, lan, usb, modem and peer, registered
 * from the kVerbs table. Each row of that table gives a verb's help text and its handler. Each
 * handler checks its words, acts on the Simulator's shared state (m_net, m_usb, m_modem, m_sb,
 * m_lan_hosts and the trace) and returns a status through report or bad. usb plug also creates the
 * modem emulator through attach_modem and posts the attach request through RequestCommands. The
 * modem is dropped when the last USB device is unplugged.
 */
#include "NetworkCommands.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>

#include "CommandLine.h"
#include "ModemAtProto.h"
#include "ModemAtText.h"
#include "RequestCommands.h"
#include "Simulator.h"

namespace vsim {

// Each row names a verb, its help lines, a flag and the member that handles it. In the help lines
// a tab separates the form from its text, and continuation lines start with a tab.
const CommandTopic::Row<NetworkCommands> NetworkCommands::kVerbs[] = {
    {"net",
     "net\tthe terminal's interfaces, its routing rules and the tables 210, 230, 250\n"
     "\tand wlan0, as the kernel holds them\n"
     "net plug usb0|eth1\ta USB network adapter or a second Ethernet, with a DHCP\n"
     "\tserver at its far end; the daemon starts its DHCP client at its next look\n"
     "net plug wlan0\tWi-Fi on its access point (10.0.0.5/24, router 10.0.0.1)\n"
     "net unplug usb0|eth1|wlan0\ttake the adapter out again\n"
     "net unplug eth0 | net plug eth0\tpull eth0's cable (no carrier) or put it back\n"
     "net stick eth0\teth0 sticks: carrier, no address, receive errors rising 100 a second\n"
     "\tuntil the daemon cuts its hardware's power\n"
     "net counters eth0 N\teth0's error counters at N in all (the kernel's: they only grow)\n"
     "net renew usb0|eth1|eth0\tthe platform's DHCP client renews the interface's lease",
     false, &NetworkCommands::net},
    {"lan",
     "lan intruder [IP]\ta host with a MAC of its own claims IP (the terminal's address\n"
     "\tunless given) with a gratuitous ARP request\n"
     "lan probe [IP]\ta host asks for IP from 0.0.0.0, as one does before it takes it\n"
     "lan twin\tanother device with eth0's MAC announces an address of its own\n"
     "lan discover ID\tanother terminal (.20 of the terminal's network) sends a discovery\n"
     "\trequest with ID, and answers the terminal's with its own",
     false, &NetworkCommands::lan},
    {"usb",
     "usb plug VID:PID\ta USB modem (e.g. 1a2b:0c3d) with its first port /dev/ttyUSB0;\n"
     "\tthe platform reports it with /control/usb/attached\n"
     "usb unplug VID:PID\ttake it out again",
     false, &NetworkCommands::usb},
    {"modem",
     "modem\tthe plugged modem's SIM state and signal\n"
     "modem csq N\tits signal quality as +CSQ gives it (0 to 31, 99: not known)\n"
     "modem sim ready|pin\tits SIM ready, or waiting for its PIN\n"
     "modem silent on|off\tit stops or starts answering",
     false, &NetworkCommands::modem},
    {"peer", "peer off|on ENDPOINT\ttake the emulated application at /ui, /talk ... away or back", false,
     &NetworkCommands::peer},
};

NetworkCommands::NetworkCommands(Simulator& sim, RequestCommands& requests)
    : CommandTopic(sim, "network", "the terminal's network, its USB modem and the bus applications"),
      m_requests(requests)
{
    // Hands this object and the verb rows to the base topic.
    take(this, kVerbs);
}

int NetworkCommands::net(const Words& w)
{
    // A bare "net" only prints the kernel's view of the interfaces.
    if (w.size() == 1) {
        m_sim.m_net.show();
        return Simulator::OK;
    }
    const char usage[] =
        "net | net plug|unplug usb0|eth1|wlan0|eth0 | net stick eth0 | net counters eth0 N | net renew IFACE";
    std::string error;
    if (w.size() == 4 && w[1] == "counters" && w[2] == "eth0") {
        char* end = nullptr;
        long n = strtol(w[3].c_str(), &end, 10);
        // An empty word is refused explicitly because strtol on "" leaves end at the terminator,
        // which would pass the *end test with n = 0. The upper bound caps the count at 1000000000.
        if (w[3].empty() || *end != 0 || n < 0 || n > 1000000000L)
            return bad(usage);
        return report(m_sim.m_net.set_counters(n, &error), error);
    }
    // Every form left takes exactly three words.
    if (w.size() != 3)
        return bad(usage);
    if (w[1] == "renew")
        return report(m_sim.m_net.renew(w[2], &error), error);
    // eth0 is handled before the pluggable test, so plug and unplug on it move the cable instead
    // of adding or removing an adapter.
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

int NetworkCommands::usb(const Words& w)
{
    uint16_t vendor, product;
    // parse_id fills vendor and product from the VID:PID word, and both plug and unplug need them.
    if (w.size() != 3 || (w[1] != "plug" && w[1] != "unplug") || !UsbBus::parse_id(w[2], &vendor, &product))
        return bad("usb plug|unplug VID:PID");
    const char port[] = "/dev/ttyUSB0";
    if (w[1] == "unplug") {
        if (!m_sim.m_usb.unplug(vendor, product))
            return report(false, w[2] + " is not plugged");
        // The serial port and the modem's AT port are taken away only when no USB device remains.
        // Each is unmounted lazily with MNT_DETACH before its sandbox entry is removed.
        if (m_sim.m_usb.devices().empty()) {
            umount2(port, MNT_DETACH);
            m_sim.m_sb.remove(port);
            if (m_sim.m_modem) {
                std::string at = m_sim.m_modem->dev();
                // The path is copied before reset, since dev() belongs to the object being
                // released.
                m_sim.m_modem.reset();
                umount2(at.c_str(), MNT_DETACH);
                m_sim.m_sb.remove(at);
            }
        }
        m_sim.m_trace.line("sim", "usb " + w[2] + " unplugged");
        return Simulator::OK;
    }
    // An empty name means the bus did not take the device, and nothing else is set up.
    std::string name = m_sim.m_usb.plug(vendor, product);
    if (name.empty())
        return report(false, "cannot plug " + w[2]);
    // The port is made only when it does not exist yet, so a second device reuses it.
    if (!m_sim.m_sb.exists(port) && m_sim.m_sb.serial(port) < 0)
        return report(false, std::string("cannot make ") + port);
    m_sim.m_trace.line("sim", "usb " + w[2] + " plugged at " + name + ", its first port " + port);
    attach_modem(vendor, product);
    // The platform's USB hot-plug reports the device to the daemon.
    return m_requests.post({"post", "/control/usb/attached", "vendor=" + std::to_string(vendor),
                 "product=" + std::to_string(product)});
}

// The modem answers on the AT port its profile names, as the terminal finds it.
void NetworkCommands::attach_modem(uint16_t vendor, uint16_t product)
{
    // Only one modem exists at a time, so a second plugged device keeps the first one's emulator.
    if (m_sim.m_modem)
        return;
    char dir[64];
    // The profile directory is named by the IDs as four lowercase hex digits each, so 1a2b:0c3d
    // reads from /system/etc/ppp/1a2b_0c3d.
    snprintf(dir, sizeof(dir), "/system/etc/ppp/%04x_%04x", vendor, product);
    std::string text = m_sim.m_sb.read(std::string(dir) + "/4G-ppp-at");
    // The AT port is the file's first whitespace-delimited word. A file with no such word leaves
    // the terminal without a modem.
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return;
    // find_first_of returns npos when the word runs to the end, and substr then takes the rest of
    // the text.
    std::string at = text.substr(start, text.find_first_of(" \t\r\n", start) - start);
    auto modem = std::make_shared<ModemAtEmu>(m_sim.m_sb, at);
    if (!modem->ok()) {
        m_sim.m_trace.line("sim", "cannot make the modem's AT port " + at);
        return;
    }
    Trace& trace = m_sim.m_trace;
    // Bytes traced with "<-" are what the terminal sent and are rendered as a command. Everything
    // else is rendered as the modem's answer.
    modem->set_trace([&trace](const std::string& dir, const std::string& bytes) {
        trace.line("modem", dir == "<-" ? ModemAtText::command(bytes) : ModemAtText::answer(bytes));
    });
    modem->rejects().set_callback([&trace](const std::string& what) { trace.line("modem", "rejected: " + what); });
    m_sim.m_modem = modem;
    trace.line("sim", "the modem answers AT commands on " + at);
}

int NetworkCommands::modem(const Words& w)
{
    const char* usage = "modem | modem csq N | modem sim ready|pin | modem silent on|off";
    // Every form needs a plugged modem, even the bare status query.
    if (!m_sim.m_modem)
        return report(false, "no modem is plugged (usb plug 1a2b:0c3d)");
    ModemAtEmu& modem = *m_sim.m_modem;
    if (w.size() == 3 && w[1] == "csq") {
        char* end = nullptr;
        long n = strtol(w[2].c_str(), &end, 10);
        // Accepts 0 to kRssiMax or exactly kRssiUnknown. An empty word fails because end stays at
        // its start.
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
    // Each accepted form, including the bare "modem", ends by tracing the modem's state after the
    // change.
    m_sim.m_trace.line("sim", "modem on " + modem.dev() + ": SIM " + (modem.sim_ready() ? "ready" : "waiting for its PIN") +
                                  ", +CSQ " + std::to_string(modem.rssi()) + (modem.silent() ? ", silent" : ""));
    return Simulator::OK;
}

int NetworkCommands::lan(const Words& w)
{
    const char* usage = "lan intruder [IP] | lan probe [IP] | lan twin | lan discover ID";
    arp::Ip4 own{};
    // The terminal's own address is the base for every host, so if it cannot be parsed no lan form
    // works.
    if (w.size() < 2 || !arp::parse_ip(m_sim.m_terminal, &own))
        return bad(usage);
    // The hosts live in the terminal's network, beside it.
    auto beside = [&](uint8_t last) {
        // Keeps the first three octets and swaps the last: a.b.c.100 with 66 becomes a.b.c.66.
        arp::Ip4 a = own;
        a[3] = last;
        return a;
    };
    arp::Ip4 address = own;
    // An optional IP replaces the default target, which is the terminal's own address.
    if ((w[1] == "intruder" || w[1] == "probe") && w.size() == 3 && !arp::parse_ip(w[2], &address))
        return bad(usage);
    if (w[1] == "intruder" && w.size() <= 3) {
        // The intruder sits at .66 of the terminal's network with a fixed MAC. A missing host or a
        // failed send both give the same error text.
        ArpHost* h = m_sim.lan_host("intruder", arp::Mac{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, beside(66));
        return report(h && h->claim(address), "the intruder cannot send its claim");
    }
    if (w[1] == "probe" && w.size() <= 3) {
        ArpHost* h = m_sim.lan_host("prober", arp::Mac{0x02, 0x00, 0x00, 0x00, 0x04, 0x00}, beside(67));
        return report(h && h->probe(address), "the host cannot send its probe");
    }
    if (w[1] == "twin" && w.size() == 2) {
        // The twin copies eth0's current MAC from the sandbox's sysfs file, using its first line
        // only.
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
        // The host is told to answer discovery with the same ID before it sends its own request to
        // the .254 address of the network.
        ArpHost* h = m_sim.lan_host("terminal", arp::Mac{0x02, 0x00, 0x00, 0x00, 0x03, 0x00}, beside(20));
        if (h)
            h->answer_discovery(true, id);
        return report(h && h->discover(id, beside(254)), "the other terminal cannot send its request");
    }
    return bad(usage);
}

int NetworkCommands::peer(const Words& w)
{
    if (w.size() != 3 || (w[1] != "on" && w[1] != "off"))
        return bad("peer off|on ENDPOINT");
    // A BAD result is answered with the endpoint names from peer_urls, and any other status is
    // passed on as it is.
    int rc = m_sim.set_peer(w[2], w[1] == "on");
    if (rc == Simulator::BAD) {
        std::string names;
        for (const std::string& url : m_sim.peer_urls())
            names += " " + url;
        return bad("the endpoints are" + names);
    }
    return rc;
}

}  // namespace vsim
