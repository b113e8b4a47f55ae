// Logs read as they grow: a line is stamped when its bytes were seen, not when the
// trace got round to asking for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ArrivalThread.h"
#include "LogWatch.h"
#include "Posix.h"
#include "StatusWatch.h"

using vsim::ArrivalThread;
using vsim::LogLine;
using vsim::LogWatch;
using vsim::StatusChange;
using vsim::StatusWatch;
using vsim::monotonic_us;

namespace {

std::string temp_dir()
{
    const char* dir = getenv("TMPDIR");
    std::string templ = std::string(dir && dir[0] ? dir : "/tmp") + "/LogWatchTest.XXXXXX";
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", templ.c_str());
    return mkdtemp(buf) ? buf : "";
}

void append(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// A log written twice while its reader is held back: the reader asks only after the
// second write was seen. Each line's stamp lies between its own write and the moment
// the watch had it, so the first is older than the second write: read when asked,
// both would carry the time of the asking.
struct Written {
    int64_t before = 0, seen = 0;
};

}  // namespace

TEST(LogWatch, LinesCarryTheMomentTheyWereSeen)
{
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string err = dir + "/daemon.stderr", out = dir + "/daemon.stdout";
    LogWatch logs(dir, {err, out});
    ASSERT_GE(logs.fd(), 0);
    ArrivalThread arrivals;
    arrivals.watch(logs.fd(), [&logs] { logs.take_in(); });
    ASSERT_TRUE(arrivals.start());

    Written w[3];
    const char* text[3] = {"Vesko main start\n", "ioctl failed: No such device\n", "hello\n"};
    const std::string* path[3] = {&err, &err, &out};
    for (size_t i = 0; i < 3; i++) {
        w[i].before = monotonic_us();
        append(*path[i], text[i]);
        ASSERT_TRUE(logs.wait_lines(i + 1, 30000)) << "line " << i << " was never seen";
        w[i].seen = monotonic_us();
    }
    int64_t asked = monotonic_us();
    std::vector<LogLine> e = logs.lines(err), o = logs.lines(out);
    ASSERT_EQ(e.size(), 2u);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(e[0].text, "Vesko main start");
    EXPECT_EQ(e[1].text, "ioctl failed: No such device");
    EXPECT_EQ(o[0].text, "hello");
    const LogLine* got[3] = {&e[0], &e[1], &o[0]};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_GE(got[i]->t_us, w[i].before) << "line " << i;
        EXPECT_LE(got[i]->t_us, w[i].seen) << "line " << i;
        EXPECT_LT(got[i]->t_us, asked) << "line " << i;
    }
    EXPECT_LT(got[0]->t_us, w[1].before);
    EXPECT_LT(got[1]->t_us, w[2].before);

    // A last line without its line feed comes with a flush, stamped when asked.
    append(err, "no line feed");
    int64_t flushed = monotonic_us();
    e = logs.lines(err, true);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text, "no line feed");
    EXPECT_GE(e[0].t_us, flushed);

    arrivals.stop();
    unlink(err.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
}

// A log followed once the thread runs (a DHCP client's, made when an adapter is
// plugged) is stamped as it grows too, and following it again changes nothing.
TEST(LogWatch, ALogFollowedLaterIsStampedAsItGrows)
{
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string log = dir + "/dhcpcd_usb0.log";
    LogWatch logs(dir, {});
    ASSERT_GE(logs.fd(), 0);
    ArrivalThread arrivals;
    arrivals.watch(logs.fd(), [&logs] { logs.take_in(); });
    ASSERT_TRUE(arrivals.start());
    logs.follow(log);
    logs.follow(log);
    Written w[2];
    for (size_t i = 0; i < 2; i++) {
        w[i].before = monotonic_us();
        append(log, "reason=BOUND\n");
        ASSERT_TRUE(logs.wait_lines(i + 1, 30000)) << "line " << i << " was never seen";
        w[i].seen = monotonic_us();
    }
    std::vector<LogLine> l = logs.lines(log);
    arrivals.stop();
    ASSERT_EQ(l.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(l[i].text, "reason=BOUND");
        EXPECT_GE(l[i].t_us, w[i].before);
        EXPECT_LE(l[i].t_us, w[i].seen);
    }
    EXPECT_LT(l[0].t_us, w[1].before);
    unlink(log.c_str());
    rmdir(dir.c_str());
}

// Without the thread, the lines are read when asked for, and stamped then.
TEST(LogWatch, WithoutTheThreadLinesAreStampedWhenAsked)
{
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string log = dir + "/commands.log";
    LogWatch logs(dir, {log});
    append(log, "start dhcpcd_eth1\n");
    int64_t before = monotonic_us();
    std::vector<LogLine> l = logs.lines(log);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].text, "start dhcpcd_eth1");
    EXPECT_GE(l[0].t_us, before);
    EXPECT_TRUE(logs.lines(log).empty());
    EXPECT_TRUE(logs.lines(dir + "/not-followed.log").empty());
    unlink(log.c_str());
    rmdir(dir.c_str());
}

// The status files' changes are stamped by such a thread too, as they happen.
TEST(LogWatch, StatusChangesCarryTheMomentTheyWereSeen)
{
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    StatusWatch watch(dir);
    ASSERT_TRUE(watch.ok());
    ArrivalThread arrivals;
    arrivals.watch(watch.fd(), [&watch] { watch.take_in(); });
    ASSERT_TRUE(arrivals.start());
    Written w[2];
    const char* name[2] = {"/eth0_state", "/wlan0_state"};
    for (size_t i = 0; i < 2; i++) {
        w[i].before = monotonic_us();
        append(dir + name[i], "up");
        ASSERT_TRUE(watch.wait_changes(i + 1, 30000)) << name[i] << " was never seen";
        w[i].seen = monotonic_us();
    }
    std::vector<StatusChange> all = watch.changes();
    arrivals.stop();
    ASSERT_EQ(all.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(all[i].path, dir + name[i]);
        EXPECT_EQ(all[i].text, "up");
        EXPECT_GE(all[i].t_us, w[i].before);
        EXPECT_LE(all[i].t_us, w[i].seen);
    }
    EXPECT_LT(all[0].t_us, w[1].before);
    for (const char* n : name)
        unlink((dir + n).c_str());
    rmdir(dir.c_str());
}
