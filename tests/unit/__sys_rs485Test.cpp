// The RS485 port in process: sys_rs485 on the local port of an RK3568 (a pty at
// /dev/ttyS4 whose transceiver's driver line is watched) with slave boards behind it,
// and the port's request/response primitive on its own.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BridgeClient.h"
#include "BridgeProto.h"
#include "BusPeer.h"
#include "ExioProto.h"
#include "Hex.h"
#include "Posix.h"
#include "Rs485Bus.h"
#include "Rs485PortEmu.h"
#include "Rs485Proto.h"
#include "__slaves.h"
#include "__sys.h"
#include "__vt_uart.h"
#include "dmsg.h"
#include "__sys_rs485.h"
#include "sys_board.h"
#include "sys_uart.h"
#include "vsim_test.h"

namespace wire = vsim::rs485;
using vsim::Rs485Bus;
using vsim::Rs485PortEmu;
using vsim::Rs485Write;

namespace {

typedef std::vector<uint8_t> Bytes;

const char kPort[] = "/dev/ttyS4";

const Bytes kIoRequest = {0xAF, 0xD0, 0x07, 0x20, 0x00, 0x00, 0xA6};

// Four requests to an address where no board answers: 28 bytes, 233 ms at 1200 baud.
Bytes unanswered()
{
    Bytes out;
    for (int i = 0; i < 4; i++) {
        Bytes f = wire::frame(wire::CMD_IO, 3, wire::REQUEST, {});
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

bool contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// An RK3568 in the standard variant, its port started with a board at address 0.
void with_port(const std::function<void(vsim::Sandbox&, Rs485PortEmu&, Rs485Bus&)>& body)
{
    vsim_run(vsim_board("Rockchip RK3568"), [&](vsim::Sandbox& sb) {
        sys_mode = SYS_NORMAL;
        Rs485Bus bus;
        ASSERT_TRUE(bus.add_board(0));
        Rs485PortEmu port(sb, kPort);
        ASSERT_TRUE(port.ok());
        port.join(&bus);
        ASSERT_EQ(sys_rs485.start(), 0);
        body(sb, port, bus);
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
        port.join(nullptr);
    });
}

}  // namespace

TEST(SysRs485, LocalPortOfEachBoard)
{
    struct Case {
        int cpu;
        int mode;
        const char* dev;
    };
    const Case cases[] = {
        {SYS_X10, SYS_NORMAL, "/dev/ttyS2"},     {SYS_X10, SYS_PANEL, "/dev/ttyS2"},
        {SYS_RK3568, SYS_NORMAL, "/dev/ttyS4"},  {SYS_RK3568, SYS_PANEL, "/dev/ttyS4"},
        {SYS_RK3566, SYS_NORMAL, "/dev/ttyS4"},  {SYS_RK3566, SYS_PANEL, nullptr},
        {SYS_RK3368, SYS_NORMAL, "/dev/ttyS3"},  {SYS_RK3368_10, SYS_NORMAL, "/dev/ttyS3"},
        {SYS_RK3368, SYS_PANEL, nullptr},        {SYS_RK3368_10, SYS_PANEL, nullptr},
        {SYS_RK3288, SYS_NORMAL, nullptr},       {0, SYS_NORMAL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpu) + " mode " + std::to_string(c.mode));
        const char* dev = __sys_rs485::device(c.cpu, c.mode);
        EXPECT_EQ(dev ? std::string(dev) : "none", c.dev ? std::string(c.dev) : "none");
    }
}

// Without a local port nothing is written or set; the bus is the MCU's alone.
TEST(SysRs485, WithoutLocalPort)
{
    __sys_rs485 port;
    EXPECT_EQ(port.dtx(kIoRequest.data(), int(kIoRequest.size())), 0);
    EXPECT_EQ(port.setup(0, 3), -1);
    EXPECT_EQ(port.dtx(nullptr, 3), -1);
    EXPECT_EQ(port.tx(nullptr, 3), -1);
}

// The busy flag: a request made while a transaction waits is not sent, the waiting
// transaction ends by its own time-out with what it caught; bytes heard while no
// transaction waits belong to nobody here.
TEST(SysRs485, BusyWhileATransactionWaits)
{
    __sys_rs485 port;
    EXPECT_FALSE(port.capture(kIoRequest.data(), int(kIoRequest.size())));
    std::atomic<int> got{-1};
    uint8_t buf[128];
    std::thread waiter([&]() { got = port.rx(buf, sizeof(buf), 400); });
    ASSERT_TRUE(vsim::wait_until([&]() { return port.busy(); }, 2000));
    testing::internal::CaptureStderr();
    EXPECT_EQ(port.tx(kIoRequest.data(), int(kIoRequest.size())), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Bytes answer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_TRUE(port.capture(answer.data(), int(answer.size())));
    waiter.join();
    ASSERT_EQ(got.load(), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), answer);
    EXPECT_FALSE(port.busy());

    // Enough bytes end it early; the rest stays for nobody.
    std::thread second([&]() { got = port.rx(buf, 4, 5000); });
    ASSERT_TRUE(vsim::wait_until([&]() { return port.busy(); }, 2000));
    EXPECT_TRUE(port.capture(answer.data(), int(answer.size())));
    second.join();
    ASSERT_EQ(got.load(), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(answer.begin(), answer.begin() + 4));
    // A new transaction starts empty.
    EXPECT_EQ(port.rx(buf, 4, 30), 0);
}

// The line settings that the MCU's bus and the local port share.
TEST(SysRs485, LineSettings)
{
    with_port([](vsim::Sandbox&, Rs485PortEmu& port, Rs485Bus&) {
        vsim::Rs485Line l = port.line();
        EXPECT_TRUE(l.ok && l.cs8 && l.raw && l.cread && l.clocal && !l.two_stop);
        EXPECT_EQ(l.baud, 9600);
        EXPECT_EQ(l.parity, wire::PARITY_NONE);
        struct Case {
            int pb, br, rc, baud, parity;
        };
        const Case cases[] = {
            {2, 6, 0, 57600, wire::PARITY_ODD},  {0, 3, 0, 9600, wire::PARITY_NONE},
            {1, 7, 0, 115200, wire::PARITY_EVEN}, {1, 0, 0, 1200, wire::PARITY_EVEN},
            {3, 4, 0, 19200, wire::PARITY_NONE},  // an unknown parity code means none
            {2, 8, -1, 19200, wire::PARITY_NONE}, // no such speed: nothing changes
            {2, -1, -1, 19200, wire::PARITY_NONE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("setup(" + std::to_string(c.pb) + ", " + std::to_string(c.br) + ")");
            EXPECT_EQ(sys_rs485.setup(c.pb, c.br), c.rc);
            l = port.line();
            EXPECT_TRUE(l.ok && l.cs8 && l.raw && !l.two_stop);
            EXPECT_EQ(l.baud, c.baud);
            EXPECT_EQ(l.parity, c.parity);
        }
        // The MCU's line command sets the local port as well.
        uart.uart_c(2, 5);
        EXPECT_EQ(port.line().baud, 38400);
        EXPECT_EQ(port.line().parity, wire::PARITY_ODD);
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
    });
}

// With direction control the driver is raised before the first byte and dropped after
// the last stop bit, then the input heard meanwhile is discarded; without it the line
// is left alone and so is the input.
TEST(SysRs485, DirectionControlAroundEachWrite)
{
    with_port([](vsim::Sandbox& sb, Rs485PortEmu& port, Rs485Bus& bus) {
        uart.uart_m(1);
        ASSERT_EQ(sys_rs485.dtx(kIoRequest.data(), int(kIoRequest.size())), int(kIoRequest.size()));
        ASSERT_TRUE(bus.wait_request(wire::CMD_IO, 0, 2000));
        std::vector<Rs485Write> w = port.writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bytes, kIoRequest);
        EXPECT_GE(w[0].de_up_us, 0);
        EXPECT_LT(w[0].de_up_us, w[0].first_us);
        EXPECT_GE(w[0].de_down_us - w[0].end_us, 0) << "the driver let go before the last stop bit";
        EXPECT_LE(w[0].de_down_us, w[0].flush_us);
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
        ASSERT_TRUE(port.wait_sent(2000));

        uart.uart_m(0);
        port.set_auto_direction(true);
        sb.gpio().clear();
        ASSERT_EQ(sys_rs485.dtx(kIoRequest.data(), int(kIoRequest.size())), int(kIoRequest.size()));
        ASSERT_TRUE(port.wait_received(2 * kIoRequest.size(), 2000));
        w = port.writes();
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[1].de_up_us, -1);
        EXPECT_EQ(w[1].de_down_us, -1);
        EXPECT_EQ(w[1].flush_us, -1);
        EXPECT_TRUE(sb.gpio().calls().empty());
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        uart.uart_m(1);
    });
}

