// The soak's short form: a minute of random events on each terminal with every device
// running, the daemon sampled every 15 s, its bus probed every second.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "SimRun.h"

namespace {

const std::string kSoak = std::string(VSIM_BINARY_DIR) + "/sim/vesko-soak";

// The rows of the sample table: lines that begin with the seconds since the warm-up.
int sample_rows(const std::string& out)
{
    int rows = 0;
    size_t at = out.find("RSS KiB");
    if (at == std::string::npos)
        return 0;
    for (at = out.find('\n', at) + 1; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = out.substr(at, end - at);
        size_t digit = line.find_first_not_of(' ');
        if (digit == std::string::npos || !isdigit(static_cast<unsigned char>(line[digit])))
            break;
        rows++;
        at = end + 1;
    }
    return rows;
}

void soak(const std::string& profile, const std::vector<std::string>& kinds)
{
    if (getenv("VSIM_QEMU_USER"))
        GTEST_SKIP() << "no sandbox under qemu-user";
    // The short form runs beside the whole suite, and under the sanitizers: the daemon's
    // 400 ms is the long soak's measure, on a quiet machine; here the fault looked for is
    // a bus that stops answering.
    // A fixed seed: a minute is some 150 events, and with a seed of the moment a kind the
    // scene holds back (the server's and the LAN's while eth0 is out) was now and then never
    // drawn. This one draws every kind below several times on both profiles.
    SimRun run({kSoak, "--profile", profile, "--minutes", "1", "--warmup-seconds", "15", "--sample-seconds", "15",
                "--bus-limit-ms", "2000", "--seed", "1"});
    int code = run.finish(SimRun::TIMEOUT_MS);
    std::string out = run.output();
    EXPECT_EQ(code, 0) << out;
    // After the warm-up, then at 15, 30, 45 and 60 s.
    EXPECT_EQ(sample_rows(out), 5) << out;
    EXPECT_NE(out.find("verdict: PASS"), std::string::npos) << out;
    EXPECT_NE(out.find(", 0 unanswered, 0 over 2000 ms"), std::string::npos) << out;
    for (const std::string& k : kinds)
        EXPECT_NE(out.find(" " + k + " "), std::string::npos) << "no " << k << " events in:\n" << out;
}

}  // namespace

TEST(Soak, DoorStationMinute)
{
    soak("door", {"key", "card", "phone", "zone", "exio", "touch", "server", "lan", "net", "clock"});
}

TEST(Soak, IndoorUnitMinute)
{
    soak("indoor", {"key", "input", "board", "exio", "server", "lan", "net", "clock"});
}
