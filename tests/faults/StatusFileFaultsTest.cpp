// The status files under /var/etc that the real daemon writes for the platform, with
// that directory read-only (as a file system remounted read-only after an error): the
// daemon keeps working, keeps what it could not publish in memory, and writes the
// files once the directory is writable again.
#include <sys/mount.h>

#include <memory>
#include <string>

#include "BusClient.h"
#include "McuTest.h"
#include "vsim_test.h"

using mcutest::advance_until;
using vsim::McuEmu;
using namespace vsim::mcu;

namespace {

const char STATE_DIR[] = "/var/etc";
const char MCU_FILE[] = "/var/etc/mcu";
const char ETH_WIFI_STATE[] = "/var/etc/eth_wifi";
const int WAIT_MS = 5000;

int post(const std::string& path, const std::string& body)
{
    vsim::BusClient bus(2000);
    return bus.request(path, body);
}

std::string answer(const std::string& path, const std::string& body)
{
    vsim::BusClient bus(2000);
    return bus.request(path, body) == 200 ? bus.answer().body : "";
}

vsim::Options indoor()
{
    vsim::Options o;
    o.cpuinfo = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
    return o;
}

}  // namespace

// With /var/etc read-only the MCU's version cannot be recorded: it is asked for again
// at the end of every cycle. The Ethernet/Wi-Fi mode is taken and stored in its
// configuration file but not published. Writable again, the next cycle records the
// version (and stops asking), and the next reload publishes the mode.
TEST(StatusFileFaults, ReadOnlyStateDirectory)
{
    vsim_run(indoor(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/vesko/cfg/eth_wifi.xml", "<sys><eth_wifi>2</eth_wifi></sys>"));
        ASSERT_EQ(mount(STATE_DIR, STATE_DIR, nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, STATE_DIR, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        std::unique_ptr<McuEmu> mcu(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false));
        mcu->set_version(1, 2, 3);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu->wait_frame(MCU_SYS, 10000));

        ASSERT_TRUE(advance_until(sb, [&] { return mcu->received_count(MCU_VERSION) >= 2; }));
        EXPECT_FALSE(sb.exists(MCU_FILE));
        EXPECT_FALSE(sb.exists(ETH_WIFI_STATE));
        EXPECT_EQ(post("/control/eth_wifi/write", "<params><eth_wifi>1</eth_wifi></params>"), 200);
        EXPECT_EQ(answer("/control/eth_wifi/read", ""), "<params>\n\t<eth_wifi>1</eth_wifi>\n</params>\n");
        EXPECT_NE(sb.read("/vesko/cfg/eth_wifi.xml").find("<eth_wifi>1</eth_wifi>"), std::string::npos);
        EXPECT_FALSE(sb.exists(ETH_WIFI_STATE));

        ASSERT_EQ(umount(STATE_DIR), 0);
        ASSERT_TRUE(advance_until(sb, [&] { return sb.read(MCU_FILE) == "1.2.3"; }));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.mode(MCU_FILE) == 0777; }, WAIT_MS));
        size_t asked = mcu->received_count(MCU_VERSION);
        size_t beats = mcu->received_count(MCU_HEART);
        ASSERT_TRUE(advance_until(sb, [&] { return mcu->received_count(MCU_HEART) >= beats + 2; }));
        EXPECT_EQ(mcu->received_count(MCU_VERSION), asked) << "the version is asked for no more";

        EXPECT_EQ(post("/control/reload", ""), 200);
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read(ETH_WIFI_STATE) == "1\n"; }, WAIT_MS));
        EXPECT_EQ(sb.mode(ETH_WIFI_STATE), 0777);
        EXPECT_TRUE(sb.daemon_running());
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}
