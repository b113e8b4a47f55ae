// Link supervision in process, on the sandbox's real interfaces: each pass is run by
// the test, the sandbox's clock moved between passes, and checked by the commands it
// ran, the flags it left and what the kernel, the MCU and the GPIO driver saw.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GpioProto.h"
#include "McuTest.h"
#include "ModemAtEmu.h"
#include "ModemAtProto.h"
#include "NetTest.h"
#include "SysfsCover.h"
#include "UsbBus.h"
#include "__sys.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_net_link.h"
#include "sys_uart.h"
#include "vesko_text.h"
#include "vsim_test.h"

using nettest::joined;
using vsim::McuEmu;
using Lines = std::vector<std::string>;
namespace wire = vsim::mcu;

namespace {

const int64_t kSecond = 1000000;
const char kCycle[] = "busybox ifconfig eth0 0.0.0.0 down";
const char kMcuPort[] = "/dev/ttyS3";  // an RK3288's

const Lines kRuleStop = {
    "busybox ip route flush table 210", "busybox ip route flush table 230", "busybox ip route flush table 250",
    "busybox ip route flush all",       "busybox ip rule flush",
};

// The state start-up leaves: the platform's SDK, the variant, the mode, eth0's MAC taken.
void platform(int sdk, int mode = SYS_NORMAL, int eth_wifi = 0)
{
    sys_cpu();
    sys_sdk = sdk;
    sys_mode = mode;
    sys.m_eth_wifi = eth_wifi;
    sys_net_eth0 = 1;
}

// One pass; the commands it ran, and what it said on standard error when asked.
Lines pass(vsim::Sandbox& sb, std::string* errors = nullptr)
{
    sb.clear_commands();
    if (errors != nullptr)
        testing::internal::CaptureStderr();
    sys_net_process();
    if (errors != nullptr)
        *errors = testing::internal::GetCapturedStderr();
    return nettest::commands(sb);
}

bool has(const Lines& cmds, const std::string& cmd)
{
    return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end();
}

// eth0 healthy again after a cycle took its address.
void eth0_address(vsim::Sandbox& sb)
{
    sb.ip("addr add 192.168.1.100/24 dev eth0");
}

// A recovery cycle asked for and run; returns the time it ended.
int64_t recover(vsim::Sandbox& sb)
{
    sys_eth0_reset = 1;
    Lines cmds = pass(sb);
    EXPECT_TRUE(has(cmds, kCycle)) << joined(cmds);
    int64_t end = sb.now();
    eth0_address(sb);
    return end;
}

std::unique_ptr<McuEmu> door_mcu(vsim::Sandbox& sb)
{
    std::unique_ptr<McuEmu> mcu(new McuEmu(sb.serial(kMcuPort), kMcuPort, true));
    EXPECT_EQ(uart.start(), 0);
    EXPECT_TRUE(vsim::wait_until([] { return uart.mcu_state() == 2; }, 3000));
    return mcu;
}

}  // namespace

TEST(sys_net_link, MacTexts)
{
    struct {
        const char* text;
        int rc;
        uint8_t mac[6];
    } cases[] = {
        {"7A:3E:91:01:02:03", 0, {0x7A, 0x3E, 0x91, 1, 2, 3}},
        {"7a:3e:91:0a:0b:0c\n", 0, {0x7A, 0x3E, 0x91, 0x0A, 0x0B, 0x0C}},
        {"0:0:0:0:0:0", 0, {0, 0, 0, 0, 0, 0}},
        {"00:00:00:00:00:00\n", 0, {0, 0, 0, 0, 0, 0}},
        {"7A:3E:91:01:02", -1, {}},
        {"7A:3E:91:01:02:03:04", -1, {}},
        {"7A:3E:91:01:02:003", -1, {}},
        {"7A-3E-91-01-02-03", -1, {}},
        {"7A:3E:91:01:02:0G", -1, {}},
        {"7A:3E:91::02:03", -1, {}},
        {"", -1, {}},
        {"7A:3E:91:01:02:03;reboot", -1, {}},
    };
    for (const auto& c : cases) {
        uint8_t mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(sys_net_mac_octets(c.text, mac), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.text;
        } else {
            EXPECT_EQ(mac[0], 0xEE) << c.text;
        }
    }
    EXPECT_EQ(sys_net_mac_octets(nullptr, nullptr), -1);
}

