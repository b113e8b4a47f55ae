// One SNTP exchange of the NTP client with an emulated server on the building LAN:
// the request, when the clock is set, the rounding, and answers that must not set it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "RtcEmu.h"
#include "ServerTest.h"
#include "SntpEmu.h"
#include "__sys_ntp.h"
#include "__sys_rtc.h"

using namespace servertest;
using namespace vsim::sntp;

namespace {

const char HWCLOCK[] = "busybox hwclock -u -w";
// An address on the LAN that is not the server's.
const char STRANGER[] = "192.168.12.41";

// The RTC chip on the terminal's bus, found by the client's real-time clock.
std::shared_ptr<vsim::RtcEmu> start_rtc(vsim::Sandbox& sb)
{
    auto chip = std::make_shared<vsim::RtcEmu>();
    struct tm t = {};
    t.tm_year = 124;
    t.tm_mday = 1;
    chip->set_time(t, true);
    sb.i2c(1).attach(vsim::rtc::I2C_ADDR, chip);
    testing::internal::CaptureStderr();
    sys_rtc.start();
    testing::internal::GetCapturedStderr();
    chip->clear();
    return chip;
}

bool chip_written(const vsim::RtcEmu& chip)
{
    for (const vsim::RtcAccess& a : chip.accesses())
        if (!a.read && a.first == vsim::rtc::YEARS)
            return true;
    return false;
}

int hwclock_runs(vsim::Sandbox& sb)
{
    std::vector<std::string> c = sb.commands();
    return int(std::count(c.begin(), c.end(), HWCLOCK));
}

// Puts the terminal's clock 300 ms into a second: an answer's rounding and the
// client's reading of the clock then fall in the seconds the test means.
void early_in_a_second(vsim::Sandbox& sb)
{
    int64_t now = vsim::wall_us();
    sb.clock_advance((now / 1000000 + 1) * 1000000 + 300000 - now);
}

std::atomic<int> signals_taken{0};

void take_signal(int)
{
    signals_taken++;
}

// The thread waits in poll() (or ppoll(), by which the C library may make it).
bool in_poll(pid_t tid)
{
    std::string text;
    if (!vsim::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall", &text))
        return false;
    char* end = nullptr;
    long nr = strtol(text.c_str(), &end, 10);
    if (end == text.c_str())
        return false;
#ifdef SYS_poll
    if (nr == SYS_poll)
        return true;
#endif
    return nr == SYS_ppoll;
}

}  // namespace

TEST(sys_ntp, requestIsOneClientPacketToThePort)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        vsim::SntpEmu server(sb, SERVER, SERVER_PORT);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(sys_ntp.doClient(SERVER, SERVER_PORT), 0);
        std::vector<vsim::SntpPacket> req = server.requests();
        ASSERT_EQ(req.size(), 1u);
        std::vector<uint8_t> want(PACKET, 0);
        want[LI_VN_MODE] = 0x1B;
        put_be32(&want[ORIGINATE_TS], 2208988800u);
        EXPECT_EQ(req[0].bytes, want);
        EXPECT_EQ(req[0].peer, TERMINAL);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// An answer up to 3 s away leaves the clock; one further away sets it, runs the
// hardware-clock tool and writes the real-time clock.
TEST(sys_ntp, clockSetOnlyBeyondThreeSeconds)
{
    struct Case {
        int64_t offset_s;
        bool set;
    } cases[] = {{1, false}, {-1, false}, {2, false}, {-2, false}, {4, true}, {-4, true}, {3600, true}};
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        auto chip = start_rtc(sb);
        vsim::SntpEmu server(sb, SERVER, PORT);
        ASSERT_TRUE(server.ok());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.offset_s);
            vsim::SntpAnswer a;
            a.offset_us = c.offset_s * 1000000;
            server.set_answer(a);
            early_in_a_second(sb);
            size_t sets = sb.clock_sets().size();
            int runs = hwclock_runs(sb);
            chip->clear();
            int64_t before_us = vsim::wall_us();
            EXPECT_EQ(sys_ntp.doClient(SERVER, PORT), 0);
            std::vector<vsim::ClockSet> all = sb.clock_sets();
            if (c.set) {
                ASSERT_EQ(all.size(), sets + 1);
                EXPECT_EQ(all.back().usec, 0);
                int64_t want = (before_us + c.offset_s * 1000000 + 500000) / 1000000;
                EXPECT_LE(std::llabs(all.back().sec - want), 1);
                EXPECT_EQ(hwclock_runs(sb), runs + 1);
                EXPECT_TRUE(chip_written(*chip));
            } else {
                EXPECT_EQ(all.size(), sets);
                EXPECT_EQ(hwclock_runs(sb), runs);
                EXPECT_FALSE(chip_written(*chip));
            }
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// The fraction's first byte decides the rounding: 0x80 and up rounds the seconds up.
TEST(sys_ntp, transmitFractionRoundsToTheNearestSecond)
{
    const uint32_t SECONDS_2030 = uint32_t(1893456000u + UNIX_EPOCH);  // 2030-01-01 00:00:00 UTC
    struct Case {
        int byte;
        int64_t unix_time;
    } cases[] = {{0x7F, 1893456000}, {0x80, 1893456001}, {0x00, 1893456000}, {0xFF, 1893456001}};
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        vsim::SntpEmu server(sb, SERVER, PORT);
        ASSERT_TRUE(server.ok());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.byte);
            vsim::SntpAnswer a;
            a.fixed = true;
            a.transmit.seconds = SECONDS_2030;
            a.fraction_byte = c.byte;
            server.set_answer(a);
            sb.clock_set(1700000000);
            EXPECT_EQ(sys_ntp.doClient(SERVER, PORT), 0);
            ASSERT_FALSE(sb.clock_sets().empty());
            EXPECT_EQ(sb.clock_sets().back().sec, c.unix_time);
        }
    });
}

