// A datagram of 1024 bytes through the UART bridge on an RK3568, whose bus is reached
// through the MCU and through its own port at 9600 baud, 8N1, through the real daemon
// in the sandbox: from the datagram sent to 127.0.0.1:10060 to the last drop of the
// transceiver's driver line, as a ratio to the 1024 bytes' own time on the line
// (1.067 s). The bridge sends such a board's datagrams in pieces of 30 bytes, 10 ms
// apart, each a write of its own with the driver raised around it.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BridgeClient.h"
#include "BusPeer.h"
#include "EacProto.h"
#include "McuEmu.h"
#include "McuProto.h"
#include "Posix.h"
#include "Rs485Bus.h"
#include "Rs485PortEmu.h"
#include "Rs485Proto.h"
#include "Sandbox.h"

namespace {

const size_t DATAGRAM = 1024;
const int BAUD = 9600;
const int WAIT_MS = 20000;

struct Terminal {
    vsim::Rs485PortEmu* port;
    vsim::BridgeClient* app;
};

// Queries for a lock board that this bus does not have: well-formed, and unanswered,
// so that nothing else talks on the line meanwhile.
std::vector<uint8_t> datagram()
{
    const std::vector<uint8_t> query = vsim::eac::frame(vsim::eac::QUERY, {});
    std::vector<uint8_t> out;
    while (out.size() + query.size() <= DATAGRAM)
        out.insert(out.end(), query.begin(), query.end());
    return out;
}

void datagram_to_drop(benchmark::State& state, Terminal t)
{
    const std::vector<uint8_t> bytes = datagram();
    const double line_s = double(vsim::rs485::line_us(DATAGRAM, BAUD, false)) / 1e6;
    double ratio_sum = 0;
    int runs = 0;
    for (auto _ : state) {
        size_t before = t.port->received().size();
        size_t writes = t.port->writes().size();
        int64_t sent = vsim::monotonic_us();
        if (!t.app->send(bytes)) {
            state.SkipWithError("the datagram could not be sent");
            break;
        }
        bool whole = t.port->wait_received(before + DATAGRAM, WAIT_MS) &&
                     vsim::wait_until(
                         [&]() {
                             std::vector<vsim::Rs485Write> w = t.port->writes();
                             return w.size() > writes && w.back().de_down_us >= 0 &&
                                    t.port->received().size() >= before + DATAGRAM;
                         },
                         WAIT_MS);
        if (!whole) {
            state.SkipWithError("the datagram did not leave the port whole");
            break;
        }
        int64_t dropped = t.port->writes().back().de_down_us;
        double s = double(dropped - sent) / 1e6;
        state.SetIterationTime(s);
        ratio_sum += s / line_s;
        runs++;
    }
    if (runs > 0)
        state.counters["ratio_to_line_time"] = ratio_sum / runs;
    state.counters["line_time_ms"] = line_s * 1000;
    state.counters["port_rejects"] = double(t.port->rejects().count());
}

int run()
{
    vsim::Options o;
    o.cpuinfo = "processor\t: 0\nHardware\t: Rockchip RK3568\n";
    return vsim::Sandbox::run(o, [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(9801), talk(9800);
        vsim::Rs485Bus bus;
        vsim::Rs485PortEmu port(sb, "/dev/ttyS4");
        port.join(&bus);
        const char* mcu_port = vsim::McuEmu::port_for_cpu(3568);
        std::unique_ptr<vsim::McuEmu> mcu(new vsim::McuEmu(sb.serial(mcu_port), mcu_port, false));
        vsim::BridgeClient app(0);
        if (!port.ok() || !app.ok() || sb.start_daemon() <= 0 || !mcu->wait_frame(vsim::mcu::MCU_SYS, 15000))
            return 1;
        // The daemon's bridge is up before its MCU link is.
        Terminal t = {&port, &app};
        benchmark::RegisterBenchmark("BridgeDatagram1024At9600ToDriverDrop", datagram_to_drop, t)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        port.join(nullptr);
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    return run();
}