TEST(sys_net_link, Usb0MacFromEth0s)
{
    struct {
        const char* eth0;
        const char* usb0;
    } cases[] = {
        {"7A:3E:91:01:02:03", "7A:3E:92:01:02:03"},
        {"7a:3e:91:0a:0b:0c", "7A:3E:92:0A:0B:0C"},
        {"7A:3E:FF:01:02:03", "7A:3E:00:01:02:03"},
        {"00:00:00:00:00:00", "00:00:01:00:00:00"},
    };
    for (const auto& c : cases) {
        char out[VESKO_MAC_TEXT + 1];
        ASSERT_EQ(sys_net_usb0_mac(c.eth0, out), 0) << c.eth0;
        EXPECT_STREQ(out, c.usb0);
    }
    char out[VESKO_MAC_TEXT + 1] = "unchanged";
    for (const char* bad : {"", "7A:3E:91", "$(reboot)", "7A:3E:91:01:02:03 x"})
        EXPECT_EQ(sys_net_usb0_mac(bad, out), -1) << bad;
    EXPECT_STREQ(out, "unchanged");
}

TEST(sys_net_link, FirstWordOfTheAtFile)
{
    struct {
        const char* text;
        size_t size;
        int rc;
        const char* word;
    } cases[] = {
        {"/dev/ttyUSB2\n", 256, 0, "/dev/ttyUSB2"},
        {"  \t/dev/ttyUSB3 115200\n", 256, 0, "/dev/ttyUSB3"},
        {"/dev/ttyUSB2", 8, 0, "/dev/tt"},
        {"", 256, -1, ""},
        {" \n\t ", 256, -1, ""},
    };
    for (const auto& c : cases) {
        char word[256] = "";
        EXPECT_EQ(sys_net_first_word(c.text, word, c.size), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(word, c.word);
        }
    }
    std::string longest(300, 'x');
    char word[SYS_NET_AT_PORT];
    ASSERT_EQ(sys_net_first_word(longest.c_str(), word, sizeof(word)), 0);
    EXPECT_EQ(strlen(word), size_t(SYS_NET_AT_PORT - 1));
}

// The configured MAC equal to eth0's: nothing applied, and the flag is set so that the
// check is not repeated; a differing or lower-case text is applied once.
TEST(sys_net_link, MacCheck)
{
    vsim::Interface e = nettest::eth0();
    e.mac = "7A:3E:91:01:02:03";
    struct {
        const char* configured;
        bool applied;
    } cases[] = {
        {"7A:3E:91:01:02:03", false},
        {"7a:3e:91:01:02:03", true},
        {"7A:3E:91:0A:0B:0C", true},
    };
    for (const auto& c : cases) {
        vsim_run(nettest::options({e}), [&](vsim::Sandbox& sb) {
            platform(25);
            sys_net_eth0 = 0;
            ASSERT_TRUE(sb.write("/vesko/cfg/sys_net.xml", std::string("<net><mac>") + c.configured + "</mac></net>"));
            Lines cmds = pass(sb);
            EXPECT_EQ(has(cmds, std::string("busybox ifconfig eth0 hw ether ") + c.configured), c.applied)
                << joined(cmds);
            EXPECT_EQ(sys_net_eth0.load(), 1);
            // A MAC put on eth0 asks for a recovery, run in the same pass.
            EXPECT_EQ(has(cmds, kCycle), c.applied) << joined(cmds);
            eth0_address(sb);
            cmds = pass(sb);
            EXPECT_FALSE(has(cmds, "busybox ifconfig eth0 down")) << joined(cmds);
        });
    }
}

