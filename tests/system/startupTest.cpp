/*
 * Drives the real daemon through start-up on a sandboxed board and checks what it did: the answers
 * of its UDP control endpoint on loopback, the commands it ran, the files it wrote, its stdout and
 * stderr, and the GPIO calls of board bring-up against BoardBringup's expected steps.
 * control_request sends one datagram and waits once for a reply. control_answer repeats it until a
 * reply comes, so tests need not know when the endpoint is bound. in_order checks that wanted
 * commands appear in the log as an ordered subsequence. Each test prepares files and settings
 * before start_daemon, because the daemon reads them during start-up.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BoardBringup.h"
#include "Posix.h"
#include "vsim_test.h"

namespace {

// The daemon's control endpoint port; ExitsWhenTheControlPortIsTaken binds it first to make
// start-up fail.
const int CONTROL_PORT = 9804;

// One datagram to the daemon's endpoint and the answer, empty when none came.
std::string control_request(const std::string& datagram, int timeout_ms)
{
    // A fresh socket per attempt, so a late reply to an earlier attempt goes to a closed socket
    // and is never read as this answer.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return "";
    sockaddr_in a = vsim::loopback_address(CONTROL_PORT);
    sendto(s, datagram.data(), datagram.size(), 0, (sockaddr*)&a, sizeof(a));
    std::string answer;
    pollfd p = {s, POLLIN, 0};
    // poll returns 1 only when the socket is readable within timeout_ms; on 0 or -1 the answer
    // stays empty, which control_answer takes as no reply.
    if (poll(&p, 1, timeout_ms) == 1) {
        char buf[2048];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n > 0)
            answer.assign(buf, n);
    }
    close(s);
    return answer;
}

// Asks until the endpoint answers, as it does from the first step of start-up on.
std::string control_answer(const std::string& datagram)
{
    std::string answer;
    // With 200 ms per attempt and a 15000 ms limit, a silent endpoint gets about 75 tries before
    // the empty string comes back and the caller's EXPECT_EQ fails.
    vsim::wait_until(
        [&] {
            answer = control_request(datagram, 200);
            return !answer.empty();
        },
        15000);
    return answer;
}

// True when want appears in the command log in this order (other commands between).
bool in_order(const std::vector<std::string>& log, const std::vector<std::string>& want)
{
    // The iterator moves past each match, so each wanted entry is searched only after the previous
    // one: for log {a, x, b}, want {a, b} is true and want {b, a} is false.
    auto it = log.begin();
    for (const auto& w : want) {
        it = std::find(it, log.end(), w);
        if (it == log.end())
            return false;
        ++it;
    }
    return true;
}

TEST(Startup, StartsWithoutConfigurationFiles)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        // boot_end is written before start; SupervisionWaitsForTheEndOfBoot shows that without it
        // stop dhcpcd_eth1 never runs.
        ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
        ASSERT_TRUE(sb.set_setting("system", "user_rotation", "0"));
        ASSERT_GT(sb.start_daemon(), 0);

        // Every path without a handler is refused, bodies or not.
        EXPECT_EQ(control_answer("POST /control/led/ MSG/1.0\r\n\r\n<params><led>1</led></params>"),
                  "MSG/1.0 400 OK\r\n\r\n");
        EXPECT_EQ(control_answer("POST /control/nothing/here MSG/1.0\r\n\r\n"), "MSG/1.0 400 OK\r\n\r\n");
        EXPECT_EQ(control_answer("POST /control MSG/1.0"), "MSG/1.0 400 OK\r\n\r\n");

        // With no configuration files the load reports this error, and start-up still goes on.
        EXPECT_TRUE(sb.wait_stderr("__sys::load err!\n", 15000));
        ASSERT_TRUE(sb.wait_command("stop dhcpcd_eth1", 15000));
        ASSERT_TRUE(sb.wait_command("settings get system user_rotation", 15000));
        EXPECT_TRUE(in_order(sb.commands(), {"stop dhcpcd_eth1", "settings get system user_rotation"}));
        // The stored rotation 0 is left as is: no command in the log may begin with settings put.
        for (const auto& c : sb.commands()) {
            EXPECT_NE(c.rfind("settings put", 0), 0u) << c;
        }

        // Without configuration the Ethernet/Wi-Fi mode is published as 0.
        EXPECT_EQ(sb.read("/var/etc/eth_wifi"), "0\n");
        EXPECT_EQ(sb.mode("/var/etc/eth_wifi"), 0777);
        BoardBringup(3288, 0).check(sb.gpio().calls(), false);
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
        EXPECT_TRUE(sb.daemon_running());
        // Asked again after bring-up, to show the endpoint still answers once start-up is done.
        EXPECT_EQ(control_answer("POST /control/nothing MSG/1.0\r\n\r\n"), "MSG/1.0 400 OK\r\n\r\n");
    });
}

TEST(Startup, StartsWithConfigurationFiles)
{
    vsim_run(vsim_board("sun8i"), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/var/etc/sdk.txt", "23\n"));
        ASSERT_TRUE(sb.write("/vesko/bin/limit", "975\n"));
        ASSERT_TRUE(sb.write("/vesko/bin/special.xml", "<sys><qding>1</qding></sys>"));
        ASSERT_TRUE(sb.write("/vesko/cfg/sys.xml", "<sys><talk><building>3</building></talk>"
                                                   "<lcd><portrait>1</portrait></lcd></sys>"));
        ASSERT_TRUE(sb.write("/vesko/cfg/eth_wifi.xml", "<sys><eth_wifi>2</eth_wifi></sys>"));
        ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
        ASSERT_TRUE(sb.set_setting("system", "user_rotation", "0"));
        ASSERT_GT(sb.start_daemon(), 0);

        EXPECT_EQ(control_answer("POST /control/reload/x MSG/1.0\r\n\r\n"), "MSG/1.0 400 OK\r\n\r\n");
        // sys.xml sets portrait to 1, so the stored rotation 0 is replaced with 1; waiting for
        // this last command also means the earlier ones are logged.
        ASSERT_TRUE(sb.wait_command("settings put system user_rotation 1", 15000));
        // Both configuration mounts are remounted before the platform's eth1 DHCP client is
        // stopped.
        const char* remount = "mount -o remount,sync,nosuid,nodev,noatime,nomblk_io_submit ";
        EXPECT_TRUE(in_order(sb.commands(), {std::string(remount) + "/vesko/cfg",
                                             std::string(remount) + "/vesko/data", "stop dhcpcd_eth1",
                                             "settings get system user_rotation",
                                             "settings put system user_rotation 1"}));
        // The door station of an api-23 A33 board: family 601, variant class 1.
        BoardBringup(601, 1).check(sb.gpio().calls(), false);
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
        // The feature flag overrides the stored Ethernet/Wi-Fi mode.
        EXPECT_EQ(sb.read("/var/etc/eth_wifi"), "1\n");
        // With the configuration present, the load error seen in the first test must not appear.
        EXPECT_EQ(sb.daemon_stderr().find("__sys::load err!"), std::string::npos);
        EXPECT_TRUE(sb.daemon_running());
    });
}

TEST(Startup, Family10ReadsTheFactoryMac)
{
    vsim_run(vsim_board("sun50iw10p1"), [](vsim::Sandbox& sb) {
        // The MAC file lives on the private partition: the daemon mounts it, logs the MAC read
        // from it, then unmounts it.
        ASSERT_TRUE(sb.write("/var/private/ZAR/factory/mac_addr.txt", "0a1b2c3d4e5f\n"));
        ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(sb.wait_stderr("sys_private_init mac: 0a1b2c3d4e5f\n", 15000));
        ASSERT_TRUE(sb.wait_command("stop dhcpcd_eth1", 15000));
        EXPECT_TRUE(in_order(sb.commands(), {"mount /dev/block/by-name/private /var/private",
                                             "umount /var/private", "stop dhcpcd_eth1"}));
        // The mount point itself is gone after the unmount.
        EXPECT_FALSE(sb.exists("/var/private"));
        BoardBringup(10, 0).check(sb.gpio().calls(), false);
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}

TEST(Startup, ExitsWhenTheControlPortIsTaken)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        // The test holds the control port on loopback, so the daemon's own bind fails.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in a = vsim::loopback_address(CONTROL_PORT);
        ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0);
        ASSERT_GT(sb.start_daemon(), 0);
        // The daemon exits by itself with status 255 within the 15 seconds.
        EXPECT_EQ(sb.wait_daemon(15000), 255);
        EXPECT_NE(sb.daemon_stdout().find("dmsg_init bind error!"), std::string::npos);
        // Nothing else happened: no bring-up, no configuration published.
        EXPECT_TRUE(BoardBringup::requests(sb.gpio().calls()).empty());
        EXPECT_FALSE(sb.exists("/var/etc/eth_wifi"));
        // Closed only after the checks, so the port stays taken for the whole run.
        close(s);
    });
}

TEST(Startup, SupervisionWaitsForTheEndOfBoot)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        // No boot_end is written here, so the end of boot has not come yet.
        ASSERT_TRUE(sb.set_setting("system", "user_rotation", "1"));
        ASSERT_GT(sb.start_daemon(), 0);
        // Bring-up done and configuration loaded, so the supervision thread is running.
        const size_t bringup = BoardBringup(3288, 0).steps().size();
        ASSERT_TRUE(vsim::wait_until(
            [&] { return BoardBringup::requests(sb.gpio().calls()).size() >= bringup; }, 15000));
        ASSERT_TRUE(vsim::wait_until([&] { return sb.exists("/var/etc/eth_wifi"); }, 15000));
        // 2.5 seconds without the stop command show the supervision holding back while boot_end is
        // missing.
        EXPECT_FALSE(sb.wait_command("stop dhcpcd_eth1", 2500));

        // Creating boot_end releases the supervision.
        ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
        ASSERT_TRUE(sb.wait_command("stop dhcpcd_eth1", 15000));
        // No portrait configured: landscape replaces the platform's rotation 1.
        ASSERT_TRUE(sb.wait_command("settings put system user_rotation 0", 15000));
        EXPECT_TRUE(in_order(sb.commands(), {"stop dhcpcd_eth1", "settings get system user_rotation",
                                             "settings put system user_rotation 0"}));
    });
}

}  // namespace
