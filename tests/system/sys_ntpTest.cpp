// The daemon's clock thread in the sandbox: the real-time clock at start, SNTP with a
// real NTP server (chronyd) and with the emulated one, the five-minute exchange and
// the jump rule on the terminal's movable clock.

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ChronyServer.h"
#include "Emulation.h"
#include "RtcEmu.h"
#include "ServerTest.h"
#include "SntpEmu.h"

using namespace servertest;
using namespace vsim::sntp;

namespace {

const char HWCLOCK[] = "busybox hwclock -u -w";
// Start-up, the wait after the end-of-boot marker (3 s) and two answer waits.
const int FIRST_EXCHANGE_MS = 20000;
// One pass of the loop (2 s) and an exchange, with room for a loaded machine.
const int NEXT_MS = 8000;
// How long a test looks for something that must not happen: more than a pass.
const int QUIET_MS = 3000;

void configure_ntp(vsim::Sandbox& sb, int enable)
{
    configure(sb, "<cms_enable>" + std::to_string(enable) + "</cms_enable>");
    sb.write("/var/etc/boot_end", "");
    // eth0 carries its configured MAC, so the link supervision leaves it alone: a MAC
    // change and the recovery cycle after it would take eth0's address for seconds,
    // until the platform gives it back, and an exchange due meanwhile would be lost.
    std::string mac = sb.read("/sys/class/net/eth0/address");
    while (!mac.empty() && mac.back() == '\n')
        mac.pop_back();
    for (char& c : mac)
        c = char(toupper(static_cast<unsigned char>(c)));
    sb.write("/vesko/cfg/sys_net.xml", "<net><mac>" + mac + "</mac></net>");
}

std::shared_ptr<vsim::RtcEmu> rtc_on_board(vsim::Sandbox& sb, bool voltage_low, int year = 2024)
{
    auto chip = std::make_shared<vsim::RtcEmu>();
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = 8;
    t.tm_mday = 21;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 30;
    t.tm_wday = 6;
    chip->set_time(t, voltage_low);
    sb.i2c(1).attach(vsim::rtc::I2C_ADDR, chip);
    return chip;
}

// The chip's time as seconds since the epoch (the terminal's zone is UTC).
int64_t chip_time(vsim::RtcEmu& chip)
{
    struct tm t;
    if (!chip.time(&t))
        return -1;
    return int64_t(timegm(&t));
}

bool chip_written(const vsim::RtcEmu& chip)
{
    for (const vsim::RtcAccess& a : chip.accesses())
        if (!a.read && a.first == vsim::rtc::YEARS)
            return true;
    return false;
}

int count_of(const std::vector<std::string>& v, const std::string& s)
{
    return int(std::count(v.begin(), v.end(), s));
}

}  // namespace

