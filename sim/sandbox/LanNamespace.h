#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vsim {

struct Interface;  // Sandbox.h

// What a DHCP server in the LAN hands out on one terminal interface. The LAN end needs
// an address in the pool's subnet (the interface's peer), which the server answers from.
struct DhcpPool {
    std::string ifname;   // the terminal's interface ("usb0"), served on its LAN end
    std::string first;    // the range of addresses leased
    std::string last;
    std::string mask = "255.255.255.0";
    std::string router;   // empty: no router option
    std::string dns;      // empty: no DNS server option
    int lease_s = 3600;
};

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
    // A point-to-point link as a modem's PPP link is addressed: the terminal end has
    // local with remote as its peer, the LAN end the other way round.
    bool add_point_to_point(const std::string& name, const std::string& local, const std::string& remote);
    bool set_carrier(const std::string& ifname, bool on);
    // Runs fn with the calling thread in the LAN namespace; -1 when it cannot enter.
    int in_lan(const std::function<int()>& fn);
    int socket(int type);
    // Output of "ip <args>" in the terminal's namespace; args are split at blanks.
    std::string ip(const std::string& args);
    // Starts busybox udhcpd in the LAN for pool.ifname's LAN end; it ends with this
    // object. False after a message when the pool is malformed or the server cannot
    // start.
    bool serve_dhcp(const DhcpPool& pool);

    // In a building: puts a veth pair between this LAN and the building's network
    // namespace (building_ns), its far end named port there and a member of the
    // building's bridge, and joins eth0's far end and this end ("uplink") in a bridge
    // of this LAN. False after a message.
    bool join_building(int building_ns, const std::string& bridge, const std::string& port);
    // A terminal interface made again after join_building (an adapter enumerated anew):
    // its far end joins the bridge of this LAN again. False after a message.
    bool rejoin_building(const std::string& ifname);
    // Makes a bridge named name in the caller's network namespace and brings it up;
    // its ports forward at once and its address is BRIDGE_ADDRESS whatever ports join.
    // False after a message.
    static bool make_bridge(const std::string& name);
    static const char* const BRIDGE_ADDRESS;
    // The interfaces join_building adds to the LAN.
    static std::vector<std::string> building_links();
    // Adds address/prefix to the device dev of the caller's network namespace. False
    // after a message.
    static bool add_here(const std::string& dev, const std::string& cidr);

    // Adds address/prefix to the LAN device dev (EEXIST counts as done), by rtnetlink.
    bool add_address(const std::string& dev, const std::string& address, int prefix);

    // Brings up an interface of the caller's namespace.
    static bool interface_up(const char* name);
    // The name of the LAN end of a terminal interface.
    static std::string far_end(const std::string& ifname);

private:
    bool ip_in(int netns, const std::vector<std::string>& args, std::string* out = nullptr);

    std::vector<pid_t> m_dhcp;  // the DHCP servers
    pid_t m_holder = -1;
    int m_hold = -1;  // the holder lives while this is open
    int m_lan_ns = -1;
    int m_own_ns = -1;
    std::string m_ip;  // iproute2's ip
};

}  // namespace vsim
