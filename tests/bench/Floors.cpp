// What the daemon's figures are measured against on the same machine in the same run:
// a raw UDP echo on loopback (one bus or server exchange can be no faster), and a raw
// pty read forwarded as one datagram (a serial frame reaching a bus endpoint can be no
// faster).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

int bound_udp(sockaddr_in* addr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    *addr = a;
    return s;
}

// Waits at most a second for fd to be readable.
bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

// One 512-byte datagram to a thread that sends it back, as a server's answer comes.
void BM_UdpEchoLoopback(benchmark::State& state)
{
    sockaddr_in echo_addr{}, client_addr{};
    int echo = bound_udp(&echo_addr);
    int client = bound_udp(&client_addr);
    if (echo < 0 || client < 0) {
        state.SkipWithError("cannot bind on loopback");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        char buf[2048];
        while (!stop) {
            if (!readable(echo))
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n > 0)
                sendto(echo, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    });
    char packet[512] = {1};
    char back[2048];
    for (auto _ : state) {
        sendto(client, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&echo_addr), sizeof(echo_addr));
        if (!readable(client) || recv(client, back, sizeof(back), 0) != ssize_t(sizeof(packet))) {
            state.SkipWithError("the echo did not come back");
            break;
        }
    }
    stop = true;
    echoer.join();
    close(echo);
    close(client);
}
BENCHMARK(BM_UdpEchoLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 7-byte frame written to a pty's master, read from its raw slave by a thread that
// forwards it as one datagram: the road of a key from the MCU to a bus endpoint, less
// all the daemon does on it.
void BM_PtyReadToDatagram(benchmark::State& state)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        state.SkipWithError("no pty slave");
        return;
    }
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    sockaddr_in sink_addr{}, out_addr{};
    int sink = bound_udp(&sink_addr);
    int out = bound_udp(&out_addr);
    if (sink < 0 || out < 0) {
        state.SkipWithError("cannot bind on loopback");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[256];
        while (!stop) {
            if (!readable(slave))
                continue;
            ssize_t n = read(slave, buf, sizeof(buf));
            if (n > 0)
                sendto(out, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&sink_addr), sizeof(sink_addr));
        }
    });
    const unsigned char frame[7] = {0xA5, 0x07, 0x12, 0x09, 0x00, 0x00, 0xB9};
    char got[256];
    for (auto _ : state) {
        if (write(master, frame, sizeof(frame)) != ssize_t(sizeof(frame))) {
            state.SkipWithError("cannot write the pty");
            break;
        }
        size_t total = 0;
        while (total < sizeof(frame)) {
            ssize_t n = readable(sink) ? recv(sink, got, sizeof(got), 0) : -1;
            if (n <= 0)
                break;
            total += size_t(n);
        }
        if (total != sizeof(frame)) {
            state.SkipWithError("the frame was not forwarded");
            break;
        }
    }
    stop = true;
    reader.join();
    close(out);
    close(sink);
    close(slave);
    close(master);
}
BENCHMARK(BM_PtyReadToDatagram)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
