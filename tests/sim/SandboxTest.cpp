/*
 * Runs test code inside a sandbox that looks like the terminal: the code is PID 1 in its own
 * namespaces, with a terminal-like root file system, a private /dev, stubbed platform commands, a
 * property and settings store, emulated serial ports, interfaces paired with a LAN side, a daemon
 * slot and a movable clock. Each test hands a lambda to vsim::Sandbox::run or vsim_run, and the
 * lambda's checks run inside the sandbox. Sandbox::run returns the lambda's result to the host
 * side. The helpers in the anonymous namespace list directories, read /proc status fields, capture
 * command output and move exact byte counts through descriptors. NothingReachesTheHost forks an
 * observer before the sandbox starts and talks to it over three pipes, so that credentials and
 * interfaces are checked as the host sees them.
 */
#include <gtest/gtest-spi.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "sys_property.h"
#include "Emulation.h"
#include "vsim_test.h"

namespace {

// Returns a directory's entry names without "." and "..", as a sorted set so that two listings can
// be compared with ==. A directory that cannot be opened gives an empty set, which callers cannot
// tell apart from an empty directory.
std::set<std::string> list_dir(const std::string& path)
{
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    closedir(d);
    return names;
}

// The kernel's own clock, past any interposition of the C library's calls.
int64_t kernel_realtime()
{
    timespec ts{};
    // The result is whole seconds only, since the callers compare spans of an hour or a day. ts is
    // zero-initialised, so a failed call returns 0.
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// Uses lstat, so a dangling symlink still counts as present.
bool host_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Returns the text after "field:" on the first matching line of /proc/<pid>/status, with newlines
// removed but the leading tab kept. For Uid that looks like "\t1000\t1000\t1000\t1000". An
// unreadable file or a missing field gives "".
std::string status_field(pid_t pid, const std::string& field)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return std::string();
    char line[512];
    std::string value;
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, (field + ":").c_str(), field.size() + 1) == 0) {
            value = line + field.size() + 1;
            break;
        }
    fclose(f);
    value.erase(std::remove(value.begin(), value.end(), '\n'), value.end());
    return value;
}

// Runs the command through popen's shell and returns only its standard output; standard error
// passes through, and the exit status is dropped.
std::string shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Reads exactly n bytes. The timeout applies to each wait, not to the whole read. It fails on a
// timeout, a poll error, end of file or a read error; out then holds what had arrived.
bool read_exact(int fd, std::string* out, size_t n, int timeout_ms)
{
    out->clear();
    while (out->size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[256];
        // Asks for no more than is still missing: with n = 256 and 200 bytes in, the next read
        // takes at most 56. Bytes past n stay in the descriptor for the next caller.
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out->size()));
        if (r <= 0)
            return false;
        out->append(buf, size_t(r));
    }
    return true;
}

// One write call. A short write counts as failure and is not retried, so payloads are kept small
// enough for a pty to take at once.
bool write_exact(int fd, const std::string& data)
{
    return write(fd, data.data(), data.size()) == ssize_t(data.size());
}

// Default options except for the interfaces. In the tests each entry lists the name, the
// terminal's address, the LAN peer's address, the initial carrier and a MAC address, which may be
// empty.
vsim::Options with_interfaces(std::vector<vsim::Interface> interfaces)
{
    vsim::Options o;
    o.interfaces = std::move(interfaces);
    return o;
}

// What the host sees of a running sandbox, written down by an observer process of the
// host's: nobody's credentials and no new interfaces.
std::string observe_from_host(pid_t inner, const std::set<std::string>& host_links)
{
    // Each fault adds one line, so an empty result means the host saw nothing wrong.
    std::string faults;
    std::string uid = status_field(inner, "Uid");
    std::string gid = status_field(inner, "Gid");
    std::string groups = status_field(inner, "Groups");
    // When the test runs as root on the host, every id of the inner process must read 65534.
    // Otherwise it must equal the test's own effective ids.
    std::string want_uid = geteuid() == 0 ? "65534" : std::to_string(geteuid());
    std::string want_gid = geteuid() == 0 ? "65534" : std::to_string(getegid());
    // The status line holds four tab-separated ids: real, effective, saved and filesystem. All
    // four must match, e.g. "\t65534\t65534\t65534\t65534".
    if (uid != "\t" + want_uid + "\t" + want_uid + "\t" + want_uid + "\t" + want_uid)
        faults += "uid outside:" + uid + "\n";
    if (gid != "\t" + want_gid + "\t" + want_gid + "\t" + want_gid + "\t" + want_gid)
        faults += "gid outside:" + gid + "\n";
    // Only as root must the Groups line hold nothing but blanks, meaning no supplementary groups.
    if (geteuid() == 0 && groups.find_first_not_of(" \t") != std::string::npos)
        faults += "supplementary groups outside:" + groups + "\n";
    // Compares against the listing the test took before forking. Any link added or removed on the
    // host during the run counts, whoever made it.
    if (list_dir("/sys/class/net") != host_links)
        faults += "the host's interfaces changed\n";
    // The sandbox's own interface name and the "-lan" partners that the LAN side uses must not
    // exist in the host's namespace.
    for (const char* name : {"vsx9", "vsx9-lan", "eth0-lan"})
        if (host_exists(std::string("/sys/class/net/") + name))
            faults += std::string("the host has ") + name + "\n";
    return faults;
}

}  // namespace

