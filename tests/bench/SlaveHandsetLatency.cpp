// Latency from a handset lifted on a slave IO board to the answer message at the user
// interface, through the real daemon in the sandbox: the board raises its interrupt,
// the MCU reports it, the daemon's 80 ms loop reads the board's interrupt word over the
// RS485 bus the MCU carries, answers the board and posts. The boards ring throughout,
// so that every lift answers; the handset is put back between iterations.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "BusClient.h"
#include "BusPeer.h"
#include "McuEmu.h"
#include "McuProto.h"
#include "Posix.h"
#include "Rs485Bus.h"
#include "Sandbox.h"

namespace {

const int POLL_MS = 80;  // the daemon's loop period for the boards

struct Terminal {
    vsim::Rs485Bus* bus;
    vsim::BusPeer* ui;
};

void lift_latency(benchmark::State& state, Terminal t)
{
    for (auto _ : state) {
        size_t from = t.ui->messages().size();
        int64_t lifted = vsim::monotonic_us();
        t.bus->act(0, [](vsim::SlaveBoard& b) { return b.lift(); });
        vsim::BusMessage m;
        if (!t.ui->wait("/ui/key/answer", &m, 5000, from)) {
            state.SkipWithError("no answer at the user interface");
            break;
        }
        state.SetIterationTime(double(m.t_us - lifted) / 1e6);
        state.PauseTiming();
        from = t.ui->messages().size();
        t.bus->act(0, [](vsim::SlaveBoard& b) { return b.hang_up(); });
        bool down = t.ui->wait("/ui/key/answer", &m, 5000, from);
        state.ResumeTiming();
        if (!down) {
            state.SkipWithError("no hang-up at the user interface");
            break;
        }
    }
    state.counters["poll_period_ms"] = POLL_MS;
}

int run()
{
    return vsim::Sandbox::run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(9801), talk(9800);
        vsim::Rs485Bus bus;
        bus.add_board(0);
        bus.add_board(1);
        std::unique_ptr<vsim::McuEmu> mcu(new vsim::McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false));
        mcu->set_kind(2);
        mcu->join(&bus);
        if (!ui.ok() || !talk.ok() || sb.start_daemon() <= 0 || !mcu->wait_frame(vsim::mcu::MCU_SYS, 15000))
            return 1;
        // Past the start delay; the search for the absent boards 2 and 3 takes seconds.
        sb.clock_advance(11 * 1000000LL);
        if (!sb.wait_stderr("__slaves: 1 exist.\n", 15000) ||
            !vsim::wait_until([&] { return bus.request_count(vsim::rs485::CMD_INT, 3) == 3; }, 15000))
            return 1;
        vsim::BusClient ring;
        if (ring.request("/control/slaves/ringing", "") != 200 ||
            !vsim::wait_until([&] { return bus.board(1).ringing; }, 5000))
            return 1;

        Terminal t = {&bus, &ui};
        benchmark::RegisterBenchmark("HandsetLiftedToUi", lift_latency, t)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        mcu->join(nullptr);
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
