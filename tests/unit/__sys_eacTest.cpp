// The lock board's commands: their frames, and lock commands on the local RS485 port of
// an RK3568 to an emulated lock board, inside a sandbox.
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EacProto.h"
#include "McuTest.h"
#include "Posix.h"
#include "Rs485Bus.h"
#include "Rs485PortEmu.h"
#include "__sys_eac.h"
#include "__sys_rs485.h"
#include "sys_board.h"
#include "vsim_test.h"

using mcutest::Bytes;

TEST(SysEac, Frames)
{
    struct Case {
        int cmd;
        Bytes payload;
        int rc;
        Bytes frame;
    } cases[] = {
        {EACC_LOCK, {1, 1}, 6, {0xAC, 0x06, 0x01, 0x01, 0x01, 0xAB}},
        {EACC_LOCK, {0, 1}, 6, {0xAC, 0x06, 0x01, 0x00, 0x01, 0xAA}},
        {EACC_QUERY, {}, 4, {0xAC, 0x04, 0x02, 0xAA}},
        {EACC_DLOCK, {0xFF}, 5, {0xAC, 0x05, 0x06, 0xFF, 0x50}},
        {EACC_STOP, Bytes(EAC_PAYLOAD_MAX, 0), 255, {}},
        // The length byte cannot count a longer frame.
        {EACC_STOP, Bytes(EAC_PAYLOAD_MAX + 1, 0), -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(mcutest::hex(c.frame));
        uint8_t out[EAC_FRAME_MAX];
        ASSERT_EQ(__sys_eac::frame(c.cmd, c.payload.data(), int(c.payload.size()), out, sizeof(out)), c.rc);
        if (c.rc < 0)
            continue;
        Bytes got(out, out + c.rc);
        if (!c.frame.empty()) {
            EXPECT_EQ(got, c.frame);
        }
        // The same frame as the lock board's side of the wire builds it.
        EXPECT_EQ(got, vsim::eac::frame(c.cmd, c.payload));
    }
    uint8_t small[5];
    const uint8_t lock[2] = {0, 1};
    EXPECT_EQ(__sys_eac::frame(EACC_LOCK, lock, 2, small, sizeof(small)), -1) << "the buffer is too small";
    EXPECT_EQ(__sys_eac::frame(EACC_LOCK, nullptr, 2, small, sizeof(small)), -1);
}

// Lock commands reach the board; while a request waits for its answer the bus is
// busy and the command is dropped, unanswered and unretried, but not unseen.
TEST(SysEac, LockCommandsOnTheBus)
{
    vsim_run(vsim_board("Rockchip RK3568"), [](vsim::Sandbox& sb) {
        sys_mode = SYS_NORMAL;
        vsim::Rs485Bus bus;
        ASSERT_TRUE(bus.add_lock_board());
        vsim::Rs485PortEmu port(sb, "/dev/ttyS4");
        ASSERT_TRUE(port.ok());
        port.join(&bus);
        ASSERT_EQ(sys_rs485.start(), 0);
        __sys_eac eac;
        testing::internal::CaptureStderr();
        EXPECT_EQ(eac.lock(1, 1), 6);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "--> AC 06 01 01 01 AB \n");
        EXPECT_TRUE(vsim::wait_until([&] { return bus.lock_channel(1) == 1; }, 3000));
        EXPECT_EQ(eac.lock(0, 1), 6);
        EXPECT_TRUE(vsim::wait_until([&] { return bus.lock_channel(0) == 1; }, 3000));

        std::atomic<bool> done{false};
        uint8_t buf[8];
        testing::internal::CaptureStderr();
        std::thread waiter([&]() {
            sys_rs485.rx(buf, sizeof(buf), 300);
            done = true;
        });
        bool busy = vsim::wait_until([] { return sys_rs485.busy(); }, 2000);
        int dropped = busy ? eac.lock(1, 0) : -1;
        waiter.join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "__sys_eac::lock bus busy, lock 1 onoff 0 dropped\n");
        ASSERT_TRUE(busy);
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(bus.lock_channel(1), 1) << "a command on a busy bus went out";
        EXPECT_EQ(port.received(), (Bytes{0xAC, 0x06, 0x01, 0x01, 0x01, 0xAB, 0xAC, 0x06, 0x01, 0x00, 0x01, 0xAA}));
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(port.rejects()));
        port.join(nullptr);
    });
}
