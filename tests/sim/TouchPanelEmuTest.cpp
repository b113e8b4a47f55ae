// The touch panel's emulator inside the sandbox: a test reads the device as the
// terminal does, one record a read.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TouchPanelEmu.h"
#include "vsim_test.h"

using vsim::TouchPanelEmu;
using namespace vsim::input;

namespace {

// The events waiting in the device, read one record a read until none comes.
std::vector<Event> drain(int fd)
{
    std::vector<Event> out;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            return out;
        uint8_t r[RECORD_SIZE];
        ssize_t n = read(fd, r, sizeof(r));
        EXPECT_EQ(n, ssize_t(RECORD_SIZE));
        Event e;
        if (n != ssize_t(RECORD_SIZE) || !decode(r, size_t(n), &e))
            return out;
        out.push_back(e);
    }
}

int64_t us_of(const Event& e)
{
    return e.sec * 1000000 + e.usec;
}

std::string names(const std::vector<Event>& events)
{
    std::string out;
    for (const Event& e : events)
        out += (out.empty() ? "" : " ") + name_of(e.type, e.code) + "=" + std::to_string(e.value);
    return out;
}

}  // namespace

TEST(TouchPanelEmu, DeviceNodeAndName)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        {
            TouchPanelEmu panel(2, "NS2009");
            ASSERT_TRUE(panel.ok()) << panel.error();
            EXPECT_EQ(panel.node(), "/dev/input/event2");
            EXPECT_EQ(sb.read("/sys/class/input/event2/device/name"), "NS2009\n");
            struct stat st;
            ASSERT_EQ(stat("/dev/input/event2", &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            // A read-only open does not wait, and nothing is there to read yet.
            int fd = open("/dev/input/event2", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(drain(fd).empty());
            close(fd);
        }
        EXPECT_FALSE(sb.exists("/dev/input/event2"));
        EXPECT_FALSE(sb.exists("/sys/class/input/event2/device/name"));
    });
}

// Reads as an event device's: whole records of the machine's own layout, never a
// part of one, and a read too short for one record fails.
TEST(TouchPanelEmu, ReadsWholeRecordsOnly)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        TouchPanelEmu panel(3, "NS2009");
        ASSERT_TRUE(panel.ok()) << panel.error();
        int fd = open("/dev/input/event3", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(panel.touch(100, 200));
        uint8_t buf[4 * RECORD_SIZE];
        errno = 0;
        EXPECT_EQ(read(fd, buf, RECORD_SIZE - 1), -1);
        EXPECT_EQ(errno, EINVAL);
        // One and a half records asked: one given, the next stays whole.
        EXPECT_EQ(read(fd, buf, RECORD_SIZE + RECORD_SIZE / 2), ssize_t(RECORD_SIZE));
        Event e;
        ASSERT_TRUE(decode(buf, RECORD_SIZE, &e));
        EXPECT_EQ(e.type, ABS);
        ASSERT_EQ(read(fd, buf, RECORD_SIZE), ssize_t(RECORD_SIZE));
        ASSERT_TRUE(decode(buf, RECORD_SIZE, &e));
        EXPECT_EQ(e.type, ABS);
        EXPECT_EQ(RECORD_SIZE, sizeof(long) == 4 ? 16u : 24u);
        close(fd);
    });
}

TEST(TouchPanelEmu, ContactMovesAndRelease)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        TouchPanelEmu panel(3, "ADS7846");
        ASSERT_TRUE(panel.ok()) << panel.error();
        int fd = open("/dev/input/event3", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::vector<Event>> told;
        panel.set_callback([&](const std::vector<Event>& r) { told.push_back(r); });

        int64_t before = vsim::wall_us();
        ASSERT_TRUE(panel.touch(200, 2000));
        EXPECT_TRUE(panel.touching());
        ASSERT_TRUE(panel.touch(300, 2010));
        sb.clock_advance(5000000);
        ASSERT_TRUE(panel.lift());
        EXPECT_FALSE(panel.touching());
        ASSERT_TRUE(panel.lift());  // nothing to release
        EXPECT_GT(panel.unread(), 0);
        std::vector<Event> got = drain(fd);
        EXPECT_EQ(panel.unread(), 0);
        EXPECT_EQ(names(got),
                  "ABS_MT_TOUCH_MAJOR=1 ABS_MT_POSITION_X=200 ABS_MT_POSITION_Y=2000 BTN_TOUCH=1 SYN_REPORT=0 "
                  "ABS_MT_TOUCH_MAJOR=1 ABS_MT_POSITION_X=300 ABS_MT_POSITION_Y=2010 SYN_REPORT=0 "
                  "ABS_MT_TOUCH_MAJOR=0 BTN_TOUCH=0 SYN_REPORT=0");
        ASSERT_EQ(got.size(), 12u);
        // Stamped with the terminal's clock, which the sandbox moved before the release.
        EXPECT_GE(us_of(got[0]), before);
        EXPECT_GE(us_of(got[11]) - us_of(got[0]), 5000000);
        EXPECT_LT(us_of(got[11]) - us_of(got[0]), 6000000);
        EXPECT_EQ(told.size(), 3u);
        close(fd);
    });
}

