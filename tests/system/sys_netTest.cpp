// The network paths of the real daemon, in the sandbox: a DHCP lease taken by the real
// busybox udhcpc from a real server in the LAN, whose callback reports it on the bus;
// a modem link reported up; the talk network chosen over the bus; the gateway query;
// a MAC set by another application. Each is checked by the commands the daemon ran
// and by what the kernel holds after.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BusClient.h"
#include "NetTest.h"
#include "vsim_test.h"

using nettest::joined;
using Lines = std::vector<std::string>;

namespace {

// Upper limit in milliseconds for every wait that is not for a lease.
const int kWaitMs = 15000;
// A lease can take a second round of discovers on a loaded machine.
const int kLeaseMs = 30000;

// The daemon up, its endpoint answering.
void start(vsim::Sandbox& sb, int sdk = 25)
{
    // Written first, because the supervision holds back until boot_end exists, and the stop of
    // dhcpcd_eth1 awaited below would never come.
    ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
    // Written as bare digits without a newline; tests that pass no sdk get 25.
    ASSERT_TRUE(sb.write("/var/etc/sdk.txt", std::to_string(sdk)));
    ASSERT_TRUE(sb.set_setting("system", "user_rotation", "0"));
    // The link supervision finds eth0 as it should be: its configured MAC, and with
    // Wi-Fi the platform's default route for its route test.
    ASSERT_TRUE(sb.write("/vesko/cfg/sys_net.xml", "<net><mac>" + nettest::mac_of(sb, "eth0") + "</mac></net>"));
    if (sb.exists("/sys/class/net/wlan0"))
        sb.ip("route add default via 192.168.1.1 dev eth0");
    ASSERT_GT(sb.start_daemon(), 0);
    // Each request waits at most 200 ms, and the wait repeats it until the endpoint answers 200,
    // so the bus is usable when start returns.
    vsim::BusClient bus(200);
    ASSERT_TRUE(vsim::wait_until([&] { return bus.request("/control/eth_wifi/read", "") == 200; }, kWaitMs));
    // The supervision takes eth1's DHCP client over from the platform once at start; a
    // client started before that stop is done would be ended by it.
    ASSERT_TRUE(sb.wait_command("stop dhcpcd_eth1", kWaitMs));
    // The property is polled as well, because the stop command being logged does not mean the
    // service has already stopped.
    ASSERT_TRUE(vsim::wait_until([&] { return sb.property("init.svc.dhcpcd_eth1") == "stopped"; }, kWaitMs));
}

int post(const std::string& path, const std::string& body)
{
    // A client of its own per call with a 2000 ms limit; only the status code is returned and the
    // answer body is dropped.
    vsim::BusClient bus(2000);
    return bus.request(path, body);
}

bool rules_are(vsim::Sandbox& sb, const Lines& want)
{
    // Vector equality: the rules must match want in content and in order, and the daemon gets up
    // to kWaitMs to reach that state.
    return vsim::wait_until([&] { return nettest::own_rules(sb) == want; }, kWaitMs);
}

// The network commands of the log: the supervision's own start-up commands run beside.
Lines net_commands(vsim::Sandbox& sb)
{
    Lines out;
    // The prefixes are 8, 4 and 12 characters long; a command shorter than its prefix compares
    // unequal and is dropped.
    for (const std::string& c : nettest::commands(sb))
        if (c.compare(0, 8, "busybox ") == 0 || c.compare(0, 4, "ndc ") == 0 || c.compare(0, 12, "setprop net.") == 0)
            out.push_back(c);
    return out;
}

// The network commands from the first that begins with from, up to the end.
Lines since(vsim::Sandbox& sb, const std::string& from)
{
    Lines all = net_commands(sb);
    // If no command begins with from, it is end and an empty list comes back.
    auto it = std::find_if(all.begin(), all.end(), [&](const std::string& c) { return c.compare(0, from.size(), from) == 0; });
    return Lines(it, all.end());
}

}  // namespace

