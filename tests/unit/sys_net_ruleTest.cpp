// Policy routing in process, on the sandbox's real interfaces: each build is checked
// twice, by the commands it ran and by the rules and tables the kernel holds after.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NetTest.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_net_rule.h"
#include "vsim_test.h"

using nettest::joined;
using Lines = std::vector<std::string>;

namespace {

// These are the commands of a Wi-Fi teardown. Table 230 is flushed along with prefs 9001 and 9002.
// Table 250 is flushed along with both 8001/8002 and 10001/10002, so whichever talk network was
// built is removed.
const Lines kWifiStop = {
    "busybox ip route flush table 230", "busybox ip rule del pref 9001",  "busybox ip rule del pref 9002",
    "busybox ip route flush table 250", "busybox ip rule del pref 8001",  "busybox ip rule del pref 8002",
    "busybox ip rule del pref 10001",   "busybox ip rule del pref 10002",
};

// This is the teardown that every ip_rule_start runs first: the three tables, then the whole main
// table and every rule.
const Lines kRuleStop = {
    "busybox ip route flush table 210", "busybox ip route flush table 230", "busybox ip route flush table 250",
    "busybox ip route flush all",       "busybox ip rule flush",
};

// The lists are concatenated in order to assemble an expected command sequence.
Lines cat(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const Lines& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The platform on an SDK level, after start-up read the processor.
void platform(int sdk)
{
    // sys_sdk is set after sys_cpu(), so the level given here is the last one written.
    sys_cpu();
    sys_sdk = sdk;
}

// A build of the Ethernet/Wi-Fi rule set with static eth0 and Wi-Fi in its table.
void build_for(vsim::Sandbox& sb, int talk_net)
{
    platform(25);
    nettest::lan_static(sb);
    nettest::wifi_table(sb);
    sys_talk_net = talk_net;
    // The log is cleared just before the build, so the recorded commands start with its first
    // read.
    sb.clear_commands();
    sys_wifi_rule_start();
}

// This is the part of every Ethernet/Wi-Fi build that follows the teardown. eth0 gets its static
// settings, plus table 230 with pref 9001 (from its address), pref 9002 (to its subnet) and a
// default route. wlan0's connected route then goes into table 250.
const Lines kEth0Build = {
    "busybox ifconfig eth0 192.168.1.100 netmask 255.255.255.0 up",
    "busybox ip route add 192.168.1.0/24 dev eth0 src 192.168.1.100 table 230",
    "busybox ip rule add from 192.168.1.100 table 230 pref 9001",
    "busybox ip rule add to 192.168.1.0/24 table 230 pref 9002",
    "busybox ip route add default dev eth0 via 192.168.1.1 table 230",
    "busybox ifconfig wlan0 10.0.0.5 netmask 255.255.255.0 up",
    "busybox ip route add 10.0.0.0/24 dev wlan0 src 10.0.0.5 table 250",
};

}  // namespace

TEST(sys_net_rule, TalkOverWifi)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        // With talk network 1, table 250 also gets the Wi-Fi default route and prefs 8001/8002.
        // These sort before eth0's 9001/9002, so Wi-Fi's rules are matched first.
        build_for(sb, 1);
        // On SDK 25 the build first reads the wlan0 table, then runs the full teardown, then
        // builds.
        Lines expected = cat({{"busybox ip route show table wlan0"}, kWifiStop, kEth0Build,
                              {"busybox ip route add default dev wlan0 via 10.0.0.1 table 250",
                               "busybox ip rule add from 10.0.0.5 table 250 pref 8001",
                               "busybox ip rule add to 10.0.0.0/24 table 250 pref 8002"}});
        EXPECT_EQ(joined(nettest::commands(sb)), joined(expected));
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"8001: from 10.0.0.5 lookup 250",
                                                          "8002: from all to 10.0.0.0/24 lookup 250",
                                                          "9001: from 192.168.1.100 lookup 230",
                                                          "9002: from all to 192.168.1.0/24 lookup 230"}));
        EXPECT_EQ(joined(nettest::table(sb, "230")),
                  joined({"default via 192.168.1.1 dev eth0",
                          "192.168.1.0/24 dev eth0 scope link src 192.168.1.100"}));
        EXPECT_EQ(joined(nettest::table(sb, "250")),
                  joined({"default via 10.0.0.1 dev wlan0", "10.0.0.0/24 dev wlan0 scope link src 10.0.0.5"}));
        // A finished build sets sys_talk_net_done, clears the executing flag and leaves the retry
        // count at 0.
        EXPECT_EQ(sys_talk_net_done, 1);
        EXPECT_EQ(wifi_rule_executing, 0);
        EXPECT_EQ(sys_wifi_rule_start_retry_count, 0);
    });
}

