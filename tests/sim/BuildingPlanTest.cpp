#include <gtest/gtest.h>

#include <string>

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