TEST(sys_net, UsbAdapterLeaseBuildsTheUplinkRules)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::uplink("usb0")}), [](vsim::Sandbox& sb) {
        nettest::lan_static(sb);
        ASSERT_TRUE(sb.serve_dhcp(nettest::pool("usb0")));
        start(sb);
        // Cleared after start so the log holds only what the lease sets off.
        sb.clear_commands();
        // The platform's DHCP client service, as the supervision starts it.
        ASSERT_EQ(system("start dhcpcd_usb0"), 0);
        // The daemon writes /var/etc/eth1 once it has handled the lease, so its first content
        // marks the end of that work; on timeout the client's log is printed.
        ASSERT_TRUE(vsim::wait_until([&] { return !sb.read("/var/etc/eth1").empty(); }, kLeaseMs))
            << sb.read("/sim/log/dhcpcd_usb0.log");
        std::string leased = sb.property("dhcp.usb0.ipaddress");
        // The first 11 characters, 192.168.50., tie the lease to the pool served on usb0.
        ASSERT_EQ(leased.compare(0, 11, "192.168.50."), 0) << leased;
        EXPECT_EQ(sb.property("dhcp.usb0.reason"), "BOUND");
        EXPECT_EQ(nettest::addresses(sb, "usb0"), Lines{leased + "/24"});

        // eth0's static address gets table 210 and the leased address table 230, which at 9032
        // also takes all remaining traffic.
        EXPECT_TRUE(rules_are(sb, {"9011: from 192.168.1.100 lookup 210", "9012: from all to 192.168.1.0/24 lookup 210",
                                   "9031: from " + leased + " lookup 230", "9032: from all lookup 230"}))
            << joined(nettest::own_rules(sb));
        EXPECT_EQ(joined(nettest::table(sb, "230")),
                  joined({"default via 192.168.50.1 dev usb0", "192.168.50.0/24 dev usb0 scope link src " + leased}));
        EXPECT_EQ(joined(nettest::table(sb, "210")),
                  joined({"default via 192.168.1.1 dev eth0",
                          "192.168.1.0/24 dev eth0 scope link src 192.168.1.100"}));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.property("net.dns1") == "192.168.50.53"; }, kWaitMs));
        EXPECT_EQ(sb.read("/sim/run/ndc/resolver.usb0"), "192.168.50.53\n");
        EXPECT_EQ(sb.read("/var/etc/eth1"), leased);
        EXPECT_EQ(sb.mode("/var/etc/eth1"), 0777);

        // Everything from the flush of table 210 on: the daemon flushes the three tables, all
        // routes and all rules, then rebuilds eth0, then usb0, then sets the DNS, in exactly this
        // order.
        Lines built = since(sb, "busybox ip route flush table 210");
        EXPECT_EQ(joined(built),
                  joined({"busybox ip route flush table 210", "busybox ip route flush table 230",
                          "busybox ip route flush table 250", "busybox ip route flush all", "busybox ip rule flush",
                          "busybox ip route add 192.168.1.0/24 dev eth0 src 192.168.1.100 table 210",
                          "busybox ip rule add from 192.168.1.100 table 210 pref 9011",
                          "busybox ip rule add to 192.168.1.0/24 table 210 pref 9012",
                          "busybox ip route add default via 192.168.1.1 dev eth0 table 210",
                          "busybox ip route add 192.168.50.0/24 dev usb0 src " + leased + " table 230",
                          "busybox ip rule add from " + leased + " table 230 pref 9031",
                          "busybox ip rule add to 0.0.0.0/0 table 230 pref 9032",
                          "busybox ip route add default via 192.168.50.1 dev usb0 table 230",
                          "ndc resolver setnetdns usb0  192.168.50.53", "setprop net.dns1 192.168.50.53"}));
        // The client is stopped so it does not outlive the test.
        ASSERT_EQ(system("stop dhcpcd_usb0"), 0);
        EXPECT_EQ(sb.property("init.svc.dhcpcd_usb0"), "stopped");
    });
}