// The building server's time service is chronyd. A terminal clock an hour off is
// brought back by the next exchange, to the whole second nearest the server's; the
// hardware clocks follow. The offset left after each exchange is printed.
TEST(sys_ntp, realServerBringsTheClockBack)
{
    if (vsim::ChronyServer::program().empty())
        GTEST_SKIP() << "chronyd is missing (scripts/setup unpacks chrony into .deps/chrony)";
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure_ntp(sb, 1);
        auto chip = rtc_on_board(sb, false);
        vsim::ChronyServer chrony(sb, SERVER, SERVER_PORT);
        ASSERT_TRUE(chrony.start());
        sb.clock_advance(3600 * 1000000LL);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(sb.wait_stderr("__sys_rtc::start rtc[", FIRST_EXCHANGE_MS));
        size_t sets = sb.clock_sets().size();  // the chip's time taken at start
        std::vector<int64_t> offsets;
        for (int round = 0; round < 5; round++) {
            SCOPED_TRACE(round);
            if (round > 0)
                sb.clock_advance((round % 2 ? 3600 : -3600) * 1000000LL);
            ASSERT_TRUE(vsim::wait_until([&] { return sb.clock_sets().size() > sets; },
                                         round == 0 ? FIRST_EXCHANGE_MS : NEXT_MS));
            sets = sb.clock_sets().size();
            EXPECT_EQ(sb.clock_sets().back().usec, 0);
            // The daemon notes the exchange's time just after it set the clock; a move
            // before that would be taken as the exchange's own time.
            EXPECT_FALSE(vsim::wait_until([&] { return sb.clock_sets().size() > sets; }, QUIET_MS))
                << "the clock was set again without a move";
            int64_t offset = sb.clock_offset_us();  // the terminal's clock less the server's
            offsets.push_back(offset);
            // Rounded to whole seconds, sent and taken within a few milliseconds.
            EXPECT_LT(std::llabs(offset), 600000) << "offset " << offset << " us";
        }
        EXPECT_TRUE(vsim::wait_until([&] { return count_of(sb.commands(), HWCLOCK) >= 5; }, NEXT_MS));
        ASSERT_TRUE(vsim::wait_until([&] { return chip_written(*chip); }, NEXT_MS));
        EXPECT_LE(std::llabs(chip_time(*chip) - vsim::ChronyServer::server_time_us() / 1000000), 2)
            << "the chip holds the server's time";
        std::sort(offsets.begin(), offsets.end());
        printf("offset of the terminal's clock from chronyd's after an exchange: min %+.3f ms, median %+.3f ms, "
               "max %+.3f ms (%zu exchanges)\n",
               offsets.front() / 1000.0, offsets[offsets.size() / 2] / 1000.0, offsets.back() / 1000.0,
               offsets.size());
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// With chronyd on the standard port only, each exchange waits out the server port
// first and then takes the standard port's answer.
TEST(sys_ntp, silentServerPortThenStandardPort)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure_ntp(sb, 1);
        vsim::SntpEmu own(sb, SERVER, SERVER_PORT);
        vsim::SntpEmu standard(sb, SERVER, PORT);
        ASSERT_TRUE(own.ok() && standard.ok());
        vsim::SntpAnswer silent;
        silent.silent = true;
        own.set_answer(silent);
        vsim::SntpAnswer off;
        off.offset_us = 4 * 1000000LL + 300000;
        standard.set_answer(off);
        ASSERT_GT(sb.start_daemon(), 0);
        vsim::SntpPacket first, second;
        ASSERT_TRUE(own.wait(&first, FIRST_EXCHANGE_MS));
        ASSERT_TRUE(standard.wait(&second, NEXT_MS));
        EXPECT_GE(second.t_us - first.t_us, 1900000) << "the server port's answer is waited for 2 s";
        ASSERT_TRUE(vsim::wait_until([&] { return !sb.clock_sets().empty(); }, NEXT_MS));
        EXPECT_TRUE(vsim::wait_until([&] { return count_of(sb.commands(), HWCLOCK) == 1; }, NEXT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(own.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(standard.rejects()));
    });
}

// The next exchange comes when more than 300 s have passed on the terminal's clock,
// forward or backward, and not before.
TEST(sys_ntp, exchangeEveryThreeHundredSeconds)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure_ntp(sb, 1);
        vsim::SntpEmu server(sb, SERVER, SERVER_PORT);
        ASSERT_TRUE(server.ok());
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(server.wait(nullptr, FIRST_EXCHANGE_MS));
        // The loop pauses 2 s after each exchange, then looks at the clock each 2 s. The
        // clock moves only after the daemon has noted the exchange's time.
        EXPECT_FALSE(server.wait(nullptr, QUIET_MS, 1)) << "an exchange came with the clock standing";
        sb.clock_advance(290 * 1000000LL);
        EXPECT_FALSE(server.wait(nullptr, QUIET_MS, 1)) << "an exchange came before 300 s";
        sb.clock_advance(15 * 1000000LL);
        ASSERT_TRUE(server.wait(nullptr, NEXT_MS, 1));
        EXPECT_FALSE(server.wait(nullptr, QUIET_MS, 2));
        // Backward, the time that passes meanwhile brings the clock nearer the last
        // exchange: the second move is the larger.
        sb.clock_advance(-290 * 1000000LL);
        EXPECT_FALSE(server.wait(nullptr, QUIET_MS, 2));
        sb.clock_advance(-25 * 1000000LL);
        EXPECT_TRUE(server.wait(nullptr, NEXT_MS, 2)) << "a clock set back by more than 300 s makes it due too";
        EXPECT_TRUE(sb.clock_sets().empty()) << "the server agreed with the terminal";
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// A terminal without a clock chip starts near 1970: its first exchange still comes
// right after the start-up wait, not once the clock has passed 300 s.
TEST(sys_ntp, firstExchangeRightAfterTheWaitOnAClockNear1970)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure_ntp(sb, 1);
        vsim::SntpEmu server(sb, SERVER, SERVER_PORT);
        ASSERT_TRUE(server.ok());
        vsim::SntpAnswer a;
        a.offset_us = 3600 * 1000000LL;
        server.set_answer(a);
        sb.clock_set(60);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(server.wait(nullptr, FIRST_EXCHANGE_MS));
        ASSERT_TRUE(vsim::wait_until([&] { return !sb.clock_sets().empty(); }, NEXT_MS));
        EXPECT_GE(sb.clock_sets().back().sec, 3600);
        EXPECT_LT(sb.clock_sets().back().sec, 3600 + 300);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// The chip's time is taken at start. With the client disabled no request goes out,
