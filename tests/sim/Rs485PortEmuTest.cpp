// The terminal's own RS485 port on its own: a test plays the terminal on the port's
// slave side, driving the transceiver's GPIO line and asking the UART's line status,
// with a board on the bus behind the port.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "GpioProto.h"
#include "Hex.h"
#include "Posix.h"
#include "Rs485Bus.h"
#include "Rs485PortEmu.h"
#include "Rs485Proto.h"
#include "vsim_test.h"

using namespace vsim::rs485;
using vsim::Rs485Bus;
using vsim::Rs485PortEmu;
using vsim::Rs485Write;

namespace {

typedef std::vector<uint8_t> Bytes;

const char kPort[] = "/dev/ttyS4";  // an RK3568's

vsim::Options rk3568()
{
    return vsim_board("Rockchip RK3568");
}

int open_port(speed_t speed, tcflag_t extra = 0)
{
    int fd = open(kPort, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    t.c_cflag = CS8 | CREAD | CLOCAL | extra;
    if (extra & CSIZE)
        t.c_cflag = (t.c_cflag & ~CSIZE) | (extra & CSIZE);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The transceiver's driver line, as the terminal switches it.
int de(int value)
{
    int fd = open("/dev/gpio", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    vsim::gpio::Record r{};
    strcpy(r.main, DE_GROUP);
    strcpy(r.sub, DE_LINE);
    r.data = value;
    int rc = ioctl(fd, vsim::gpio::sized(vsim::gpio::SET), &r);
    close(fd);
    return rc;
}

bool transmitter_empty(int fd)
{
    unsigned int lsr = 0;
    return ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && (lsr & TIOCSER_TEMT);
}

Bytes read_n(int fd, size_t n, int timeout_ms = 2000)
{
    Bytes out;
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        uint8_t buf[256];
        ssize_t got = read(fd, buf, sizeof(buf));
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool nothing_to_read(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

const Bytes kRequest = frame(CMD_IO, 0, REQUEST, {});
const Bytes kReply = frame(CMD_IO, 0, REPLY, {0, 0, 0, 0});

}  // namespace

// A write as the terminal makes it: driver up, bytes, the line status until the
// transmitter is empty, driver down, input discarded; then the board's reply.
TEST(Rs485PortEmu, DrivenWriteReachesTheBusAndTheLineStatusFollowsTheLine)
{
    vsim_run(rk3568(), [](vsim::Sandbox& sb) {
        Rs485Bus bus;
        ASSERT_TRUE(bus.add_board(0));
        // The test plays the terminal here, and its ordinary thread may be late to let go
        // of the bus on a busy machine: the board waits long enough for that, so that what
        // is checked is the port's model of the write, not the test's scheduling.
        bus.set_turnaround_ms(500);
        Rs485PortEmu port(sb, kPort);
        ASSERT_TRUE(port.ok());
        port.join(&bus);
        int fd = open_port(B9600);
        ASSERT_GE(fd, 0);
        vsim::Rs485Line l = port.line();
        EXPECT_TRUE(l.ok && l.cs8 && l.raw && l.cread && l.clocal && !l.two_stop);
        EXPECT_EQ(l.baud, 9600);
        EXPECT_EQ(l.parity, PARITY_NONE);

        ASSERT_EQ(de(1), 0);
        int64_t before = vsim::monotonic_us();
        ASSERT_EQ(write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
        // Polls as a UART's register is read: their number says nothing of the time.
        while (!transmitter_empty(fd) && vsim::monotonic_us() - before < 2000000) {
        }
        EXPECT_GE(vsim::monotonic_us() - before, line_us(kRequest.size(), 9600, false));
        usleep(2000);
        ASSERT_EQ(de(0), 0);
        ASSERT_EQ(tcflush(fd, TCIFLUSH), 0);
        EXPECT_EQ(vsim::hex(read_n(fd, kReply.size())), vsim::hex(kReply));

        std::vector<Rs485Write> w = port.writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bytes, kRequest);
        EXPECT_LT(w[0].de_up_us, w[0].first_us);
        EXPECT_LE(w[0].end_us, w[0].de_down_us);
        EXPECT_LE(w[0].de_down_us, w[0].flush_us);
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
        close(fd);
        port.join(nullptr);
    });
}

// The transceiver hears nothing while the terminal drives the bus: a board that answers
// before the terminal lets go fights its driver, and its reply is lost for good.
TEST(Rs485PortEmu, ABoardTalkingWhileTheTerminalDrivesCollides)
{
    vsim_run(rk3568(), [](vsim::Sandbox& sb) {
        Rs485Bus bus;
        ASSERT_TRUE(bus.add_board(0));
        Rs485PortEmu port(sb, kPort);
        port.join(&bus);
        std::vector<std::string> traced;
        std::mutex traced_mutex;
        port.set_trace([&](const std::string& line) {
            std::lock_guard<std::mutex> lock(traced_mutex);
            traced.push_back(line);
        });
        int fd = open_port(B9600);
        ASSERT_EQ(de(1), 0);
        ASSERT_EQ(write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
        ASSERT_TRUE(bus.wait_request(CMD_IO, 0, 2000));
        ASSERT_TRUE(bus.wait_idle(2000));
        while (!transmitter_empty(fd)) {
        }
        // The reply came before the drop's moment: lost, once the drop is heard.
        ASSERT_EQ(de(0), 0);
        EXPECT_EQ(port.lost(), kReply.size());
        ASSERT_EQ(tcflush(fd, TCIFLUSH), 0);
        EXPECT_TRUE(nothing_to_read(fd));
        std::vector<std::string> r = port.rejects().entries();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[0].find("collision: "), 0u) << r[0];
        EXPECT_NE(r[0].find("rk/rs485-de was 1"), std::string::npos) << r[0];
        // The reply's bytes come as they leave the line, in one piece or more.
        EXPECT_TRUE(vsim::wait_until(
            [&]() {
                std::lock_guard<std::mutex> lock(traced_mutex);
                return !traced.empty() && traced.back().find(" us after the last stop bit of 7 bytes") != std::string::npos;
            },
            2000));
        std::lock_guard<std::mutex> lock(traced_mutex);
        ASSERT_GE(traced.size(), 2u);
        for (size_t i = 0; i + 1 < traced.size(); i++)
            EXPECT_EQ(traced[i].find("collision: "), 0u) << traced[i];
        close(fd);
        port.join(nullptr);
    });
}

// What arrives once the driver is down lands in the tty's input at once, so the input
// flush that follows the drop discards it, as a real tty's flush does; what arrives
// after the flush is read.
TEST(Rs485PortEmu, TheFlushAfterTheDropDiscardsWhatArrivedBetween)
{
    vsim_run(rk3568(), [](vsim::Sandbox& sb) {
        Rs485Bus bus;
        Rs485PortEmu port(sb, kPort);
        port.join(&bus);
        int fd = open_port(B9600);
        ASSERT_EQ(de(1), 0);
        ASSERT_EQ(write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
        while (!transmitter_empty(fd)) {
        }
        ASSERT_EQ(de(0), 0);
        bus.say(kReply);
        ASSERT_TRUE(bus.wait_idle(2000));
        ASSERT_TRUE(port.wait_sent(2000));
        ASSERT_EQ(tcflush(fd, TCIFLUSH), 0);
        EXPECT_TRUE(nothing_to_read(fd));
        bus.say(kReply);
        EXPECT_EQ(read_n(fd, kReply.size()), kReply);
        EXPECT_EQ(port.lost(), 0u);
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        close(fd);
        port.join(nullptr);
    });
}

// A transceiver that switches direction by itself needs no driver line and holds
// nothing back.
TEST(Rs485PortEmu, AutomaticDirectionNeedsNoDriverLine)
{
    vsim_run(rk3568(), [](vsim::Sandbox& sb) {
        Rs485Bus bus;
        ASSERT_TRUE(bus.add_board(0));
        Rs485PortEmu port(sb, kPort);
        port.set_auto_direction(true);
        port.join(&bus);
        int fd = open_port(B9600);
        ASSERT_EQ(write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
        EXPECT_EQ(read_n(fd, kReply.size()), kReply);
        std::vector<Rs485Write> w = port.writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].de_up_us, -1);
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        close(fd);
        port.join(nullptr);
    });
}

TEST(Rs485PortEmu, WritesThatCannotReachTheBoardsAreRefused)
{
    struct Case {
        const char* name;
        speed_t speed;
        tcflag_t extra;
        bool driven;
        const char* port_why;  // the port's refusal, or null
        const char* bus_why;   // the bus's refusal, or null
    } cases[] = {
        {"driver off", B9600, 0, false, "7 bytes written while rk/rs485-de is 0", nullptr},
        {"7 data bits", B9600, CS7, true, "written with other than 8 data bits and one stop bit", nullptr},
        {"two stop bits", B9600, CSTOPB, true, "8 data bits and two stop bits", nullptr},
        {"another speed", B57600, 0, true, nullptr, "7 bytes sent at 57600 baud, no parity"},
        {"odd parity", B9600, PARENB | PARODD, true, nullptr, "sent at 9600 baud, odd parity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(rk3568(), [&](vsim::Sandbox& sb) {
            Rs485Bus bus;
            ASSERT_TRUE(bus.add_board(0));
            Rs485PortEmu port(sb, kPort);
            port.join(&bus);
            int fd = open_port(c.speed, c.extra);
            if (c.driven) {
                ASSERT_EQ(de(1), 0);
            }
            ASSERT_EQ(write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
            ASSERT_TRUE(port.wait_received(kRequest.size(), 2000));
            while (!transmitter_empty(fd)) {
            }
            if (c.driven) {
                ASSERT_EQ(de(0), 0);
            }
            std::vector<std::string> p = port.rejects().entries();
            std::vector<std::string> b = bus.rejects().entries();
            ASSERT_EQ(p.size(), c.port_why ? 1u : 0u);
            if (c.port_why) {
                EXPECT_NE(p[0].find(c.port_why), std::string::npos) << p[0];
            }
            ASSERT_EQ(b.size(), c.bus_why ? 1u : 0u);
            if (c.bus_why) {
                EXPECT_NE(b[0].find(c.bus_why), std::string::npos) << b[0];
            }
            EXPECT_EQ(bus.board(0).requests, 0);
            close(fd);
            port.join(nullptr);
        });
    }
}

// At 1200 baud seven bytes take 58 ms on the line: a driver dropped at once cuts them.
TEST(Rs485PortEmu, DriverDroppedBeforeTheLastStopBitIsRefused)
{
    vsim_run(rk3568(), [](vsim::Sandbox& sb) {
        Rs485PortEmu port(sb, kPort);
        int fd = open_port(B1200);
        ASSERT_EQ(de(1), 0);
        ASSERT_EQ(write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
        EXPECT_FALSE(transmitter_empty(fd));
        ASSERT_EQ(de(0), 0);
        std::vector<std::string> r = port.rejects().entries();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NE(r[0].find("rk/rs485-de dropped "), std::string::npos) << r[0];
        EXPECT_NE(r[0].find(" us before the last byte had left the line: the bus lost the end of AF D0 07 20 00 00 A6"),
                  std::string::npos)
            << r[0];
        close(fd);
    });
}

// Only a port whose emulator is there answers the line-status request; any other is
// a pty, which does not know it.
TEST(Rs485PortEmu, LineStatusOnlyWhileTheEmulatorHoldsThePort)
{
    vsim_run(rk3568(), [](vsim::Sandbox& sb) {
        {
            Rs485PortEmu port(sb, kPort);
            int fd = open_port(B9600);
            EXPECT_TRUE(transmitter_empty(fd));
            close(fd);
        }
        int fd = open_port(B9600);
        unsigned int lsr = 0;
        EXPECT_EQ(ioctl(fd, TIOCSERGETLSR, &lsr), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(tcflush(fd, TCIFLUSH), 0);
        close(fd);
        ASSERT_GE(sb.serial("/dev/ttyS5"), 0);
        fd = open("/dev/ttyS5", O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_EQ(ioctl(fd, TIOCSERGETLSR, &lsr), -1);
        EXPECT_EQ(errno, ENOTTY);
        close(fd);
    });
}
