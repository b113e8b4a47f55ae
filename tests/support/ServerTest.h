#pragma once

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "RejectLog.h"
#include "Sandbox.h"
#include "ServerEmu.h"
#include "ServerProto.h"
#include "vsim_test.h"

// The terminal on the building LAN as the server-link tests use it: eth0 at
// 192.168.12.100 and the building server at 192.168.12.40 on the far end.
namespace servertest {

const char SERVER[] = "192.168.12.40";
const char TERMINAL[] = "192.168.12.100";
const char MAC_TEXT[] = "02:11:22:33:44:55";
const int WAIT_MS = 5000;

inline vsim::Options terminal()
{
    vsim::Options o;
    // A family whose bring-up does not sleep.
    o.cpuinfo = "processor\t: 0\nHardware\t: Rockchip RK3588\n";
    vsim::Interface eth0;
    eth0.name = "eth0";
    eth0.address = std::string(TERMINAL) + "/24";
    eth0.peer = std::string(SERVER) + "/24";
    eth0.mac = MAC_TEXT;
    o.interfaces.push_back(eth0);
    return o;
}

// Building 21, unit 4, floor 7, flat 3, device 2: identity "S00210407032".
inline void configure(vsim::Sandbox& sb, const std::string& extra = "")
{
    sb.write("/vesko/cfg/sys.xml",
             "<sys><talk><building>21</building><unit>4</unit><floor>7</floor><family>3</family>"
             "<dcode>2</dcode><server>" +
                 std::string(SERVER) + "</server>" + extra + "</talk></sys>");
}

inline const char* identity()
{
    return "S00210407032";
}

inline std::vector<uint8_t> zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

inline bool is_heartbeat(const vsim::ServerDatagram& d)
{
    return d.cmd() == vsim::server::HEARTBEAT && d.type() == vsim::server::REQUEST;
}

// A command no side of the protocol uses: the terminal only echoes it.
const uint8_t UNKNOWN_CMD = 250;

// What the terminal sends back for a request: its first 512 bytes, as an answer.
inline std::vector<uint8_t> echo_of(std::vector<uint8_t> request)
{
    request.resize(vsim::server::PACKET);
    request[offsetof(vsim::server::Header, type)] = vsim::server::ANSWER;
    return request;
}

// Waits until the loop has finished the exchange under way (and taken its time): a
// request of a code the terminal does not know is echoed only by the receive step
// that follows it. A probe that the exchange itself took as its answer is sent again.
inline bool settle(vsim::ServerEmu& server)
{
    static uint32_t probes = 0;
    for (int i = 0; i < 20; i++) {
        std::vector<uint8_t> probe = vsim::ServerEmu::header(UNKNOWN_CMD, vsim::server::REQUEST, "PROBE");
        probe.resize(vsim::server::PACKET);
        vsim::server::put_le32(&probe[sizeof(vsim::server::Header)], ++probes);
        size_t from = server.count();
        if (!server.send_raw(probe))
            return false;
        std::vector<uint8_t> echo = echo_of(probe);
        if (server.wait([&](const vsim::ServerDatagram& d) { return d.bytes == echo; }, nullptr, 500, from))
            return true;
    }
    return false;
}

// Starts the daemon and waits for its first heartbeat and the end of its exchange.
inline bool start(vsim::Sandbox& sb, vsim::ServerEmu& server, vsim::ServerDatagram* first = nullptr)
{
    if (sb.start_daemon() <= 0)
        return false;
    return server.wait(is_heartbeat, first, 20000) && settle(server);
}

// Runs body on the configured terminal with the building server emulated and the
// daemon started.
inline void with_daemon(const std::function<void(vsim::Sandbox&, vsim::ServerEmu&)>& body)
{
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        body(sb, server);
    });
}

// Makes the next heartbeat due at a moment the test chooses: the clock jumps ahead
// by at least jump seconds to 50 ms past a whole second, so that the loop's
// whole-second arithmetic and the server's date both fall in that second. A heartbeat
// that the loop took too late for that second (its thread waited on a busy machine)
// is followed by another jump, up to three in all; before_each, when given, runs before
// each. Returns the second in which the daemon took the heartbeat's time, or -1.
inline int64_t aligned_heartbeat(vsim::Sandbox& sb, vsim::ServerEmu& server, int64_t jump,
                                 vsim::ServerDatagram* out = nullptr,
                                 const std::function<void()>& before_each = nullptr)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        if (before_each)
            before_each();
        int64_t now = vsim::wall_us();
        int64_t second = now / 1000000 + jump + 1;
        size_t from = server.count();
        sb.clock_advance(second * 1000000 + 50000 - now);
        vsim::ServerDatagram d;
        if (!server.wait(is_heartbeat, &d, WAIT_MS, from) || !settle(server))
            return -1;
        if (out)
            *out = d;
        if (d.wall_us / 1000000 == second && d.wall_us % 1000000 <= 800000)
            return second;
    }
    return -1;
}

// Moves the terminal's wall clock to at_us, microseconds since the epoch.
inline void clock_to(vsim::Sandbox& sb, int64_t at_us)
{
    sb.clock_advance(at_us - vsim::wall_us());
}

}  // namespace servertest
