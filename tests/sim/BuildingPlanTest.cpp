#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildingPlan.h"
#include "dxml.h"

namespace {

std::string file_of(const vsim::Profile& p, const std::string& path)
{
    for (const vsim::ProfileFile& f : p.files)
        if (f.path == path)
            return f.text;
    return "";
}

}  // namespace

// The example building's terminals: each profile's files carry the terminal's room,
// address and MAC, and the identity is the one the daemon makes of that configuration.
TEST(BuildingPlan, ExampleTerminalsGetTheirIdentityAndAddresses)
{
    vsim::BuildingPlan plan;
    std::string error;
    ASSERT_TRUE(plan.load("example", &error)) << error;
    ASSERT_EQ(plan.terminals.size(), 4u);
    EXPECT_EQ(plan.server, "192.168.12.40/24");
    struct Want {
        const char* name;
        const char* identity;
        const char* ip;
        int floor;
        int family;
    } want[] = {{"door", "M00010100000", "192.168.12.100", 0, 0},
                {"flat-101", "S00010101010", "192.168.12.101", 1, 1},
                {"flat-102", "S00010101020", "192.168.12.102", 1, 2},
                {"flat-201", "S00010102010", "192.168.12.201", 2, 1}};
    for (const Want& w : want) {
        const vsim::BuildingTerminal* t = plan.find(w.name);
        ASSERT_TRUE(t) << w.name;
        EXPECT_EQ(t->identity, w.identity);
        dxml sys(file_of(t->profile, "/vesko/cfg/sys.xml").c_str());
        EXPECT_EQ(sys.getInt("/sys/talk/building", -1), 1) << w.name;
        EXPECT_EQ(sys.getInt("/sys/talk/floor", -1), w.floor) << w.name;
        EXPECT_EQ(sys.getInt("/sys/talk/family", -1), w.family) << w.name;
        EXPECT_EQ(sys.getInt("/sys/talk/q210", 0), 1) << w.name;
        EXPECT_STREQ(sys.getText("/sys/talk/server", ""), "192.168.12.40") << w.name;
        dxml lan(file_of(t->profile, "/vesko/cfg/sys_lan.xml").c_str());
        EXPECT_STREQ(lan.getText("/sys/lan/ip", ""), w.ip) << w.name;
        EXPECT_STREQ(lan.getText("/sys/lan/mask", ""), "255.255.255.0") << w.name;
        dxml net(file_of(t->profile, "/vesko/cfg/sys_net.xml").c_str());
        EXPECT_EQ(std::string(net.getText("/net/mac", "")), t->mac) << w.name;
        ASSERT_FALSE(t->profile.interfaces.empty());
        const vsim::Interface& eth0 = t->profile.interfaces[0];
        EXPECT_EQ(eth0.name, "eth0");
        EXPECT_EQ(eth0.address, std::string(w.ip) + "/24");
        EXPECT_EQ(eth0.mac, t->mac);
        EXPECT_TRUE(eth0.peer.empty()) << "the building's server is on its bridge, not on " << w.name << "'s LAN";
        EXPECT_EQ(plan.at(w.ip), t);
    }
    EXPECT_EQ(plan.find("flat-301"), nullptr);
}

// The word "dhcp" puts a line's eth0 on DHCP, every terminal of a ranged line alike;
// without it eth0 is static in the building, even where the profile put it on DHCP.
TEST(BuildingPlan, DhcpWordPutsEth0OnDhcp)
{
    vsim::BuildingPlan plan;
    std::string error;
    ASSERT_TRUE(plan.parse("server 192.168.12.1/24\n"
                           "flat-* indoor 192.168.12.101/24 7A:3E:91:01:01:01 1-1-1-1..2 dhcp\n"
                           "flat-201 indoor-dhcp 192.168.12.103/24 7A:3E:91:01:01:03 1-1-2-1\n",
                           "test", &error))
        << error;
    ASSERT_EQ(plan.terminals.size(), 3u);
    for (const vsim::BuildingTerminal& t : plan.terminals) {
        bool dhcp = t.name != "flat-201";
        EXPECT_EQ(t.dhcp, dhcp) << t.name;
        dxml lan(file_of(t.profile, "/vesko/cfg/sys_lan.xml").c_str());
        EXPECT_EQ(lan.getInt("/sys/lan/dhcp", -1), dhcp ? 1 : 0) << t.name;
        EXPECT_EQ(t.profile.dhcp, dhcp ? std::vector<std::string>{"eth0"} : std::vector<std::string>{}) << t.name;
        // Until the lease, eth0 has no address of its own.
        EXPECT_EQ(t.profile.options().interfaces[0].address.empty(), dhcp) << t.name;
    }
    EXPECT_EQ(plan.server_mask(), "255.255.255.0");
}

// Two terminals on one address: the first of them is the one at that address.
TEST(BuildingPlan, ClashKeepsBothTerminals)
{
    vsim::BuildingPlan plan;
    std::string error;
    ASSERT_TRUE(plan.load("clash", &error)) << error;
    ASSERT_EQ(plan.terminals.size(), 2u);
    EXPECT_EQ(plan.terminals[0].address, plan.terminals[1].address);
    EXPECT_NE(plan.terminals[0].identity, plan.terminals[1].identity);
    EXPECT_EQ(plan.at("192.168.12.101"), &plan.terminals[0]);
}