TEST(sys_net_rule, TalkOverEthernet)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        // With talk network 0, wlan0's rules move to 10001/10002, after eth0's, and table 250 gets
        // no default route.
        build_for(sb, 0);
        Lines expected = cat({{"busybox ip route show table wlan0"}, kWifiStop, kEth0Build,
                              {"busybox ip rule add from 10.0.0.5 table 250 pref 10001",
                               "busybox ip rule add to 10.0.0.0/24 table 250 pref 10002"}});
        EXPECT_EQ(joined(nettest::commands(sb)), joined(expected));
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"9001: from 192.168.1.100 lookup 230",
                                                          "9002: from all to 192.168.1.0/24 lookup 230",
                                                          "10001: from 10.0.0.5 lookup 250",
                                                          "10002: from all to 10.0.0.0/24 lookup 250"}));
        EXPECT_EQ(joined(nettest::table(sb, "250")), joined({"10.0.0.0/24 dev wlan0 scope link src 10.0.0.5"}));

        // Over the Wi-Fi then, and the kernel follows.
        sys_talk_net = 1;
        sys_wifi_rule_stop();
        sys_wifi_rule_start();
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"8001: from 10.0.0.5 lookup 250",
                                                          "8002: from all to 10.0.0.0/24 lookup 250",
                                                          "9001: from 192.168.1.100 lookup 230",
                                                          "9002: from all to 192.168.1.0/24 lookup 230"}));
    });
}

TEST(sys_net_rule, OldPlatformTakesWifiNetmaskFromItsRoutesAndGatewayFromDhcp)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        // On SDK 22 the Wi-Fi netmask comes from wlan0's own routes. Table 250's default route
        // takes its gateway from eth0_gateway, which is set here to 10.0.0.1.
        platform(22);
        nettest::lan_static(sb);
        snprintf(eth0_gateway, sizeof(eth0_gateway), "%s", "10.0.0.1");
        sys_talk_net = 1;
        sb.clear_commands();
        sys_wifi_rule_start();
        Lines got = nettest::commands(sb);
        ASSERT_FALSE(got.empty());
        // The first command is the SDK 22 read, and the build ends with pref 8002, as a
        // talk-over-Wi-Fi build does.
        EXPECT_EQ(got[0], "busybox ip route show dev wlan0");
        EXPECT_EQ(got.back(), "busybox ip rule add to 10.0.0.0/24 table 250 pref 8002");
        EXPECT_EQ(joined(nettest::table(sb, "250")),
                  joined({"default via 10.0.0.1 dev wlan0", "10.0.0.0/24 dev wlan0 scope link src 10.0.0.5"}));
    });
}

TEST(sys_net_rule, WifiGoneOnSdk23TakesTheSetDownAgain)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        // wlan0 is absent but wlan0_connected says 1. The build ends with the full teardown,
        // leaving no own rules and table 230 empty.
        platform(23);
        nettest::lan_static(sb);
        wlan0_connected = 1;
        sys_talk_net = 1;
        sb.clear_commands();
        sys_wifi_rule_start();
        Lines got = nettest::commands(sb);
        ASSERT_GE(got.size(), kWifiStop.size());
        EXPECT_EQ(joined(Lines(got.end() - long(kWifiStop.size()), got.end())), joined(kWifiStop));
        EXPECT_TRUE(nettest::own_rules(sb).empty()) << joined(nettest::own_rules(sb));
        EXPECT_TRUE(nettest::table(sb, "230").empty());
    });
}

