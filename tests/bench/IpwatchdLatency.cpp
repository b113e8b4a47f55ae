// Latency from an intruder's ARP frame on the wire (sent at eth0's far end) to the
// "/ui/ipwatchd" clash report, through the real daemon in the sandbox. The counter
// loop_turns sets it against one turn of the server loop (40 ms of sleep and up to
// 20 ms of receiving), which is how often the announcement step runs.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ArpHost.h"
#include "../support/ArpTest.h"
#include "BusClient.h"
#include "BusPeer.h"
#include "Sandbox.h"

namespace {

namespace arp = vsim::arp;

const double kLoopTurnUs = 60000.0;
const char kEth0Mac[] = "7A:3E:91:01:02:04";

struct Rig {
    vsim::ArpHost* intruder;
    vsim::BusPeer* ui;
    arp::Ip4 terminal;
};

void clash_latency(benchmark::State& state, Rig r)
{
    double total_us = 0;
    for (auto _ : state) {
        size_t from = r.ui->messages().size();
        int64_t sent = vsim::monotonic_us();
        r.intruder->claim(r.terminal);
        vsim::BusMessage m;
        if (!r.ui->wait("/ui/ipwatchd", &m, 3000, from)) {
            state.SkipWithError("no clash report at the user interface");
            break;
        }
        double us = double(m.t_us - sent);
        total_us += us;
        state.SetIterationTime(us / 1e6);
    }
    if (state.iterations() > 0)
        state.counters["loop_turns"] = total_us / double(state.iterations()) / kLoopTurnUs;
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
    eth0.address = "192.168.12.100/24";
    eth0.peer = "192.168.12.40/24";
    // An installed terminal's eth0 carries its configured MAC. Without one the daemon
    // makes one up after start and applies it: eth0 goes down for the change and for the
    // recovery cycle after it, and a frame sent meanwhile is never seen.
    eth0.mac = kEth0Mac;
    o.interfaces = {eth0};
    return vsim::Sandbox::run(o, [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(9801), talk(9800);
        sb.write("/vesko/cfg/sys_net.xml", std::string("<net><mac>") + kEth0Mac + "</mac></net>");
        sb.write("/var/etc/boot_end", "");
        if (!ui.ok() || !talk.ok() || sb.start_daemon() <= 0)
            return 1;
        vsim::BusClient bus(200);
        if (!vsim::wait_until([&] { return bus.request("/control/eth_wifi/read", "") == 200; }, 15000) ||
            !arptest::capture_ready(sb, talk, arp::Ip4{192, 168, 12, 30}, arp::Ip4{192, 168, 12, 254}))
            return 1;
        vsim::ArpHost intruder(sb.lan(), vsim::LanNamespace::far_end("eth0"), arp::Mac{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
                               arp::Ip4{192, 168, 12, 66});
        if (!intruder.ok())
            return 1;
        Rig r = {&intruder, &ui, arp::Ip4{192, 168, 12, 100}};
        benchmark::RegisterBenchmark("IntruderFrameToUi", clash_latency, r)->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    });
}
