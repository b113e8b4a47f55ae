// Cost of one emulated device request (a GPIO set over the device server's socket)
// and of a wall-clock read through the interposition library.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "DeviceServer.h"
#include "GpioProto.h"
#include "vsim_proto.h"

namespace {

// Times one GPIO SET round trip over the server's Unix stream socket: the request head plus one
// record goes out, then the loop reads until a full answer (answer head plus record) is in.
void BM_GpioRequest(benchmark::State& state)
{
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/vsim-benchXXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string dir = tmpl;
    vsim::GpioEmu gpio(1, vsim::GpioBoard(3288));
    auto server = std::make_unique<vsim::DeviceServer>(dir);
    if (!server->add_gpio(gpio) || !server->start()) {
        state.SkipWithError("device server");
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copying at most size minus one keeps the zeroed last byte, so sun_path stays terminated even
    // for an overlong path.
    strncpy(addr.sun_path, server->gpio_path().c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("connect");
        return;
    }
    struct {
        vsim_request head;
        vsim::gpio::Record record;
    } req = {};
    req.head = {VSIM_MAGIC, vsim::gpio::sized(vsim::gpio::SET), 0, sizeof(vsim::gpio::Record), 0};
    strcpy(req.record.main, "rk");
    strcpy(req.record.sub, "lock");
    char answer[sizeof(vsim_answer) + sizeof(vsim::gpio::Record)];
    for (auto _ : state) {
        send(fd, &req, sizeof(req.head) + sizeof(req.record), MSG_NOSIGNAL);
        size_t got = 0;
        // A stream socket may split the answer; a read of zero or less ends the loop early, and
        // the size check below then skips the run.
        while (got < sizeof(answer)) {
            ssize_t n = recv(fd, answer + got, sizeof(answer) - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != sizeof(answer)) {
            state.SkipWithError("answer");
            break;
        }
        // The emulator logs every call; clearing it past 100000 keeps memory flat over long runs.
        if (gpio.calls().size() > 100000)
            gpio.clear();
    }
    close(fd);
    // The server goes first, since rmdir only removes an empty directory.
    server.reset();
    rmdir(dir.c_str());
}
BENCHMARK(BM_GpioRequest);

void BM_WallClockRead(benchmark::State& state)
{
    for (auto _ : state) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_WallClockRead);

}  // namespace

BENCHMARK_MAIN();