// No eth0 on a door station: every pass asks for a recovery, whose "ifconfig eth0 up"
// fails and asks the platform for a reboot.
TEST(sys_net_link, DoorStationWithoutEth0AsksForReboot)
{
    vsim_run(nettest::options({}), [](vsim::Sandbox& sb) {
        platform(25, SYS_PANEL);
        sys_net_eth0 = 0;
        std::string errors;
        Lines cmds = pass(sb, &errors);
        EXPECT_TRUE(has(cmds, kCycle)) << joined(cmds);
        EXPECT_NE(errors.find("sys_eth0_process ifconfig eth0 up error, force reboot...\n"), std::string::npos)
            << errors;
        EXPECT_EQ(sb.read("/var/etc/watchdog"), "1");
        EXPECT_EQ(sys_eth0_reset.load(), 0);
    });
}

// The recovery cycle on SDK 25 without Wi-Fi, eth1 or a power alarm, in its order.
TEST(sys_net_link, RecoveryCycleOrder)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        platform(25);
        sys_eth0_reset = 1;
        sys_talk_net = 1;
        std::string errors;
        Lines cmds = pass(sb, &errors);
        Lines want = kRuleStop;
        want.push_back(kCycle);
        want.push_back("busybox ifconfig eth0 up");
        EXPECT_EQ(cmds, want) << joined(cmds);
        EXPECT_EQ(sys_eth0_reset.load(), 0);
        // The cycle took eth0's address; the platform's Ethernet service gives it back
        // once the link is up.
        EXPECT_TRUE(vsim::wait_until(
            [&] { return nettest::addresses(sb, "eth0") == Lines{"192.168.1.100/24"}; }, 20000))
            << joined(nettest::addresses(sb, "eth0"));
        // The tools' own complaints come in between.
        Lines said;
        for (const std::string& l : nettest::lines(errors))
            if (l.compare(0, 16, "sys_eth0_process") == 0)
                said.push_back(l);
        EXPECT_EQ(said, (Lines{"sys_eth0_process eth0 reset...", "sys_eth0_process eth0 reset...111",
                               "sys_eth0_process eth0 reset...888...0"}))
            << errors;
    });
}

// A request within 9 s of the last cycle's end is dropped; at 10 s and after it is
// carried out.
TEST(sys_net_link, HoldOffAfterRecovery)
{
    struct {
        int after_s;
        bool runs;
    } cases[] = {{1, false}, {9, false}, {10, true}, {11, true}};
    for (const auto& c : cases) {
        vsim_run(nettest::options({nettest::eth0()}), [&](vsim::Sandbox& sb) {
            platform(25);
            int64_t end = recover(sb);
            sb.clock_set(end + c.after_s);
            sys_eth0_reset = 1;
            Lines cmds = pass(sb);
            EXPECT_EQ(has(cmds, kCycle), c.runs) << c.after_s << " s\n" << joined(cmds);
            EXPECT_EQ(sys_eth0_reset.load(), 0) << c.after_s << " s";
        });
    }
}

// The plain Ethernet mode: eth0 with carrier but no address is recovered in the same
// pass; without carrier it is left alone.
TEST(sys_net_link, CarrierWithoutAddress)
{
    for (bool carrier : {true, false}) {
        vsim::Interface e = nettest::eth0("");
        e.carrier = carrier;
        vsim_run(nettest::options({e}), [&](vsim::Sandbox& sb) {
            platform(25);
            sys_talk_net = 0;
            Lines cmds = pass(sb);
            EXPECT_EQ(has(cmds, kCycle), carrier) << joined(cmds);
            EXPECT_EQ(sys_talk_net.load(), carrier ? -1 : 0);
        });
    }
}