// A second Ethernet is the supervision's business, not the DHCP hook's: it starts eth1's
// DHCP client and builds the uplink rules once the lease has come.
TEST(sys_net, SecondEthernetLeaseBuildsTheUplinkRulesOnce)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::uplink("eth1")}), [](vsim::Sandbox& sb) {
        nettest::lan_static(sb);
        ASSERT_TRUE(sb.serve_dhcp(nettest::pool("eth1")));
        start(sb);
        // The supervision brings eth1 up before its client can take a lease; the command log is
        // printed if it never does.
        ASSERT_TRUE(sb.wait_command("ifconfig eth1 up", kWaitMs)) << joined(sb.commands());
        // On failure the logs of the client and of the test's DHCP server are printed with the
        // command log.
        ASSERT_TRUE(vsim::wait_until([&] { return sb.property("dhcp.eth1.reason") == "BOUND"; }, kLeaseMs))
            << sb.read("/sim/log/dhcpcd_eth1.log") << sb.read("/sim/log/udhcpd.eth1.log") << joined(sb.commands());
        std::string leased = sb.property("dhcp.eth1.ipaddress");
        EXPECT_EQ(nettest::addresses(sb, "eth1"), Lines{leased + "/24"});
        EXPECT_TRUE(rules_are(sb, {"9011: from 192.168.1.100 lookup 210", "9012: from all to 192.168.1.0/24 lookup 210",
                                   "9031: from " + leased + " lookup 230", "9032: from all lookup 230"}))
            << joined(nettest::own_rules(sb));
        const Lines uplink = {"default via 192.168.60.1 dev eth1", "192.168.60.0/24 dev eth1 scope link src " + leased};
        // Table 230 holds the uplink's default route and its subnet, with the leased address as
        // source.
        EXPECT_TRUE(vsim::wait_until([&] { return nettest::table(sb, "230") == uplink; }, kWaitMs))
            << joined(nettest::table(sb, "230"));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read("/var/etc/eth1") == leased; }, kWaitMs));
        // Later passes leave the built rules alone.
        sb.clock_advance(11 * 1000000LL);
        ASSERT_EQ(post("/control/eth_wifi/read", ""), 200);
        // Expected to time out: within 2500 ms the rule for the leased address is never added a
        // second time.
        EXPECT_FALSE(vsim::wait_until(
            [&] {
                Lines all = net_commands(sb);
                return std::count(all.begin(), all.end(), "busybox ip rule add from " + leased + " table 230 pref 9031") > 1;
            },
            2500));
    });
}

TEST(sys_net, ModemLinkUp)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        nettest::ppp0(sb);
        nettest::lan_static(sb);
        // The modem's addresses and DNS are set before start; the rules and DNS checked below
        // carry exactly these values.
        sb.set_property("net.ppp0.local-ip", "10.64.1.2");
        sb.set_property("net.ppp0.remote-ip", "10.64.0.1");
        sb.set_property("net.ppp0.dns1", "10.64.0.53");
        start(sb);
        // Without a device, or with one that is no name, nothing runs.
        ASSERT_EQ(post("/control/ppp/up", ""), 200);
        ASSERT_EQ(post("/control/ppp/up", "<params><dev>ppp0;touch /tmp/owned</dev></params>"), 200);
        ASSERT_EQ(post("/control/ppp/up", "<params><dev>$(touch /tmp/owned)</dev></params>"), 200);
        ASSERT_EQ(post("/control/ppp/up", "<params><dev>ppp0</dev></params>"), 200);
        EXPECT_TRUE(rules_are(sb, {"9011: from 192.168.1.100 lookup 210", "9012: from all to 192.168.1.0/24 lookup 210",
                                   "9031: from 10.64.1.2 lookup 230", "9032: from all lookup 230"}))
            << joined(nettest::own_rules(sb));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.property("net.dns1") == "10.64.0.53"; }, kWaitMs));
        EXPECT_EQ(joined(nettest::table(sb, "230")),
                  joined({"default via 10.64.0.1 dev ppp0", "10.64.0.1 dev ppp0 scope link src 10.64.1.2"}));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read("/var/etc/eth1") == "10.64.1.2"; }, kWaitMs));
        // No logged command may carry any part of the rejected device strings.
        for (const std::string& c : sb.commands())
            EXPECT_EQ(c.find("owned"), std::string::npos) << c;
        // The first network command logged is the flush that begins the build, so none of the
        // earlier requests ran anything.
        EXPECT_EQ(net_commands(sb).front(), "busybox ip route flush table 210");
        EXPECT_FALSE(sb.exists("/tmp/owned"));
    });
}

