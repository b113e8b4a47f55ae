// The interface queries in process, on the sandbox's real interfaces: addresses,
// netmasks from the routing tables, the gateway among the ARP neighbours, carrier,
// the platform's service states, the Ethernet power by board, and the DHCP events.
#include <string.h>

#include <string>
#include <vector>

#include "NetTest.h"
#include "sGpio.h"
#include "sys_board.h"
#include "sys_net.h"
#include "vsim_test.h"

using nettest::joined;

// get_net_ip writes the dotted address of an interface and returns 0. For a missing interface, a
// name too long for the kernel, or a null argument, it returns -1.
TEST(sys_net_query, Addresses)
{
    vsim_run(nettest::options({nettest::eth0("172.20.37.9/20"), nettest::wlan0()}), [](vsim::Sandbox&) {
        char ip[VESKO_IPV4_TEXT] = "";
        EXPECT_EQ(get_net_ip("eth0", ip), 0);
        EXPECT_STREQ(ip, "172.20.37.9");
        // "kept" marks the buffer, so the final check proves that none of the failing calls wrote
        // to it.
        strcpy(ip, "kept");
        EXPECT_EQ(get_net_ip("usb0", ip), -1);
        EXPECT_EQ(get_net_ip("a-name-far-too-long-for-the-kernel", ip), -1);
        EXPECT_EQ(get_net_ip(nullptr, ip), -1);
        EXPECT_EQ(get_net_ip("eth0", nullptr), -1);
        EXPECT_STREQ(ip, "kept");
    });
}

TEST(sys_net_query, NetmasksFromTheRoutingTables)
{
    vsim_run(nettest::options({nettest::eth0("172.20.37.9/20"), nettest::wlan0("10.0.0.5/16")}),
             [](vsim::Sandbox& sb) {
                 // The processor is read first, because the netmask source depends on the platform
                 // and its SDK level.
                 sys_cpu();
                 char mask[VESKO_IPV4_TEXT] = "";
                 sb.ip("route add default via 172.20.32.1 dev eth0");
                 EXPECT_EQ(get_netmask("eth0", mask), 0);
                 EXPECT_STREQ(mask, "255.255.240.0");

                 // Up to SDK 22 from the interface's routes, later from the platform's table.
                 sys_sdk = 22;
                 EXPECT_EQ(get_netmask("wlan0", mask), 0);
                 EXPECT_STREQ(mask, "255.255.0.0");
                 sys_sdk = 25;
                 strcpy(mask, "kept");
                 EXPECT_EQ(get_netmask("wlan0", mask), -1);
                 sb.ip("route add 10.0.0.0/24 dev wlan0 table wlan0");
                 EXPECT_EQ(get_netmask("wlan0", mask), 0);
                 EXPECT_STREQ(mask, "255.255.255.0");

                 strcpy(mask, "kept");
                 sb.clear_commands();
                 // An unknown interface, shell text in the name and null all fail. None of them
                 // runs a command, and none writes the buffer.
                 EXPECT_EQ(get_netmask("usb0", mask), -1);
                 EXPECT_EQ(get_netmask("eth0;reboot", mask), -1);
                 EXPECT_EQ(get_netmask(nullptr, mask), -1);
                 EXPECT_STREQ(mask, "kept");
                 EXPECT_TRUE(nettest::commands(sb).empty());
             });
}

TEST(sys_net_query, GatewayAmongArpNeighbours)
{
    vsim_run(nettest::options({nettest::eth0("192.168.1.20/24")}), [](vsim::Sandbox& sb) {
        char gateway[SYS_NET_TEXT] = "kept";
        EXPECT_EQ(get_net_gateway("eth0", gateway), -1);
        sb.ip("neigh add 192.168.1.7 lladdr 02:00:00:00:00:07 dev eth0 nud permanent");
        EXPECT_EQ(get_net_gateway("eth0", gateway), -1);
        EXPECT_STREQ(gateway, "kept");
        sb.ip("neigh add 192.168.1.254 lladdr 02:00:00:00:00:fe dev eth0 nud permanent");
        // The argument is not used: the question is always about eth0.
        EXPECT_EQ(get_net_gateway(nullptr, gateway), 0);
        EXPECT_STREQ(gateway, "192.168.1.254");
        // A null output buffer gives -1, whatever the interface argument is.
        EXPECT_EQ(get_net_gateway("wlan0", nullptr), -1);
    });
}

TEST(sys_net_query, GatewayNeedsAnOwnAddress)
{
    // eth0 has no address here, so the .254 neighbour is not reported and the buffer is left as it
    // was.
    vsim_run(nettest::options({nettest::eth0("")}), [](vsim::Sandbox& sb) {
        sb.ip("neigh add 192.168.1.254 lladdr 02:00:00:00:00:fe dev eth0 nud permanent");
        char gateway[SYS_NET_TEXT] = "kept";
        EXPECT_EQ(get_net_gateway("eth0", gateway), -1);
        EXPECT_STREQ(gateway, "kept");
    });
}

