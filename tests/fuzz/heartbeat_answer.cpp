// One answer to the server link's heartbeat, from the configured server's address,
// taken by a whole heartbeat exchange on a fresh link object. The answer sets the
// heartbeat interval and may set the clock, so what it may do is narrow:
// - an answer shorter than the record up to its date, of another code or not of the
//   answer type, changes nothing;
// - otherwise the interval becomes the answer's timeout less one, at least 5 s;
// - the clock is set at most once, and only by such an answer whose date names a real
//   time (year from 1970, month 1 to 12, day 1 to 31, hour, minute and second in range).
// The heartbeat itself goes out as one 512-byte report request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "FuzzBus.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__q820.h"
#include "__sys.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char TERMINAL_ADDR[] = "127.0.0.1";
const char SERVER_ADDR[] = "127.0.0.2";
const char SYS_XML[] = "<sys><talk><building>12</building><unit>3</unit><floor>4</floor><family>5</family>"
                       "<server>127.0.0.2</server></talk></sys>";
// Whatever comes is read into the heartbeat's record: more only has to be carried.
const size_t MAX_ANSWER = 4096;
const int INITIAL_TIMEOUT = 10;

int terminal_socket = -1;
int server_socket = -1;
sockaddr_in terminal_addr;

int udp_socket(const char* address)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Q820_PORT);
    if (s < 0 || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        FuzzPlatform::fail("heartbeat_answer: cannot bind %s:%d\n", address, Q820_PORT);
    return s;
}

std::vector<std::string> sent_to_server()
{
    std::vector<std::string> out;
    static char buf[65536];
    for (;;) {
        ssize_t n = recv(server_socket, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            return out;
        out.emplace_back(buf, size_t(n));
    }
}

bool real_date(const uint8_t* d)
{
    int year = d[0] * 256 + d[1];
    return year >= 1970 && d[2] >= 1 && d[2] <= 12 && d[3] >= 1 && d[3] <= 31 && d[4] <= 23 && d[5] <= 59 &&
           d[6] <= 60;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzJail::write("/vesko/cfg/sys.xml", SYS_XML);
    sys.load();
    FuzzBus::start();
    terminal_socket = udp_socket(TERMINAL_ADDR);
    server_socket = udp_socket(SERVER_ADDR);
    terminal_addr.sin_family = AF_INET;
    terminal_addr.sin_port = htons(Q820_PORT);
    inet_pton(AF_INET, TERMINAL_ADDR, &terminal_addr.sin_addr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > MAX_ANSWER)
        return -1;
    FuzzPlatform::Input input;
    FuzzBus::take();
    sent_to_server();
    int sets = FuzzPlatform::clock_sets();

    // Queued before the request goes out: the link takes the first datagram that comes
    // within its wait as the answer.
    if (sendto(server_socket, data, size, 0, reinterpret_cast<const sockaddr*>(&terminal_addr),
               sizeof(terminal_addr)) != ssize_t(size))
        FuzzPlatform::fail("heartbeat_answer: send failed\n");
    __q820 link;
    link.m_socket = terminal_socket;
    link.m_timeout = INITIAL_TIMEOUT;
    link.heartbeat();

    std::vector<std::string> sent = sent_to_server();
    if (sent.size() != 1 || sent[0].size() != size_t(Q820_PACKET) || uint8_t(sent[0][6]) != Q820_CMD_REPORT ||
        uint8_t(sent[0][7]) != Q820_REQUEST)
        FuzzPlatform::fail("heartbeat_answer: %zu datagrams sent, not one report request\n", sent.size());

    uint8_t buf[sizeof(__q820_msg_t)] = {};
    memcpy(buf, data, size < sizeof(buf) ? size : sizeof(buf));
    bool taken = size >= offsetof(__q820_msg_t, d.report_ack.weather) && buf[6] == Q820_CMD_REPORT &&
                 buf[7] == Q820_ANSWER;
    const uint8_t* timeout = buf + offsetof(__q820_msg_t, d.report_ack.timeout);
    int expected = INITIAL_TIMEOUT;
    if (taken) {
        expected = (timeout[0] | timeout[1] << 8) - 1;
        if (expected < 5)
            expected = 5;
    }
    if (link.m_timeout != expected)
        FuzzPlatform::fail("heartbeat_answer: interval %d, not %d\n", link.m_timeout, expected);
    int set = FuzzPlatform::clock_sets() - sets;
    if (set > 1 || (set == 1 && !(taken && real_date(buf + offsetof(__q820_msg_t, d.report_ack.date)))))
        FuzzPlatform::fail("heartbeat_answer: the clock was set %d times by an answer that names no time\n", set);
    link.m_socket = -1;
    return 0;
}
