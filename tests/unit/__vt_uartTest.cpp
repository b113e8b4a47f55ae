// The UART bridge in process: sys_rs485 and vt_uart on the local RS485 port of a board
// (a pty whose far side records each write), local applications on the bridge's UDP
// ports, all inside a sandbox.
#include <stdint.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BridgeClient.h"
#include "Posix.h"
#include "Rs485PortEmu.h"
#include "__sys_rs485.h"
#include "__vt_uart.h"
#include "sys_board.h"
#include "sys_uart.h"
#include "vsim_test.h"

namespace bridge = vsim::bridge;
using vsim::BridgeClient;
using vsim::Rs485PortEmu;
using vsim::Rs485Write;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i);
    return b;
}

// A standard-variant board's local port started, with the bridge.
void with_bridge(const vsim::Options& board, const char* dev,
                 const std::function<void(vsim::Sandbox&, Rs485PortEmu&)>& body)
{
    vsim_run(board, [&](vsim::Sandbox& sb) {
        sys_mode = SYS_NORMAL;
        Rs485PortEmu port(sb, dev);
        ASSERT_TRUE(port.ok());
        // In the daemon's order: the bridge before the port whose thread feeds it.
        ASSERT_EQ(vt_uart.start(), 0);
        ASSERT_EQ(sys_rs485.start(), 0);
        body(sb, port);
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
    });
}

std::vector<size_t> sizes(const std::vector<Rs485Write>& w)
{
    std::vector<size_t> out;
    for (const Rs485Write& x : w)
        out.push_back(x.bytes.size());
    return out;
}

Bytes joined(const std::vector<Rs485Write>& w)
{
    Bytes out;
    for (const Rs485Write& x : w)
        out.insert(out.end(), x.bytes.begin(), x.bytes.end());
    return out;
}

}  // namespace

TEST(VtUart, BoardsThatTakeADatagramWhole)
{
    struct Case {
        int cpu, mode;
        bool whole;
    } cases[] = {
        {SYS_RK3368, SYS_NORMAL, true},    {SYS_RK3368_10, SYS_NORMAL, true}, {SYS_X10, SYS_NORMAL, true},
        {SYS_RK3588, SYS_NORMAL, true},    {SYS_RK3568, SYS_NORMAL, false},   {SYS_RK3288, SYS_NORMAL, false},
        {SYS_RK3368, SYS_PANEL, false},    {SYS_X10, SYS_PANEL, false},       {SYS_A33, SYS_NORMAL, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(__vt_uart::whole(c.cpu, c.mode), c.whole) << c.cpu << " mode " << c.mode;
}

// A board that reaches its bus through the MCU's frames: 30 bytes at most a piece, the
// next piece 10 ms after the last was sent.
TEST(VtUart, DatagramsInPiecesOfThirtyBytes)
{
    with_bridge(vsim_board("Rockchip RK3568"), "/dev/ttyS4", [](vsim::Sandbox&, Rs485PortEmu& port) {
        BridgeClient app(0);
        ASSERT_TRUE(app.ok());
        Bytes data = counting(70);
        ASSERT_TRUE(app.send(data));
        ASSERT_TRUE(port.wait_received(70, 5000));
        std::vector<Rs485Write> w = port.writes();
        ASSERT_EQ(sizes(w), (std::vector<size_t>{30, 30, 10}));
        EXPECT_EQ(joined(w), data);
        for (size_t i = 1; i < w.size(); i++)
            EXPECT_GE(w[i].first_us - w[i - 1].end_us, 10000) << "piece " << i << " came too soon";
    });
}

// Boards that serve their bus from the processor alone take a datagram whole; the
// size limits hold on every board.
TEST(VtUart, DatagramsWholeAndTheirLimits)
{
    with_bridge(vsim_board("Rockchip RK3368"), "/dev/ttyS3", [](vsim::Sandbox&, Rs485PortEmu& port) {
        BridgeClient app(0);
        ASSERT_TRUE(app.ok());
        struct Case {
            size_t size;
            bool sent;
        } cases[] = {{70, true}, {0, false}, {1025, false}, {4000, false}, {1024, true}, {1, true}};
        size_t total = 0;
        size_t writes = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.size);
            testing::internal::CaptureStderr();
            ASSERT_TRUE(app.send(counting(c.size)));
            // Each case ends with a marker byte, so that a dropped datagram is known
            // to have been dropped by the time the marker arrives.
            ASSERT_TRUE(app.send({0xEE}));
            total += (c.sent ? c.size : 0) + 1;
            writes += (c.sent ? 1 : 0) + 1;
            ASSERT_TRUE(port.wait_received(total, 5000));
            std::string err = testing::internal::GetCapturedStderr();
            std::vector<Rs485Write> w = port.writes();
            ASSERT_EQ(w.size(), writes);
            if (c.sent) {
                EXPECT_EQ(w[w.size() - 2].bytes, counting(c.size));
            }
            EXPECT_EQ(w.back().bytes, Bytes{0xEE});
            if (c.size > bridge::DATAGRAM_MAX) {
                EXPECT_NE(err.find("__vt_uart::process"), std::string::npos) << err;
            }
            if (c.sent) {
                EXPECT_EQ(err.find("--> 00 "), 0u) << err;
            }
        }
    });
}