// The sandbox as the host sees it while it runs and after it ended: no files, no clock
// change. The observer is a process, not a thread, so the sandbox forks from a process
// with one thread.
TEST(Sandbox, NothingReachesTheHost)
{
    // The pid in the name keeps parallel runs of the test from sharing file names.
    const std::string unique = "vsim-host-check-" + std::to_string(getpid());
    const std::set<std::string> host_links = list_dir("/sys/class/net");
    // report carries the inner pid from the sandbox to the observer. done holds the sandbox open
    // until the observer has looked. verdict carries the faults back to the test.
    int report[2], done[2], verdict[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(verdict), 0);
    // Taken before the fork, so the clock check covers the observer's and the sandbox's whole
    // life.
    const int64_t before = kernel_realtime();

    // Flushes now so that buffered output is not written twice, once by each process after the
    // fork.
    fflush(stdout);
    fflush(stderr);
    pid_t observer = fork();
    ASSERT_GE(observer, 0);
    if (observer == 0) {
        // A write to a pipe whose reader is gone then fails with EPIPE instead of killing the
        // observer before it exits.
        signal(SIGPIPE, SIG_IGN);
        // Closing the ends it does not use lets each reader see end of file: the observer's read
        // of report returns 0 once the test closes its write end.
        close(report[1]);
        close(done[0]);
        close(verdict[0]);
        pid_t inner = -1;
        // Stays the verdict when fewer bytes than a pid arrive, for example when the sandbox ended
        // before reporting.
        std::string faults = "the sandbox did not report\n";
        if (read(report[0], &inner, sizeof(inner)) == sizeof(inner))
            faults = observe_from_host(inner, host_links);
        (void)!write(done[1], "d", 1);
        (void)!write(verdict[1], faults.data(), faults.size());
        // _exit skips the exit handlers and stdio flushing that the child inherited from the test
        // process.
        _exit(0);
    }
    // The test keeps only the ends it uses. With verdict[1] closed here, the loop reading verdict
    // ends when the observer exits.
    close(report[0]);
    close(done[1]);
    close(verdict[1]);

    // Two interfaces, so the observer can check that neither vsx9 nor the LAN partners appear on
    // the host.
    vsim::Options options = with_interfaces({{"eth0", "192.168.12.100/24", "192.168.12.40/24", true, ""},
                                             {"vsx9", "10.9.0.2/24", "10.9.0.1/24", true, ""}});
    // The lambda uses report and done, so the sandbox's process must still hold the descriptors
    // opened before it was made.
    int rc = vsim::Sandbox::run(options, [&](vsim::Sandbox& sb) {
        // Inside, the process is root and PID 1; the observer checks what the same process looks
        // like from outside.
        EXPECT_EQ(getuid(), 0u);
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getgid(), 0u);
        EXPECT_EQ(getpid(), 1);
        // Writes into three of the terminal's directories. After the run, none of these names may
        // exist on the host.
        EXPECT_TRUE(sb.write("/var/etc/" + unique, "inside\n", 0777));
        EXPECT_TRUE(sb.write("/vesko/cfg/" + unique, "<sys/>", 0644));
        EXPECT_TRUE(sb.write("/data/" + unique, "x"));
        EXPECT_EQ(sb.read("/var/etc/" + unique), "inside\n");

        // The kernel refuses both ways of setting the clock.
        timeval tv = {time(nullptr) + 86400 * 400, 0};
        // errno is cleared first, so an EPERM left from an earlier call cannot pass the check.
        errno = 0;
        EXPECT_EQ(syscall(SYS_settimeofday, &tv, nullptr), -1);
        EXPECT_EQ(errno, EPERM);
        timespec ts = {tv.tv_sec, 0};
        errno = 0;
        EXPECT_EQ(syscall(SYS_clock_settime, CLOCK_REALTIME, &ts), -1);
        EXPECT_EQ(errno, EPERM);

        // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
        // it is cut.
        char hostname[64] = {0};
        gethostname(hostname, sizeof(hostname) - 1);
        EXPECT_STREQ(hostname, "terminal");

        // Inside, getpid() is 1, so the observer needs the host's number for the process to read
        // its /proc entry.
        pid_t host_pid = sb.host_pid();
        EXPECT_GT(host_pid, 1);
        // Sends the pid, then blocks on done until the observer has finished. This order keeps the
        // inner process alive while its credentials are read.
        EXPECT_EQ(write(report[1], &host_pid, sizeof(host_pid)), ssize_t(sizeof(host_pid)));
        char c;
        EXPECT_EQ(read(done[0], &c, 1), 1);
        // Returns 1 when any check of this test has failed so far, so the failure reaches rc.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    // Without a report the observer now sees the end of the pipe.
    close(report[1]);
    // Reads the verdict until end of file, which comes when the observer exits, then reaps it.
    close(done[0]);
    std::string faults;
    char buf[512];
    ssize_t n;
    while ((n = read(verdict[0], buf, sizeof(buf))) > 0)
        faults.append(buf, size_t(n));
    close(verdict[0]);
    int status = 0;
    waitpid(observer, &status, 0);
    EXPECT_EQ(faults, "");
    // ASSERT stops the test here, so the host-side checks below are skipped when there was no
    // sandbox to check.
    ASSERT_NE(rc, VSIM_SANDBOX_FAILED) << "the sandbox could not be made";
    EXPECT_EQ(rc, 0);

    EXPECT_FALSE(host_exists("/var/etc/" + unique));
    EXPECT_FALSE(host_exists("/vesko/cfg/" + unique));
    EXPECT_FALSE(host_exists("/data/" + unique));
    const int64_t after = kernel_realtime();
    // The span must stay under a day. A successful 400-day jump would exceed it, and so would the
    // clock going back.
    EXPECT_LT(after - before, 86400) << "the host's clock moved";
    EXPECT_GE(after, before) << "the host's clock moved back";
}

TEST(Sandbox, TerminalRootFileSystem)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // Each of these directories must exist, be a directory and be writable by the inner root.
        for (const char* dir : {"/vesko/cfg", "/vesko/bin", "/vesko/data", "/var/etc", "/data", "/system/bin",
                                "/system/etc", "/tmp", "/sim/run", "/sim/log", "/sim/bin", "/root"}) {
            struct stat st;
            ASSERT_EQ(stat(dir, &st), 0) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
            EXPECT_EQ(access(dir, W_OK), 0) << dir;
        }
        // Fresh: nothing of the host's in the terminal's own directories; the
        // installation's DHCP client callback is the one file the sandbox puts there.
        for (const char* dir : {"/vesko/cfg", "/var/etc", "/data", "/system/etc"})
            EXPECT_TRUE(list_dir(dir).empty()) << dir;
        // Exactly one file, and nothing else.
        EXPECT_EQ(list_dir("/vesko/bin"), std::set<std::string>{"udhcpc_callback.script"});
        // 01777: writable by everyone, with the sticky bit.
        EXPECT_EQ(sb.mode("/tmp"), 01777);

        // The host's programs are there but cannot be changed.
        EXPECT_EQ(access("/bin/sh", X_OK), 0);
        EXPECT_EQ(access("/usr/bin/busybox", X_OK), 0);
        errno = 0;
        // EROFS, not ENOENT or EACCES, shows the host's tree is mounted read-only rather than
        // absent or merely forbidden.
        EXPECT_LT(open("/usr/vsim-write-test", O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        EXPECT_LT(open("/etc/vsim-write-test", O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);

        // The source and build trees at their own paths, read-only.
        EXPECT_TRUE(sb.exists(VSIM_SOURCE_DIR "/sim/sandbox/Sandbox.h"));
        EXPECT_TRUE(sb.exists(VSIM_BINARY_DIR "/CMakeCache.txt"));
        errno = 0;
        EXPECT_LT(open(VSIM_BINARY_DIR "/vsim-write-test", O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);

        // The file helpers: parents made on demand, modes as asked, missing files empty.
        EXPECT_TRUE(sb.write("/vesko/data/a/b/c.txt", "abc", 0600));
        EXPECT_EQ(sb.read("/vesko/data/a/b/c.txt"), "abc");
        EXPECT_EQ(sb.mode("/vesko/data/a/b/c.txt"), 0600);
        // A mode of 0777 comes back whole, so the group and other write bits are not stripped on
        // the way.
        EXPECT_TRUE(sb.write("/var/etc/open", "x", 0777));
        EXPECT_EQ(sb.mode("/var/etc/open"), 0777);
        EXPECT_TRUE(sb.remove("/vesko/data/a/b/c.txt"));
        EXPECT_FALSE(sb.exists("/vesko/data/a/b/c.txt"));
        // A second remove of the same file fails; read and mode then give "" and -1 for the
        // missing file.
        EXPECT_FALSE(sb.remove("/vesko/data/a/b/c.txt"));
        EXPECT_EQ(sb.read("/vesko/data/a/b/c.txt"), "");
        EXPECT_EQ(sb.mode("/vesko/data/a/b/c.txt"), -1);
        // The write helper reports failure on a read-only mount.
        EXPECT_FALSE(sb.write("/usr/vsim-write-test", "x"));

        // Our own PID namespace: this is PID 1 and the host's processes are not there.
        EXPECT_EQ(getpid(), 1);
        // Digit-only names under /proc are processes. Any number of 100 or more is taken to be a
        // host process, since the sandbox's own pids stay small.
        for (const std::string& name : list_dir("/proc"))
            if (name.find_first_not_of("0123456789") == std::string::npos) {
                EXPECT_LT(atoi(name.c_str()), 100) << "a process of the host is visible: " << name;
            }
        EXPECT_EQ(sb.read("/proc/1/comm").empty(), false);
    });
}

// Each fixture gets a sandbox of its own, so the first one's text cannot show in the second.
TEST(Sandbox, CpuinfoIsTheFixtureOfTheTest)
{
    const char* fixtures[] = {"processor\t: 0\nHardware\t: sun8i\n",
                              "Processor\t: AArch64 Processor rev 4 (aarch64)\nHardware\t: Rockchip RK3368\n"
                              "Serial\t\t: 0000000000000000\n"};
    for (const char* fixture : fixtures) {
        vsim::Options options;
        options.cpuinfo = fixture;
        vsim_run(options, [fixture](vsim::Sandbox& sb) {
            // Checked through the sandbox's reader and again through plain stdio, as a program
            // inside would read it.
            EXPECT_EQ(sb.read("/proc/cpuinfo"), fixture);
            FILE* f = fopen("/proc/cpuinfo", "r");
            ASSERT_NE(f, nullptr);
            char line[256];
            ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
            fclose(f);
            // Only the first line is compared: for the first fixture that is "processor\t: 0\n",
            // the start of the fixture.
            EXPECT_EQ(strncmp(line, fixture, strlen(line)), 0);
            errno = 0;
            // Opening for writing must fail; errno is cleared but only the failure is checked.
            EXPECT_LT(open("/proc/cpuinfo", O_WRONLY), 0);
        });
    }
}

TEST(Sandbox, PrivateDev)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        for (const char* node : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/full"}) {
            struct stat st;
            ASSERT_EQ(stat(node, &st), 0) << node;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << node;
        }
        int zero = open("/dev/zero", O_RDONLY);
        ASSERT_GE(zero, 0);
        char buf[16];
        // The buffer is filled with 0x55 first, so 16 zero bytes afterwards prove that read wrote
        // them.
        memset(buf, 0x55, sizeof(buf));
        EXPECT_EQ(read(zero, buf, sizeof(buf)), ssize_t(sizeof(buf)));
        EXPECT_EQ(std::count(buf, buf + sizeof(buf), 0), 16);
        close(zero);
        int random = open("/dev/urandom", O_RDONLY);
        ASSERT_GE(random, 0);
        int seed = 0;
        // Only the byte count is checked; the value is not used.
        EXPECT_EQ(read(random, &seed, sizeof(seed)), ssize_t(sizeof(seed)));
        close(random);
        int null = open("/dev/null", O_WRONLY);
        ASSERT_GE(null, 0);
        EXPECT_EQ(write(null, "x", 1), 1);
        close(null);

        // Only what the sandbox made: no disks of the host, no GPIO until emulated.
        EXPECT_FALSE(sb.exists("/dev/vda"));
        EXPECT_FALSE(sb.exists("/dev/sda"));
        EXPECT_FALSE(sb.exists("/dev/mem"));
        EXPECT_TRUE(sb.exists(SYS_PROPERTY_DIR));

        // A devpts of its own: it starts without any pty and the new one is number 0.
        std::set<std::string> pts = list_dir("/dev/pts");
        // A fresh devpts holds only ptmx; a shared one would also list the host's ptys.
        EXPECT_EQ(pts, std::set<std::string>{"ptmx"});
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        EXPECT_EQ(unlockpt(master), 0);
        // The first pty opened inside gets number 0, which again shows the devpts is private.
        EXPECT_STREQ(ptsname(master), "/dev/pts/0");
        close(master);
    });
}