// A line of many terminals: floors 1 to 12, flats 1 to 4 of each, counted on in room
// order from the line's address and MAC, each with its room, name and identity.
TEST(BuildingPlan, RangeLineMakesOneTerminalPerRoom)
{
    vsim::BuildingPlan plan;
    std::string error;
    ASSERT_TRUE(plan.parse("server 192.168.12.40/24\n"
                           "door-*  door   192.168.12.10/24  7A:3E:91:01:00:00  1-1..2-0-0\n"
                           "flat-*  indoor 192.168.12.101/24 7A:3E:91:01:00:FE  1-1-1..12-1..4\n",
                           "b", &error))
        << error;
    ASSERT_EQ(plan.terminals.size(), 2u + 48u);
    struct Want {
        const char* name;
        const char* address;
        const char* mac;
        int unit, floor, family;
        const char* identity;
    } want[] = {
        {"door-1", "192.168.12.10/24", "7A:3E:91:01:00:00", 1, 0, 0, "M00010100000"},
        {"door-2", "192.168.12.11/24", "7A:3E:91:01:00:01", 2, 0, 0, "M00010200000"},
        {"flat-101", "192.168.12.101/24", "7A:3E:91:01:00:FE", 1, 1, 1, "S00010101010"},
        {"flat-102", "192.168.12.102/24", "7A:3E:91:01:00:FF", 1, 1, 2, "S00010101020"},
        {"flat-201", "192.168.12.105/24", "7A:3E:91:01:01:02", 1, 2, 1, "S00010102010"},
        {"flat-1204", "192.168.12.148/24", "7A:3E:91:01:01:2D", 1, 12, 4, "S00010112040"},
    };
    for (const Want& w : want) {
        const vsim::BuildingTerminal* t = plan.find(w.name);
        ASSERT_TRUE(t) << w.name;
        EXPECT_EQ(t->address, w.address) << w.name;
        EXPECT_EQ(t->mac, w.mac) << w.name;
        EXPECT_EQ(t->unit, w.unit) << w.name;
        EXPECT_EQ(t->floor, w.floor) << w.name;
        EXPECT_EQ(t->family, w.family) << w.name;
        EXPECT_EQ(t->identity, w.identity) << w.name;
        dxml lan(file_of(t->profile, "/vesko/cfg/sys_lan.xml").c_str());
        EXPECT_EQ(std::string(lan.getText("/sys/lan/ip", "")) + "/24", w.address) << w.name;
        dxml net(file_of(t->profile, "/vesko/cfg/sys_net.xml").c_str());
        EXPECT_EQ(std::string(net.getText("/net/mac", "")), w.mac) << w.name;
    }
    EXPECT_EQ(plan.find("flat-105"), nullptr);
    // A large building is summed up in runs of one profile; "all" lists each.
    std::vector<std::string> summary = plan.describe(false);
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_NE(summary[1].find("48 x "), std::string::npos) << summary[1];
    EXPECT_NE(summary[1].find("flat-101 to flat-1204"), std::string::npos) << summary[1];
    EXPECT_NE(summary[1].find("192.168.12.101/24 to 192.168.12.148/24"), std::string::npos) << summary[1];
    EXPECT_EQ(plan.describe(true).size(), 50u);
}

// Lines the plan refuses, each with the reason; a building that runs past its prefix
// or the machine names the limit it reached.
TEST(BuildingPlan, BadLinesNameTheirFault)
{
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"flat-* indoor 192.168.12.250/24 7A:3E:91:01:00:01 1-1-1-1..9\n", "addresses in the prefix"},
        // The broadcast address is no terminal's.
        {"flat-* indoor 192.168.12.254/24 7A:3E:91:01:00:01 1-1-1-1..2\n", "flat-2: 192.168.12.254/24 has no host"},
        {"flat-* indoor 192.168.12.0/24 7A:3E:91:01:00:01 1-1-1-1..2\n", "run out at flat-1:"},
        {"flat-* indoor 10.0.0.1/8 FF:FF:FF:FF:FF:FE 1-1-1-1..3\n", "the MACs run out at flat-3"},
        {"flats indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-1..4\n", "one '*'"},
        {"flat-** indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-1..4\n", "one '*'"},
        {"flat-* indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-1\n", "has none"},
        {"flat-* indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-4..1\n", "a room is"},
        {"flat-* indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-1..100\n", "a room is"},
        {"flat-* indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-+1..2\n", "a room is"},
        {"a-long-name-* indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1..12-1..4\n", "a-long-name-1001"},
        {"flat-1 indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-1 extra\n", "\"extra\" is none of its options"},
        {"flat-* indoor 192.168.12.101/24 7A:3E:91:01:00:01 1-1-1-1..9\nflat-5 indoor 192.168.12.50/24 "
         "7A:3E:91:01:01:01 1-1-2-1\n",
         "b:2: a second terminal named flat-5"},
        {"server 192.168.12.40/24\nflat-* indoor 192.168.12.38/24 7A:3E:91:01:00:01 1-1-1-1..4\n",
         "flat-3 is at 192.168.12.40, the building server's address"},
        // Nearly a million terminals: more than any machine's process table holds.
        {"flat-* indoor 10.0.0.1/8 02:00:00:00:00:01 1-1..99-1..99-1..99\n", "too large for this machine: tasks"},
    };
    for (const Case& c : cases) {
        vsim::BuildingPlan plan;
        std::string error;
        EXPECT_FALSE(plan.parse(c.text, "b", &error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
        EXPECT_EQ(error.compare(0, 2, "b:"), 0) << error;
    }
}