// What the bus says reaches both listeners, in blocks that end after 20 ms of silence
// or once more than 64 bytes have gathered; while the daemon waits for an answer,
// neither, and a datagram from an application is dropped.
TEST(VtUart, BusBytesToTheListenersUnlessARequestWaits)
{
    with_bridge(vsim_board("Rockchip RK3568"), "/dev/ttyS4", [](vsim::Sandbox&, Rs485PortEmu& port) {
        BridgeClient one(bridge::LISTENER1);
        BridgeClient two(bridge::LISTENER2);
        ASSERT_TRUE(one.ok() && two.ok());
        testing::internal::CaptureStderr();
        port.send({0xAC, 0x06, 0x02, 0x01, 0x00, 0xA9});
        ASSERT_TRUE(one.wait_received(0, 3000));
        ASSERT_TRUE(two.wait_received(0, 3000));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("<-- AC 06 02 01 00 A9 \n"), std::string::npos) << err;
        EXPECT_EQ(one.received()[0].bytes, (Bytes{0xAC, 0x06, 0x02, 0x01, 0x00, 0xA9}));
        EXPECT_EQ(two.received()[0].bytes, one.received()[0].bytes);

        Bytes burst = counting(200);
        port.send(burst);
        ASSERT_TRUE(vsim::wait_until(
            [&]() {
                size_t n = 0;
                for (size_t i = 1; i < one.received().size(); i++)
                    n += one.received()[i].bytes.size();
                return n >= burst.size();
            },
            3000));
        std::vector<vsim::BridgeDatagram> got = one.received();
        Bytes all;
        for (size_t i = 1; i < got.size(); i++) {
            all.insert(all.end(), got[i].bytes.begin(), got[i].bytes.end());
            if (i + 1 < got.size()) {
                EXPECT_GT(got[i].bytes.size(), size_t(RS485_BLOCK)) << "only the last block may be short";
            }
        }
        EXPECT_EQ(all, burst);
        size_t heard = got.size();

        // A request waits for its answer: the answer is its own, and an application's
        // datagram meanwhile is lost.
        BridgeClient app(0);
        std::atomic<int> n{-1};
        uint8_t answer[128];
        std::thread waiter([&]() { n = sys_rs485.rx(answer, sizeof(answer), 800); });
        ASSERT_TRUE(vsim::wait_until([]() { return sys_rs485.busy(); }, 2000));
        ASSERT_TRUE(app.send({0x11, 0x22}));
        port.send({0x01, 0x02, 0x03});
        waiter.join();
        ASSERT_EQ(n.load(), 3);
        EXPECT_EQ(Bytes(answer, answer + 3), (Bytes{0x01, 0x02, 0x03}));

        // Markers both ways, once the bus is free again.
        port.send({0x7F});
        ASSERT_TRUE(one.wait_received(heard, 3000));
        ASSERT_TRUE(app.send({0x33}));
        ASSERT_TRUE(port.wait_received(1, 3000));
        EXPECT_EQ(one.received().size(), heard + 1);
        EXPECT_EQ(one.received().back().bytes, Bytes{0x7F});
        EXPECT_EQ(port.received(), Bytes{0x33}) << "the datagram sent while the bus was busy went out";
    });
}