// Bytes that a cooked terminal would eat or change must cross unchanged.
TEST(Sandbox, SerialPortsCrossBothWaysInRawMode)
{
    const struct {
        const char* dev;
        speed_t speed;
    } ports[] = {{"/dev/ttyS3", B38400}, {"/dev/ttyS1", B115200}, {"/dev/ttyUSB0", B115200}};
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        std::string all;
        // All 256 byte values, including \r, \n, 0x03, 0x11 and 0x13, which a cooked terminal
        // would translate or treat as interrupt and flow control.
        for (int i = 0; i < 256; i++)
            all.push_back(char(i));
        for (const auto& port : ports) {
            SCOPED_TRACE(port.dev);
            // Returns the emulator's end of the port, which the test reads and writes; fd is the
            // terminal's end.
            int master = sb.serial(port.dev);
            ASSERT_GE(master, 0);
            int fd = open(port.dev, O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0);
            termios tio;
            ASSERT_EQ(tcgetattr(fd, &tio), 0);
            // cfmakeraw turns off canonical input, signal characters, software flow control and
            // output processing. CLOCAL ignores modem lines, and CREAD enables the receiver.
            cfmakeraw(&tio);
            cfsetispeed(&tio, port.speed);
            cfsetospeed(&tio, port.speed);
            tio.c_cflag |= CLOCAL | CREAD;
            ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
            termios back;
            ASSERT_EQ(tcgetattr(fd, &back), 0);
            // Only the output speed is read back and checked.
            EXPECT_EQ(cfgetospeed(&back), port.speed);

            std::string got;
            ASSERT_TRUE(write_exact(fd, all));
            ASSERT_TRUE(read_exact(master, &got, all.size(), 5000));
            EXPECT_EQ(got, all);
            ASSERT_TRUE(write_exact(master, all));
            ASSERT_TRUE(read_exact(fd, &got, all.size(), 5000));
            EXPECT_EQ(got, all);

            // The terminal side closes and reopens the port: the emulator's side stays.
            close(fd);
            pollfd p = {master, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "the master saw a hang-up";
            fd = open(port.dev, O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0);
            // After reopening, these bytes must still cross unchanged, so the raw settings made
            // before the close still hold.
            ASSERT_TRUE(write_exact(fd, std::string("\r\n\x03\x11\x13", 5)));
            ASSERT_TRUE(read_exact(master, &got, 5, 5000));
            EXPECT_EQ(got, std::string("\r\n\x03\x11\x13", 5));
            close(fd);
        }
        // Refused paths: one outside /dev, one climbing out with "..", /dev itself, an empty name,
        // a doubled slash, a trailing slash and a relative path.
        for (const char* bad : {"/etc/passwd", "/dev/../etc/x", "/dev/..", "/dev/", "/dev//ttyS0", "/dev/ttyS0/", "dev/ttyS0"})
            EXPECT_LT(sb.serial(bad), 0) << bad;
        // After the refusals, / and /dev must still be directories, with nothing mounted over
        // them.
        for (const char* dir : {"/", "/dev"}) {
            struct stat st;
            ASSERT_EQ(stat(dir, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir << " was covered";
        }
    });
}

TEST(Sandbox, StubsLogEveryCallAsOneLine)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        EXPECT_TRUE(sb.commands().empty());
        // Each pair holds the command given to system() and the line expected in the log. The
        // shell removes the quotes, so "" becomes an empty argument and leaves two spaces. A full
        // program path is logged by its base name.
        const char* calls[][2] = {
            {"am start -n com.example/.Calibrate", "am start -n com.example/.Calibrate"},
            {"svc wifi disable", "svc wifi disable"},
            {"ndc resolver setnetdns eth1 \"\" 8.8.8.8", "ndc resolver setnetdns eth1  8.8.8.8"},
            {"/system/bin/usb_modeswitch -v 12d1 -p 1f01 -c /system/etc/usb_modeswitch.d/12d1_1f01",
             "usb_modeswitch -v 12d1 -p 1f01 -c /system/etc/usb_modeswitch.d/12d1_1f01"},
            {"mount -o remount,sync,nosuid,nodev,noatime,nomblk_io_submit /vesko/cfg",
             "mount -o remount,sync,nosuid,nodev,noatime,nomblk_io_submit /vesko/cfg"},
            {"umount /var/private", "umount /var/private"},
            {"busybox hwclock -u -w", "busybox hwclock -u -w"},
            {"setprop net.dns1 10.0.0.53", "setprop net.dns1 10.0.0.53"},
            {"stop dhcpcd_eth1", "stop dhcpcd_eth1"},
        };
        for (const auto& c : calls)
            EXPECT_EQ(system(c[0]), 0) << c[0];
        std::vector<std::string> log = sb.commands();
        // Equal counts show that each call was logged exactly once.
        ASSERT_EQ(log.size(), sizeof(calls) / sizeof(calls[0]));
        for (size_t i = 0; i < log.size(); i++)
            EXPECT_EQ(log[i], calls[i][1]);
        // Part of a logged line is enough to match, but a line never logged is not found. A
        // timeout of 0 checks without waiting.
        EXPECT_TRUE(sb.wait_command("svc wifi", 0));
        EXPECT_FALSE(sb.wait_command("svc wifi enable", 0));

        // Arguments are data: nothing in them is run, and a newline cannot forge a line.
        EXPECT_EQ(system("am start -n '$(touch /tmp/pwned)' '`touch /tmp/pwned`' ';touch /tmp/pwned'"), 0);
        EXPECT_FALSE(sb.exists("/tmp/pwned"));
        EXPECT_EQ(sb.commands().back(), "am start -n $(touch /tmp/pwned) `touch /tmp/pwned` ;touch /tmp/pwned");
        // The embedded newline is logged as a space, so the call stays one line.
        EXPECT_EQ(system("svc 'a\nsetprop forged 1'"), 0);
        EXPECT_EQ(sb.commands().back(), "svc a setprop forged 1");

        sb.clear_commands();
        EXPECT_TRUE(sb.commands().empty());

        // Calls at the same time never mix their lines.
        EXPECT_EQ(system("for i in $(seq 1 40); do ndc resolver setnetdns eth$i \"\" 10.1.1.$i & done; wait"), 0);
        std::vector<std::string> lines = sb.commands();
        ASSERT_EQ(lines.size(), 40u);
        std::set<std::string> expected, seen(lines.begin(), lines.end());
        for (int i = 1; i <= 40; i++)
            expected.insert("ndc resolver setnetdns eth" + std::to_string(i) + "  10.1.1." + std::to_string(i));
        EXPECT_EQ(seen, expected);
    });
}

