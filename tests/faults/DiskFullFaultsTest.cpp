// The real daemon's save paths on full file systems: a small tmpfs over /vesko/cfg and
// one over /var/etc, each filled up. What could not be saved is said on standard error
// and the old file stays whole; no empty or half-written file is left to stand for a
// value; once space is freed the next save succeeds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BusClient.h"
#include "McuTest.h"
#include "NetTest.h"
#include "__sys_tp.h"
#include "vsim_test.h"

using mcutest::advance_until;
using vsim::McuEmu;
using namespace vsim::mcu;

namespace {

const char CFG_DIR[] = "/vesko/cfg";
const char STATE_DIR[] = "/var/etc";
const char MCU_FILE[] = "/var/etc/mcu";
const char ETH_WIFI_STATE[] = "/var/etc/eth_wifi";
const char ETH_WIFI_XML[] = "/vesko/cfg/eth_wifi.xml";
const char SYS_NET_XML[] = "/vesko/cfg/sys_net.xml";
const char NEW_MAC[] = "02:AA:BB:CC:DD:0E";
const int WAIT_MS = 5000;

// A request after a MAC change waits for the handler's settling pause (some 4 s).
int post(const std::string& path, const std::string& body)
{
    vsim::BusClient bus(10000);
    return bus.request(path, body);
}

// A file system of a few pages over dir.
void small_disk(const char* dir)
{
    ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "size=16k"), 0) << dir;
}

// Fills the file system of dir with one file until no byte more fits.
void fill(const std::string& dir)
{
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << dir;
    char block[4096] = {};
    while (write(fd, block, sizeof(block)) > 0) {
    }
    char byte = 0;
    EXPECT_LT(write(fd, &byte, 1), 0) << dir << " is full";
    close(fd);
}

// The names in dir, sorted.
std::vector<std::string> names(const char* dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir);
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The MCU's version, the MAC another application sets and the Ethernet/Wi-Fi mode, each
// saved onto a full file system and saved again once there is room.
TEST(DiskFullFaults, SavesFailCleanlyAndSucceedOnceThereIsRoom)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        small_disk(STATE_DIR);
        small_disk(CFG_DIR);
        ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
        const std::string sys_net = "<net><mac>" + nettest::mac_of(sb, "eth0") + "</mac></net>";
        ASSERT_TRUE(sb.write(SYS_NET_XML, sys_net));
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>2</eth_wifi></sys>"));
        fill(STATE_DIR);
        fill(CFG_DIR);
        std::unique_ptr<McuEmu> mcu(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false));
        mcu->set_version(1, 2, 3);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(mcu->wait_frame(MCU_SYS, 10000));

        // The version file could not be written: none is left, so the version is asked
        // for again at the end of the next cycle.
        ASSERT_TRUE(advance_until(sb, [&] { return mcu->received_count(MCU_VERSION) >= 2; }))
            << "version file: \"" << sb.read(MCU_FILE) << "\" exists: " << sb.exists(MCU_FILE);
        EXPECT_TRUE(sb.wait_stderr("StatusFile::write /var/etc/mcu: No space left on device\n", WAIT_MS));
        EXPECT_FALSE(sb.exists(MCU_FILE));
        // The mode's state file is written whole or not at all: none is left half written.
        EXPECT_TRUE(sb.wait_stderr("StatusFile::write /var/etc/eth_wifi: No space left on device\n", WAIT_MS));
        EXPECT_FALSE(sb.exists(ETH_WIFI_STATE));

        // The MAC is applied though it cannot be kept; the file keeps the old one.
        ASSERT_EQ(post("/control/mac/setup", std::string("<params><mac>") + NEW_MAC + "</mac></params>"), 200);
        EXPECT_TRUE(vsim::wait_until([&] { return nettest::mac_of(sb, "eth0") == NEW_MAC; }, WAIT_MS));
        EXPECT_TRUE(sb.wait_stderr("dxml::saveFile /vesko/cfg/sys_net.xml: No space left on device\n", WAIT_MS));
        EXPECT_EQ(sb.read(SYS_NET_XML), sys_net);

        ASSERT_EQ(post("/control/eth_wifi/write", "<params><eth_wifi>1</eth_wifi></params>"), 200);
        ASSERT_EQ(post("/control/eth_wifi/read", ""), 200) << "answered once the write is done";
        EXPECT_TRUE(sb.wait_stderr("dxml::saveFile /vesko/cfg/eth_wifi.xml: No space left on device\n", WAIT_MS));
        EXPECT_EQ(sb.read(ETH_WIFI_XML), "<sys><eth_wifi>2</eth_wifi></sys>");
        EXPECT_FALSE(sb.exists(ETH_WIFI_STATE));

        // Room again.
        ASSERT_TRUE(sb.remove("/var/etc/filler"));
        ASSERT_TRUE(sb.remove("/vesko/cfg/filler"));
        ASSERT_TRUE(advance_until(sb, [&] { return sb.read(MCU_FILE) == "1.2.3"; }));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.mode(MCU_FILE) == 0777; }, WAIT_MS));

        ASSERT_EQ(post("/control/mac/setup", std::string("<params><mac>") + NEW_MAC + "</mac></params>"), 200);
        EXPECT_TRUE(vsim::wait_until(
            [&] { return sb.read(SYS_NET_XML).find(std::string("<mac>") + NEW_MAC + "</mac>") != std::string::npos; },
            WAIT_MS));
        ASSERT_EQ(post("/control/eth_wifi/write", "<params><eth_wifi>1</eth_wifi></params>"), 200);
        ASSERT_EQ(post("/control/eth_wifi/read", ""), 200);
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "1\n");
        EXPECT_NE(sb.read(ETH_WIFI_XML).find("<eth_wifi>1</eth_wifi>"), std::string::npos);

        // No temporary of a failed save is left behind.
        EXPECT_EQ(names(CFG_DIR), (std::vector<std::string>{"eth_wifi.xml", "sys_net.xml"}));
        EXPECT_TRUE(sb.daemon_running());
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// The touch panel's calibration copied onto a full /data: the copy is left empty, so
// the next start (here: the next call) copies it again, and with room it is whole.
TEST(DiskFullFaults, CalibrationCopiedAgainOnceThereIsRoom)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const std::string factory = "-67 23456 -1234567 34567 12 -2345678 65536 800 480\n";
        ASSERT_TRUE(sb.write("/vesko/bin/pointercal", factory));
        small_disk("/data");
        fill("/data");
        __sys_tp::pointercal();
        EXPECT_EQ(sb.read("/data/pointercal"), "");

        ASSERT_TRUE(sb.remove("/data/filler"));
        __sys_tp::pointercal();
        EXPECT_EQ(sb.read("/data/pointercal"), factory);
    });
}
