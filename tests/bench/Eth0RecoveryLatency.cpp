// Latency from eth0 losing its address (its carrier kept) to the start of the Ethernet
// recovery cycle, through the real daemon in the sandbox, whose link supervision looks
// once a second: the address is taken at a random point of that second, so the
// figure lies between the pass's own time and a second above it.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "Posix.h"
#include "Sandbox.h"

namespace {

const char kCycleStart[] = "sys_eth0_process eth0 reset...\n";
const char kCycleEnd[] = "sys_eth0_process eth0 reset...888...0\n";

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

void address_lost_to_recovery(benchmark::State& state, vsim::Sandbox* sb)
{
    int64_t longest = 0;
    unsigned seed = 1;
    for (auto _ : state) {
        // Past the hold-off of the cycle before, and at a random point of a pass's second.
        sb->clock_advance(11 * 1000000LL);
        usleep(useconds_t(1000 + rand_r(&seed) % 1000) * 1000);
        size_t before = count(sb->daemon_stderr(), kCycleStart);
        int64_t lost = vsim::monotonic_us();
        sb->ip("addr flush dev eth0");
        int64_t seen = 0;
        while (vsim::monotonic_us() - lost < 5000000) {
            if (count(sb->daemon_stderr(), kCycleStart) > before) {
                seen = vsim::monotonic_us();
                break;
            }
            usleep(500);
        }
        if (seen == 0) {
            state.SkipWithError("no recovery cycle");
            break;
        }
        state.SetIterationTime(double(seen - lost) / 1e6);
        if (seen - lost > longest)
            longest = seen - lost;
        // The cycle runs to its end and the platform gives eth0 its address back, once
        // the link has come up again: an address taken before that would only be
        // given back.
        size_t ends = count(sb->daemon_stderr(), kCycleEnd);
        if (!vsim::wait_until([&] { return count(sb->daemon_stderr(), kCycleEnd) > ends; }, 10000)) {
            state.SkipWithError("the recovery cycle did not end");
            break;
        }
        if (!vsim::wait_until([&] { return sb->ip("addr show dev eth0").find("192.168.1.100/24") != std::string::npos; },
                              10000)) {
            state.SkipWithError("the platform did not give eth0 its address back");
            break;
        }
    }
    state.counters["longest_ms"] = double(longest) / 1000;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    vsim::Options o;
    vsim::Interface eth0;
    eth0.name = "eth0";
    eth0.address = "192.168.1.100/24";
    eth0.peer = "192.168.1.1/24";
    eth0.mac = "02:11:22:33:44:55";
    o.interfaces = {eth0};
    return vsim::Sandbox::run(o, [](vsim::Sandbox& sb) {
        sb.write("/vesko/cfg/sys_lan.xml", "<sys><lan><dhcp>0</dhcp><ip>192.168.1.100</ip><mask>255.255.255.0</mask>"
                                           "<gateway>192.168.1.1</gateway></lan></sys>");
        sb.write("/vesko/cfg/sys_net.xml", "<net><mac>02:11:22:33:44:55</mac></net>");
        sb.write("/var/etc/sdk.txt", "25");
        sb.write("/var/etc/boot_end", "");
        sb.set_setting("system", "user_rotation", "0");
        if (sb.start_daemon() <= 0 || !sb.wait_command("stop dhcpcd_eth1", 15000))
            return 1;
        benchmark::RegisterBenchmark("Eth0AddressLostToRecoveryCycle", address_lost_to_recovery, &sb)
            ->UseManualTime()
            ->Iterations(12)
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    });
}