TEST(Sandbox, PropertyStoreIsSharedByStubsAndDaemonCode)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        char value[SYS_PROPERTY_VALUE_MAX];
        EXPECT_EQ(system("setprop dhcp.eth1.ipaddress 192.168.5.7"), 0);
        EXPECT_EQ(sys_property_get("dhcp.eth1.ipaddress", value, sizeof(value), ""), 11);
        EXPECT_STREQ(value, "192.168.5.7");
        EXPECT_EQ(sb.property("dhcp.eth1.ipaddress"), "192.168.5.7");

        EXPECT_TRUE(sb.set_property("net.ppp0.local-ip", "10.64.1.2"));
        EXPECT_EQ(shell("getprop net.ppp0.local-ip"), "10.64.1.2\n");
        // A missing property prints an empty line, or the given default when one follows the name.
        EXPECT_EQ(shell("getprop no.such.property"), "\n");
        EXPECT_EQ(shell("getprop no.such.property fallback"), "fallback\n");
        // 3 is the length of the default "def", returned when the name is absent.
        EXPECT_EQ(sys_property_get("no.such.property", value, sizeof(value), "def"), 3);

        // init's start and stop flip the service's state property.
        EXPECT_EQ(sb.property("init.svc.dhcpcd_eth1"), "");
        EXPECT_EQ(system("start dhcpcd_eth1"), 0);
        EXPECT_EQ(sb.property("init.svc.dhcpcd_eth1"), "running");
        sys_property_get("init.svc.dhcpcd_eth1", value, sizeof(value), "");
        EXPECT_STREQ(value, "running");
        EXPECT_EQ(system("stop dhcpcd_eth1"), 0);
        EXPECT_EQ(sb.property("init.svc.dhcpcd_eth1"), "stopped");

        // An empty value clears; a value with blanks survives; overwrite replaces.
        EXPECT_EQ(system("setprop net.dns1 ''"), 0);
        // 5 is the length of "unset": once set empty, the property counts as absent and the
        // default is used.
        EXPECT_EQ(sys_property_get("net.dns1", value, sizeof(value), "unset"), 5);
        EXPECT_EQ(system("setprop persist.x 'a b  c'"), 0);
        EXPECT_EQ(sb.property("persist.x"), "a b  c");
        EXPECT_EQ(system("setprop persist.x short"), 0);
        EXPECT_EQ(sb.property("persist.x"), "short");

        // Names that would leave the store and values the platform would refuse fail.
        const char* refused[] = {"setprop ../../tmp/escape 1", "setprop a/b 1", "setprop .. 1",
                                 "setprop '' 1", "setprop only.name", "start ../../tmp/escape"};
        for (const char* c : refused) {
            int status = system(c);
            // system() returns a wait status; only a normal exit with a nonzero code counts as a
            // refusal.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c;
        }
        EXPECT_FALSE(sb.exists("/tmp/escape"));
        EXPECT_FALSE(sb.exists("/dev/escape"));
        // A 92-character value is refused and leaves nothing behind; 91 characters is accepted,
        // which puts the limit between the two.
        std::string long_value(92, 'v');
        EXPECT_NE(system(("setprop too.long " + long_value).c_str()), 0);
        EXPECT_EQ(sb.property("too.long"), "");
        EXPECT_EQ(system(("setprop just.fits " + long_value.substr(1)).c_str()), 0);
        EXPECT_EQ(sb.property("just.fits"), long_value.substr(1));
        EXPECT_FALSE(sb.set_property("../escape", "1"));
        // set_property applies the same name and length rules as the stub.
        EXPECT_FALSE(sb.set_property("too.long", long_value));
    });
}