// Exchanges with a board through the local port: its reply, and the replies that
// must not be taken for one.
TEST(SysRs485, BoardExchangesThroughTheLocalPort)
{
    with_port([](vsim::Sandbox&, Rs485PortEmu& port, Rs485Bus& bus) {
        uart.uart_m(1);
        ASSERT_TRUE(bus.act(0, [](vsim::SlaveBoard& b) { return b.set_input(1, 1) && b.set_input(3, 2); }));
        __slaves s;
        struct Case {
            const char* name;
            std::function<void(vsim::SlaveBoard&)> fault;
            int rc;
        };
        const Case cases[] = {
            {"sound", [](vsim::SlaveBoard&) {}, 4},
            {"split across reads", [](vsim::SlaveBoard& b) { b.split_next(1, 5, 70); }, 4},
            {"echo of the request", [](vsim::SlaveBoard& b) { b.echo_next(1); }, -1},
            {"corrupt checksum", [](vsim::SlaveBoard& b) { b.corrupt_next(1); }, -1},
            {"claims more bytes than the buffer",
             [](vsim::SlaveBoard& b) {
                 Bytes r = wire::frame(wire::CMD_IO, 0, wire::REPLY, {0, 1, 0, 2});
                 r[wire::LENGTH_AT] = 200;
                 b.reply_next(r);
             },
             -1},
            {"wrong sync",
             [](vsim::SlaveBoard& b) { b.reply_next({0xAA, 0xD0, 0x0B, 0x20, 0, 1, 0, 1, 0, 2, 0}); }, -1},
            {"silent", [](vsim::SlaveBoard& b) { b.set_silent(true); }, -1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(bus.configure(0, c.fault));
            uint8_t states[4] = {9, 9, 9, 9};
            size_t from = bus.events().size();
            s.tx(0, __slaves::CMD_IO, nullptr, 0);
            ASSERT_TRUE(bus.wait_request(wire::CMD_IO, 0, 2000, nullptr, from));
            EXPECT_EQ(s.rx(0, __slaves::CMD_IO, states, 4), c.rc);
            if (c.rc == 4) {
                EXPECT_EQ(Bytes(states, states + 4), Bytes({0, 1, 0, 2}));
            }
            ASSERT_TRUE(bus.configure(0, [](vsim::SlaveBoard& b) { b.set_silent(false); }));
            ASSERT_TRUE(bus.wait_idle(2000));
            ASSERT_TRUE(port.wait_sent(2000));
        }
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
    });
}

// A write that takes far longer on the line than any number of line-status polls: the
// driver stays up until its last stop bit has left.
TEST(SysRs485, DriverHeldUntilALongWriteHasLeftTheLine)
{
    with_port([](vsim::Sandbox&, Rs485PortEmu& port, Rs485Bus& bus) {
        uart.uart_m(1);
        bus.set_line(0, wire::PARITY_NONE);
        ASSERT_EQ(sys_rs485.setup(0, 0), 0);
        const Bytes out = unanswered();
        ASSERT_EQ(sys_rs485.dtx(out.data(), int(out.size())), int(out.size()));
        std::vector<Rs485Write> w = port.writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].bytes, out);
        EXPECT_GE(w[0].end_us - w[0].first_us, wire::line_us(out.size(), 1200, false));
        EXPECT_GE(w[0].de_down_us, w[0].end_us) << "the driver let go " << (w[0].end_us - w[0].de_down_us)
                                                << " us before the last stop bit";
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
    });
}