// eth0's error counters (a fixture over the kernel's) are looked at only when more than
// 10 s have passed since the last look; a sum above 200 asks for a power cycle: the
// MCU's Ethernet reset, the supply off for 2 s, on, 4 s; every later cycle is one too.
TEST(sys_net_link, ErrorCountersPowerCycle)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        platform(25, SYS_PANEL);
        std::unique_ptr<McuEmu> mcu = door_mcu(sb);
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/tx_errors", "150\n"));
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/rx_errors", "50\n"));
        int64_t t0 = sb.now();
        sb.clock_set(t0);
        EXPECT_FALSE(has(pass(sb), kCycle));
        // At 200 nothing happens; at 201 the next look 11 s later alarms.
        sb.clock_set(t0 + 11);
        EXPECT_FALSE(has(pass(sb), kCycle));
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/rx_errors", "51\n"));
        sb.clock_set(t0 + 21);
        EXPECT_FALSE(has(pass(sb), kCycle)) << "10 s is not more than 10 s";
        sb.gpio().clear();
        sb.clock_set(t0 + 22);
        std::string errors;
        Lines cmds = pass(sb, &errors);
        EXPECT_TRUE(has(cmds, kCycle)) << joined(cmds);
        EXPECT_EQ(sys_eth0_reset_power.load(), 1);
        EXPECT_NE(errors.find("sys_eth0_detect rx/tx error detect...\n"), std::string::npos) << errors;
        McuEmu* m = mcu.get();
        EXPECT_TRUE(vsim::wait_until([m] { return m->received_count(wire::MCU_D_ETH) == 1; }, 2000));
        std::vector<vsim::GpioCall> power;
        for (const vsim::GpioCall& call : sb.gpio().calls())
            if (call.main == "rk" && call.sub == "usb_eth" && call.cmd == vsim::gpio::SET)
                power.push_back(call);
        ASSERT_EQ(power.size(), 2u);
        EXPECT_EQ(power[0].data, 0);
        EXPECT_EQ(power[1].data, 1);
        EXPECT_GE(power[1].t_us - power[0].t_us, 2 * kSecond);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));

        // The counters back to normal, a plain request 11 s later: still a power cycle.
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/tx_errors", "0\n"));
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/rx_errors", "0\n"));
        eth0_address(sb);
        sb.clock_set(sb.now() + 11);
        sys_eth0_reset = 1;
        EXPECT_TRUE(has(pass(sb), kCycle));
        EXPECT_TRUE(vsim::wait_until([m] { return m->received_count(wire::MCU_D_ETH) == 2; }, 2000));
    });
}

// The kernel's counters only grow: a built-in controller keeps them across its power
// cycle, so after an alarm only the errors that come after it count; a USB adapter
// comes back as a new interface counting from 0, whose 201 errors alarm again.
TEST(sys_net_link, ErrorCountersCountSinceTheLastAlarm)
{
    struct Case {
        const char* hardware;
        const char* after_cycle;  // the sum the kernel shows after the power cycle
        const char* later;        // and at the looks after
        bool alarm_again;
    } cases[] = {
        {"built-in MAC, no new errors", "201\n", "201\n", false},
        {"built-in MAC, 200 more", "201\n", "401\n", false},
        {"built-in MAC, 201 more", "201\n", "402\n", true},
        {"USB adapter enumerated again", "0\n", "201\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        vsim_run(nettest::options({nettest::eth0()}), [&](vsim::Sandbox& sb) {
            platform(25);
            ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/tx_errors", "0\n"));
            ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/rx_errors", "201\n"));
            int64_t t0 = sb.now();
            sb.clock_set(t0);
            pass(sb);
            sb.clock_set(t0 + 11);
            std::string errors;
            ASSERT_TRUE(has(pass(sb, &errors), kCycle));
            ASSERT_NE(errors.find("sys_eth0_detect rx/tx error detect...\n"), std::string::npos) << errors;
            ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/rx_errors", c.after_cycle));
            eth0_address(sb);
            // Past the hold-off, two more looks at the counters.
            int64_t end = sb.now();
            sb.clock_set(end + 11);
            pass(sb);
            ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/rx_errors", c.later));
            int alarms = 0;
            for (int look = 1; look <= 2; look++) {
                sb.clock_set(end + 11 + 11 * look);
                Lines cmds = pass(sb, &errors);
                if (has(cmds, kCycle)) {
                    alarms++;
                    eth0_address(sb);
                }
            }
            EXPECT_EQ(alarms, c.alarm_again ? 1 : 0);
        });
    }
}