TEST(sys_net_rule, RequestsTooCloseAreRefused)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        platform(25);
        nettest::lan_static(sb);
        nettest::wifi_table(sb);
        // Each request right after a whole second of the terminal's clock, so that the
        // time a build takes cannot carry it into the next second.
        const int64_t t0 = sb.now() + 100;
        sb.clock_set(t0);
        // The arguments, as these tests use them, are: talk network, Wi-Fi connected, force.
        sys_net_rule_set(1, 1, 0);
        ASSERT_EQ(sys_talk_net, 1);
        ASSERT_EQ(wlan0_connected, 1);

        // One second later: refused, and nothing changes, not even the Wi-Fi state.
        sb.clock_set(t0 + 1);
        sb.clear_commands();
        testing::internal::CaptureStdout();
        sys_net_rule_set(0, 0, 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Too soon! Please wait before calling this method again."), std::string::npos) << out;
        EXPECT_TRUE(nettest::commands(sb).empty()) << joined(nettest::commands(sb));
        EXPECT_EQ(sys_talk_net, 1);
        EXPECT_EQ(wlan0_connected, 1);

        // The refused request did not restart the window: two seconds after the taken one.
        sb.clock_set(t0 + 2);
        // This is two seconds after the accepted request at t0. The rejected one at t0+1 did not
        // move the window.
        sys_net_rule_set(0, 1, 0);
        EXPECT_EQ(sys_talk_net, 0);
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"9001: from 192.168.1.100 lookup 230",
                                                          "9002: from all to 192.168.1.0/24 lookup 230",
                                                          "10001: from 10.0.0.5 lookup 250",
                                                          "10002: from all to 10.0.0.0/24 lookup 250"}));

        // The window is a distance either way, as every interval of the daemon: a clock
        // set back by a second is refused, one set back by an hour is not.
        sb.clock_set(t0 + 1);
        sb.clear_commands();
        testing::internal::CaptureStdout();
        sys_net_rule_set(1, 1, 1);
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Too soon!"), std::string::npos);
        EXPECT_TRUE(nettest::commands(sb).empty());
        EXPECT_EQ(sys_talk_net, 0);

        // The clock set back by an hour is far from t0, so the request is accepted and becomes the
        // new reference. The next one, a second later, is then rejected.
        sb.clock_set(t0 - 3600);
        testing::internal::CaptureStdout();
        sys_net_rule_set(1, 1, 1);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Too soon!"), std::string::npos) << out;
        EXPECT_EQ(sys_talk_net, 1);
        // And the next one is measured from the set-back time.
        sb.clock_set(t0 - 3599);
        testing::internal::CaptureStdout();
        sys_net_rule_set(0, 1, 1);
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Too soon!"), std::string::npos);
        EXPECT_EQ(sys_talk_net, 1);
    });
}

TEST(sys_net_rule, RequestDuringRecoveryOrBuildWaits)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        platform(25);
        nettest::lan_static(sb);
        struct {
            const char* name;
            int reset;
            int executing;
        } cases[] = {{"recovery pending", 1, 0}, {"build running", 0, 1}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case moves the clock well past the previous request, so the spacing check
            // cannot be what stops it.
            sb.clock_advance(5000000);
            sys_eth0_reset = c.reset;
            wifi_rule_executing = c.executing;
            rule_change_waitting = 0;
            sb.clear_commands();
            sys_net_rule_set(1, 1, 0);
            // The request is only recorded. rule_change_waitting becomes 1 and the Wi-Fi state is
            // stored, but the talk network stays -1 and nothing runs.
            EXPECT_EQ(rule_change_waitting, 1);
            EXPECT_EQ(wlan0_connected, 1);
            EXPECT_EQ(sys_talk_net, -1);
            EXPECT_TRUE(nettest::commands(sb).empty());
            EXPECT_TRUE(nettest::own_rules(sb).empty());
            // This is cleared so the next case shows its own write of wlan0_connected.
            wlan0_connected = 0;
        }
        // The global flags are restored so the sandbox ends without a pending recovery or build.
        sys_eth0_reset = 0;
        wifi_rule_executing = 0;
    });
}

TEST(sys_net_rule, SameSelectionWithoutForceIsNothingToDo)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        platform(25);
        nettest::lan_static(sb);
        nettest::wifi_table(sb);
        sys_net_rule_set(1, 1, 0);
        ASSERT_FALSE(nettest::own_rules(sb).empty());
        sb.clock_advance(2000000);
        sb.clear_commands();
        // The same selection without force is accepted by the clock but runs no command.
        sys_net_rule_set(1, 1, 0);
        EXPECT_TRUE(nettest::commands(sb).empty());
        // force rebuilds the same selection.
        sb.clock_advance(2000000);
        sys_net_rule_set(1, 1, 1);
        // A forced rebuild runs a stop, then the build with its read, its own teardown, kEth0Build
        // and three wlan0 commands: 8 + 1 + 8 + 7 + 3 = 27.
        EXPECT_EQ(nettest::commands(sb).size(), 2 * kWifiStop.size() + 1 + kEth0Build.size() + 3);
    });
}

