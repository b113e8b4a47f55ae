#pragma once

// Network tests: the terminal's interfaces as the tests need them, the platform
// commands the daemon ran, and what the kernel holds afterwards (rules, tables,
// addresses, MACs), read back with iproute2 in the terminal's namespace.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sandbox.h"

namespace nettest {

// eth0 on the building LAN, the gateway 192.168.1.1 at its far end.
inline vsim::Interface eth0(const std::string& address = "192.168.1.100/24")
{
    vsim::Interface i;
    i.name = "eth0";
    i.address = address;
    i.peer = "192.168.1.1/24";
    return i;
}

// Wi-Fi with its access point's router 10.0.0.1 at the far end.
inline vsim::Interface wlan0(const std::string& address = "10.0.0.5/24")
{
    vsim::Interface i;
    i.name = "wlan0";
    i.address = address;
    i.peer = "10.0.0.1/24";
    return i;
}

// A USB network adapter or second Ethernet without an address of its own: the LAN end
// 192.168.50.1 (or .60.1 for eth1) waits with a DHCP server.
inline vsim::Interface uplink(const std::string& name)
{
    vsim::Interface i;
    i.name = name;
    i.peer = name == "eth1" ? "192.168.60.1/24" : "192.168.50.1/24";
    return i;
}

inline vsim::DhcpPool pool(const std::string& name)
{
    vsim::DhcpPool p;
    std::string net = name == "eth1" ? "192.168.60." : "192.168.50.";
    p.ifname = name;
    p.first = net + "100";
    p.last = net + "150";
    p.router = net + "1";
    p.dns = net + "53";
    return p;
}

// The modem's PPP link: 10.64.1.2 here, its peer 10.64.0.1.
inline void ppp0(vsim::Sandbox& sb)
{
    ASSERT_TRUE(sb.add_point_to_point("ppp0", "10.64.1.2", "10.64.0.1"));
}

inline vsim::Options options(const std::vector<vsim::Interface>& interfaces,
                             const std::string& hardware = "Rockchip RK3288")
{
    vsim::Options o;
    o.cpuinfo = "processor\t: 0\nHardware\t: " + hardware + "\n";
    o.interfaces = interfaces;
    return o;
}

// The lines of a text, each without blanks at its end; empty lines left out.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(start, end - start);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r'))
            l.pop_back();
        if (!l.empty())
            out.push_back(l);
        start = end + 1;
    }
    return out;
}

// The routing rules, as "pref: selector lookup table" with one blank after the colon.
inline std::vector<std::string> rules(vsim::Sandbox& sb)
{
    std::vector<std::string> out;
    for (std::string l : lines(sb.ip("rule show"))) {
        size_t tab = l.find(":\t");
        if (tab != std::string::npos)
            l.replace(tab, 2, ": ");
        out.push_back(l);
    }
    return out;
}

// The rules the daemon makes, without the kernel's own three.
inline std::vector<std::string> own_rules(vsim::Sandbox& sb)
{
    std::vector<std::string> out;
    for (const std::string& r : rules(sb))
        if (r.compare(0, 3, "0: ") != 0 && r.compare(0, 7, "32766: ") != 0 && r.compare(0, 7, "32767: ") != 0)
            out.push_back(r);
    return out;
}

inline std::vector<std::string> table(vsim::Sandbox& sb, const std::string& name)
{
    return lines(sb.ip("route show table " + name));
}

// The MAC of a terminal interface as the kernel has it, in upper case.
inline std::string mac_of(vsim::Sandbox& sb, const std::string& dev)
{
    std::string text = sb.read("/sys/class/net/" + dev + "/address");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (char& c : text)
        if (c >= 'a' && c <= 'f')
            c = char(c - 'a' + 'A');
    return text;
}

// The IPv4 addresses with their lengths ("192.168.1.100/24") of a terminal interface.
inline std::vector<std::string> addresses(vsim::Sandbox& sb, const std::string& dev)
{
    std::vector<std::string> out;
    for (const std::string& l : lines(sb.ip("-4 -o addr show dev " + dev))) {
        size_t at = l.find(" inet ");
        if (at == std::string::npos)
            continue;
        size_t from = at + 6;
        size_t end = l.find(' ', from);
        out.push_back(l.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    return out;
}

// The commands logged since the log was last cleared, those of the DHCP client's
// callback left out (it runs beside the daemon on its own time).
inline std::vector<std::string> commands(vsim::Sandbox& sb)
{
    std::vector<std::string> out;
    for (const std::string& c : sb.commands())
        if (c.compare(0, 13, "setprop dhcp.") != 0)
            out.push_back(c);
    return out;
}

inline std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& l : v)
        s += "  " + l + "\n";
    return s;
}

// Static eth0 settings in the settings application's file.
inline void lan_static(vsim::Sandbox& sb, const std::string& ip = "192.168.1.100",
                       const std::string& mask = "255.255.255.0", const std::string& gateway = "192.168.1.1")
{
    ASSERT_TRUE(sb.write("/vesko/cfg/sys_lan.xml", "<sys><lan><dhcp>0</dhcp><ip>" + ip + "</ip><mask>" + mask +
                                                      "</mask><gateway>" + gateway + "</gateway></lan></sys>"));
}

inline void lan_dhcp(vsim::Sandbox& sb)
{
    ASSERT_TRUE(sb.write("/vesko/cfg/sys_lan.xml", "<sys><lan><dhcp>1</dhcp></lan></sys>"));
}

// The platform's own routes of the Wi-Fi network, which it keeps in table "wlan0".
inline void wifi_table(vsim::Sandbox& sb)
{
    sb.ip("route add 10.0.0.0/24 dev wlan0 table wlan0");
    sb.ip("route add default via 10.0.0.1 dev wlan0 table wlan0");
}

}  // namespace nettest