// The route test, with eth0 and Wi-Fi both addressed: no default route left is a
// recovery.
TEST(sys_net_link, RouteTest)
{
    for (bool route : {true, false}) {
        vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [&](vsim::Sandbox& sb) {
            platform(25);
            if (route)
                sb.ip("route add default via 192.168.1.1 dev eth0");
            int64_t t0 = sb.now();
            sb.clock_set(t0);
            EXPECT_FALSE(has(pass(sb), kCycle));
            sb.clock_set(t0 + 11);
            std::string errors;
            Lines cmds = pass(sb, &errors);
            EXPECT_EQ(has(cmds, kCycle), !route) << joined(cmds);
            EXPECT_EQ(errors.find("sys_eth0_detect eth0 local_if_detect error, force eth0 reset...\n") !=
                          std::string::npos,
                      !route)
                << errors;
        });
    }
}

// The mode switched from Ethernet/Wi-Fi to plain Ethernet while eth0 has no address:
// eth0 is bounced, and no recovery follows.
TEST(sys_net_link, ModeOffBouncesEth0)
{
    vsim::Interface e = nettest::eth0("");
    e.carrier = false;
    vsim_run(nettest::options({e}), [](vsim::Sandbox& sb) {
        platform(25, SYS_NORMAL, 1);
        nettest::lan_static(sb);
        pass(sb);
        sys.m_eth_wifi = 0;
        Lines cmds = pass(sb);
        Lines want = {"busybox ip route flush table 230", "busybox ip rule del pref 9001",
                      "busybox ip rule del pref 9002",    "busybox ip route flush table 250",
                      "busybox ip rule del pref 8001",    "busybox ip rule del pref 8002",
                      "busybox ip rule del pref 10001",   "busybox ip rule del pref 10002",
                      "busybox ifconfig eth0 down",       "busybox ifconfig eth0 up"};
        EXPECT_EQ(cmds, want) << joined(cmds);
    });
}

// The mode switched off while eth0 has carrier but no address: the bounce hands eth0
// to the platform, which gives its address back once the link is up, seconds later.
// Meanwhile the supervision holds off as after a recovery cycle (no cycle in the
// bounce's pass, which would stop the uplinks and flush the rules again); an address
// still missing when the hold-off has passed is recovered.
TEST(sys_net_link, ModeOffBounceLeavesThePlatformItsTime)
{
    vsim_run(nettest::options({nettest::eth0("")}), [](vsim::Sandbox& sb) {
        platform(25, SYS_NORMAL, 1);
        nettest::lan_static(sb);
        int64_t t0 = sb.now();
        sb.clock_set(t0);
        pass(sb);
        sys.m_eth_wifi = 0;
        Lines cmds = pass(sb);
        EXPECT_TRUE(has(cmds, "busybox ifconfig eth0 up")) << joined(cmds);
        EXPECT_FALSE(has(cmds, kCycle)) << joined(cmds);
        EXPECT_TRUE(vsim::wait_until(
            [&] { return nettest::addresses(sb, "eth0") == Lines{"192.168.1.100/24"}; }, 20000))
            << "the platform did not give eth0 its address back";
        sb.clock_set(t0 + 5);
        cmds = pass(sb);
        EXPECT_FALSE(has(cmds, kCycle)) << joined(cmds);
        sb.ip("addr flush dev eth0");
        sb.clock_set(t0 + 9);
        cmds = pass(sb);
        EXPECT_FALSE(has(cmds, kCycle)) << "9 s is within the hold-off\n" << joined(cmds);
        sb.clock_set(t0 + 11);
        cmds = pass(sb);
        EXPECT_TRUE(has(cmds, kCycle)) << joined(cmds);
    });
}