TEST(sys_ntp, silentServerGivesMinusOne)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        vsim::SntpEmu server(sb, SERVER, SERVER_PORT);
        ASSERT_TRUE(server.ok());
        vsim::SntpAnswer a;
        a.silent = true;
        server.set_answer(a);
        EXPECT_EQ(sys_ntp.doClient(SERVER, SERVER_PORT), -1);
        EXPECT_EQ(server.count(), 1u);
        EXPECT_TRUE(sb.clock_sets().empty());
    });
}

// A signal that reaches the thread while it waits for the answer does not end the
// wait: the answer that comes after it is taken.
TEST(sys_ntp, signalDuringTheWaitDoesNotEndIt)
{
    vsim_run(terminal(), [](vsim::Sandbox&) {
        int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(PORT);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
        struct sigaction sa = {};
        sa.sa_handler = take_signal;  // without SA_RESTART, as a poll() is never restarted
        ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

        std::atomic<pid_t> tid{0};
        int result = 1;
        std::thread client([&] {
            tid = pid_t(gettid());
            result = sys_ntp.doClient("127.0.0.1", PORT);
        });
        std::vector<uint8_t> request(NTP_PACKET_SIZE + 1);
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(server, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        EXPECT_EQ(n, NTP_PACKET_SIZE);
        EXPECT_TRUE(vsim::wait_until([&] { return in_poll(tid); }, 2000));
        pthread_kill(client.native_handle(), SIGUSR1);
        EXPECT_TRUE(vsim::wait_until([] { return signals_taken > 0; }, 2000));
        request.resize(NTP_PACKET_SIZE);
        std::vector<uint8_t> answer = vsim::SntpEmu::answer_to(request, vsim::SntpAnswer(), vsim::wall_us());
        sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        client.join();
        close(server);
        EXPECT_EQ(result, 0);
    });
}

// The broadcast address and a name that does not resolve send nothing.
TEST(sys_ntp, noRequestWithoutAnAddress)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        vsim::SntpEmu server(sb, SERVER, SERVER_PORT);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(sys_ntp.doClient("255.255.255.255", SERVER_PORT), -1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sys_ntp.doClient("no-such-server.invalid", SERVER_PORT), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("no-such-server.invalid: ", 0), 0u) << err;
        EXPECT_EQ(sys_ntp.doClient("0.0.0.0", SERVER_PORT), -1);
        EXPECT_FALSE(server.wait(nullptr, 300));
    });
}

// Answers that are no time to set a clock by: a zero transmit timestamp, a mode
// other than a server's, a kiss-of-death (stratum 0), fewer than 48 bytes, or a
// datagram from another port or address than the one asked. None sets the clock,
// however far it is from the terminal's.
TEST(sys_ntp, answersThatAreNoTimeLeaveTheClock)
{
    struct Case {
        const char* name;
        vsim::SntpAnswer answer;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, void (*bend)(vsim::SntpAnswer&)) {
        vsim::SntpAnswer a;
        a.offset_us = 3600 * 1000000LL;
        bend(a);
        cases.push_back({name, a});
    };
    add("zero transmit timestamp", [](vsim::SntpAnswer& a) { a.zero_transmit = true; });
    add("mode 3 (client)", [](vsim::SntpAnswer& a) { a.mode = MODE_CLIENT; });
    add("mode 1 (symmetric active)", [](vsim::SntpAnswer& a) { a.mode = MODE_SYMMETRIC_ACTIVE; });
    add("mode 0", [](vsim::SntpAnswer& a) { a.mode = 0; });
    add("kiss-of-death RATE", [](vsim::SntpAnswer& a) {
        a.stratum = STRATUM_KISS;
        a.kiss = "RATE";
    });
    add("47 bytes", [](vsim::SntpAnswer& a) { a.length = 47; });
    add("from another port", [](vsim::SntpAnswer& a) { a.from_port = 9124; });
    add("from another address", [](vsim::SntpAnswer& a) { a.from_address = STRANGER; });
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.lan().add_address("eth0-lan", STRANGER, 24));
        vsim::SntpEmu server(sb, SERVER, PORT);
        ASSERT_TRUE(server.ok());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            server.set_answer(c.answer);
            int runs = hwclock_runs(sb);
            EXPECT_EQ(sys_ntp.doClient(SERVER, PORT), -1);
            EXPECT_TRUE(sb.clock_sets().empty());
            EXPECT_EQ(hwclock_runs(sb), runs);
        }
        // The same server, answering properly, is taken; so is a broadcast server's
        // packet, which carries its time the same way.
        vsim::SntpAnswer good;
        good.offset_us = 3600 * 1000000LL;
        server.set_answer(good);
        EXPECT_EQ(sys_ntp.doClient(SERVER, PORT), 0);
        EXPECT_EQ(sb.clock_sets().size(), 1u);
        vsim::SntpAnswer broadcast = good;
        broadcast.mode = MODE_BROADCAST;
        server.set_answer(broadcast);
        EXPECT_EQ(sys_ntp.doClient(SERVER, PORT), 0);
        EXPECT_EQ(sb.clock_sets().size(), 2u);
    });
}

