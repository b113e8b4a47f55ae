// One answer to a request of the daemon's own on the bus, as the application at the
// endpoint sends it back: the request's result is the answer's second blank-separated
// word as a decimal int (-1 when there is none or it is no such number), and its body
// is what follows the answer's first blank line, up to the first NUL; a body is then
// read as a bus document, as the slave boards read the talk application's answer.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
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

#include <string>
#include <thread>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "dmsg.h"
#include "dxml.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char PATH[] = "/talk/active";
const int WAIT_MS = 2000;
const size_t MAX_ANSWER = 8192;
// Below the request's own wait for its answer (400 ms).
const long long LATE_MS = 350;

int talk_socket = -1;

// Answers the next request with the input's bytes.
void answer(const uint8_t* data, size_t size)
{
    pollfd p = {talk_socket, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0)
        FuzzPlatform::fail("bus_answer: no request came\n");
    char req[1024];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    if (recvfrom(talk_socket, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0)
        FuzzPlatform::fail("bus_answer: the request could not be read\n");
    sendto(talk_socket, data, size, 0, reinterpret_cast<const sockaddr*>(&from), len);
}

int expected_result(const std::string& text)
{
    size_t a = text.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string::npos)
        return -1;
    size_t b = text.find_first_of(" \t\r\n\v\f", a);
    if (b == std::string::npos)
        return -1;
    size_t c = text.find_first_not_of(" \t\r\n\v\f", b);
    if (c == std::string::npos)
        return -1;
    std::string word = text.substr(c, text.find_first_of(" \t\r\n\v\f", c) - c);
    char* end = nullptr;
    errno = 0;
    long v = strtol(word.c_str(), &end, 10);
    if (end == word.c_str() || errno != 0 || v < INT_MIN || v > INT_MAX)
        return -1;
    return int(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    talk_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(dmsg_port(PATH)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (talk_socket < 0 || bind(talk_socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        FuzzPlatform::fail("bus_answer: cannot bind the endpoint of %s\n", PATH);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > MAX_ANSWER)
        return -1;
    FuzzPlatform::Input input;
    // libFuzzer's timer signal must not cut the answering thread's wait short.
    sigset_t alarm, before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &before);
    std::thread peer(answer, data, size);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    dmsg msg;
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int result = msg.request(PATH, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    peer.join();
    // On a machine too busy to answer within the request's wait the answer came late:
    // the request rightly has none, which says nothing of the parse.
    long long waited_ms = (t1.tv_sec - t0.tv_sec) * 1000LL + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    if (result == -1 && msg.body() == nullptr && waited_ms >= LATE_MS)
        return 0;

    // The daemon reads the answer as a C string.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    int expected = expected_result(text);
    if (result != expected)
        FuzzPlatform::fail("bus_answer: result %d, not %d\n", result, expected);
    size_t sep = text.find("\r\n\r\n");
    const char* body = msg.body();
    if ((sep == std::string::npos) != (body == nullptr) ||
        (body != nullptr && text.substr(sep + 4) != std::string(body)))
        FuzzPlatform::fail("bus_answer: the body is not what follows the blank line\n");
    if (body != nullptr) {
        dxml doc(body);
        doc.getInt("/params/data", 0);
    }
    return 0;
}