// A send that overlaps an exchange of another thread: the send's end must not free the
// bus under the exchange, whose answer is then still its own.
TEST(SysRs485, OnlyTheHolderFreesTheBus)
{
    with_port([](vsim::Sandbox&, Rs485PortEmu& port, Rs485Bus& bus) {
        uart.uart_m(1);
        bus.set_line(0, wire::PARITY_NONE);
        ASSERT_EQ(sys_rs485.setup(0, 0), 0);
        const Bytes out = unanswered();
        std::atomic<int> sent{-1};
        std::thread sender([&]() { sent = sys_rs485.tx(out.data(), int(out.size())); });
        ASSERT_TRUE(vsim::wait_until([] { return sys_rs485.busy(); }, 2000));
        uint8_t buf[16] = {};
        std::atomic<int> got{-1};
        std::thread exchange([&]() { got = sys_rs485.rx(buf, 11, 3000); });
        sender.join();
        EXPECT_EQ(sent.load(), int(out.size()));
        ASSERT_TRUE(vsim::wait_until([] { return sys_rs485.busy(); }, 2000)) << "the send freed the exchange's bus";
        const Bytes reply = wire::frame(wire::CMD_IO, 0, wire::REPLY, {0, 1, 0, 2});
        bus.say(reply);
        exchange.join();
        ASSERT_EQ(got.load(), 11);
        EXPECT_EQ(Bytes(buf, buf + 11), reply);
        EXPECT_FALSE(sys_rs485.busy());
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
    });
}

