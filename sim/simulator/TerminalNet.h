#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileTail.h"
#include "Sandbox.h"
#include "Trace.h"

namespace vsim {

// The terminal's network as a person sees and changes it in the simulator: the
// interfaces, routing rules and tables as the kernel holds them, and adapters plugged
// while the daemon runs. A USB network adapter or a second Ethernet comes with a DHCP
// server at its LAN end, and the platform starts its DHCP client service for it, whose
// callback reports the lease on the bus; Wi-Fi comes with its access point's router
// and the platform's own table of the Wi-Fi network.
class TerminalNet {
public:
    TerminalNet(Sandbox& sb, Trace& trace);

    // Whether plug knows the interface: usb0, eth1 or wlan0.
    static bool pluggable(const std::string& name);

    // Trace lines (source "net") of the interfaces, the rules and the tables the daemon
    // builds (210, 230, 250) and the platform's Wi-Fi table.
    void show();
    // False, with *error set, for an unknown or present interface or a failed step.
    bool plug(const std::string& name, std::string* error);
    // Traces what the DHCP clients started here have written (source "dhcp").
    void poll(bool flush);

private:
    struct Client {
        std::string ifname;
        std::unique_ptr<FileTail> log;
    };

    bool start_service(const std::string& service, std::string* error);

    Sandbox& m_sb;
    Trace& m_trace;
    std::mutex m_mutex;  // the clients: plugged on the command thread, polled on the monitor's
    std::vector<Client> m_clients;
};

}  // namespace vsim
