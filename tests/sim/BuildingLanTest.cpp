/*
 * Exercises the building's shared segment through plain sockets rather than the terminals' own
 * software. The helpers build a terminal's Options with one eth0, bind a UDP socket, send one
 * datagram, and wait up to WAIT_MS for either a datagram or a single pipe byte. The first test
 * sets the building server's address on the bridge, starts two terminal sandboxes and orders them
 * with two pipes, so that flat-a sends only after flat-b and the server are listening. The second
 * test shows that such Options cannot run outside a building.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "vsim_test.h"

namespace {

// The UDP port on every address in these tests: each terminal and the server bind it, and each
// send targets it.
const int PORT = 5000;
// A single wait for a datagram or a byte. A step that times out turns into a failure code instead
// of a hang.
const int WAIT_MS = 10000;

// The uplink takes the terminal's own name. Under Sandbox::building that joins it to the bridge;
// under Sandbox::run alone the same Options fail, as UplinkNeedsABuilding checks.
vsim::Options terminal(const std::string& name, const std::string& address, const std::string& mac)
{
    vsim::Options o;
    o.hostname = name;
    o.uplink = name;
    vsim::Interface eth0;
    eth0.name = "eth0";
    eth0.address = address;
    eth0.mac = mac;
    o.interfaces.push_back(eth0);
    return o;
}

// Gives -1 when socket() fails, since s is returned unchanged. It also gives -1 when bind fails,
// and then the socket is closed so the descriptor does not leak.
int udp_socket(const std::string& address, int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        close(s);
        return -1;
    }
    return s;
}

bool send_to(int s, const std::string& address, int port, const std::string& text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // True only when the whole text left as one datagram; a short or failed sendto counts as
    // failure.
    return sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == ssize_t(text.size());
}

// One datagram within WAIT_MS, with its sender's address; empty when none came.
std::string receive(int s, std::string* from)
{
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0)
        return "";
    char buf[256];
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // At most 256 bytes are taken; the texts here are a few bytes, so none is cut.
    ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n <= 0)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    // The sender is returned as dotted text, which the callers compare with the address they
    // expect.
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    *from = text;
    return std::string(buf, size_t(n));
}

// Gives 0 on timeout or a failed read. The marker bytes are 'r' and 'g', so 0 can never be taken
// for a real signal.
char wait_byte(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, WAIT_MS) <= 0 || read(fd, &c, 1) != 1)
        return 0;
    return c;
}

}  // namespace

// Two terminals of a building and its server's address on the building's bridge: each
// eth0 reaches the other's by ARP and UDP across both LAN namespaces, and the other
// terminal's MAC is what eth0 learnt.
TEST(BuildingLan, TerminalsShareOneSegment)
{
    if (vsim_qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    int rc = vsim::Sandbox::building([]() {
        int ready[2], go[2];
        if (pipe(ready) < 0 || pipe(go) < 0)
            return 10;
        // The server's address is added in this building process, on the bridge itself. A datagram
        // to it therefore proves the terminal's LAN reaches the bridge, not only the other
        // terminal.
        if (!vsim::LanNamespace::add_here(vsim::Sandbox::BUILDING_BRIDGE, "192.168.12.40/24"))
            return 11;
        pid_t b = vsim::Sandbox::start(terminal("flat-b", "192.168.12.102/24", "02:00:00:00:00:02"),
                                       [&](vsim::Sandbox&) {
                                           int s = udp_socket("192.168.12.102", PORT);
                                           char c = 'r';
                                           if (s < 0 || write(ready[1], &c, 1) != 1)
                                               return 20;
                                           std::string from;
                                           std::string got = receive(s, &from);
                                           // Both the text and the sender must match: "ring", from
                                           // flat-a's own address rather than from any translated
                                           // one.
                                           if (got != "ring" || from != "192.168.12.101")
                                               return 21;
                                           return send_to(s, from, PORT, "answer") ? 0 : 22;
                                       });
        pid_t a = vsim::Sandbox::start(terminal("flat-a", "192.168.12.101/24", "02:00:00:00:00:01"),
                                       [&](vsim::Sandbox& sb) {
                                           int s = udp_socket("192.168.12.101", PORT);
                                           if (s < 0 || wait_byte(go[0]) != 'g')
                                               return 30;
                                           if (!send_to(s, "192.168.12.102", PORT, "ring"))
                                               return 31;
                                           std::string from;
                                           if (receive(s, &from) != "answer" || from != "192.168.12.102")
                                               return 32;
                                           // After one exchange the neighbour table of flat-a's
                                           // eth0 must hold flat-b's MAC, which only an ARP answer
                                           // across the segment could have put there.
                                           if (sb.ip("neigh show dev eth0").find("02:00:00:00:00:02") ==
                                               std::string::npos)
                                               return 33;
                                           // The building's own address is on the same segment.
                                           return send_to(s, "192.168.12.40", PORT, "server") ? 0 : 34;
                                       });
        // This is bound before 'g' is written, so flat-a's last datagram already has a receiver.
        int server = udp_socket("192.168.12.40", PORT);
        if (a < 0 || b < 0 || server < 0)
            return 12;
        char c = 'g';
        if (wait_byte(ready[0]) != 'r' || write(go[1], &c, 1) != 1)
            return 13;
        std::string from;
        // The server's datagram is awaited before the children are reaped. flat-a's exit code only
        // says that its send succeeded.
        std::string got = receive(server, &from);
        // Exit codes in the 10s come from this process, the 20s from flat-b and the 30s from
        // flat-a, so a failing run names its step.
        int ra = vsim::exit_code(vsim::wait_child(a));
        int rb = vsim::exit_code(vsim::wait_child(b));
        if (ra != 0 || rb != 0) {
            fprintf(stderr, "terminal a ended with %d, b with %d\n", ra, rb);
            return 14;
        }
        return got == "server" && from == "192.168.12.101" ? 0 : 15;
    });
    // VSIM_SANDBOX_FAILED means the building could not be set up at all, which is kept apart from
    // the lambda's own codes.
    ASSERT_NE(rc, VSIM_SANDBOX_FAILED);
    EXPECT_EQ(rc, 0);
}

// A terminal outside a building cannot ask for an uplink.
TEST(BuildingLan, UplinkNeedsABuilding)
{
    if (vsim_qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    // The lambda would succeed, so the failure can only come from the uplink in the Options.
    int rc = vsim::Sandbox::run(terminal("lonely", "192.168.12.101/24", ""), [](vsim::Sandbox&) { return 0; });
    EXPECT_EQ(rc, VSIM_SANDBOX_FAILED);
}