TEST(sys_net_query, Carrier)
{
    vsim::Interface down = nettest::wlan0();
    down.carrier = false;
    vsim_run(nettest::options({nettest::eth0(), down}), [](vsim::Sandbox& sb) {
        // sys_net_carrier(name, default) returns 1 or 0 for the carrier, or the default when it
        // cannot tell.
        EXPECT_EQ(sys_net_carrier("eth0", 0), 1);
        EXPECT_EQ(sys_net_carrier("wlan0", 1), 0);
        ASSERT_TRUE(sb.set_carrier("eth0", false));
        // Carrier loss reaches the query asynchronously, hence the wait of up to 2000 ms.
        EXPECT_TRUE(vsim::wait_until([] { return sys_net_carrier("eth0", 1) == 0; }, 2000));
        // No such interface, or a name that is not one: the default.
        EXPECT_EQ(sys_net_carrier("usb0", 1), 1);
        EXPECT_EQ(sys_net_carrier("usb0", 0), 0);
        // A name that looks like a path returns the default rather than reading any file it points
        // to.
        EXPECT_EQ(sys_net_carrier("../class/net/eth0", 7), 7);
        EXPECT_EQ(sys_net_carrier(nullptr, 7), 7);
        // A link that is down cannot tell: the default.
        sb.ip("link set dev wlan0 down");
        EXPECT_EQ(sys_net_carrier("wlan0", 5), 5);
    });
}

TEST(sys_net_query, ServiceStates)
{
    vsim_run(nettest::options({}), [](vsim::Sandbox& sb) {
        // Each service state is read from the init.svc property of its service, and only the exact
        // value running counts.
        EXPECT_EQ(sys_eth1_running() + sys_usb0_running() + sys_modem_running(), 0);
        sb.set_property("init.svc.dhcpcd_eth1", "running");
        sb.set_property("init.svc.dhcpcd_usb0", "stopped");
        sb.set_property("init.svc.pppd_modem", "running");
        EXPECT_EQ(sys_eth1_running(), 1);
        EXPECT_EQ(sys_usb0_running(), 0);
        EXPECT_EQ(sys_modem_running(), 1);
        sb.set_property("init.svc.pppd_modem", "runningx");
        EXPECT_EQ(sys_modem_running(), 0);
    });
}

// The Ethernet supply by processor family, on the door station only.
TEST(sys_net_query, EthernetPowerByBoard)
{
    // Each case names a hardware string, the GPIO group and line that power eth0 on that board,
    // and the value written when on.
    struct Case {
        const char* hardware;
        const char* group;
        const char* line;
        int on;  // the value "on" sets
    };
    // sun8i's line takes 3300 when on, where every other family takes 1.
    const Case cases[] = {
        {"sun7i", "usbc1", "usb_drv_vbus_gpio", 1},
        {"sun8i", "AXP", "axp22_dldo1", 3300},
        {"Rockchip RK3288", "rk", "usb_eth", 1},
        {"Rockchip RK3368", "rk", "usb_eth", 1},
        {"sun4i", "AXP", "LDO3", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        vsim_run(vsim_board(c.hardware), [&](vsim::Sandbox& sb) {
            sys_mode = SYS_NORMAL;
            // In SYS_NORMAL, sys_eth0_power makes no GPIO call. In SYS_PANEL it sets the board's
            // line to the on value, and to 0 when turned off.
            sys_eth0_power(1);
            EXPECT_TRUE(sb.gpio().calls().empty());
            sys_mode = SYS_PANEL;
            sys_eth0_power(1);
            EXPECT_EQ(sb.gpio().value(c.group, c.line), c.on);
            sys_eth0_power(0);
            EXPECT_EQ(sb.gpio().value(c.group, c.line), 0);
            EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
        });
    }
    // RK3568 has no entry in the table and makes no call, even in panel mode.
    vsim_run(vsim_board("Rockchip RK3568"), [](vsim::Sandbox& sb) {
        sys_mode = SYS_PANEL;
        sys_eth0_power(1);
        EXPECT_TRUE(sb.gpio().calls().empty());
    });
}

// sys_dhcpcd builds the uplink rules only for usb interfaces and only for the listed reasons. A
// build is recognised by its first command flushing table 210.
TEST(sys_net_query, DhcpEventsOfUsbAdaptersOnly)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        sys_cpu();
        nettest::lan_static(sb);
        struct {
            const char* dev;
            const char* reason;
            bool builds;
        } cases[] = {
            {"usb0", "renew", true},   {"usb0", "BOUND", true},     {"usb0", "Rebind", true},
            {"usb0", "INFORM", true},  {"usb0", "REBOOT", true},    {"usb0", "TIMEOUT", true},
            {"usb1", "BOUND", true},   {"eth1", "BOUND", false},    {"usb0", "EXPIRE", false},
            {"usb0", "BOUNDX", false}, {"usb0", "", false},         {"wlan0", "RENEW", false},
            {nullptr, "BOUND", false}, {"usb0", nullptr, false},    {"usb0;reboot", "BOUND", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.dev ? c.dev : "(null)") + " " + (c.reason ? c.reason : "(null)"));
            sb.clear_commands();
            sys_dhcpcd(c.dev, c.reason);
            std::vector<std::string> got = nettest::commands(sb);
            EXPECT_EQ(!got.empty() && got[0] == "busybox ip route flush table 210", c.builds) << joined(got);
        }
    });
}