// DHCP on eth0 but no address, on a platform that does nothing between attempts: two
// attempts at once, then the talk network is none and the counter 1; after a second
// such failure the next build only resets the counter.
TEST(sys_net_rule, RetryCounter)
{
    vsim_run(nettest::options({nettest::eth0(""), nettest::wlan0()}, "Rockchip RK3568"), [](vsim::Sandbox& sb) {
        platform(25);
        ASSERT_EQ(sys_cpu(), SYS_RK3568);
        nettest::lan_dhcp(sb);
        sys_talk_net = 1;
        sb.clear_commands();
        sys_wifi_rule_start();
        // eth0's netmask is the interface's own, read without a command.
        Lines one_attempt = {"busybox ip route show table wlan0"};
        // Each attempt is only the wlan0 read. Without an address, eth0's build stops before
        // running any command.
        EXPECT_EQ(joined(nettest::commands(sb)), joined(cat({one_attempt, one_attempt})));
        EXPECT_EQ(sys_talk_net, -1);
        EXPECT_EQ(sys_wifi_rule_start_retry_count, 1);
        EXPECT_EQ(sys_talk_net_done, 1);
        EXPECT_EQ(wifi_rule_executing, 0);
        // A second failed start makes the count 2. The third start then only resets it to 0 and
        // runs nothing.
        sys_wifi_rule_start();
        EXPECT_EQ(sys_wifi_rule_start_retry_count, 2);
        sb.clear_commands();
        sys_wifi_rule_start();
        EXPECT_EQ(sys_wifi_rule_start_retry_count, 0);
        EXPECT_TRUE(nettest::commands(sb).empty());
        EXPECT_TRUE(nettest::own_rules(sb).empty());
    });
}

// The build that the counter drops still ends the request it belonged to: a later
// request without force is carried out once eth0 has its settings.
TEST(sys_net_rule, DroppedBuildLeavesLaterRequestsTheirTurn)
{
    vsim_run(nettest::options({nettest::eth0(""), nettest::wlan0()}, "Rockchip RK3568"), [](vsim::Sandbox& sb) {
        platform(25);
        nettest::lan_dhcp(sb);
        nettest::wifi_table(sb);
        sys_wifi_rule_start();
        sys_wifi_rule_start();
        // The counter is at 2, so the build of the next request is the one dropped.
        ASSERT_EQ(sys_wifi_rule_start_retry_count, 2);
        const int64_t t0 = sb.now() + 100;
        sb.clock_set(t0);
        sys_net_rule_set(1, 1, 0);
        // The dropped build still sets sys_talk_net_done, resets the counter and builds no rules.
        EXPECT_EQ(sys_wifi_rule_start_retry_count, 0);
        EXPECT_EQ(sys_talk_net_done, 1);
        EXPECT_TRUE(nettest::own_rules(sb).empty());

        // eth0 gets its address. Two seconds after t0, a request without force then builds.
        sb.ip("addr add 192.168.1.100/24 dev eth0");
        sb.clock_set(t0 + 2);
        sys_net_rule_set(0, 1, 0);
        EXPECT_EQ(sys_talk_net, 0);
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"9001: from 192.168.1.100 lookup 230",
                                                          "9002: from all to 192.168.1.0/24 lookup 230",
                                                          "10001: from 10.0.0.5 lookup 250",
                                                          "10002: from all to 10.0.0.0/24 lookup 250"}));
    });
}

