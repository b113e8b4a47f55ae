// The round trip of a request to the daemon's /control and its answer, as an
// application inside the terminal sees it and as one on this machine sees it through
// the simulator's bus relay; median and p99 of each. The relay's added latency at the
// 99th percentile is the difference of the two p99 figures, printed at the end.
// This machine's 127.0.0.1:9804 must be free while it runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BusClient.h"
#include "BusProto.h"
#include "BusRelay.h"
#include "Posix.h"
#include "Sandbox.h"

namespace {

const char PATH[] = "/control/eth_wifi/read";
const int READY_WAIT_MS = 20000;

int control_port()
{
    return vsim::bus::endpoint_named(vsim::bus::CONTROL)->port;
}

// One request from socket s to 127.0.0.1:9804 of the socket's network and its answer;
// the round trip in microseconds, or -1 without an answer.
int64_t round_trip(int s)
{
    std::string request = vsim::bus::request(PATH, "");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(control_port()));
    int64_t start = vsim::monotonic_us();
    if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
        return -1;
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, vsim::bus::ANSWER_WAIT_MS) != 1)
        return -1;
    char buf[2048];
    if (recv(s, buf, sizeof(buf), 0) <= 0)
        return -1;
    return vsim::monotonic_us() - start;
}

std::vector<double> g_samples[2];  // inside, through the relay

void requests(benchmark::State& state, int s, int which)
{
    for (auto _ : state) {
        int64_t us = round_trip(s);
        if (us < 0) {
            state.SkipWithError("no answer within 400 ms");
            break;
        }
        g_samples[which].push_back(double(us));
        state.SetIterationTime(double(us) / 1e6);
    }
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void register_repeated(const char* name, int s, int which)
{
    benchmark::RegisterBenchmark(name, requests, s, which)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(1)
        ->Repetitions(300)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });
}

int udp_socket()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // This machine's half of the relay runs in a process of its own, as in the
    // simulator: the sandbox is made by forking, which needs a single thread here.
    int link[2], done[2], ready[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) < 0 || pipe2(done, O_CLOEXEC) < 0 ||
        pipe2(ready, O_CLOEXEC) < 0)
        return 1;
    pid_t host = fork();
    if (host == 0) {
        close(link[1]);
        close(done[1]);
        vsim::BusRelay here(link[0]);
        std::string error;
        if (!here.listen(control_port(), &error) || !here.start()) {
            fprintf(stderr, "cannot relay /control: %s\n", error.c_str());
            _exit(1);
        }
        (void)!write(ready[1], "r", 1);
        char c;
        (void)!read(done[0], &c, 1);
        here.stop();
        _exit(0);
    }
    close(link[0]);
    close(done[0]);
    close(ready[1]);
    char c;
    if (host < 0 || read(ready[0], &c, 1) != 1)
        return 1;
    // A requester on this machine, which the sandbox inherits.
    int outside = udp_socket();
    int rc = vsim::Sandbox::run(vsim::Options(), [&](vsim::Sandbox& sb) {
        vsim::BusRelay terminal(link[1]);
        int inside = udp_socket();
        if (inside < 0 || outside < 0 || !terminal.start() || sb.start_daemon() <= 0)
            return 1;
        vsim::BusClient ready;
        if (!vsim::wait_until([&] { return ready.request(PATH, "") == vsim::bus::HANDLED; }, READY_WAIT_MS))
            return 1;
        register_repeated("InsideTheTerminal", inside, 0);
        register_repeated("ThroughTheRelay", outside, 1);
        benchmark::RunSpecifiedBenchmarks();
        printf("relay's added latency at p99: %.0f us (p99 %.0f us through the relay, %.0f us inside)\n",
               percentile(g_samples[1], 0.99) - percentile(g_samples[0], 0.99), percentile(g_samples[1], 0.99),
               percentile(g_samples[0], 0.99));
        return 0;
    });
    close(done[1]);
    waitpid(host, nullptr, 0);
    return rc;
}