TEST(Sandbox, SettingsStore)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // An unset key prints "null".
        EXPECT_EQ(shell("settings get system user_rotation"), "null\n");
        // The value goes to standard output, so a redirect inside the sandbox captures it.
        EXPECT_EQ(system("settings get system user_rotation > /var/etc/user_rotation"), 0);
        EXPECT_EQ(sb.read("/var/etc/user_rotation"), "null\n");
        EXPECT_EQ(system("settings put system user_rotation 1"), 0);
        EXPECT_EQ(shell("settings get system user_rotation"), "1\n");
        EXPECT_TRUE(sb.set_setting("system", "screen_brightness_mode", "1"));
        EXPECT_EQ(shell("settings get system screen_brightness_mode"), "1\n");
        // Namespaces are separate: the key set under system is not in secure.
        EXPECT_EQ(shell("settings get secure screen_brightness_mode"), "null\n");
        EXPECT_EQ(system("settings delete system user_rotation"), 0);
        EXPECT_EQ(shell("settings get system user_rotation"), "null\n");
        // A namespace that climbs out and a put without a key both exit nonzero.
        EXPECT_NE(system("settings get ../x y"), 0);
        EXPECT_NE(system("settings put system"), 0);
        EXPECT_FALSE(sb.set_setting("sys.tem", "a", "1"));
        EXPECT_FALSE(sb.set_setting("system", "../a", "1"));
        std::vector<std::string> log = sb.commands();
        // Index 2 is the put: the get at the start of this lambda and the redirected get come
        // before it. Calls made through set_setting are not logged.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[2], "settings put system user_rotation 1");
    });
}

// What is put is kept for the settings the platform keeps in a range, and only then.
TEST(Sandbox, SettingsRefuseValuesOutOfTheirRange)
{
    // The cases show the kept ranges: screen_brightness takes digit strings from 0 to 255, leading
    // zeros included, screen_brightness_mode refuses 2, user_rotation takes 3 and refuses 4, and
    // an unlisted key takes anything.
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        struct {
            const char* key;
            const char* value;
            bool kept;
        } cases[] = {
            {"screen_brightness", "0", true},      {"screen_brightness", "255", true},
            {"screen_brightness", "0030", true},   {"screen_brightness", "256", false},
            {"screen_brightness", "-1", false},    {"screen_brightness", "12a", false},
            {"screen_brightness", "1000", false},  {"screen_brightness_mode", "1", true},
            {"screen_brightness_mode", "2", false}, {"user_rotation", "3", true},
            {"user_rotation", "4", false},          {"font_scale", "anything", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.key) + " " + c.value);
            // Each case starts from "before", so a refused put shows up as the old value staying.
            ASSERT_TRUE(sb.set_setting("system", c.key, "before"));
            int rc = system(("settings put system " + std::string(c.key) + " " + c.value + " 2>/dev/null").c_str());
            EXPECT_EQ(rc == 0, c.kept);
            // A kept value is stored as written: "0030" reads back as "0030", not "30".
            EXPECT_EQ(sb.setting("system", c.key), c.kept ? c.value : "before");
        }
        // Through setting(), a key that was never put reads as "", not the "null" the settings
        // stub prints.
        EXPECT_EQ(sb.setting("system", "never_put"), "");
    });
}

// The host's input devices stay outside; the terminal's own go into a class of its own.
TEST(Sandbox, InputDeviceClassIsTheTerminals)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        struct stat st;
        // Skipped when the host kernel has no input class to hide.
        if (stat("/sys/class/input", &st) != 0)
            GTEST_SKIP() << "this kernel has no input devices";
        // Empty: none of the host's input devices shows inside.
        EXPECT_EQ(shell("ls /sys/class/input"), "");
        // Writing the name creates the whole path under the sandbox's own input class.
        EXPECT_TRUE(sb.write("/sys/class/input/event2/device/name", "NS2009\n"));
        EXPECT_EQ(shell("cat /sys/class/input/event2/device/name"), "NS2009\n");
    });
}

TEST(Sandbox, BusyboxRunsTheRealToolsOnTheSandboxInterfaces)
{
    vsim::Options options = with_interfaces({{"eth0", "192.168.12.100/24", "192.168.12.40/24", true, "02:11:22:33:44:55"}});
    vsim_run(options, [](vsim::Sandbox& sb) {
        std::string link = shell("/system/bin/busybox ip link show eth0");
        // ip prints name@peer for a paired link, so "eth0@" shows that eth0 has a partner.
        EXPECT_NE(link.find("eth0@"), std::string::npos) << link;
        EXPECT_NE(link.find("02:11:22:33:44:55"), std::string::npos) << link;
        EXPECT_NE(shell("busybox ip addr show dev eth0").find("inet 192.168.12.100/24"), std::string::npos);
        EXPECT_EQ(system("busybox ip rule add from 192.168.12.100 table 230 pref 9001"), 0);
        EXPECT_NE(shell("busybox ip rule").find("9001:\tfrom 192.168.12.100 lookup 230"), std::string::npos);
        EXPECT_EQ(system("busybox ifconfig eth0 down"), 0);
        EXPECT_EQ(system("busybox ifconfig eth0 hw ether 02:AA:BB:CC:DD:EE"), 0);
        EXPECT_EQ(system("busybox ifconfig eth0 up"), 0);
        // The kernel reports the MAC address in lower case.
        EXPECT_EQ(sb.read("/sys/class/net/eth0/address"), "02:aa:bb:cc:dd:ee\n");
        EXPECT_NE(sb.ip("addr show dev eth0").find("inet 192.168.12.100/24"), std::string::npos);
        // Only the interfaces the test asked for, and loopback.
        EXPECT_EQ(list_dir("/sys/class/net"), (std::set<std::string>{"eth0", "lo"}));
        std::vector<std::string> log = sb.commands();
        // Seven commands, one per busybox call through shell() or system() above. The reads
        // through sb.read and sb.ip are not logged. Index 0 comes from /system/bin/busybox, logged
        // by its base name, and index 5 is the hw ether change.
        ASSERT_EQ(log.size(), 7u);
        EXPECT_EQ(log[0], "busybox ip link show eth0");
        EXPECT_EQ(log[5], "busybox ifconfig eth0 hw ether 02:AA:BB:CC:DD:EE");
    });
}

