// Latency from a card entering the emulated reader's field to its "/ui/w350/card"
// post, through the real daemon in the sandbox, and the reader's own pass period
// (REQA to REQA with an empty field) that bounds it: a pass costs the field switches,
// the radio settings, the REQ time-outs without a card and the thread's 100 ms sleep.
// The same for a Mifare Plus in SL3 read with the site key, whose AES work takes as
// long as a real card's (some 30 ms for each of First Authenticate's two steps and the
// MACed read). Median and p99 over the repetitions of each.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "BusClient.h"
#include "BusPeer.h"
#include "McuEmu.h"
#include "MifareClassicCard.h"
#include "MifarePlusSl3Card.h"
#include "Pn512Emu.h"
#include "Pn512Proto.h"
#include "Posix.h"
#include "Sandbox.h"

namespace {

const int POST_WAIT_MS = 5000;
const int PASS_WAIT_MS = 2000;
const int SL3_WORK_MS = 30;
const char* const SITE_KEY = "00112233445566778899AABBCCDDEEFF";

struct Reader {
    vsim::Sandbox* sb;
    vsim::Pn512Emu* chip;
    vsim::BusPeer* ui;
};

void card_latency(benchmark::State& state, Reader r)
{
    uint8_t n = 1;
    for (auto _ : state) {
        // A new card each time, and the clock past the repeat filter.
        r.chip->lift();
        r.sb->clock_advance(2000 * 1000);
        usleep(1000 * (50 + 37 * n % 200));  // enter at any point of a pass
        size_t from = r.ui->messages().size();
        int64_t entered = vsim::monotonic_us();
        r.chip->present(std::make_shared<vsim::MifareClassicCard>(std::vector<uint8_t>{0x10, 0x20, 0x30, n}));
        vsim::BusMessage m;
        if (!r.ui->wait("/ui/w350/card", &m, POST_WAIT_MS, from)) {
            state.SkipWithError("no card post");
            break;
        }
        state.SetIterationTime(double(m.t_us - entered) / 1e6);
        n = uint8_t(n % 250 + 1);
    }
}

// A Mifare Plus SL3 card as slow as a real one, read with the site key.
void sl3_latency(benchmark::State& state, Reader r)
{
    r.sb->write("/vesko/cfg/sys_secret.xml", std::string("<sys><secret>1</secret><mode>1</mode><sector>2</sector>"
                                                         "<block>1</block><key>") +
                                                 SITE_KEY + "</key></sys>");
    vsim::BusClient client;
    if (client.request("/control/reload", "") != 200) {
        state.SkipWithError("no reload");
        return;
    }
    vsim::MifarePlusSl3Card::Bytes16 key;
    for (size_t i = 0; i < key.size(); i++)
        key[i] = uint8_t(0x11 * i);
    uint8_t n = 1;
    for (auto _ : state) {
        r.chip->lift();
        r.sb->clock_advance(2000 * 1000);
        usleep(1000 * (50 + 37 * n % 200));
        size_t from = r.ui->messages().size();
        auto card = std::make_shared<vsim::MifarePlusSl3Card>(std::vector<uint8_t>{0x04, 0x10, 0x20, 0x30, 0x40, 0x50, n});
        card->set_key(0x4004, key);
        card->set_slow_ms(SL3_WORK_MS);
        int64_t entered = vsim::monotonic_us();
        r.chip->present(card);
        vsim::BusMessage m;
        if (!r.ui->wait("/ui/w350/card", &m, POST_WAIT_MS, from)) {
            state.SkipWithError("no card post");
            break;
        }
        state.SetIterationTime(double(m.t_us - entered) / 1e6);
        n = uint8_t(n % 250 + 1);
    }
}

// The time from one REQA to the next with no card in the field.
void pass_period(benchmark::State& state, Reader r)
{
    r.chip->lift();
    r.chip->take_exchanges();
    int64_t last_us = -1;
    for (auto _ : state) {
        int64_t next_us = -1;
        bool seen = vsim::wait_until(
            [&] {
                for (const vsim::RfExchange& e : r.chip->take_exchanges()) {
                    if (!e.is_reqa())
                        continue;
                    if (last_us < 0)
                        last_us = e.t_us;
                    else if (next_us < 0)
                        next_us = e.t_us;
                }
                return next_us >= 0;
            },
            PASS_WAIT_MS);
        if (!seen) {
            state.SkipWithError("no polling pass");
            break;
        }
        state.SetIterationTime(double(next_us - last_us) / 1e6);
        last_us = next_us;
    }
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void register_repeated(const char* name, void (*fn)(benchmark::State&, Reader), Reader r)
{
    benchmark::RegisterBenchmark(name, fn, r)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(40)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    return vsim::Sandbox::run(vsim::Options(), [](vsim::Sandbox& sb) {
        sb.write("/vesko/bin/limit", "970");
        auto chip = std::make_shared<vsim::Pn512Emu>();
        sb.i2c(1).attach(vsim::pn512::I2C_ADDR, chip);
        chip->follow_power(sb.gpio(), 3288);
        vsim::BusPeer ui(9801);
        std::unique_ptr<vsim::McuEmu> mcu(new vsim::McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", true));
        if (!ui.ok() || sb.start_daemon() <= 0 ||
            !sb.wait_stderr("sys_rf_pn512::start version=0x82 i2c detect ok.\n", 15000))
            return 1;
        Reader r = {&sb, chip.get(), &ui};
        register_repeated("ReaderPassPeriod", pass_period, r);
        register_repeated("CardEnteringFieldToUi", card_latency, r);
        register_repeated("SlowSl3CardEnteringFieldToUi", sl3_latency, r);
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    });
}
