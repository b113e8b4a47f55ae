#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdcEmu.h"
#include "DaemonProcess.h"
#include "GpioEmu.h"
#include "I2cEmu.h"
#include "LanNamespace.h"
#include "PlatformStores.h"
#include "Posix.h"
#include "SandboxClock.h"
#include "SandboxPaths.h"
#include "SerialPorts.h"

namespace vsim {

class DeviceServer;
class SandboxClock;

// One network interface of the terminal: a veth pair whose far end lives in the
// sandbox's LAN namespace, where the emulated peers bind their sockets.
struct Interface {
    std::string name;     // "eth0", "wlan0", "eth1", "usb0" ...
    std::string address;  // terminal side, "192.168.12.100/24"; empty for none
    std::string peer;     // LAN side, "192.168.12.40/24"; empty for none
    bool carrier = true;  // the far end is up, so the terminal side has carrier
    std::string mac;      // terminal side "02:11:22:33:44:55"; empty keeps the kernel's
};

struct Options {
    // /proc/cpuinfo; it names the processor, and so the GPIO driver's board.
    std::string cpuinfo = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
    std::vector<Interface> interfaces;
    int gpio_version = 1;        // 0: plain request codes, 1 and later: sized request codes
    bool gpio_answers_query = true;  // false: the driver fails the version query, as the
                                     // first version-0 drivers did
    bool gpio_present = true;    // false: no /dev/gpio
    std::string hostname = "terminal";
    // The daemon start_daemon runs: an absolute path inside the source or build tree
    // (one built for the terminal's ARM runs under qemu-user); empty: the one the build
    // was configured with (Sandbox::daemon_path).
    std::string daemon;
    // In a building (Sandbox::building): the name of the terminal's port on the
    // building's bridge; a bridge in the terminal's LAN namespace joins it to eth0's far
    // end, so that every terminal's eth0 is on one segment. Empty: a LAN of its own.
    std::string uplink;
    // Test harness only: meet a kernel that refuses user namespaces, to prove that such
    // a sandbox fails loudly.
    bool refuse_user_namespaces = false;
};

// The terminal as seen from inside: user, mount, network, UTS and PID namespaces,
// a terminal root file system, serial ports as ptys, a LAN namespace, platform tool
// stubs with a command log, emulated devices and a movable wall clock.
//
// Sandbox::run forks; the child enters the namespaces and becomes root inside (and
// nobody outside when the caller is root); PID 1 of the new PID namespace builds the
// root file system on a tmpfs, pivots into it and runs the function there, so that
// inside the function every path is the terminal's own ("/vesko/cfg/sys.xml"). The
// source and build trees are bound read-only at their own paths. Everything started
// inside ends with the function, and everything runs with the terminal's 1 MiB
// stacks. Call it from a process with one thread: a child of a threaded fork cannot
// start threads under ThreadSanitizer.
class Sandbox {
public:
    // Returns the function's result, or VSIM_SANDBOX_FAILED when the sandbox cannot be
    // made (the reason is printed on standard error); 1 in place of 0 when a sanitizer
    // reported in the daemon.
    static int run(const Options& options, const std::function<int(Sandbox&)>& fn);

    // A building of several terminals on one LAN: a forked child makes one user
    // namespace (root inside, nobody outside, as run's) with a network namespace of its
    // own, the building's LAN, holding the bridge BUILDING_BRIDGE, and runs fn there.
    // Terminals made inside fn have no user namespace of their own, so that each has
    // rights over its own LAN namespace and the building's. Returns fn's result, or
    // VSIM_SANDBOX_FAILED as run does.
    static int building(const std::function<int()>& fn);
    // Inside building's fn: forks a terminal as run makes it and returns the child's
    // pid (-1 when it cannot fork); exit_code(wait_child(pid)) is then run's result.
    // Call it while the process has one thread.
    static pid_t start(const Options& options, const std::function<int(Sandbox&)>& fn);
    static const char* const BUILDING_BRIDGE;

    const Options& options() const { return m_options; }
    pid_t host_pid() const { return m_host_pid; }  // this process (PID 1 inside) as the host sees it

    // Terminal files.
    bool write(const std::string& path, const std::string& text, int mode = 0644);
    std::string read(const std::string& path) const;  // empty when missing
    bool exists(const std::string& path) const;
    bool remove(const std::string& path);
    int mode(const std::string& path) const;  // permission bits, -1 when missing

    // A serial port ("/dev/ttyS3") as a pty; returns the master side (SerialPorts).
    int serial(const std::string& dev) { return m_serials.open(dev); }
    // Takes such a port away until serial() makes it again (SerialPorts::unplug).
    bool unplug_serial(const std::string& dev) { return m_serials.unplug(dev); }
    // Who answers the line-status request and hears the input flushes of a port made
    // with serial() (DeviceServer::set_serial); null takes it away. False for a port
    // not made here or when the device server cannot serve it.
    bool serial_control(const std::string& dev, std::function<int(uint32_t, int, uint32_t, int64_t, int*)> control);