// Wi-Fi getting an address in the Ethernet/Wi-Fi mode on SDK 25: the first check more
// than 9 s after the first pass rebuilds the routing once; later checks rebuild only
// when eth0 loses its address with carrier.
TEST(sys_net_link, WifiCheckRebuildsOnce)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::wlan0()}), [](vsim::Sandbox& sb) {
        platform(25, SYS_NORMAL, 1);
        nettest::lan_static(sb);
        nettest::wifi_table(sb);
        sb.ip("route add default via 192.168.1.1 dev eth0");
        sys_talk_net = 1;
        const std::string rebuilt = "busybox ip route add 10.0.0.0/24 dev wlan0 src 10.0.0.5 table 250";
        int64_t t0 = sb.now();
        sb.clock_set(t0);
        EXPECT_FALSE(has(pass(sb), rebuilt));
        sb.clock_set(t0 + 9);
        EXPECT_FALSE(has(pass(sb), rebuilt)) << "9 s is not more than 9 s";
        sb.clock_set(t0 + 10);
        Lines cmds = pass(sb);
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), rebuilt), 1) << joined(cmds);
        sb.clock_set(t0 + 20);
        cmds = pass(sb);
        EXPECT_FALSE(has(cmds, rebuilt)) << joined(cmds);
        EXPECT_FALSE(has(cmds, kCycle)) << joined(cmds);
        sb.ip("addr flush dev eth0");
        sb.clock_set(t0 + 30);
        cmds = pass(sb);
        EXPECT_TRUE(has(cmds, rebuilt)) << joined(cmds);
    });
}

// A second Ethernet: without an address its DHCP client is started and the address
// file removed; with one, SDK 23 and later build the uplink rules, older platforms
// restart the DHCP client and write the address file themselves. Either way eth0,
// addressed and with carrier, is recovered once.
TEST(sys_net_link, SecondEthernet)
{
    struct {
        int sdk;
        bool addressed;
        Lines want;
    } cases[] = {
        {25, false, {"ifconfig eth1 up", "start dhcpcd_eth1"}},
        {22, false, {"ifconfig eth1 up", "start dhcpcd_eth1"}},
        {25, true, {"busybox ip rule add to 0.0.0.0/0 table 230 pref 9032"}},
        {22, true, {"stop dhcpcd_eth1", "busybox ip route del", "busybox ip route del", "start dhcpcd_eth1"}},
    };
    for (const auto& c : cases) {
        vsim::Interface eth1 = nettest::uplink("eth1");
        if (c.addressed)
            eth1.address = "192.168.60.100/24";
        vsim_run(nettest::options({nettest::eth0(), eth1}), [&](vsim::Sandbox& sb) {
            platform(c.sdk);
            nettest::lan_static(sb);
            ASSERT_TRUE(sb.set_property("dhcp.eth1.ipaddress", "192.168.60.100"));
            ASSERT_TRUE(sb.set_property("dhcp.eth1.mask", "255.255.255.0"));
            ASSERT_TRUE(sb.set_property("dhcp.eth1.gateway", "192.168.60.1"));
            ASSERT_TRUE(sb.write("/var/etc/eth1", "stale"));
            Lines cmds = pass(sb);
            auto at = std::search(cmds.begin(), cmds.end(), c.want.begin(), c.want.end());
            EXPECT_NE(at, cmds.end()) << c.sdk << " " << c.addressed << "\n" << joined(cmds);
            EXPECT_EQ(sys_net_eth1.load(), 1);
            EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kCycle), 1) << joined(cmds);
            EXPECT_TRUE(has(cmds, "busybox ifconfig eth1 down")) << joined(cmds);
            EXPECT_EQ(sb.read("/var/etc/eth1"), c.addressed ? "192.168.60.100" : "");
            if (c.addressed) {
                EXPECT_EQ(sb.mode("/var/etc/eth1"), 0777);
            }
        });
    }
}

// The platform's connectivity report: "Ethernet" (any case) connected stops the
// secondary uplinks that run; any report sets eth0_connected.
TEST(sys_net_link, Connectivity)
{
    struct {
        const char* name;
        int connected;
        bool stops;
    } cases[] = {
        {"Ethernet", 1, true}, {"ETHERNET", 1, true}, {"ethernet", 2, true},
        {"Ethernet", 0, false}, {"WIFI", 1, false},   {"", 1, false},
    };
    for (const auto& c : cases) {
        vsim_run(nettest::options({}), [&](vsim::Sandbox& sb) {
            ASSERT_TRUE(sb.set_property("init.svc.dhcpcd_usb0", "running"));
            ASSERT_TRUE(sb.set_property("init.svc.pppd_modem", "running"));
            sb.clear_commands();
            sys_net_connectivity(c.name, c.connected);
            EXPECT_EQ(eth0_connected.load(), c.connected);
            Lines want;
            if (c.stops)
                want = {"stop dhcpcd_usb0", "stop pppd_modem"};
            EXPECT_EQ(nettest::commands(sb), want) << c.name;
        });
    }
}

