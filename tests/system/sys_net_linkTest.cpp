// Link supervision of the real daemon in the sandbox: a door station whose eth0 sticks
// with rising error counters is power-cycled through its MCU and GPIO lines and comes
// back; a modem plugged into the USB bus gets its PPP service; the platform's reports
// over the bus ("/control/net/connectivity", "/control/ppp/down") have their effects.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BusClient.h"
#include "McuTest.h"
#include "NetTest.h"
#include "SysfsCover.h"
#include "UsbBus.h"
#include "vsim_test.h"

using nettest::joined;
using vsim::McuEmu;
using Lines = std::vector<std::string>;
namespace wire = vsim::mcu;

namespace {

const int kWaitMs = 15000;
const int64_t kCheckUs = 11 * 1000000LL;  // past every check's interval
const char kCycle[] = "busybox ifconfig eth0 0.0.0.0 down";
const char kMac[] = "02:11:22:33:44:55";

vsim::Interface eth0()
{
    vsim::Interface e = nettest::eth0();
    e.mac = kMac;
    return e;
}

// A healthy terminal: eth0 carries its configured MAC and address, a default route.
void start(vsim::Sandbox& sb, std::unique_ptr<McuEmu>* mcu = nullptr)
{
    nettest::lan_static(sb);
    ASSERT_TRUE(sb.write("/vesko/cfg/sys_net.xml", std::string("<net><mac>") + kMac + "</mac></net>"));
    ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
    ASSERT_TRUE(sb.write("/var/etc/sdk.txt", "25"));
    ASSERT_TRUE(sb.set_setting("system", "user_rotation", "0"));
    sb.ip("route add default via 192.168.1.1 dev eth0");
    if (mcu != nullptr) {
        mcutest::make_door_station(sb);
        mcu->reset(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", true));
    }
    ASSERT_GT(sb.start_daemon(), 0);
    // The supervision thread's own start: then its passes begin.
    ASSERT_TRUE(sb.wait_command("settings get system user_rotation", kWaitMs));
}

int post(const std::string& path, const std::string& body)
{
    vsim::BusClient bus(2000);
    return bus.request(path, body);
}

bool logged(vsim::Sandbox& sb, const std::string& cmd)
{
    Lines all = sb.commands();
    return std::find(all.begin(), all.end(), cmd) != all.end();
}

}  // namespace

// A quiet terminal: passes run and change nothing.
TEST(sys_net_link, HealthyTerminalIsLeftAlone)
{
    vsim_run(nettest::options({eth0()}), [](vsim::Sandbox& sb) {
        start(sb);
        sb.clear_commands();
        // Past every check's interval, and a few passes a second apart to look.
        sb.clock_advance(kCheckUs);
        EXPECT_FALSE(vsim::wait_until([&] { return !nettest::commands(sb).empty(); }, 3500))
            << joined(nettest::commands(sb));
        EXPECT_EQ(nettest::mac_of(sb, "eth0"), kMac);
        EXPECT_EQ(nettest::addresses(sb, "eth0"), Lines{"192.168.1.100/24"});
    });
}

// A door station's eth0 sticks: carrier, rising error counters (a fixture over the
// kernel's). The next look sees them, and the recovery power-cycles the hardware:
// MCU Ethernet reset, the RK3288's "usb_eth" line off and on, eth0 down and up; the
// platform gives eth0 its address back.
TEST(sys_net_link, StuckEth0IsPowerCycled)
{
    vsim_run(nettest::options({eth0()}), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        start(sb, &mcu);
        McuEmu* m = mcu.get();
        ASSERT_TRUE(vsim::wait_until([m] { return m->received_count(-1) > 0; }, kWaitMs));
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/tx_errors", "120\n"));
        ASSERT_TRUE(vsim::SysfsCover::cover("/sys/class/net/eth0/statistics/rx_errors", "81\n"));
        sb.gpio().clear();
        sb.clock_advance(kCheckUs);
        ASSERT_TRUE(sb.wait_stderr("sys_eth0_detect rx/tx error detect...", kWaitMs)) << sb.daemon_stderr();
        ASSERT_TRUE(sb.wait_stderr("sys_eth0_process eth0 reset...888...0", kWaitMs)) << sb.daemon_stderr();
        EXPECT_EQ(m->received_count(wire::MCU_D_ETH), 1u);
        std::vector<int> power;
        for (const vsim::GpioCall& call : sb.gpio().calls())
            if (call.main == "rk" && call.sub == "usb_eth")
                power.push_back(call.data);
        EXPECT_EQ(power, (std::vector<int>{0, 1}));
        EXPECT_TRUE(logged(sb, kCycle));
        EXPECT_TRUE(logged(sb, "busybox ifconfig eth0 up"));
        EXPECT_TRUE(vsim::wait_until([&] { return nettest::addresses(sb, "eth0") == Lines{"192.168.1.100/24"}; },
                                     kWaitMs));
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}

// A modem plugged in (1a2b:0c3d on the USB bus, its serial port): its profile's PPP
// script is copied and its PPP service started; unplugged, its status file goes.
TEST(sys_net_link, ModemGetsItsPppService)
{
    vsim_run(nettest::options({eth0()}), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/system/etc/ppp/1a2b_0c3d/4G-ppp-script", "connect modem\n"));
        ASSERT_TRUE(sb.write("/system/etc/ppp/1a2b_0c3d/4G-ppp-at", "/dev/ttyUSB2\n"));
        start(sb);
        vsim::UsbBus usb;
        ASSERT_FALSE(usb.plug(0x1a2b, 0x0c3d).empty());
        ASSERT_GE(sb.serial("/dev/ttyUSB0"), 0);
        sb.clock_advance(kCheckUs);
        ASSERT_TRUE(sb.wait_command("start pppd_modem", kWaitMs)) << joined(sb.commands());
        EXPECT_EQ(sb.read("/var/etc/ppp"), "connect modem\n");
        // The stub logs the call before it marks the service.
        EXPECT_TRUE(vsim::wait_until([&] { return sb.property("init.svc.pppd_modem") == "running"; }, kWaitMs));
    });
}

// The platform reports Ethernet connected: the secondary uplinks that run are stopped.
TEST(sys_net_link, ConnectivityStopsSecondaryUplinks)
{
    vsim_run(nettest::options({eth0()}), [](vsim::Sandbox& sb) {
        start(sb);
        ASSERT_TRUE(sb.set_property("init.svc.pppd_modem", "running"));
        sb.clear_commands();
        ASSERT_EQ(post("/control/net/connectivity", "<params><name>WIFI</name><connected>1</connected></params>"), 200);
        ASSERT_TRUE(sb.wait_stderr("sys_net_connectivity dev: WIFI  connected: 1", kWaitMs));
        EXPECT_FALSE(logged(sb, "stop pppd_modem"));
        ASSERT_EQ(post("/control/net/connectivity", "<params><name>ethernet</name><connected>1</connected></params>"),
                  200);
        EXPECT_TRUE(sb.wait_command("stop pppd_modem", kWaitMs)) << joined(sb.commands());
        EXPECT_TRUE(sb.wait_stderr("sys_net_connectivity dev: ethernet  connected: 1", kWaitMs));
        ASSERT_EQ(post("/control/net/connectivity", ""), 200);
        EXPECT_TRUE(sb.wait_stderr("sys_net_connectivity dev:   connected: 0", kWaitMs));
    });
}

// "/control/ppp/down" asks for a recovery on every family; "/control/eth/reset" only on
// the A33 families.
TEST(sys_net_link, PppDownAndEthResetRequests)
{
    struct {
        const char* hardware;
        const char* path;
        bool recovers;
    } cases[] = {
        {"Rockchip RK3288", "/control/ppp/down", true},
        {"Rockchip RK3288", "/control/eth/reset", false},
        {"sun8i", "/control/eth/reset", true},
    };
    for (const auto& c : cases) {
        vsim_run(nettest::options({eth0()}, c.hardware), [&](vsim::Sandbox& sb) {
            start(sb);
            sb.clear_commands();
            ASSERT_EQ(post(c.path, ""), 200);
            EXPECT_EQ(sb.wait_command(kCycle, 4000), c.recovers) << c.hardware << " " << c.path;
        });
    }
}

// usb0 vanishing while its DHCP client runs: the client is stopped and eth0 recovered.
TEST(sys_net_link, Usb0VanishesWithItsDhcpRunning)
{
    vsim_run(nettest::options({eth0()}), [](vsim::Sandbox& sb) {
        start(sb);
        ASSERT_TRUE(sb.set_property("init.svc.dhcpcd_usb0", "running"));
        sb.clear_commands();
        sb.clock_advance(kCheckUs);
        ASSERT_TRUE(sb.wait_command("stop dhcpcd_usb0", kWaitMs)) << joined(sb.commands());
        EXPECT_TRUE(sb.wait_command(kCycle, kWaitMs)) << joined(sb.commands());
    });
}
