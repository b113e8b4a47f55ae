// One answer to the NTP client's request, as bytes from the server's address and
// port, taken by a whole exchange (doClient). The clock must be set, with one run of
// the hardware-clock tool, exactly when the answer is one to set a clock by (48 bytes
// or more, a server's or a broadcast server's mode, a stratum other than 0, a transmit
// timestamp that is not zero and, read by era, not before 1970) and more than 3 s from
// the terminal's clock; the result is 0 exactly for such answers, set or not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__sys_ntp.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char SERVER_ADDR[] = "127.0.0.2";
const int WAIT_MS = 2000;
// The answer is read into the request's 48 bytes; more only has to be carried.
const size_t MAX_ANSWER = 512;

int server_socket = -1;

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Answers the next request with the input's bytes.
void answer(const uint8_t* data, size_t size)
{
    pollfd p = {server_socket, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0)
        FuzzPlatform::fail("sntp_answer: no request came\n");
    uint8_t req[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(server_socket, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != NTP_PACKET_SIZE || req[0] != NTP_REQUEST_MODE)
        FuzzPlatform::fail("sntp_answer: the request is not one client packet\n");
    sendto(server_socket, data, size, 0, reinterpret_cast<const sockaddr*>(&from), len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    server_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(NTP_PORT_SERVER);
    if (server_socket < 0 || inet_pton(AF_INET, SERVER_ADDR, &a.sin_addr) != 1 ||
        bind(server_socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        FuzzPlatform::fail("sntp_answer: cannot bind %s:%d\n", SERVER_ADDR, NTP_PORT_SERVER);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > MAX_ANSWER)
        return -1;
    FuzzPlatform::Input input;
    int sets = FuzzPlatform::clock_sets();

    // libFuzzer's timer signal may go to any thread that takes it: not to the server's,
    // whose waits it would cut short. The client's wait is proof against it.
    sigset_t alarm, before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &before);
    std::thread server(answer, data, size);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    int result = sys_ntp.doClient(SERVER_ADDR, NTP_PORT_SERVER);
    server.join();
    int64_t now = int64_t(time(nullptr));

    // Seconds with the high bit clear are of the next era (after 2036).
    bool whole = size >= NTP_PACKET_SIZE;
    uint32_t secs = whole ? be32(data + 40) : 0;
    int64_t t = int64_t(secs) - int64_t(NTP_UNIX_EPOCH) + ((secs & 0x80000000u) ? 0 : (int64_t(1) << 32));
    int mode = whole ? (data[0] & 7) : 0;
    bool valid = whole && (mode == 4 || mode == 5) && data[1] != 0 && !(secs == 0 && be32(data + 44) == 0) && t >= 0;
    t = valid ? t + (data[44] >= 0x80 ? 1 : 0) : 0;
    if (result != (valid ? 0 : -1))
        FuzzPlatform::fail("sntp_answer: result %d for an answer that is %s\n", result, valid ? "valid" : "not");
    int set = FuzzPlatform::clock_sets() - sets;
    std::vector<std::string> cmds = FuzzPlatform::commands();
    int tools = int(std::count(cmds.begin(), cmds.end(), "busybox hwclock -u -w"));
    if (set != tools)
        FuzzPlatform::fail("sntp_answer: %d clock settings, %d runs of the clock tool\n", set, tools);
    // The terminal's clock may have passed a second boundary since the client read it.
    int64_t away = valid ? llabs(t - now) : 0;
    if (valid && (away == 3 || away == 4))
        return 0;
    if (set != (valid && away > NTP_TOLERANCE_S ? 1 : 0))
        FuzzPlatform::fail("sntp_answer: %d clock settings for an answer %lld s away\n", set, (long long)away);
    return 0;
}