// The modem: found through the first USB device with a profile directory, its PPP
// script copied and its AT port taken, its PPP service started; without a profile the
// service is still started; without its serial port the status file goes.
TEST(sys_net_link, ModemProfile)
{
    struct {
        std::vector<std::string> devices;
        bool profile;
        bool port;
    } cases[] = {
        {{"1a2b:0c3d"}, true, true},
        {{"05c6:9000", "1a2b:0c3d"}, true, true},
        {{"05c6:9000"}, false, true},
        {{"1a2b:0c3d"}, true, false},
    };
    for (const auto& c : cases) {
        vsim_run(nettest::options({nettest::eth0()}), [&](vsim::Sandbox& sb) {
            platform(25);
            ASSERT_TRUE(sb.write("/system/etc/ppp/1a2b_0c3d/4G-ppp-script", "connect 1a2b\n"));
            ASSERT_TRUE(sb.write("/system/etc/ppp/1a2b_0c3d/4G-ppp-at", "/dev/ttyUSB2 115200\n"));
            ASSERT_TRUE(sb.write("/var/etc/radio.xml", "<radio/>"));
            vsim::UsbBus usb;
            for (const std::string& d : c.devices) {
                uint16_t v, p;
                ASSERT_TRUE(vsim::UsbBus::parse_id(d, &v, &p));
                ASSERT_FALSE(usb.plug(v, p).empty());
            }
            if (c.port) {
                ASSERT_GE(sb.serial("/dev/ttyUSB0"), 0);
            }
            int64_t t0 = sb.now();
            sb.clock_set(t0);
            EXPECT_FALSE(has(pass(sb), "start pppd_modem"));
            sb.clock_set(t0 + 10);
            EXPECT_FALSE(has(pass(sb), "start pppd_modem")) << "10 s is not more than 10 s";
            sb.clock_set(t0 + 11);
            Lines cmds = pass(sb);
            EXPECT_EQ(has(cmds, "start pppd_modem"), c.port) << joined(cmds);
            EXPECT_EQ(sb.exists("/var/etc/radio.xml"), c.port);
            char port[SYS_NET_AT_PORT];
            sys_net_modem_port(port);
            EXPECT_EQ(std::string(port), c.profile && c.port ? "/dev/ttyUSB2" : "");
            EXPECT_EQ(sb.read("/var/etc/ppp"), c.profile && c.port ? "connect 1a2b\n" : "");
        });
    }
}

// The modem check polls the modem on the AT port its profile names and publishes the
// answers; the next poll follows the modem's signal.
TEST(sys_net_link, ModemPolledOnProfilePort)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        platform(25);
        ASSERT_TRUE(sb.write("/system/etc/ppp/1a2b_0c3d/4G-ppp-script", "connect 1a2b\n"));
        ASSERT_TRUE(sb.write("/system/etc/ppp/1a2b_0c3d/4G-ppp-at", "/dev/ttyUSB2 115200\n"));
        vsim::UsbBus usb;
        ASSERT_FALSE(usb.plug(0x1a2b, 0x0c3d).empty());
        ASSERT_GE(sb.serial("/dev/ttyUSB0"), 0);
        vsim::ModemAtEmu modem(sb, "/dev/ttyUSB2");
        ASSERT_TRUE(modem.ok());
        modem.set_rssi(21);
        int64_t t0 = sb.now();
        sb.clock_set(t0);
        pass(sb);
        EXPECT_TRUE(modem.commands().empty());
        sb.clock_set(t0 + 11);
        pass(sb);
        EXPECT_EQ(modem.commands().size(), 7u);
        EXPECT_NE(sb.read("/var/etc/radio.xml").find("<rssi>21</rssi>"), std::string::npos)
            << sb.read("/var/etc/radio.xml");
        modem.set_rssi(12);
        ASSERT_TRUE(sb.set_property("init.svc.pppd_modem", "running"));
        sb.clock_set(t0 + 22);
        Lines cmds = pass(sb);
        EXPECT_FALSE(has(cmds, "start pppd_modem")) << joined(cmds);
        EXPECT_NE(sb.read("/var/etc/radio.xml").find("<rssi>12</rssi>"), std::string::npos)
            << sb.read("/var/etc/radio.xml");
        EXPECT_TRUE(vsim_nothing_rejected(modem.rejects()));
    });
}

