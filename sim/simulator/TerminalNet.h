#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogWatch.h"
#include "Sandbox.h"
#include "Trace.h"

namespace vsim {

// The terminal's network as a person sees and changes it in the simulator: the
// interfaces, routing rules and tables as the kernel holds them, and adapters plugged
// while the daemon runs. A USB network adapter or a second Ethernet comes with a DHCP
// server at its LAN end; the daemon starts the platform's DHCP client service for it,
// whose callback reports the lease on the bus. Wi-Fi comes with its access point's
// router and the platform's own table of the Wi-Fi network. eth0's cable can be pulled
// and put back, and eth0 can stick: carrier but no address, its error counters (a
// fixture over the kernel's) rising until its hardware's power is cut.
//
// eth0's error counters are the kernel's: they only grow while the interface lives.
// What a power cut does depends on the Ethernet hardware: a controller built into the
// processor keeps its interface (and the counts) across a power cycle of its PHY; a
// USB adapter leaves the bus, and eth0 with it (its address and routes gone), and
// when its power is back it enumerates again as a new interface, which the kernel
// names with the lowest free eth number (eth0 again, the old one being gone): down, no
// address, counters from 0, and the MAC of the adapter's own EEPROM, not the one the
// daemon had given eth0.
class TerminalNet {
public:
    enum class Ethernet { BUILT_IN, USB_ADAPTER };

    TerminalNet(Sandbox& sb, Trace& trace);

    // The kind of eth0's hardware and eth0 as the terminal started with it.
    void set_ethernet(Ethernet kind, const Interface& eth0)
    {
        m_ethernet = kind;
        m_eth0 = eth0;
    }
    // The platform's delay from "ifconfig eth0 up" to eth0's address and rules back;
    // -1 leaves the platform's own.
    bool set_ethernet_up(int ms, std::string* error);
    static const char* ethernet_name(Ethernet kind);
    // eth0's errors set to total (they only grow: a smaller total is refused).
    bool set_counters(long total, std::string* error);
    // The platform's DHCP client service for an interface whose address a DHCP server
    // at its far end leases.
    bool dhcp_client(const std::string& name, std::string* error);
    // The platform's DHCP client of an interface renews its lease now.
    bool renew(const std::string& name, std::string* error);

    // Whether plug knows the interface: usb0, eth1 or wlan0.
    static bool pluggable(const std::string& name);

    // Trace lines (source "net") of the interfaces, the rules and the tables the daemon
    // builds (210, 230, 250) and the platform's Wi-Fi table.
    void show();
    // False, with *error set, for an unknown or present interface or a failed step.
    bool plug(const std::string& name, std::string* error);
    // Takes an adapter (usb0, eth1, wlan0) out again; eth0's cable pulled or put back.
    bool unplug(const std::string& name, std::string* error);
    bool cable(bool in, std::string* error);
    // eth0 sticks: its address goes, its carrier stays, its errors rise each second.
    bool stick(std::string* error);
    // The Ethernet hardware's supply was cut: a stuck eth0 starts afresh; the counters
    // stay (built-in) or start from 0 (USB adapter). Traced either way.
    void power_cut();
    // The supply is back: a USB adapter that left enumerates again.
    void power_back();
    // The MAC a USB adapter's EEPROM gives it (a Realtek adapter's).
    static const char* const ADAPTER_MAC;
    // Traces what the DHCP clients have written (source "dhcp") and the platform's
    // restores of eth0 (source "net"); a stuck eth0's errors rise.
    void poll(bool flush);
    // The DHCP clients' logs and the platform's restores of eth0, for the thread that
    // stamps their lines as they come.
    LogWatch& logs() { return m_logs; }

private:
    struct Client {
        std::string ifname;
        std::string log;  // followed by m_logs
    };

    bool start_service(const std::string& service, std::string* error);
    void watch_client(const std::string& service);
    bool set_errors(long errors);

    Sandbox& m_sb;
    Trace& m_trace;
    std::mutex m_mutex;  // the clients: plugged on the command thread, polled on the monitor's
    std::vector<Client> m_clients;
    LogWatch m_logs;  // the DHCP clients' and the platform's restores of eth0
    Ethernet m_ethernet = Ethernet::BUILT_IN;
    Interface m_eth0;
    bool m_adapter_gone = false;  // under m_mutex: the USB adapter left with its power
    bool m_stuck = false;   // under m_mutex, as the two below
    long m_errors = 0;
    int64_t m_rise_ms = 0;  // when the errors rose last
};

}  // namespace vsim