TEST(sys_net, TalkNetworkChosenOverTheBus)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        nettest::lan_static(sb);
        nettest::wifi_table(sb);
        start(sb);
        // A known time, so the later requests can be placed exactly 1 and 3 seconds after this
        // one.
        const int64_t t0 = sb.now() + 100;
        sb.clock_set(t0);
        ASSERT_EQ(post("/control/talk/net", "<params><talk_net>1</talk_net><has_wlan0>1</has_wlan0></params>"), 200);
        // talk_net 1 puts wlan0's rules at 8001 and 8002, ahead of eth0's rules at 9001 and 9002,
        // which here use table 230.
        const Lines over_wifi = {"8001: from 10.0.0.5 lookup 250", "8002: from all to 10.0.0.0/24 lookup 250",
                                 "9001: from 192.168.1.100 lookup 230", "9002: from all to 192.168.1.0/24 lookup 230"};
        ASSERT_TRUE(rules_are(sb, over_wifi)) << joined(nettest::own_rules(sb));
        EXPECT_EQ(joined(nettest::table(sb, "250")),
                  joined({"default via 10.0.0.1 dev wlan0", "10.0.0.0/24 dev wlan0 scope link src 10.0.0.5"}));

        // A second later: refused.
        sb.clock_set(t0 + 1);
        // Cleared so the check below sees that the refused request ran nothing.
        sb.clear_commands();
        ASSERT_EQ(post("/control/talk/net", "<params><talk_net>0</talk_net><has_wlan0>1</has_wlan0></params>"), 200);
        EXPECT_TRUE(sb.wait_stdout("Too soon! Please wait before calling this method again.", kWaitMs));
        EXPECT_TRUE(net_commands(sb).empty()) << joined(net_commands(sb));
        EXPECT_EQ(nettest::own_rules(sb), over_wifi);

        // Three seconds after the first request the same call is accepted, so the gap the handler
        // requires lies between one and three seconds.
        sb.clock_set(t0 + 3);
        ASSERT_EQ(post("/control/talk/net", "<params><talk_net>0</talk_net><has_wlan0>1</has_wlan0></params>"), 200);
        // talk_net 0 moves wlan0's rules behind eth0's, to 10001 and 10002.
        EXPECT_TRUE(rules_are(sb, {"9001: from 192.168.1.100 lookup 230", "9002: from all to 192.168.1.0/24 lookup 230",
                                   "10001: from 10.0.0.5 lookup 250", "10002: from all to 10.0.0.0/24 lookup 250"}))
            << joined(nettest::own_rules(sb));
        // The default route is dropped from table 250, leaving only wlan0's subnet.
        EXPECT_EQ(joined(nettest::table(sb, "250")), joined({"10.0.0.0/24 dev wlan0 scope link src 10.0.0.5"}));
    });
}

