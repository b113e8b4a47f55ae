// The status files under /var/etc that the real daemon writes for the platform, and the
// configuration files under /vesko/cfg that it saves back, with their directory
// read-only (as a file system remounted read-only after an error): the daemon keeps
// working, keeps what it could not write in memory, and writes the files once the
// directory is writable again.
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "BusClient.h"
#include "McuTest.h"
#include "NetTest.h"
#include "vsim_test.h"

using mcutest::advance_until;
using vsim::McuEmu;
using namespace vsim::mcu;

namespace {

const char STATE_DIR[] = "/var/etc";
const char CFG_DIR[] = "/vesko/cfg";
const char ETH_WIFI_XML[] = "/vesko/cfg/eth_wifi.xml";
const char SYS_NET_XML[] = "/vesko/cfg/sys_net.xml";
const char NEW_MAC[] = "02:AA:BB:CC:DD:0E";
const char MCU_FILE[] = "/var/etc/mcu";
const char ETH_WIFI_STATE[] = "/var/etc/eth_wifi";
const int WAIT_MS = 5000;

// A request after a MAC change waits for the handler's settling pause (some 4 s).
int post(const std::string& path, const std::string& body)
{
    vsim::BusClient bus(10000);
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

// Binds dir over itself read-only; umount(dir) makes it writable again.
void read_only(const char* dir)
{
    ASSERT_EQ(mount(dir, dir, nullptr, MS_BIND, nullptr), 0) << dir;
    ASSERT_EQ(mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << dir;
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
        read_only(STATE_DIR);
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

// With /vesko/cfg read-only a new Ethernet/Wi-Fi mode and a MAC set by another
// application cannot be kept: each save says why on standard error and leaves the old
// file, the mode is taken and published, the MAC applied. Writable again, the next
// request of each is saved.
TEST(StatusFileFaults, ReadOnlyConfigurationDirectory)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
        const std::string sys_net = "<net><mac>" + nettest::mac_of(sb, "eth0") + "</mac></net>";
        ASSERT_TRUE(sb.write(SYS_NET_XML, sys_net));
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>2</eth_wifi></sys>"));
        read_only(CFG_DIR);
        std::unique_ptr<McuEmu> mcu(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false));
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu->wait_frame(MCU_SYS, 10000));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read(ETH_WIFI_STATE) == "2\n"; }, WAIT_MS));

        const std::string mac_body = std::string("<params><mac>") + NEW_MAC + "</mac></params>";
        ASSERT_EQ(post("/control/eth_wifi/write", "<params><eth_wifi>1</eth_wifi></params>"), 200);
        ASSERT_EQ(post("/control/eth_wifi/read", ""), 200) << "answered once the write is done";
        EXPECT_TRUE(sb.wait_stderr("dxml::saveFile /vesko/cfg/eth_wifi.xml: Read-only file system\n", WAIT_MS));
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "1\n");
        EXPECT_EQ(sb.read(ETH_WIFI_XML), "<sys><eth_wifi>2</eth_wifi></sys>");
        ASSERT_EQ(post("/control/mac/setup", mac_body), 200);
        EXPECT_TRUE(sb.wait_stderr("dxml::saveFile /vesko/cfg/sys_net.xml: Read-only file system\n", WAIT_MS));
        EXPECT_TRUE(vsim::wait_until([&] { return nettest::mac_of(sb, "eth0") == NEW_MAC; }, WAIT_MS));
        EXPECT_EQ(sb.read(SYS_NET_XML), sys_net);

        ASSERT_EQ(umount(CFG_DIR), 0);
        ASSERT_EQ(post("/control/eth_wifi/write", "<params><eth_wifi>1</eth_wifi></params>"), 200);
        EXPECT_TRUE(vsim::wait_until(
            [&] { return sb.read(ETH_WIFI_XML).find("<eth_wifi>1</eth_wifi>") != std::string::npos; }, WAIT_MS));
        ASSERT_EQ(post("/control/mac/setup", mac_body), 200);
        EXPECT_TRUE(vsim::wait_until(
            [&] { return sb.read(SYS_NET_XML).find(std::string("<mac>") + NEW_MAC + "</mac>") != std::string::npos; },
            WAIT_MS));
        EXPECT_EQ(sb.mode(SYS_NET_XML), 0777);
        EXPECT_TRUE(sb.daemon_running());
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// A status file under /var/etc that another process made a symbolic link (the
// directory is the platform's, open to its applications) never leads the daemon's
// write elsewhere: the phone key table it points at keeps its contents and its mode,
// a link to a file not yet there does not make it, the link is left as it was and the
// refusal said. A regular file in its place is
// replaced whole and keeps the mode the platform's applications rely on.
TEST(StatusFileFaults, StatusFilesNeverFollowALink)
{
    vsim_run(indoor(), [](vsim::Sandbox& sb) {
        const char KEYS[] = "/vesko/cfg/ble_keys.txt";
        const std::string keys = "00112233445566778899AABBCCDDEEFF\n";
        ASSERT_TRUE(sb.write(KEYS, keys, 0600));
        ASSERT_EQ(symlink(KEYS, ETH_WIFI_STATE), 0);
        ASSERT_EQ(symlink("/vesko/cfg/mcu_target", MCU_FILE), 0);
        std::unique_ptr<McuEmu> mcu(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false));
        mcu->set_version(1, 2, 3);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu->wait_frame(MCU_SYS, 10000));
        // A link to nowhere reads as no version file: the version is asked for, and
        // asked again while it cannot be recorded.
        ASSERT_TRUE(advance_until(sb, [&] { return mcu->received_count(MCU_VERSION) >= 2; }));

        EXPECT_EQ(post("/control/eth_wifi/write", "<params><eth_wifi>1</eth_wifi></params>"), 200);
        EXPECT_EQ(post("/control/eth_wifi/read", ""), 200);
        EXPECT_TRUE(sb.wait_stderr("StatusFile::write /var/etc/eth_wifi: is a symbolic link\n", WAIT_MS));
        EXPECT_TRUE(sb.wait_stderr("StatusFile::write /var/etc/mcu: is a symbolic link\n", WAIT_MS));
        EXPECT_EQ(sb.read(KEYS), keys);
        EXPECT_EQ(sb.mode(KEYS), 0600);
        EXPECT_FALSE(sb.exists("/vesko/cfg/mcu_target"));
        char target[64] = "";
        ASSERT_GT(readlink(ETH_WIFI_STATE, target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, KEYS);

        ASSERT_EQ(unlink(ETH_WIFI_STATE), 0);
        ASSERT_TRUE(sb.write(ETH_WIFI_STATE, "a longer text than the state\n", 0600));
        EXPECT_EQ(post("/control/eth_wifi/write", "<params><eth_wifi>2</eth_wifi></params>"), 200);
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read(ETH_WIFI_STATE) == "2\n"; }, WAIT_MS));
        EXPECT_EQ(sb.mode(ETH_WIFI_STATE), 0777);
        EXPECT_TRUE(sb.daemon_running());
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}
