#pragma once

#include <string>

namespace vsim {

// The terminal's root file system, built by PID 1 of the sandbox in its own mount
// namespace: a tmpfs with read-only binds of the host's /usr, /bin, /lib ... and /etc
// and of the source and build trees at their own paths; fresh /vesko/cfg, /vesko/bin,
// /vesko/data, /var/etc, /data, /system, /tmp and the sandbox's /sim; a /dev of its
// own (a few host nodes, a private devpts, the property store); a fresh /proc whose
// cpuinfo is the given fixture, and the sysfs of the sandbox's network namespace.
// The platform's tools are stubs in /sim/bin (the DHCP client's callback also at the
// installation's path), and "ip" knows the platform's per-interface table names.
class TerminalRoot {
public:
    // As root outside, the sandbox is nobody on the host, who may not pass through the
    // directories above the source and build trees (a home directory is 0700). Called
    // with the host's credentials, before the user namespace: in a mount namespace of
    // the caller alone, shows both trees under a tmpfs that nobody may pass through.
    // False after a message.
    static bool expose_trees();

    // Builds the root, makes it "/" and installs the platform tool stubs; exposed: the
    // trees are taken from where expose_trees showed them. False after a message on
    // standard error naming the failed step.
    static bool enter(const std::string& cpuinfo, bool exposed);

    // The names "ip" knows for the platform's per-interface routing tables ("table
    // wlan0"): the host's rt_tables.d is covered with the terminal's own inside.
    static const int TABLE_BASE = 1000;  // table of the n-th name: TABLE_BASE + n

private:
    static bool install_stubs();
    static bool name_tables();
};

}  // namespace vsim
