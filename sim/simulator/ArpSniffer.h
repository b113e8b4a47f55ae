#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace vsim {

class LanNamespace;

// Watches every ARP frame on the LAN's ends of the terminal's links, without blocking:
// the simulator polls it. A frame the LAN's side sent (an emulated host, the LAN's own
// kernel) is on its way to the terminal; any other came from the terminal.
class ArpSniffer {
public:
    // ignore: interfaces of the LAN whose frames are not the terminal's (a building's
    // links between LANs, where the same frames pass again).
    explicit ArpSniffer(LanNamespace& lan, const std::vector<std::string>& ignore = {});
    ~ArpSniffer();
    ArpSniffer(const ArpSniffer&) = delete;
    ArpSniffer& operator=(const ArpSniffer&) = delete;

    bool ok() const { return m_socket >= 0; }
    // Hands every frame since the last call to fn, with whether it goes to the terminal
    // and when the LAN's side saw it: the kernel's stamp on the host's real-time clock,
    // however late the call.
    void poll(const std::function<void(const std::vector<uint8_t>& frame, bool to_terminal, int64_t host_us)>& fn);

    // Whether a process of the caller's (the terminal's) network namespace captures on
    // all interfaces: a packet socket of every protocol bound to none. The daemon's
    // conflict watch is the only one there.
    static bool terminal_captures();

private:
    int m_socket = -1;
    std::vector<int> m_ignore;  // interface indexes
};

}  // namespace vsim