TEST(sys_net, GatewayQuery)
{
    vsim_run(nettest::options({nettest::eth0("192.168.1.20/24")}), [](vsim::Sandbox& sb) {
        start(sb);
        vsim::BusClient bus(3000);
        // No neighbour is known yet, so no gateway element is returned, though the device is
        // echoed.
        ASSERT_EQ(bus.request("/control/net_info/read", "<params><dev>eth0</dev></params>"), 200);
        EXPECT_EQ(bus.answer().body.find("<gateway>"), std::string::npos) << bus.answer().body;
        EXPECT_NE(bus.answer().body.find("<dev>eth0</dev>"), std::string::npos) << bus.answer().body;

        // A permanent neighbour entry on eth0 is what the daemon then reports as the gateway.
        sb.ip("neigh add 192.168.1.254 lladdr 02:00:00:00:00:fe dev eth0 nud permanent");
        // The extra x parameter comes back in the answer unchanged.
        ASSERT_EQ(bus.request("/control/net_info/read", "<params><dev>eth0</dev><x>1</x></params>"), 200);
        EXPECT_NE(bus.answer().body.find("<gateway>192.168.1.254</gateway>"), std::string::npos) << bus.answer().body;
        EXPECT_NE(bus.answer().body.find("<x>1</x>"), std::string::npos) << bus.answer().body;
        // An empty body still yields the same gateway.
        ASSERT_EQ(bus.request("/control/net_info/read", ""), 200);
        EXPECT_NE(bus.answer().body.find("<gateway>192.168.1.254</gateway>"), std::string::npos) << bus.answer().body;
    });
}

TEST(sys_net, MacSetByAnotherApplication)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        start(sb);
        // Kept only to be printed on failure.
        std::string before = nettest::mac_of(sb, "eth0");
        sb.clear_commands();
        // Three refused bodies first: one with a shell separator, one with a command substitution,
        // one empty; each is still answered 200.
        ASSERT_EQ(post("/control/mac/setup", "<params><mac>02:AA:BB:CC:DD:0E;touch /tmp/owned</mac></params>"), 200);
        ASSERT_EQ(post("/control/mac/setup", "<params><mac>$(touch /tmp/owned)</mac></params>"), 200);
        ASSERT_EQ(post("/control/mac/setup", ""), 200);
        ASSERT_EQ(post("/control/mac/setup", "<params><mac>02:AA:BB:CC:DD:0E</mac></params>"), 200);
        // The only network commands allowed in the log, and they must appear at least once in this
        // order.
        const Lines applied = {"busybox ifconfig eth0 down", "busybox ifconfig eth0 hw ether 02:AA:BB:CC:DD:0E",
                               "busybox ifconfig eth0 up"};
        // The supervision's first MAC check may find the new configured MAC before eth0
        // carries it and apply it as well: its commands may come between the handler's.
        ASSERT_TRUE(vsim::wait_until(
            [&] {
                Lines all = net_commands(sb);
                return all.size() >= applied.size() && all.back() == applied.back() &&
                       nettest::mac_of(sb, "eth0") == "02:AA:BB:CC:DD:0E";
            },
            kWaitMs))
            << joined(net_commands(sb)) << before;
        // The new MAC is saved to the configuration that start wrote for the supervision.
        EXPECT_NE(sb.read("/vesko/cfg/sys_net.xml").find("<mac>02:AA:BB:CC:DD:0E</mac>"), std::string::npos);
        EXPECT_EQ(sb.mode("/vesko/cfg/sys_net.xml"), 0777);
        Lines all = net_commands(sb);
        size_t next = 0;
        // Each logged command must be one of the three; next counts how far the three are found in
        // order, so for down, down, hw ether, up, up it reaches 3.
        for (const std::string& c : all) {
            EXPECT_NE(std::find(applied.begin(), applied.end(), c), applied.end()) << c;
            if (next < applied.size() && c == applied[next])
                next++;
        }
        EXPECT_EQ(next, applied.size()) << joined(all);
        // The refusal is logged with the value quoted as it arrived.
        EXPECT_TRUE(sb.wait_stderr("sys_mac_setup refused mac [$(touch /tmp/owned)]", kWaitMs));
        EXPECT_FALSE(sb.exists("/tmp/owned"));
    });
}