// What each platform does after an attempt without eth0's settings.
TEST(sys_net_rule, AttemptsWithoutEth0ByPlatform)
{
    struct Case {
        const char* hardware;
        int sdk;
        Lines between;  // after each attempt's reads
        Lines after;    // after both attempts
    };
    // This is the eth0 down/up that sun50iw10p1 runs after each attempt.
    const Lines x10_bounce = {"busybox ifconfig eth0 down", "busybox ifconfig eth0 up"};
    // RK3368 and RK3288 on SDK 22 only tear down between attempts. RK3288 on SDK 23 also remounts
    // /system, and sun8i bounces eth0 once after both attempts.
    std::vector<Case> cases = {
        {"Rockchip RK3368", 29, kWifiStop, {}},
        {"sun50iw10p1", 25, cat({kWifiStop, x10_bounce}), {}},
        {"Rockchip RK3288", 22, kWifiStop, {}},
        {"sun8i", 22, kWifiStop, {"busybox ifconfig eth0 down", "busybox ifconfig eth0 up"}},
        {"Rockchip RK3288", 23, cat({kWifiStop, {"mount -o remount,r /system"}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hardware) + " SDK " + std::to_string(c.sdk));
        vsim_run(nettest::options({nettest::eth0(""), nettest::wlan0()}, c.hardware), [&](vsim::Sandbox& sb) {
            // The SDK level decides the processor family too ("sun8i" on 23, "rk3368" on 29).
            sb.write("/var/etc/sdk.txt", std::to_string(c.sdk));
            platform(c.sdk);
            nettest::lan_static(sb, "");
            sb.clear_commands();
            sys_wifi_rule_start();
            // From SDK 23 up, the read is of the wlan0 table. Below 23 it is of wlan0's routes.
            Lines read = c.sdk >= 23 ? Lines{"busybox ip route show table wlan0"}
                                     : Lines{"busybox ip route show dev wlan0"};
            // The expected sequence is read then between-commands, twice, then the after-commands.
            EXPECT_EQ(joined(nettest::commands(sb)), joined(cat({read, c.between, read, c.between, c.after})));
            // The two attempts within one start count as one failure.
            EXPECT_EQ(sys_wifi_rule_start_retry_count, 1);
        });
    }
}

// On SDK 23 with DHCP the DHCP client runs on eth0 between attempts: a real lease from
// the LAN's server, whose router the callback reports, and the second attempt builds.
TEST(sys_net_rule, Sdk23LearnsTheGatewayFromDhcp)
{
    vsim::Interface e = nettest::eth0("");
    // peer is the LAN side's address, where the DHCP server answers.
    e.peer = "192.168.70.1/24";
    vsim_run(nettest::options({e}), [](vsim::Sandbox& sb) {
        // The server leases .100 to .110 and reports .1 as the router.
        vsim::DhcpPool p;
        p.ifname = "eth0";
        p.first = "192.168.70.100";
        p.last = "192.168.70.110";
        p.router = "192.168.70.1";
        ASSERT_TRUE(sb.serve_dhcp(p));
        platform(23);
        nettest::lan_dhcp(sb);
        sys_talk_net = 0;
        sb.clear_commands();
        sys_wifi_rule_start();
        // The udhcpc callback reports the router, which ends up in eth0_gateway.
        EXPECT_STREQ(eth0_gateway, "192.168.70.1");
        Lines got = nettest::commands(sb);
        EXPECT_NE(std::find(got.begin(), got.end(), "busybox udhcpc -b -s /vesko/bin/udhcpc_callback.script -i eth0"),
                  got.end())
            << joined(got);
        EXPECT_EQ(sys_wifi_rule_start_retry_count, 0);
        // The server picks the address from its range.
        std::string leased = sb.property("dhcp.eth0.ipaddress");
        // Only the prefix is checked, because the server picks the address within its range.
        ASSERT_EQ(leased.compare(0, 11, "192.168.70."), 0) << leased;
        EXPECT_EQ(nettest::addresses(sb, "eth0"), Lines{leased + "/24"});
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"9001: from " + leased + " lookup 230",
                                                          "9002: from all to 192.168.70.0/24 lookup 230"}));
        EXPECT_EQ(joined(nettest::table(sb, "230")),
                  joined({"default via 192.168.70.1 dev eth0",
                          "192.168.70.0/24 dev eth0 scope link src " + leased}));
    });
}