// Bytes heard at the old speed and not yet read when a new one is set are garbage at
// the new one: neither the bridge nor the extended-IO parser gets them.
TEST(SysRs485, NewSpeedDiscardsInputHeardAtTheOldOne)
{
    with_port([](vsim::Sandbox&, Rs485PortEmu& port, Rs485Bus& bus) {
        uart.uart_m(1);
        sys.m_eIO = 0;
        vsim::BusPeer security(dmsg_port("/security"));
        ASSERT_TRUE(security.ok());
        // The receive thread waits for the security application with the second report.
        security.set_silent(true);
        vsim::BridgeClient app(vsim::bridge::LISTENER1);
        ASSERT_TRUE(app.ok());
        ASSERT_EQ(vt_uart.start(), 0);
        uint8_t zones[vsim::exio::ZONES] = {};
        const Bytes report = vsim::exio::alarm(vsim::exio::QUERY_ADDRESS, zones);
        bus.say(report);
        ASSERT_TRUE(app.wait_received(0, 3000));
        bus.say(report);
        ASSERT_TRUE(security.wait("/security/io", nullptr, 3000));
        const Bytes old_speed = {0x11, 0x22, 0x33, 0x44};
        bus.say(old_speed);
        ASSERT_TRUE(bus.wait_idle(2000));
        ASSERT_TRUE(port.wait_sent(2000));
        ASSERT_EQ(sys_rs485.setup(0, 4), 0);
        bus.set_line(4, wire::PARITY_NONE);
        const Bytes marker = {0x55, 0x66, 0x77};
        bus.say(marker);
        ASSERT_TRUE(vsim::wait_until(
            [&]() {
                for (const vsim::BridgeDatagram& d : app.received())
                    if (contains(d.bytes, marker))
                        return true;
                return false;
            },
            3000));
        for (const vsim::BridgeDatagram& d : app.received())
            EXPECT_FALSE(contains(d.bytes, old_speed)) << vsim::hex(d.bytes);
    });
}
