#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vsim {

// One terminal's lease: its eth0's MAC and the address it is always given.
struct DhcpLease {
    std::string mac;      // "7A:3E:91:01:01:01"
    std::string address;  // "192.168.12.101"
};

// The building's DHCP server: busybox udhcpd on the building's bridge, in the caller's
// network namespace, giving each terminal on DHCP the address of its line in the
// building's description and nothing to any other MAC. It ends with this object.
class BuildingDhcp {
public:
    BuildingDhcp() = default;
    ~BuildingDhcp();
    BuildingDhcp(const BuildingDhcp&) = delete;
    BuildingDhcp& operator=(const BuildingDhcp&) = delete;

    // Starts the server on dev, whose own address (server) answers, with mask and the
    // server as the router; returns once it listens. False with *error when it cannot
    // start.
    bool start(const std::string& dev, const std::string& server, const std::string& mask,
               const std::vector<DhcpLease>& leases, std::string* error);

private:
    // The server's configuration, as udhcpd reads it.
    static std::string config(const std::string& dev, const std::string& server, const std::string& mask,
                              const std::vector<DhcpLease>& leases, const std::string& lease_file,
                              const std::string& pid_file);

    pid_t m_pid = -1;
};

}  // namespace vsim
