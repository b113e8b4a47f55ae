#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vsim {

struct Interface;  // Sandbox.h

// The building's LAN as the terminal sees it: a network namespace of its own, held by
// a small child process, that holds the far ends of the terminal's veth pairs
// ("eth0-lan" for eth0). The emulated peers (building server, elevator controllers,
// other terminals) bind their sockets there. Interfaces, addresses and carrier are
// the kernel's own, made with iproute2's ip run without a shell.
class LanNamespace {
public:
    LanNamespace() = default;
    ~LanNamespace();
    LanNamespace(const LanNamespace&) = delete;
    LanNamespace& operator=(const LanNamespace&) = delete;

    // Makes the namespace beside the caller's (the terminal's) and its interfaces;
    // false after a message naming the failed step.
    bool start(const std::vector<Interface>& interfaces);

    bool add_interface(const Interface& iface);
    bool set_carrier(const std::string& ifname, bool on);
    // Runs fn with the calling thread in the LAN namespace; -1 when it cannot enter.
    int in_lan(const std::function<int()>& fn);
    int socket(int type);
    // Output of "ip <args>" in the terminal's namespace; args are split at blanks.
    std::string ip(const std::string& args);
    // Adds address/prefix to the LAN device dev (EEXIST counts as done), by rtnetlink.
    bool add_address(const std::string& dev, const std::string& address, int prefix);

    // Brings up an interface of the caller's namespace.
    static bool interface_up(const char* name);
    // The name of the LAN end of a terminal interface.
    static std::string far_end(const std::string& ifname);

private:
    bool ip_in(int netns, const std::vector<std::string>& args, std::string* out = nullptr);

    pid_t m_holder = -1;
    int m_hold = -1;  // the holder lives while this is open
    int m_lan_ns = -1;
    int m_own_ns = -1;
    std::string m_ip;  // iproute2's ip
};

}  // namespace vsim
