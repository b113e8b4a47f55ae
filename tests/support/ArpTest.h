#pragma once

// The IP conflict watch of the real daemon in the sandbox: its capture opened and
// shown taking frames, for the system tests and the benchmark.

#include <stdio.h>

#include <memory>
#include <string>

#include "ArpHost.h"
#include "BusPeer.h"
#include "Posix.h"
#include "Sandbox.h"

namespace arptest {

// The daemon's capture is its packet socket: the only one in the terminal's network
// namespace (the emulated hosts' sockets live in the LAN's).
inline bool capture_open()
{
    FILE* f = fopen("/proc/net/packet", "re");
    if (f == nullptr)
        return false;
    char line[256];
    int lines = 0;
    while (fgets(line, sizeof(line), f))
        lines++;
    fclose(f);
    return lines > 1;
}

// Waits until the daemon (started) takes frames: the capture waits for eth0's MAC four
// times 10 s on the terminal's clock, which this moves on until the capture's socket
// is there; a discovery request from a host at eth0's far end that reaches the talk
// application then shows that frames are taken. False when either does not come.
inline bool capture_ready(vsim::Sandbox& sb, vsim::BusPeer& talk, const vsim::arp::Ip4& asker,
                          const vsim::arp::Ip4& target)
{
    bool open = vsim::wait_until(
        [&] {
            if (capture_open())
                return true;
            sb.clock_advance(11 * 1000000LL);
            return vsim::wait_until(capture_open, 300);
        },
        20000);
    if (!open)
        return false;
    const vsim::arp::Mac mac = {0x02, 0x00, 0x00, 0x00, 0x05, 0x00};
    vsim::ArpHost ready(sb.lan(), vsim::LanNamespace::far_end("eth0"), mac, asker);
    size_t from = talk.messages().size();
    return ready.ok() && vsim::wait_until(
                             [&] {
                                 ready.discover(1, target);
                                 return talk.wait("/talk/arp/query", nullptr, 300, from);
                             },
                             5000);
}

}  // namespace arptest