// The modem is hung up before its PPP service is stopped.
TEST(sys_net_link, DualStopHangsUpFirst)
{
    vsim_run(nettest::options({}), [](vsim::Sandbox& sb) {
        vsim::ModemAtEmu modem(sb, "/dev/ttyUSB1");
        ASSERT_TRUE(modem.ok());
        Lines at_hang_up;
        bool hung_up = false;
        modem.set_trace([&](const std::string& dir, const std::string& text) {
            if (dir == "<-" && text == vsim::modem::kHangUp) {
                hung_up = true;
                at_hang_up = nettest::commands(sb);
            }
        });
        ASSERT_TRUE(sb.set_property("init.svc.pppd_modem", "running"));
        sb.clear_commands();
        sys_net_dual_stop();
        modem.set_trace(nullptr);
        EXPECT_TRUE(hung_up);
        EXPECT_FALSE(has(at_hang_up, "stop pppd_modem")) << joined(at_hang_up);
        EXPECT_EQ(nettest::commands(sb), Lines{"stop pppd_modem"});
        EXPECT_TRUE(vsim_nothing_rejected(modem.rejects()));
    });
}

// usb0 without a MAC of its own (its address file a fixture of zeros) gets one derived
// from eth0's, then its DHCP client.
TEST(sys_net_link, Usb0GetsDerivedMac)
{
    vsim_run(nettest::options({nettest::eth0(), nettest::uplink("usb0")}), [](vsim::Sandbox& sb) {
        platform(25);
        ASSERT_TRUE(sb.write("/vesko/cfg/sys_net.xml", "<net><mac>7A:3E:91:01:02:03</mac></net>"));
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/usb0/address", "00:00:00:00:00:00\n"));
        int64_t t0 = sb.now();
        sb.clock_set(t0);
        pass(sb);
        sb.clock_set(t0 + 11);
        Lines cmds = pass(sb);
        Lines want = {"busybox ifconfig usb0 down", "busybox ifconfig usb0 hw ether 7A:3E:92:01:02:03",
                      "busybox ifconfig usb0 up", "start dhcpcd_usb0"};
        Lines usb0;
        for (const std::string& c : cmds)
            if (c.find("usb0") != std::string::npos)
                usb0.push_back(c);
        EXPECT_EQ(usb0, want) << joined(cmds);
        ASSERT_TRUE(vsim::SysfsCover::uncover("/sys/class/net/usb0/address"));
        EXPECT_EQ(nettest::mac_of(sb, "usb0"), "7A:3E:92:01:02:03");
    });
}

// usb0 vanishing while its DHCP client runs: the client is stopped and the next pass
// recovers eth0.
TEST(sys_net_link, Usb0VanishesWithItsDhcpRunning)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        platform(25);
        ASSERT_TRUE(sb.set_property("init.svc.dhcpcd_usb0", "running"));
        int64_t t0 = sb.now();
        sb.clock_set(t0);
        pass(sb);
        sb.clock_set(t0 + 11);
        Lines cmds = pass(sb);
        EXPECT_TRUE(has(cmds, "stop dhcpcd_usb0")) << joined(cmds);
        EXPECT_FALSE(has(cmds, kCycle));
        EXPECT_EQ(sys_eth0_reset.load(), 1);
        EXPECT_TRUE(has(pass(sb), kCycle));
    });
}