// After 2036-02-07 the server's seconds begin again from 0 (NTP era 1); the answer
// still sets the clock to its time, and the chip follows.
TEST(sys_ntp, answersOfTheNextEraSetTheClock)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        auto chip = start_rtc(sb);
        vsim::SntpEmu server(sb, SERVER, PORT);
        ASSERT_TRUE(server.ok());
        for (int64_t at : {int64_t(2085978496) - 2, int64_t(2208988800) + 86400}) {  // the era's turn; 2040
            SCOPED_TRACE(at);
            sb.clock_set(at);
            vsim::SntpAnswer a;
            a.offset_us = 3600 * 1000000LL;
            server.set_answer(a);
            early_in_a_second(sb);
            size_t sets = sb.clock_sets().size();
            chip->clear();
            int64_t before_us = vsim::wall_us();
            EXPECT_EQ(sys_ntp.doClient(SERVER, PORT), 0);
            std::vector<vsim::ClockSet> all = sb.clock_sets();
            ASSERT_EQ(all.size(), sets + 1);
            int64_t want = (before_us + 3600 * 1000000LL + 500000) / 1000000;
            EXPECT_LE(std::llabs(all.back().sec - want), 1) << all.back().sec;
            EXPECT_TRUE(chip_written(*chip));
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// The answer checks on their own, over the bytes.
TEST(sys_ntp, answerTime)
{
    ntp_packet p = {};
    p.li_vn_mode = 0x1C;  // version 3, server
    p.stratum = 2;
    p.tx_ts_secs = htonl(uint32_t(1893456000u + UNIX_EPOCH));
    p.tx_ts_fraq = htonl(0x80000000u);
    int64_t t = 0;
    EXPECT_EQ(__sys_ntp::answerTime(p, 48, &t), 0);
    EXPECT_EQ(t, 1893456001);
    EXPECT_EQ(__sys_ntp::answerTime(p, 47, &t), -1);
    ntp_packet early = p;
    early.tx_ts_secs = htonl(uint32_t(UNIX_EPOCH - 1));  // before 1970
    EXPECT_EQ(__sys_ntp::answerTime(early, 48, &t), -1);
    ntp_packet v4 = p;
    v4.li_vn_mode = 0x24;  // version 4, server
    EXPECT_EQ(__sys_ntp::answerTime(v4, 48, &t), 0);

    // By era: the high bit clear is after 2036.
    struct {
        uint32_t secs;
        uint32_t fraq;
        int rc;
        int64_t unix_time;
    } eras[] = {
        {0xFFFFFFFFu, 0, 0, 2085978495},               // the last second of era 0
        {0x00000000u, 0x80000000u, 0, 2085978497},     // era 1 begins, rounded up
        {0x00000001u, 0, 0, 2085978497},
        // era 1's last second before the era-0 range: a time past 2038, which a
        // platform with a 32-bit time_t cannot hold and refuses
        {0x7FFFFFFFu, 0, sizeof(time_t) >= 8 ? 0 : -1, 4233462143},
        {0x80000000u, 0, -1, 0},                        // 1968
        {0x00000000u, 0x00000000u, -1, 0},              // "not known"
    };
    for (const auto& e : eras) {
        SCOPED_TRACE(e.secs);
        ntp_packet q = p;
        q.tx_ts_secs = htonl(e.secs);
        q.tx_ts_fraq = htonl(e.fraq);
        int64_t got = -7;
        EXPECT_EQ(__sys_ntp::answerTime(q, 48, &got), e.rc);
        if (e.rc == 0) {
            EXPECT_EQ(got, e.unix_time);
        }
    }
}