// ip_rule_start builds the uplink set. Table 210 holds eth0's LAN with prefs 9011/9012. Table 230
// holds the uplink with 9031 (from its address) and 9032 (to everything). The uplink's DNS
// follows.
TEST(sys_net_rule, UplinkOverUsbAdapter)
{
    vsim::Interface usb = nettest::uplink("usb0");
    usb.address = "192.168.50.100/24";
    vsim_run(nettest::options({nettest::eth0(), usb}), [](vsim::Sandbox& sb) {
        platform(25);
        nettest::lan_static(sb);
        // The uplink's address, gateway, mask and DNS are all read from the dhcp.usb0 properties.
        sb.set_property("dhcp.usb0.ipaddress", "192.168.50.100");
        sb.set_property("dhcp.usb0.gateway", "192.168.50.1");
        sb.set_property("dhcp.usb0.mask", "255.255.255.0");
        sb.set_property("dhcp.usb0.dns1", "192.168.50.53");
        sb.clear_commands();
        ip_rule_start("usb0");
        Lines expected = cat({kRuleStop,
                              {"busybox ip route add 192.168.1.0/24 dev eth0 src 192.168.1.100 table 210",
                               "busybox ip rule add from 192.168.1.100 table 210 pref 9011",
                               "busybox ip rule add to 192.168.1.0/24 table 210 pref 9012",
                               "busybox ip route add default via 192.168.1.1 dev eth0 table 210",
                               "busybox ip route add 192.168.50.0/24 dev usb0 src 192.168.50.100 table 230",
                               "busybox ip rule add from 192.168.50.100 table 230 pref 9031",
                               "busybox ip rule add to 0.0.0.0/0 table 230 pref 9032",
                               "busybox ip route add default via 192.168.50.1 dev usb0 table 230",
                               "ndc resolver setnetdns usb0  192.168.50.53", "setprop net.dns1 192.168.50.53"}});
        EXPECT_EQ(joined(nettest::commands(sb)), joined(expected));
        // "flush all" took the kernel's own routes of the main table too.
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"9011: from 192.168.1.100 lookup 210",
                                                          "9012: from all to 192.168.1.0/24 lookup 210",
                                                          "9031: from 192.168.50.100 lookup 230",
                                                          "9032: from all lookup 230"}));
        EXPECT_EQ(joined(nettest::table(sb, "210")),
                  joined({"default via 192.168.1.1 dev eth0",
                          "192.168.1.0/24 dev eth0 scope link src 192.168.1.100"}));
        EXPECT_EQ(joined(nettest::table(sb, "230")),
                  joined({"default via 192.168.50.1 dev usb0",
                          "192.168.50.0/24 dev usb0 scope link src 192.168.50.100"}));
        // The resolver file and net.dns1 both carry the DHCP DNS. /var/etc/eth1 records the
        // uplink's address with mode 0777.
        EXPECT_EQ(sb.read("/sim/run/ndc/resolver.usb0"), "192.168.50.53\n");
        EXPECT_EQ(sb.property("net.dns1"), "192.168.50.53");
        EXPECT_EQ(sb.read("/var/etc/eth1"), "192.168.50.100");
        EXPECT_EQ(sb.mode("/var/etc/eth1"), 0777);
    });
}

// eth0 on DHCP, its lease from the LAN's server: every uplink build (the first lease
// of usb0, and a renewal) leaves table 210 whole, though the flush before it takes
// eth0's connected route out of the main table.
TEST(sys_net_rule, UplinkKeepsDhcpEth0sLanWhole)
{
    vsim::Interface e = nettest::eth0("");
    e.peer = "192.168.70.1/24";
    vsim::Interface usb = nettest::uplink("usb0");
    usb.address = "192.168.50.100/24";
    vsim_run(nettest::options({e, usb}), [](vsim::Sandbox& sb) {
        vsim::DhcpPool p;
        p.ifname = "eth0";
        p.first = "192.168.70.100";
        p.last = "192.168.70.110";
        p.router = "192.168.70.1";
        ASSERT_TRUE(sb.serve_dhcp(p));
        platform(25);
        nettest::lan_dhcp(sb);
        // get_dhcp_ip_gateway takes eth0's lease from the server and returns 0 when it succeeds.
        ASSERT_EQ(get_dhcp_ip_gateway(), 0);
        std::string leased = sb.property("dhcp.eth0.ipaddress");
        ASSERT_EQ(leased.compare(0, 11, "192.168.70."), 0) << leased;
        sb.set_property("dhcp.usb0.ipaddress", "192.168.50.100");
        sb.set_property("dhcp.usb0.gateway", "192.168.50.1");
        sb.set_property("dhcp.usb0.mask", "255.255.255.0");
        // The same build runs twice. The second must find eth0's LAN again, although the first
        // build's flush took its route out of the main table.
        for (const char* build : {"lease", "renewal"}) {
            SCOPED_TRACE(build);
            ip_rule_start("usb0");
            EXPECT_EQ(joined(nettest::table(sb, "210")),
                      joined({"default via 192.168.70.1 dev eth0",
                              "192.168.70.0/24 dev eth0 scope link src " + leased}));
            EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"9011: from " + leased + " lookup 210",
                                                              "9012: from all to 192.168.70.0/24 lookup 210",
                                                              "9031: from 192.168.50.100 lookup 230",
                                                              "9032: from all lookup 230"}));
            // The LAN's neighbours are reached over eth0, the rest over the uplink.
            EXPECT_NE(sb.ip("route get 192.168.70.1 from " + leased).find("dev eth0"), std::string::npos);
            EXPECT_NE(sb.ip("route get 192.168.70.9").find("dev eth0"), std::string::npos);
        }
    });
}

