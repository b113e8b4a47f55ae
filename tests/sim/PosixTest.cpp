// The shared POSIX helpers that carry time: a datagram received late keeps the moment
// the kernel took it in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Posix.h"
#include "vsim_test.h"

using vsim::monotonic_us;

// Three datagrams sent a millisecond or more apart to a socket that reads none of them
// until the last was sent: each one's arrival, from its stamp, lies before the next
// send. Stamped when read (the kernel's stamping not yet on, or no stamp asked for),
// all three would lie after the last send.
TEST(Posix, DatagramsReadLateKeepTheirArrival)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(rx, 0);
        ASSERT_GE(tx, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(to);
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len), 0);
        ASSERT_TRUE(vsim::stamp_arrivals(rx)) << "SO_TIMESTAMPNS cannot be set";
        int64_t before[3], after[3];
        for (int i = 0; i < 3; i++) {
            if (i > 0) {  // the next send a millisecond on, by the clock
                ASSERT_TRUE(vsim::wait_until([&] { return monotonic_us() > after[i - 1] + 1000; }, 1000));
            }
            char byte = char('a' + i);
            before[i] = monotonic_us();
            ASSERT_EQ(sendto(tx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
            after[i] = monotonic_us();
        }
        for (int i = 0; i < 3; i++) {
            char byte = 0;
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            int64_t late = -1;
            ASSERT_EQ(vsim::recv_stamped(rx, &byte, 1, 0, &from, &from_len, &late), 1);
            int64_t arrived = monotonic_us() - late;
            EXPECT_EQ(byte, char('a' + i));
            EXPECT_GT(late, 0) << i;
            if (i < 2) {
                EXPECT_LT(arrived, before[i + 1]) << i;
            }
            EXPECT_GE(arrived + 200, before[i]) << i;
        }
        close(rx);
        close(tx);
    });
}

namespace {

// A clock one second ahead of CLOCK_MONOTONIC whose reader is preempted for 5 ms right
// after every other reading, as a busy machine does to a tracing thread.
int g_reads = 0;
int64_t preempted_clock_us()
{
    int64_t now = monotonic_us() + 1000000;
    if (g_reads++ % 2 == 0)
        usleep(5000);
    return now;
}

}  // namespace

// A monotonic stamp turned into another clock's time lands where that clock stood at
// the moment, also when the reading thread was preempted between the two clocks: a
// conversion that read the clocks once would date it 5 ms early, before its cause.
TEST(Posix, ClockAtMonotonicIsNotMovedByAPreemptedRead)
{
    for (int round = 0; round < 3; round++) {
        g_reads = 0;
        int64_t stamp = monotonic_us() - 20000;
        int64_t at = vsim::clock_at_monotonic(preempted_clock_us, stamp);
        EXPECT_NEAR(double(at - stamp), 1000000.0, 1000.0) << "round " << round;
        EXPECT_GE(g_reads, 2);
    }
    // The host's clock at a stamp lies between its readings just before and just after.
    int64_t before = vsim::host_realtime_us();
    int64_t stamp = monotonic_us();
    int64_t after = vsim::host_realtime_us();
    int64_t at = vsim::clock_at_monotonic(vsim::host_realtime_us, stamp);
    EXPECT_GE(at, before - 1000);
    EXPECT_LE(at, after + 1000);
}