    // Network: the LAN namespace and the terminal's interfaces (LanNamespace).
    LanNamespace& lan() { return *m_lan; }
    bool add_interface(const Interface& iface) { return m_lan->add_interface(iface); }
    bool add_point_to_point(const std::string& name, const std::string& local, const std::string& remote)
    {
        return m_lan->add_point_to_point(name, local, remote);
    }
    bool set_carrier(const std::string& ifname, bool on) { return m_lan->set_carrier(ifname, on); }
    int lan_socket(int type) { return m_lan->socket(type); }
    int in_lan(const std::function<int()>& fn) { return m_lan->in_lan(fn); }
    std::string ip(const std::string& args) { return m_lan->ip(args); }
    // A DHCP server (busybox udhcpd) on the LAN end of a terminal interface.
    bool serve_dhcp(const DhcpPool& pool) { return m_lan->serve_dhcp(pool); }

    // Platform tools (PlatformStores).
    std::vector<std::string> commands() const { return PlatformStores::commands(); }
    bool wait_command(const std::string& prefix, int timeout_ms) const
    {
        return PlatformStores::wait_command(prefix, timeout_ms);
    }
    void clear_commands() { PlatformStores::clear_commands(); }
    std::string property(const std::string& name) const { return PlatformStores::property(name); }
    bool set_property(const std::string& name, const std::string& value)
    {
        return PlatformStores::set_property(name, value);
    }
    bool set_setting(const std::string& ns, const std::string& key, const std::string& value)
    {
        return PlatformStores::set_setting(ns, key, value);
    }
    std::string setting(const std::string& ns, const std::string& key) const  // empty when not set
    {
        std::string value;
        PlatformStores::setting(ns, key, &value);
        return value;
    }

    // The wall clock as the daemon and the emulators see it.
    int64_t clock_offset_us() const;
    void clock_advance(int64_t usec);
    void clock_set(int64_t sec);
    int64_t now() const;  // seconds
    std::vector<ClockSet> clock_sets() const;

    // Emulated devices. The board's adapters /dev/i2c-1, -3, -4 and -5 exist from the
    // start; asking for another bus adds that adapter.
    GpioEmu& gpio() { return *m_gpio; }
    AdcEmu& adc() { return *m_adc; }  // /dev/adc
    I2cEmu& i2c(int bus);  // the adapter /dev/i2c-<bus>

    // The daemon: the real vesko-hwd with the interposition library preloaded, or
    // another program (argv[0] an absolute path) in its place (DaemonProcess).
    pid_t start_daemon() { return m_daemon.start({daemon_path()}); }
    // The daemon start_daemon runs: the options', or the target daemon the build was
    // configured with (Emulation), or the build's own.
    std::string daemon_path() const;
    pid_t start_process(const std::vector<std::string>& argv) { return m_daemon.start(argv); }
    bool daemon_running() { return m_daemon.running(); }
    int stop_daemon() { return m_daemon.stop(); }
    int wait_daemon(int timeout_ms) { return m_daemon.wait(timeout_ms); }
    std::string daemon_stdout() const { return DaemonProcess::output(); }
    std::string daemon_stderr() const { return DaemonProcess::errors(); }
    bool wait_stderr(const std::string& text, int timeout_ms) const;
    bool wait_stdout(const std::string& text, int timeout_ms) const;

    ~Sandbox();

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

private:
    explicit Sandbox(const Options& options);
    static int as_root(const std::function<int(bool exposed)>& body, bool refuse_user_namespaces);
    static int outside(const std::function<int(bool exposed)>& body, bool refuse_user_namespaces, pid_t parent,
                       int up, int down);
    static int terminal(const Options& options, const std::function<int(Sandbox&)>& fn, bool exposed);
    int enter(bool exposed);
    int start_devices();

    Options m_options;
    pid_t m_host_pid = -1;
    // Declared in the order of their making; they end in reverse: the daemon first, then
    // the device server whose thread uses the emulators.
    std::unique_ptr<LanNamespace> m_lan;
    SerialPorts m_serials;
    std::unique_ptr<SandboxClock> m_clock;
    std::unique_ptr<GpioEmu> m_gpio;
    std::unique_ptr<AdcEmu> m_adc;
    std::vector<std::unique_ptr<I2cEmu>> m_i2c;
    std::unique_ptr<DeviceServer> m_devices;
    DaemonProcess m_daemon;
};

}  // namespace vsim