// A 32-bit daemon (armhf under qemu-user) reads the terminal's 16-byte records, whatever
// this machine's own are; a 64-bit one reads 24-byte records.
TEST(TouchPanelEmu, RecordsHaveTheReadersLayout)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        for (size_t long_size : {size_t(4), size_t(8)}) {
            SCOPED_TRACE(long_size);
            TouchPanelEmu panel(4, "NS2009", long_size);
            ASSERT_TRUE(panel.ok()) << panel.error();
            int fd = open("/dev/input/event4", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const int64_t t_us = 1700000000LL * 1000000 + 250000;
            ASSERT_TRUE(panel.touch_at(t_us, 300, 2010));
            uint8_t bytes[4096];
            ssize_t n = read(fd, bytes, sizeof(bytes));
            close(fd);
            ASSERT_EQ(n, ssize_t(5 * record_size(long_size)));
            std::vector<Event> got;
            for (ssize_t at = 0; at < n; at += ssize_t(record_size(long_size))) {
                Event e;
                ASSERT_TRUE(decode(bytes + at, size_t(n - at), &e, long_size));
                got.push_back(e);
            }
            EXPECT_EQ(names(got),
                      "ABS_MT_TOUCH_MAJOR=1 ABS_MT_POSITION_X=300 ABS_MT_POSITION_Y=2010 BTN_TOUCH=1 SYN_REPORT=0");
            EXPECT_EQ(got[1].sec, 1700000000);
            EXPECT_EQ(got[1].usec, 250000);
            // The type sits just after the two longs of the time.
            uint16_t type;
            memcpy(&type, bytes + record_size(long_size) + 2 * long_size, 2);
            EXPECT_EQ(type, ABS);
        }
    });
}

TEST(TouchPanelEmu, StrokeIsStampedOverItsTime)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        TouchPanelEmu panel(2, "NS2009");
        ASSERT_TRUE(panel.ok()) << panel.error();
        int fd = open("/dev/input/event2", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(panel.stroke(200, 2000, 3900, 2030, 1500, 4));
        std::vector<Event> got = drain(fd);
        std::vector<int> xs;
        std::vector<int64_t> at;
        for (const Event& e : got)
            if (e.type == ABS && e.code == MT_POSITION_X) {
                xs.push_back(e.value);
                at.push_back(us_of(e));
            }
        EXPECT_EQ(xs, std::vector<int>({200, 1433, 2666, 3900}));
        ASSERT_EQ(at.size(), 4u);
        EXPECT_EQ(at[1] - at[0], 500000);
        EXPECT_EQ(at[3] - at[0], 1500000);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(us_of(got.back()), at[0] + 1500000);  // the release
        EXPECT_FALSE(panel.touching());
        close(fd);
    });
}

// A finger that runs off the panel is released where it leaves it.
TEST(TouchPanelEmu, StrokeThatLeavesThePanel)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        TouchPanelEmu panel(2, "NS2009");
        ASSERT_TRUE(panel.ok()) << panel.error();
        int fd = open("/dev/input/event2", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(panel.stroke(2000, 2000, 6000, 2000, 1000, 5));
        std::vector<Event> got = drain(fd);
        EXPECT_EQ(names(got),
                  "ABS_MT_TOUCH_MAJOR=1 ABS_MT_POSITION_X=2000 ABS_MT_POSITION_Y=2000 BTN_TOUCH=1 SYN_REPORT=0 "
                  "ABS_MT_TOUCH_MAJOR=1 ABS_MT_POSITION_X=3000 ABS_MT_POSITION_Y=2000 SYN_REPORT=0 "
                  "ABS_MT_TOUCH_MAJOR=1 ABS_MT_POSITION_X=4000 ABS_MT_POSITION_Y=2000 SYN_REPORT=0 "
                  "ABS_MT_TOUCH_MAJOR=0 BTN_TOUCH=0 SYN_REPORT=0");
        ASSERT_EQ(got.size(), 16u);
        EXPECT_EQ(us_of(got.back()) - us_of(got[0]), 750000);
        // A touch off the panel is no contact at all.
        ASSERT_TRUE(panel.touch(-1, 10));
        EXPECT_FALSE(panel.touching());
        EXPECT_TRUE(drain(fd).empty());
        close(fd);
    });
}

TEST(TouchPanelEmu, AnyEventsGoAsTheyAre)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        TouchPanelEmu panel(2, "NS2009");
        ASSERT_TRUE(panel.ok()) << panel.error();
        int fd = open("/dev/input/event2", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // More than a pipe takes whole in one write.
        std::vector<Event> many;
        for (int i = 0; i < 1000; i++)
            many.push_back(event(int64_t(i) * 1000, 0x1F, uint16_t(i), -i));
        ASSERT_TRUE(panel.send(many));
        std::vector<Event> got = drain(fd);
        ASSERT_EQ(got.size(), many.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].type, 0x1F);
            EXPECT_EQ(got[i].code, uint16_t(i));
            EXPECT_EQ(got[i].value, -int(i));
            EXPECT_EQ(us_of(got[i]), int64_t(i) * 1000);
        }
        close(fd);
    });
}