// eth0's lease from the platform's DHCP client service, the daemon never having run a
// client itself: table 210's default route goes via the router of that lease.
TEST(sys_net_rule, UplinkTakesTheRouterOfThePlatformsEth0Lease)
{
    vsim::Interface e = nettest::eth0("");
    e.peer = "192.168.70.1/24";
    vsim::Interface usb = nettest::uplink("usb0");
    usb.address = "192.168.50.100/24";
    vsim_run(nettest::options({e, usb}), [](vsim::Sandbox& sb) {
        vsim::DhcpPool p;
        p.ifname = "eth0";
        p.first = "192.168.70.100";
        // A one-address range makes the lease exactly .100, which table 210's route is checked
        // against.
        p.last = "192.168.70.100";
        p.router = "192.168.70.1";
        ASSERT_TRUE(sb.serve_dhcp(p));
        platform(25);
        nettest::lan_dhcp(sb);
        // The platform's service runs the client. The test waits for its gateway property, then
        // for eth0's single address.
        ASSERT_EQ(sys_net_run("start dhcpcd_eth0"), 0);
        ASSERT_TRUE(vsim::wait_until([&] { return sb.property("dhcp.eth0.gateway") == "192.168.70.1"; }, 10000));
        ASSERT_TRUE(vsim::wait_until([&] { return nettest::addresses(sb, "eth0").size() == 1; }, 5000));
        sb.set_property("dhcp.usb0.ipaddress", "192.168.50.100");
        sb.set_property("dhcp.usb0.gateway", "192.168.50.1");
        sb.set_property("dhcp.usb0.mask", "255.255.255.0");
        ip_rule_start("usb0");
        EXPECT_EQ(joined(nettest::table(sb, "210")),
                  joined({"default via 192.168.70.1 dev eth0",
                          "192.168.70.0/24 dev eth0 scope link src 192.168.70.100"}));
        // The service is stopped so its client does not outlive the test.
        sys_net_run("stop dhcpcd_eth0");
    });
}

// An uplink without an address of its own leaves no address of an earlier one behind.
TEST(sys_net_rule, UplinkWithoutAddressClearsTheStatusFile)
{
    vsim::Interface usb = nettest::uplink("usb0");
    usb.address = "192.168.50.100/24";
    vsim_run(nettest::options({nettest::eth0(), usb}), [](vsim::Sandbox& sb) {
        platform(25);
        nettest::lan_static(sb);
        sb.set_property("dhcp.usb0.ipaddress", "192.168.50.100");
        sb.set_property("dhcp.usb0.gateway", "192.168.50.1");
        sb.set_property("dhcp.usb0.mask", "255.255.255.0");
        ip_rule_start("usb0");
        ASSERT_EQ(sb.read("/var/etc/eth1"), "192.168.50.100");
        // With an empty address property, the second build removes the status file instead of
        // leaving the first address in it.
        sb.set_property("dhcp.usb0.ipaddress", "");
        ip_rule_start("usb0");
        EXPECT_FALSE(sb.exists("/var/etc/eth1")) << sb.read("/var/etc/eth1");
    });
}

TEST(sys_net_rule, UplinkOverModemWithFallbackDns)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        nettest::ppp0(sb);
        platform(25);
        nettest::lan_static(sb);
        sb.set_property("net.ppp0.local-ip", "10.64.1.2");
        sb.set_property("net.ppp0.remote-ip", "10.64.0.1");
        sb.clear_commands();
        // ppp0's ends come from the local-ip and remote-ip properties. With no DNS property,
        // SYS_NET_FALLBACK_DNS is used.
        ip_rule_start("ppp0");
        Lines got = nettest::commands(sb);
        // The last six commands are the uplink part: a /32 route to the remote end, the two rules,
        // the default route, and the DNS.
        Lines uplink(got.end() - 6, got.end());
        EXPECT_EQ(joined(uplink), joined({"busybox ip route add 10.64.0.1/32 dev ppp0 src 10.64.1.2 table 230",
                                          "busybox ip rule add from 10.64.1.2 table 230 pref 9031",
                                          "busybox ip rule add to 0.0.0.0/0 table 230 pref 9032",
                                          "busybox ip route add default via 10.64.0.1 dev ppp0 table 230",
                                          "ndc resolver setnetdns ppp0  " SYS_NET_FALLBACK_DNS,
                                          "setprop net.dns1 " SYS_NET_FALLBACK_DNS}));
        EXPECT_EQ(joined(nettest::table(sb, "230")),
                  joined({"default via 10.64.0.1 dev ppp0", "10.64.0.1 dev ppp0 scope link src 10.64.1.2"}));
        EXPECT_EQ(sb.property("net.dns1"), SYS_NET_FALLBACK_DNS);
        EXPECT_EQ(sb.read("/var/etc/eth1"), "10.64.1.2");
    });
}