// The platform gives eth0 its address and its main and default rules back when the
// link is up, eth0.up_ms after "ifconfig eth0 up", not at once; a later down leaves
// nothing pending.
TEST(Sandbox, PlatformGivesEth0ItsAddressBackOnceTheLinkIsUp)
{
    vsim::Options options = with_interfaces({{"eth0", "192.168.12.100/24", "192.168.12.40/24", true, ""}});
    vsim_run(options, [](vsim::Sandbox& sb) {
        // Makes the platform wait 1500 ms after the link comes up before it restores the address
        // and rules.
        ASSERT_TRUE(vsim::write_file("/sim/run/eth0.up_ms", "1500", 0644));
        // Removes the address and all rules first, so their return is visible.
        EXPECT_EQ(system("busybox ifconfig eth0 0.0.0.0 down"), 0);
        EXPECT_EQ(system("busybox ip rule flush"), 0);
        EXPECT_EQ(system("busybox ifconfig eth0 up"), 0);
        // Right after "up", the address must still be absent.
        EXPECT_EQ(sb.ip("-4 addr show dev eth0").find(" inet "), std::string::npos) << "back at once";
        EXPECT_EQ(sb.ip("rule show").find("32766:"), std::string::npos);
        // Waits up to 20 s for the delayed restore.
        EXPECT_TRUE(vsim::wait_until(
            [&] { return sb.ip("-4 addr show dev eth0").find("inet 192.168.12.100/24") != std::string::npos; },
            20000));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.ip("rule show").find("32767:") != std::string::npos; }, 20000));
        std::string rules = sb.ip("rule show");
        EXPECT_NE(rules.find("32766:\tfrom all lookup main"), std::string::npos) << rules;
        EXPECT_NE(rules.find("32767:\tfrom all lookup default"), std::string::npos) << rules;
        EXPECT_TRUE(vsim::wait_until(
            [&] { return sb.read("/sim/log/ethernet.log").find("\n") != std::string::npos; }, 20000));
        EXPECT_EQ(sb.read("/sim/log/ethernet.log"),
                  "eth0's link is up after 1500 ms: 192.168.12.100/24 back, the main and default rules\n");
        // The platform's restore is none of the daemon's commands.
        for (const std::string& c : sb.commands())
            EXPECT_EQ(c.find("__"), std::string::npos) << c;
        // A second up leaves a pending marker, and the down that follows removes it.
        EXPECT_EQ(system("busybox ifconfig eth0 up"), 0);
        EXPECT_TRUE(sb.exists("/sim/run/eth0.pending"));
        EXPECT_EQ(system("busybox ifconfig eth0 down"), 0);
        EXPECT_FALSE(sb.exists("/sim/run/eth0.pending")) << "a restore still pending after the link went down";
    });
}

TEST(Sandbox, LanNamespaceCarriesTrafficAndCarrier)
{
    vsim::Options options = with_interfaces({{"eth0", "192.168.12.100/24", "192.168.12.40/24", true, ""},
                                             {"wlan0", "10.0.0.5/24", "10.0.0.1/24", false, ""}});
    vsim_run(options, [](vsim::Sandbox& sb) {
        // The carrier flags given in the options show up in sysfs.
        EXPECT_EQ(sb.read("/sys/class/net/eth0/carrier"), "1\n");
        EXPECT_EQ(sb.read("/sys/class/net/wlan0/carrier"), "0\n");

        // A peer in the LAN binds its address and hears the terminal.
        int peer = sb.lan_socket(SOCK_DGRAM);
        ASSERT_GE(peer, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(8300);
        inet_pton(AF_INET, "192.168.12.40", &at.sin_addr);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        // A plain socket lives in the terminal's namespace, and its traffic must reach the peer.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(sendto(s, "heartbeat", 9, 0, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 9);
        pollfd p = {peer, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char buf[32];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ASSERT_EQ(recvfrom(peer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len), 9);
        EXPECT_EQ(std::string(buf, 9), "heartbeat");
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
        // The datagram arrives from the terminal's own address on eth0.
        EXPECT_STREQ(addr, "192.168.12.100");
        // And the answer comes back.
        ASSERT_EQ(sendto(peer, "ack", 3, 0, reinterpret_cast<sockaddr*>(&from), len), 3);
        p = {s, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(recv(s, buf, sizeof(buf), 0), 3);
        close(s);
        close(peer);

        // The LAN has its own interfaces and loopback; the terminal's are not there.
        std::string lan_links;
        // Runs the lambda in the LAN's namespace; its return value is not used here.
        sb.in_lan([&] {
            lan_links = shell("ip -o link show");
            return 0;
        });
        EXPECT_NE(lan_links.find("eth0-lan@"), std::string::npos) << lan_links;
        // The leading space matches only where ip's one-line output starts a name after its index.
        EXPECT_EQ(lan_links.find(" eth0@"), std::string::npos) << lan_links;

        // Carrier follows the far end.
        EXPECT_TRUE(sb.set_carrier("wlan0", true));
        // Carrier changes arrive asynchronously, so the test waits for sysfs to follow.
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read("/sys/class/net/wlan0/carrier") == "1\n"; }, 5000));
        EXPECT_TRUE(sb.set_carrier("eth0", false));
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read("/sys/class/net/eth0/carrier") == "0\n"; }, 5000));
        // An unknown interface is refused.
        EXPECT_FALSE(sb.set_carrier("nosuch0", true));

        // An interface can appear later, as a plugged-in adapter does.
        EXPECT_TRUE(sb.add_interface({"usb0", "", "", true, "02:00:00:00:00:07"}));
        EXPECT_EQ(sb.read("/sys/class/net/usb0/address"), "02:00:00:00:00:07\n");
        // A duplicate name, an over-long name and a name with ';' are all refused.
        EXPECT_FALSE(sb.add_interface({"usb0", "", "", true, ""}));
        EXPECT_FALSE(sb.add_interface({"a-name-too-long", "", "", true, ""}));
        EXPECT_FALSE(sb.add_interface({"bad;name", "", "", true, ""}));
    });
}

