// The UART bridge's two ways in: datagrams of local applications, taken whole (the
// board of this jail reaches its bus without the MCU's frames) when they are 1 to 1024
// bytes long and dropped otherwise; and bytes heard on the bus, which reach both
// listener ports unchanged, as one datagram each, and the extended-IO parser after.
//
// Input: records of a flag byte (bit 0: heard on the bus, else an application's
// datagram), a big-endian 16-bit length (cut to the bytes left) and the bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "FuzzBus.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__sys_aio.h"
#include "__vt_uart.h"
#include "sys_board.h"

namespace {

// An RK3368 indoor unit serves its bus from the processor: datagrams go out whole.
const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3368\n";

int g_listeners[2] = {-1, -1};

int listener(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        FuzzPlatform::fail("bridge_datagrams: cannot listen on %d\n", port);
    return s;
}

// The one datagram a listener must hold now, equal to the bytes heard.
void check_heard(int s, const uint8_t* bytes, size_t n)
{
    std::vector<uint8_t> buf(65536);
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
        FuzzPlatform::fail("bridge_datagrams: %zu bytes heard, no datagram\n", n);
    ssize_t got = recv(s, buf.data(), buf.size(), 0);
    if (got != ssize_t(n) || memcmp(buf.data(), bytes, n) != 0)
        FuzzPlatform::fail("bridge_datagrams: %zu bytes heard, a datagram of %zd\n", n, got);
    if (recv(s, buf.data(), buf.size(), 0) >= 0)
        FuzzPlatform::fail("bridge_datagrams: a second datagram for one block\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzBus::start();
    g_listeners[0] = listener(VT_UART_LISTENER1);
    g_listeners[1] = listener(VT_UART_LISTENER2);
    if (vt_uart.start() != 0)
        FuzzPlatform::fail("bridge_datagrams: the bridge does not start\n");
    if (!__vt_uart::whole(sys_cpu(), sys_mode))
        FuzzPlatform::fail("bridge_datagrams: the jail's board splits datagrams\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzPlatform::Input input;
    for (size_t at = 0; at + 3 <= size;) {
        bool heard = data[at] & 1;
        size_t n = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (n > size - at)
            n = size - at;
        const uint8_t* bytes = data + at;
        at += n;
        if (heard) {
            vt_uart.rx(bytes, int(n));
            sys_aio.rx(bytes, int(n));
            if (n > 0) {
                check_heard(g_listeners[0], bytes, n);
                check_heard(g_listeners[1], bytes, n);
            }
            continue;
        }
        int rc = vt_uart.forward(n > 0 ? bytes : nullptr, int(n));
        int want = n >= 1 && n <= VT_UART_DATAGRAM ? int(n) : 0;
        if (rc != want)
            FuzzPlatform::fail("bridge_datagrams: a datagram of %zu bytes: %d sent, not %d\n", n, rc, want);
    }
    FuzzBus::take();
    return 0;
}