TEST(sys_net_rule, FeatureFlagCapsTheLanRuleAtSixteen)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        nettest::ppp0(sb);
        platform(25);
        // With sys_tsl set, rule 9012 is written with /16 while table 210's route keeps /24.
        // sys_tsl is reset at the end.
        sys_tsl = 1;
        nettest::lan_static(sb);
        sb.set_property("net.ppp0.local-ip", "10.64.1.2");
        sb.set_property("net.ppp0.remote-ip", "10.64.0.1");
        ip_rule_start("ppp0");
        Lines r = nettest::own_rules(sb);
        ASSERT_GE(r.size(), 2u);
        // own_rules is in pref order, so r[1] is pref 9012.
        EXPECT_EQ(r[1], "9012: from all to 192.168.1.0/16 lookup 210");
        // The route of the table keeps the subnet's own length.
        EXPECT_EQ(nettest::table(sb, "210").back(), "192.168.1.0/24 dev eth0 scope link src 192.168.1.100");
        sys_tsl = 0;
    });
}

// Texts from the bus, properties and the settings file reach command lines only in
// their exact forms: nothing of the shell's syntax runs, and the commands whose text
// was refused are left out.
TEST(sys_net_rule, ShellSyntaxRunsNothing)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        nettest::ppp0(sb);
        platform(25);
        nettest::lan_static(sb);
        const char* const devs[] = {"ppp0;touch /tmp/owned", "ppp0 $(touch /tmp/owned)", "`touch /tmp/owned`",
                                    "ppp0|touch", "-ppp0", ""};
        // Each rejected interface name makes ip_rule_start run nothing at all, not even the
        // teardown.
        for (const char* dev : devs) {
            sb.clear_commands();
            ip_rule_start(dev);
            EXPECT_TRUE(nettest::commands(sb).empty()) << dev << "\n" << joined(nettest::commands(sb));
        }
        ip_rule_start(nullptr);
        EXPECT_TRUE(nettest::commands(sb).empty());

        // Rejected eth0 settings drop every table 210 command. The rejected local-ip drops the
        // uplink route and pref 9031, and the rejected DNS falls back to SYS_NET_FALLBACK_DNS.
        nettest::lan_static(sb, "192.168.1.100;touch /tmp/owned", "255.255.255.0", "$(touch /tmp/owned)");
        sb.set_property("net.ppp0.local-ip", "10.64.1.2`touch /tmp/owned`");
        sb.set_property("net.ppp0.remote-ip", "10.64.0.1");
        sb.set_property("net.ppp0.dns1", "1.1.1.1;touch /tmp/owned");
        sb.clear_commands();
        ip_rule_start("ppp0");
        EXPECT_EQ(joined(nettest::commands(sb)),
                  joined(cat({kRuleStop,
                              {"busybox ip rule add to 0.0.0.0/0 table 230 pref 9032",
                               "busybox ip route add default via 10.64.0.1 dev ppp0 table 230",
                               "ndc resolver setnetdns ppp0  " SYS_NET_FALLBACK_DNS,
                               "setprop net.dns1 " SYS_NET_FALLBACK_DNS}})));
        EXPECT_EQ(joined(nettest::own_rules(sb)), joined({"9032: from all lookup 230"}));
        // With the local address rejected, no status file is written.
        EXPECT_FALSE(sb.exists("/var/etc/eth1"));

        sys_talk_net = 1;
        sb.clear_commands();
        // The Wi-Fi build over the same rejected settings runs no command containing the shell
        // text, and no file appears.
        sys_wifi_rule_start();
        for (const std::string& c : nettest::commands(sb))
            EXPECT_EQ(c.find("owned"), std::string::npos) << c;
        EXPECT_FALSE(sb.exists("/tmp/owned"));
    });
}