// Without an interface towards it, the world outside is unreachable.
TEST(Sandbox, NothingLeavesTheSandbox)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // Only loopback exists without interfaces in the options.
        EXPECT_EQ(list_dir("/sys/class/net"), std::set<std::string>{"lo"});
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8300);
        inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        errno = 0;
        // With no route at all, sendto fails at once with ENETUNREACH instead of sending anything.
        EXPECT_LT(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        EXPECT_EQ(errno, ENETUNREACH);
        close(s);
        EXPECT_EQ(sb.ip("route show"), "");
    });
}

TEST(Sandbox, DaemonSlotRunsAProgramWithTheTerminalEnvironment)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // The port is opened in the test process first, so the fd listing below shows whether its
        // descriptor is passed on to the daemon.
        int master = sb.serial("/dev/ttyS3");
        ASSERT_GE(master, 0);
        // The script prints its environment and open descriptors, then execs sleep so that it
        // keeps running.
        pid_t pid = sb.start_process(
            {"/bin/sh", "-c", "echo started; echo trouble >&2; echo \"PATH=$PATH HOME=$HOME LANG=$LANG\"; "
                              "case \"$LD_PRELOAD\" in *vesko_preload*) echo preloaded;; esac; "
                              "ls /proc/self/fd; exec sleep 1000"});
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(sb.daemon_running());
        // Only one daemon may run at a time; a second start is refused.
        EXPECT_LT(sb.start_process({"/bin/true"}), 0) << "a second daemon started";
        EXPECT_TRUE(sb.wait_stdout("started\n", 10000));
        EXPECT_TRUE(sb.wait_stderr("trouble\n", 10000));
        EXPECT_TRUE(sb.wait_stdout("PATH=/sim/bin:/system/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C\n", 10000))
            << sb.daemon_stdout();
        EXPECT_TRUE(sb.wait_stdout("preloaded\n", 10000)) << sb.daemon_stdout();
        // Only its standard streams (and ls's own directory): nothing of the sandbox leaks.
        EXPECT_TRUE(sb.wait_stdout("0\n1\n2\n3\n", 10000)) << sb.daemon_stdout();
        EXPECT_EQ(sb.daemon_stdout().find("\n4\n"), std::string::npos) << sb.daemon_stdout();
        // Returns -1 while the daemon still runs; a timeout of 0 does not wait.
        EXPECT_EQ(sb.wait_daemon(0), -1);

        // Stopping sends SIGTERM and returns the wait status; stopping again with nothing running
        // gives -1.
        int status = sb.stop_daemon();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_FALSE(sb.daemon_running());
        EXPECT_EQ(sb.stop_daemon(), -1);

        // A program that ends by itself; a new run starts with fresh logs.
        ASSERT_GT(sb.start_process({"/bin/sh", "-c", "echo again; exit 3"}), 0);
        // The exit code comes back, and the logs hold only this run's output.
        EXPECT_EQ(sb.wait_daemon(10000), 3);
        EXPECT_EQ(sb.daemon_stdout(), "again\n");
        EXPECT_EQ(sb.daemon_stderr(), "");
        EXPECT_FALSE(sb.daemon_running());
        sb.stop_daemon();

        ASSERT_GT(sb.start_process({"/no/such/program"}), 0);
        // 127 with a "cannot run" message on stderr when the program cannot be executed.
        EXPECT_EQ(sb.wait_daemon(10000), 127);
        EXPECT_TRUE(sb.wait_stderr("vsim: cannot run /no/such/program\n", 0)) << sb.daemon_stderr();
        sb.stop_daemon();
    });
}

// A sanitizer's report in the daemon fails the run even when no check of the test
// noticed it, as with a report made while the daemon exits; other output does not.
TEST(Sandbox, SanitizerReportInTheDaemonFailsTheRun)
{
    struct {
        const char* output;
        int rc;
    } cases[] = {
        {"SUMMARY: AddressSanitizer: heap-use-after-free main.cpp:10 in main", 1},
        {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior led.cpp:3:5 in", 1},
        {"SUMMARY: ThreadSanitizer: data race __sys.cpp:40 in load", 1},
        {"SUMMARY: 3 frames dropped", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        int rc = vsim::Sandbox::run(vsim::Options(), [&](vsim::Sandbox& sb) {
            std::string script = std::string("echo '") + c.output + "' >&2; exec sleep 1000";
            // Returns 2 when the process did not start or no SUMMARY appeared within 10 s.
            // Otherwise it returns 0, so an rc of 1 comes only from the sandbox's own reading of
            // stderr. The last case has no sanitizer name and gives 0.
            if (sb.start_process({"/bin/sh", "-c", script}) <= 0 || !sb.wait_stderr("SUMMARY", 10000))
                return 2;
            return 0;
        });
        EXPECT_EQ(rc, c.rc);
    }
}

// The terminal's threads have 1 MiB stacks; so do the daemon and the threads of a test
// run inside.
TEST(Sandbox, StacksAreTheTerminals)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // ulimit -s prints KiB, so 1024 is 1 MiB.
        ASSERT_GT(sb.start_process({"/bin/sh", "-c", "ulimit -s"}), 0);
        EXPECT_EQ(sb.wait_daemon(10000), 0);
        EXPECT_EQ(sb.daemon_stdout(), "1024\n");
        sb.stop_daemon();

        size_t stack = 0;
        // pthread_getattr_np reads the running thread's real stack size: 1024 * 1024 = 1048576
        // bytes. stack stays 0 when the call fails.
        std::thread([&stack] {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
        }).join();
        EXPECT_EQ(stack, 1024u * 1024u);
    });
}

TEST(Sandbox, RealDaemonStartsInside)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        pid_t pid = sb.start_daemon();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(access(VSIM_DAEMON, X_OK), 0);
        // A daemon built for ARM runs under qemu-user, which names it as the native one.
        std::string want("vesko-hwd\0", 10);
        if (vsim::Emulation::foreign(sb.daemon_path())) {
            want.clear();
            // Under emulation the expected command line is the emulator's arguments, each ended
            // with a NUL.
            for (const std::string& a : vsim::Emulation::command({sb.daemon_path()}, "vesko-hwd"))
                want += a + std::string(1, '\0');
            EXPECT_NE(want.find("/usr/bin/qemu-"), std::string::npos) << want;
        }
        std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        // Polled, because the exec may not have happened yet when start_daemon returns.
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read(cmdline) == want; }, 10000)) << sb.read(cmdline);
        // The loader maps the library just after the exec.
        std::string maps = "/proc/" + std::to_string(pid) + "/maps";
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read(maps).find("vesko_preload") != std::string::npos; }, 10000))
            << "the interposition library is not loaded";
        sb.stop_daemon();
    });
}