// but a jump of the clock by more than 600 s made by someone else reaches the chip.
TEST(sys_ntp, disabledClientStillKeepsTheChipInStep)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure_ntp(sb, 0);
        auto chip = rtc_on_board(sb, false);
        vsim::SntpEmu own(sb, SERVER, SERVER_PORT);
        vsim::SntpEmu standard(sb, SERVER, PORT);
        ASSERT_TRUE(own.ok() && standard.ok());
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(sb.wait_stderr("__sys_rtc::start rtc[2024-09-21 13:45:30]\n__sys_rtc::start i2c[/dev/i2c-1]\n",
                                   FIRST_EXCHANGE_MS));
        ASSERT_EQ(sb.clock_sets().size(), 1u);
        EXPECT_EQ(sb.clock_sets()[0].sec, 1726926330);  // 2024-09-21 13:45:30 UTC
        EXPECT_TRUE(vsim::wait_until([&] { return sb.exists("/var/etc/rtc"); }, NEXT_MS));
        // Past the wait after the end-of-boot marker.
        EXPECT_FALSE(own.wait(nullptr, 3000 + QUIET_MS));
        chip->clear();
        sb.clock_advance(590 * 1000000LL);
        EXPECT_FALSE(vsim::wait_until([&] { return chip_written(*chip); }, QUIET_MS)) << "written after 590 s";
        sb.clock_advance(601 * 1000000LL);
        ASSERT_TRUE(vsim::wait_until([&] { return chip_written(*chip); }, NEXT_MS));
        EXPECT_LE(std::llabs(chip_time(*chip) - sb.now()), 2) << "the chip holds the terminal's time";
        EXPECT_EQ(own.count() + standard.count(), 0u) << "a disabled client sent a request";
        EXPECT_EQ(count_of(sb.commands(), HWCLOCK), 0);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// A chip that reads 2069 (it keeps two digits of the year): a daemon whose time_t has 64
// bits takes the time; one whose time_t has 32 bits (the armhf daemon: Debian 12's
// armhf ABI) cannot hold it and refuses it as it refuses a chip that lost its power.
TEST(sys_ntp, chipPast2038IsTakenOnlyWhereTheClockCanHoldIt)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure_ntp(sb, 0);
        auto chip = rtc_on_board(sb, false, 2069);
        ASSERT_GT(sb.start_daemon(), 0);
        if (vsim::Emulation::long_size(sb.daemon_path()) == 4) {
            ASSERT_TRUE(sb.wait_stderr("__sys_rtc::start sync to system.\n__sys_rtc::start i2c[/dev/i2c-1]\n",
                                       FIRST_EXCHANGE_MS));
            EXPECT_TRUE(sb.clock_sets().empty());
            EXPECT_LE(std::llabs(chip_time(*chip) - sb.now()), 2) << "the chip gets the system time";
        } else {
            ASSERT_TRUE(sb.wait_stderr("__sys_rtc::start rtc[2069-09-21 13:45:30]\n__sys_rtc::start i2c[/dev/i2c-1]\n",
                                       FIRST_EXCHANGE_MS));
            ASSERT_EQ(sb.clock_sets().size(), 1u);
            EXPECT_EQ(sb.clock_sets()[0].sec, 3146996730LL);  // 2069-09-21 13:45:30 UTC
        }
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}

// A chip that lost its power gets the system time at start; the clock is not set.
TEST(sys_ntp, chipWithVoltageLowIsWrittenAtStart)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure_ntp(sb, 0);
        auto chip = rtc_on_board(sb, true);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(sb.wait_stderr("__sys_rtc::start sync to system.\n__sys_rtc::start i2c[/dev/i2c-1]\n",
                                   FIRST_EXCHANGE_MS));
        EXPECT_TRUE(sb.clock_sets().empty());
        EXPECT_EQ(chip->reg(vsim::rtc::SECONDS) & vsim::rtc::VL, 0);
        EXPECT_LE(std::llabs(chip_time(*chip) - sb.now()), 2);
        EXPECT_TRUE(vsim_nothing_rejected(chip->rejects()));
    });
}