namespace {

// Runs an empty sandbox with stderr redirected into a memfd and returns the run's result along
// with everything written to stderr. MFD_CLOEXEC covers only the memfd's own descriptor; the copy
// on fd 2 is inherited as usual.
int captured_run(const vsim::Options& options, std::string* err)
{
    int mem = memfd_create("vsim-stderr", MFD_CLOEXEC);
    if (mem < 0)
        return -1;
    // Flushed before and after the redirect, so that text buffered earlier stays out of the
    // capture and text written during the run lands in it.
    fflush(stderr);
    int saved = dup(2);
    dup2(mem, 2);
    int rc = vsim::Sandbox::run(options, [](vsim::Sandbox&) { return 0; });
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    err->clear();
    char buf[1024];
    ssize_t n;
    // Rewinds, since the writes left the offset at the end.
    lseek(mem, 0, SEEK_SET);
    while ((n = read(mem, buf, sizeof(buf))) > 0)
        err->append(buf, size_t(n));
    close(mem);
    return rc;
}

// EXPECT_FATAL_FAILURE's statement cannot refer to the test's local variables, so the refused run
// lives in a function of its own.
void run_refused()
{
    static vsim::Options refused;
    refused.refuse_user_namespaces = true;
    vsim_run(refused, [](vsim::Sandbox&) {});
}

}  // namespace

TEST(Sandbox, ARefusedSandboxFailsLoudly)
{
    vsim::Options options;
    options.refuse_user_namespaces = true;
    std::string err;
    EXPECT_EQ(captured_run(options, &err), VSIM_SANDBOX_FAILED);
    // The message names the step that failed and mentions namespaces.
    EXPECT_NE(err.find("vsim: cannot create user namespace: "), std::string::npos) << err;
    EXPECT_NE(err.find("namespaces"), std::string::npos) << err;
    // The test helper turns it into a failure that says why.
    EXPECT_FATAL_FAILURE(run_refused(), "the sandbox could not be made");

    options.refuse_user_namespaces = false;
    // The same options without the refusal give 0 and nothing at all on stderr.
    EXPECT_EQ(captured_run(options, &err), 0) << err;
    EXPECT_EQ(err, "");
}

TEST(Sandbox, ResultOfTheFunctionComesBack)
{
    // Values beyond 0 and 1 show that the lambda's result is passed through unchanged.
    for (int want : {0, 1, 7, 42}) {
        int rc = vsim::Sandbox::run(vsim::Options(), [want](vsim::Sandbox&) { return want; });
        EXPECT_EQ(rc, want);
    }
}

TEST(Sandbox, BoardAdaptersAndGpioAreThere)
{
    for (bool gpio : {true, false}) {
        vsim::Options options;
        options.gpio_present = gpio;
        vsim_run(options, [gpio](vsim::Sandbox& sb) {
            // Buses 1, 3, 4 and 5 exist from the start. Bus 2 exists only after i2c(2) makes it,
            // and later calls return the same object.
            for (int bus : {1, 3, 4, 5}) {
                std::string dev = "/dev/i2c-" + std::to_string(bus);
                int fd = open(dev.c_str(), O_RDWR);
                EXPECT_GE(fd, 0) << dev << ": " << strerror(errno);
                if (fd >= 0)
                    close(fd);
            }
            errno = 0;
            EXPECT_LT(open("/dev/i2c-2", O_RDWR), 0);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(sb.i2c(2).bus(), 2);
            EXPECT_EQ(&sb.i2c(2), &sb.i2c(2));
            int fd = open("/dev/i2c-2", O_RDWR);
            EXPECT_GE(fd, 0) << strerror(errno);
            if (fd >= 0)
                close(fd);

            fd = open("/dev/gpio", O_RDWR);
            // /dev/gpio opens exactly when gpio_present is set.
            EXPECT_EQ(fd >= 0, gpio) << strerror(errno);
            if (fd >= 0)
                close(fd);
        });
    }
}

// Every process inside shares one movable wall clock; the host's stays.
TEST(Sandbox, MovableClockIsSharedWithTheDaemon)
{
    const int64_t host_before = kernel_realtime();
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // Starts at offset 0. clock_set takes seconds, and the 60 s window tolerates a slow run.
        EXPECT_EQ(sb.clock_offset_us(), 0);
        sb.clock_set(1000000000);
        EXPECT_GE(sb.now(), 1000000000);
        EXPECT_LT(sb.now(), 1000000060);
        // time() inside the test and date in the daemon see the same moved clock.
        EXPECT_GE(time(nullptr), 1000000000);
        EXPECT_LT(time(nullptr), 1000000060);
        ASSERT_GT(sb.start_process({"/bin/date", "-u", "+%s"}), 0);
        EXPECT_EQ(sb.wait_daemon(10000), 0);
        int64_t seen = atoll(sb.daemon_stdout().c_str());
        EXPECT_GE(seen, 1000000000) << sb.daemon_stdout();
        EXPECT_LT(seen, 1000000060) << sb.daemon_stdout();
        sb.stop_daemon();

        // clock_advance takes microseconds: 3600 * 1000000 is one hour, so the clock moves from
        // 1000000000 to about 1000003600.
        sb.clock_advance(3600 * 1000000LL);
        EXPECT_GE(sb.now(), 1000003600);
        EXPECT_LT(sb.now(), 1000003660);
        // Moves made by the test through clock_set and clock_advance are not recorded.
        EXPECT_TRUE(sb.clock_sets().empty());

        // A setting made inside is recorded and moves the view.
        ASSERT_GT(sb.start_process({"/bin/date", "-u", "-s", "@1500000000"}), 0);
        EXPECT_EQ(sb.wait_daemon(10000), 0) << sb.daemon_stderr();
        sb.stop_daemon();
        std::vector<vsim::ClockSet> sets = sb.clock_sets();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].sec, 1500000000);
        EXPECT_GE(sb.now(), 1500000000);
        EXPECT_LT(sb.now(), 1500000060);
    });
    const int64_t host_after = kernel_realtime();
    EXPECT_GE(host_after, host_before);
    // The host clock moved less than an hour, even though the view inside jumped years ahead.
    EXPECT_LT(host_after - host_before, 3600);
}

// Whatever still runs inside when the function returns ends with the sandbox, and the
// sandbox does not wait for it.
TEST(Sandbox, EndsWhileChildrenStillRun)
{
    // Leaves three things running: a forked child in pause(), a daemon sleeping, and a
    // backgrounded shell sleep.
    int rc = vsim::Sandbox::run(vsim::Options(), [](vsim::Sandbox& sb) {
        pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        // Returns 1 if any of the three could not start. rc 0 then shows that run returned without
        // waiting the 1000 s.
        if (child < 0 || sb.start_process({"/bin/sleep", "1000"}) < 0 || system("sleep 1000 &") != 0)
            return 1;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
