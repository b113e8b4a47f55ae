/*
 * Builds an emulated terminal around the daemon and turns what each emulated device, socket, log
 * and status file sees into time-stamped trace lines. start sets up what the profile names: the
 * MCU and RS-485 bus, the server, the sensors, the reader, BLE, the bus endpoints, the relay,
 * Ethernet and DHCP. It then starts a monitor thread and the daemon, and waits for the daemon's
 * first MCU frame or server datagram; relay and capture only take effect if called before start.
 * The monitor calls poll every m_poll_ms, which drains each source under m_poll_mutex and converts
 * host or monotonic stamps to the terminal's clock, while emulator callbacks such as on_frame
 * trace from their own threads. m_daemon_mutex guards the daemon's running state between start,
 * the commands and poll, and shutdown undoes everything in a fixed order.
 */
#include "Simulator.h"

#include <pthread.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "BleProto.h"
#include "BleText.h"
#include "BusBody.h"
#include "BusProto.h"
#include "Emulation.h"
#include "GpioProto.h"
#include "Hex.h"
#include "InputText.h"
#include "McuProto.h"
#include "Pn512Proto.h"
#include "Pn512Text.h"
#include "McuText.h"
#include "Posix.h"
#include "Rs485Text.h"
#include "ServerText.h"
#include "ArpText.h"

namespace vsim {

namespace {


std::string address_of(const std::string& cidr)
{
    return cidr.substr(0, cidr.find('/'));
}

// The dotted netmask of "address/len" (a checked prefix length).
std::string mask_of(const std::string& cidr)
{
    size_t slash = cidr.find('/');
    int len = slash == std::string::npos ? 32 : atoi(cidr.c_str() + slash + 1);
    uint32_t bits = len <= 0 ? 0u : 0xFFFFFFFFu << (32 - (len > 32 ? 32 : len));
    return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 0xFF) + "." +
           std::to_string((bits >> 8) & 0xFF) + "." + std::to_string(bits & 0xFF);
}

}  // namespace

// The Commands object is built last, from this Simulator, and is what execute forwards every
// command line to.
Simulator::Simulator(Sandbox& sb, const Profile& profile, Trace& trace, int quit_fd)
    : m_sb(sb), m_profile(profile), m_trace(trace), m_quit(quit_fd), m_net(sb, trace),
      m_time(sb, profile, trace),
      m_commands(new Commands(*this))
{
}

// shutdown releases every emulator first; the relay link is closed here only if start_relay never
// handed it to a BusRelay, which sets m_relay_link to -1.
Simulator::~Simulator()
{
    shutdown();
    if (m_relay_link >= 0)
        close(m_relay_link);
}

// Hosts are cached by role, so a second call with the same role returns the first host whatever
// mac and ip it passes; a host that fails its ok check is not cached, and a later call tries
// again.
ArpHost* Simulator::lan_host(const std::string& role, const arp::Mac& mac, const arp::Ip4& ip)
{
    auto it = m_lan_hosts.find(role);
    if (it != m_lan_hosts.end())
        return it->second.get();
    std::unique_ptr<ArpHost> h(new ArpHost(m_sb.lan(), LanNamespace::far_end("eth0"), mac, ip));
    if (!h->ok())
        return nullptr;
    // The callback is set before the host is stored so its rejections reach the trace from the
    // first frame on.
    h->rejects().set_callback([this](const std::string& what) { m_trace.line("arp", "rejected: " + what); });
    return (m_lan_hosts[role] = std::move(h)).get();
}

bool Simulator::start(const std::vector<std::string>& free)
{
    // The offset is kept so that terminal_us_of_monotonic can turn monotonic stamps into host real
    // time; poll refreshes it on each round.
    m_host_offset_us = clock_at_monotonic(host_realtime_us, 0);
    for (const ProfileFile& f : m_profile.files)
        if (!m_sb.write(f.path, f.text, f.mode)) {
            m_trace.line("sim", "cannot write the terminal file " + f.path);
            return false;
        }
    // The platform has finished booting before the daemon starts.
    if (!m_sb.write("/var/etc/boot_end", "1\n")) {
        m_trace.line("sim", "cannot write /var/etc/boot_end");
        return false;
    }

    // An empty mcu_port means no MCU emulator, and then no RS-485 bus either, since the bus is
    // only reached through the MCU.
    if (!m_profile.mcu_port.empty()) {
        int master = m_sb.serial(m_profile.mcu_port);
        if (master < 0) {
            m_trace.line("sim", "cannot make the serial port " + m_profile.mcu_port);
            return false;
        }
        m_mcu.reset(new McuEmu(master, m_profile.mcu_port, m_profile.w350));
        m_mcu->set_frame_callback([this](const McuFrame& f) { on_frame(f); });
        m_mcu->rejects().set_callback([this](const std::string& what) { m_trace.line("mcu", "rejected: " + what); });
        m_mcu->set_kind(m_profile.mcu_kind);
        // The profile's boards count only when the MCU is not the w350 kind, while expansion I/O
        // and the lock board are added in either case.
        bool boards = !m_profile.boards.empty() && !m_profile.w350;
        if (boards || !m_profile.exio.empty() || m_profile.lock_board) {
            m_bus.reset(new Rs485Bus());
            if (boards)
                for (int a : m_profile.boards)
                    m_bus->add_board(a);
            for (int a : m_profile.exio)
                m_bus->add_exio(a);
            if (m_profile.lock_board)
                m_bus->add_lock_board();
            m_bus->set_callback([this](const Rs485Event& e) { on_rs485(e); });
            m_bus->rejects().set_callback(
                [this](const std::string& what) { m_trace.line("rs485", "rejected: " + what); });
            // The MCU is given the bus's raw pointer, which is why shutdown releases the MCU
            // before the bus.
            m_mcu->join(m_bus.get());
        }
    }

    std::string toward_server;
    // The interface whose peer address equals the profile's server leads toward the server, and
    // the last such interface wins; without one, m_terminal stays empty and no server is emulated.
    for (const Interface& i : m_profile.interfaces)
        if (!i.peer.empty() && address_of(i.peer) == m_profile.server) {
            m_terminal = address_of(i.address);
            toward_server = i.name;
            m_toward_server = i.name;
        }
    if (!m_terminal.empty()) {
        m_server.reset(new ServerEmu(m_sb, m_profile.server, m_terminal));
        // A server that cannot bind is traced and dropped, but start goes on without it.
        if (!m_server->ok()) {
            m_trace.line("sim", "the building server cannot take " + m_profile.server + ":8300");
            m_server.reset();
        } else {
            m_server->set_trace([this](const ServerDatagram& d, const std::string& what) { on_datagram(d, what); });
            m_server->rejects().set_callback(
                [this](const std::string& what) { m_trace.line("server", "rejected: " + what); });
        }
    }

    m_sb.gpio().rejects().set_callback([this](const std::string& what) { m_trace.line("gpio", "rejected: " + what); });
    // Zones and inputs wired to the processor: the daemon scans them on the boards
    // that have them.
    m_zones.reset(new ZoneInputsEmu(m_sb.gpio()));
    m_zones->rejects().set_callback([this](const std::string& what) { m_trace.line("zones", "rejected: " + what); });
    m_sb.adc().rejects().set_callback([this](const std::string& what) { m_trace.line("adc", "rejected: " + what); });
    m_bridge.reset(new BridgeClient(bridge::LISTENER1));
    // A missing UART bridge is not fatal either; poll checks m_bridge before reading it.
    if (!m_bridge->ok()) {
        m_trace.line("sim", "cannot listen on the UART bridge's port " + std::to_string(bridge::LISTENER1));
        m_bridge.reset();
    }
    // The sniffer watches the building's links only when an uplink is configured; otherwise it
    // gets an empty list.
    m_arp.reset(new ArpSniffer(m_sb.lan(), m_sb.options().uplink.empty() ? std::vector<std::string>()
                                                                          : LanNamespace::building_links()));
    if (!m_arp->ok()) {
        m_trace.line("sim", "cannot watch the LAN's ARP; it is not traced");
        m_arp.reset();
    }
    // m_arp_own, the terminal's eth0 address in a building, lets poll drop broadcast ARP that is
    // meant for other hosts on that LAN.
    if (!m_sb.options().uplink.empty())
        for (const Interface& i : m_profile.interfaces)
            if (i.name == "eth0")
                m_arp_own = address_of(i.address);
    if (!start_sensors())
        return false;

    // The chip's clock always runs, while the time service and its NTP watch need the server, as
    // they watch the interface toward it.
    m_time.start_chip();
    if (m_server) {
        m_time.start_service();
        m_time.watch_ntp(toward_server, m_terminal);
    }

    if (m_profile.reader_bus >= 0) {
        m_chip = std::make_shared<Pn512Emu>();
        m_sb.i2c(m_profile.reader_bus).attach(pn512::I2C_ADDR, m_chip);
        // Family 4 (an A33 board, "sun8i") powers the reader from another line.
        m_reader_family = m_profile.cpuinfo.find("sun8i") != std::string::npos ? 4 : 0;
        m_chip->follow_power(m_sb.gpio(), m_reader_family);
        m_chip->rejects().set_callback([this](const std::string& what) { m_trace.line("rf", "rejected: " + what); });
    }
    if (m_profile.ble_bus >= 0)
        start_ble();

    // Each endpoint except the control one gets a Peer entry, and an entry for a free or relayed
    // endpoint is kept with no open BusPeer, so set_peer can emulate it later.
    for (const bus::Endpoint& e : bus::ENDPOINTS) {
        if (strcmp(e.path, bus::CONTROL) == 0)
            continue;
        Peer p;
        p.url = e.path;
        p.port = e.port;
        bool left = false;
        for (const std::string& f : free)
            left = left || f == p.url;
        // m_relayed comes from relay(), so relay has to be called before start for its endpoints
        // to be left to the relay rather than taken here.
        for (const std::string& r : m_relayed)
            left = left || r == p.url;
        // A port that cannot be taken aborts start, since the daemon would then talk to something
        // other than the emulation.
        if (!left && !open_peer(p))
            return false;
        m_peers.push_back(std::move(p));
    }

    // The relay listens only after the peers are open, on exactly the ports the loop above left
    // free.
    if (!start_relay())
        return false;

    // Network capture starts only if capture() already opened a file.
    if (m_capture.is_open())
        open_net_capture();
    // The sniffer only traces the control endpoint's traffic, and losing it is not fatal.
    m_sniffer.reset(new BusSniffer(bus::endpoint_named(bus::CONTROL)->port));
    if (!m_sniffer->ok()) {
        m_trace.line("sim", "cannot watch the loopback interface (" + m_sniffer->error() +
                                "); only the simulator's own requests to /control are traced");
        m_sniffer.reset();
    }
    m_logs.reset(new LogWatch(VSIM_LOG_DIR, {VSIM_COMMAND_LOG, VSIM_MISSING_INTERFACES_LOG, VSIM_DAEMON_STDERR,
                                             VSIM_DAEMON_STDOUT}));
    m_status.reset(new StatusWatch(VSIM_STATUS_DIR));
    if (!m_status->ok())
        m_trace.line("sim", std::string("cannot watch ") + VSIM_STATUS_DIR + "; status files are not traced");
    // Reading the command log once here discards what the sandbox ran while setting up, so "shell"
    // lines in the trace begin with the daemon.
    m_logs->lines(VSIM_COMMAND_LOG);  // what the sandbox itself ran is not the daemon's
    LogWatch* logs = m_logs.get();
    StatusWatch* status = m_status.get();
    // With the arrival thread running, lines are taken and stamped as they come in; otherwise poll
    // reads them, and they are stamped up to one poll period late.
    m_arrivals.watch(logs->fd(), [logs] { logs->take_in(); });
    m_arrivals.watch(status->fd(), [status] { status->take_in(); });
    LogWatch* dhcp = &m_net.logs();
    m_arrivals.watch(dhcp->fd(), [dhcp] { dhcp->take_in(); });
    bool started = m_arrivals.start();
    if (logs->fd() < 0 || !started)
        m_trace.line("sim", "the daemon's logs are read as the trace polls: their lines are stamped up to " +
                                std::to_string(m_poll_ms) + " ms late");
    // Ethernet is set from the sandbox options' eth0 entry, not from the profile's interfaces.
    for (const Interface& i : m_sb.options().interfaces)
        if (i.name == "eth0")
            m_net.set_ethernet(m_profile.usb_ethernet ? TerminalNet::Ethernet::USB_ADAPTER
                                                      : TerminalNet::Ethernet::BUILT_IN,
                               i);
    std::string why;
    if (!m_net.set_ethernet_up(m_profile.ethernet_up_ms, &why)) {
        m_trace.line("sim", why);
        return false;
    }
    if (!start_dhcp())
        return false;
    // m_stop is cleared before the thread starts, because monitor leaves its loop as soon as it
    // reads it true.
    m_stop = false;
    m_monitor = std::thread(&Simulator::monitor, this);
    pthread_setname_np(m_monitor.native_handle(), "vsim-monitor");

    // The monitor is already running when the daemon starts, so its first output, frames and
    // requests are traced as they come.
    if (!start_daemon())
        return false;
    // The daemon opens its bus endpoint and the MCU link first thing, and becomes the
    // building-server loop once every device has started: its first heartbeat ends
    // the start-up, and commands given before it would meet devices still starting.
    bool mcu_seen = !m_mcu, server_seen = !m_server;
    bool ready = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(READY_TIMEOUT_MS);
    // With neither an MCU nor a server, ready can never be set, and the loop pauses 500 ms at a
    // time until READY_TIMEOUT_MS passes.
    while (!ready && !quit_requested() && std::chrono::steady_clock::now() < until) {
        if (!mcu_seen)
            mcu_seen = m_mcu->wait_frame(-1, 200);
        else if (!server_seen)
            server_seen = m_server->wait([](const ServerDatagram& d) { return !d.outgoing; }, nullptr, 200);
        else if (!m_mcu && !m_server)
            pause_ms(500);
        ready = mcu_seen && server_seen && (m_mcu || m_server);
        std::lock_guard<std::mutex> lock(m_daemon_mutex);
        // If poll has seen the daemon end, the wait stops at once instead of running out the
        // timeout.
        if (!m_daemon_up)
            break;
    }
    // The server's first answer is sent before its request is seen; the daemon has read
    // it once its socket holds nothing (the veth pair delivers during the send). From
    // then on what the daemon makes of it no longer depends on what is typed next: it
    // judges the answer's date by the moment the answer arrived.
    if (ready && m_server && !wait_until([] { return udp_queued(server::PORT) <= 0; }, READ_ANSWER_MS))
        m_trace.line("sim", "the daemon has not read the server's first answer within " +
                                std::to_string(READ_ANSWER_MS) + " ms");
    if (ready)
        m_trace.line("sim", m_mcu && m_server
                                ? "ready: the daemon talks to the MCU and to the server (its start-up is over, the "
                                  "server's first answer read)"
                            : m_mcu ? "ready: the daemon talks to the MCU"
                                    : "ready: the daemon talks to the server (its start-up is over, the server's first "
                                      "answer read)");
    else if (!quit_requested())
        m_trace.line("sim", "the daemon has not spoken yet; commands are taken all the same");
    return true;
}

// The touch panel, the proximity and light sensor and the platform settings the
// profile gives.
bool Simulator::start_sensors()
{
    // Any setting the sandbox refuses aborts start; a touch panel that cannot be made does not.
    for (const Profile::Setting& st : m_profile.settings)
        if (!m_sb.set_setting(st.ns, st.key, st.value)) {
            m_trace.line("sim", "cannot give the terminal the setting " + st.ns + " " + st.key);
            return false;
        }
    if (m_profile.touch_event >= 0) {
        m_touch.reset(new TouchPanelEmu(m_profile.touch_event, m_profile.touch_name,
                                        Emulation::long_size(m_sb.daemon_path())));
        if (!m_touch->ok()) {
            m_trace.line("sim", "no touch panel: " + m_touch->error());
            m_touch.reset();
        } else {
            // A stroke is written at once, its reports stamped over its duration: they
            // are traced when written, so that what the daemon does follows them.
            m_touch->set_callback([this](const std::vector<input::Event>& report) {
                m_trace.line("touch", "<- " + InputText::describe(report));
            });
        }
    }
    if (m_profile.stk3x3x_bus >= 0) {
        m_stk3x3x = std::make_shared<Stk3x3xEmu>();
        // The sensor starts from fixed readings so the daemon's first reads have defined values.
        m_stk3x3x->set_proximity(START_PROXIMITY);
        m_stk3x3x->set_light(START_LIGHT);
        m_stk3x3x->set_callback([this](const Stk3x3xAccess& a) {
            std::string text = m_stk3x3x_text.line(a);
            // Accesses for which m_stk3x3x_text returns an empty line are left out of the trace.
            if (!text.empty())
                m_trace.line_at(terminal_us_of_monotonic(a.t_us), "sensor", text);
        });
        m_stk3x3x->rejects().set_callback(
            [this](const std::string& what) { m_trace.line("sensor", "rejected: " + what); });
        // The emulator is attached to the I2C bus only after its callbacks are set, so its first
        // access is already traced.
        m_sb.i2c(m_profile.stk3x3x_bus).attach(stk3x3x::ADDRESS, m_stk3x3x);
    }
    return true;
}

// Only stores the link and the endpoint list; start_relay, run by start, uses them, and ownership
// of the link passes to the BusRelay there.
void Simulator::relay(int link, const std::vector<std::string>& endpoints)
{
    m_relay_link = link;
    m_relayed = endpoints;
}

bool Simulator::start_relay()
{
    // With no link there is nothing to relay, and this is not a failure.
    if (m_relay_link < 0)
        return true;
    m_relay.reset(new BusRelay(m_relay_link));
    m_relay_link = -1;
    for (const std::string& url : m_relayed) {
        const bus::Endpoint* e = bus::endpoint_named(url);
        std::string why;
        // An endpoint name that is unknown, or a port the relay cannot listen on, aborts start.
        if (!e || !m_relay->listen(e->port, &why)) {
            m_trace.line("sim", "cannot relay " + url + ": " + (e ? why : std::string("no such endpoint")));
            return false;
        }
    }
    // The callback is in place before start, so the first relayed message is already traced.
    m_relay->set_callback([this](const BusRelay::Event& e) { on_relay(e); });
    if (!m_relay->start()) {
        m_trace.line("sim", "cannot start the bus relay");
        return false;
    }
    for (const std::string& url : m_relayed)
        m_trace.line("sim", url + " is relayed to the application on this machine at 127.0.0.1:" +
                                std::to_string(bus::endpoint_named(url)->port));
    return true;
}

// The terminal's half of the relay: requests to the endpoints that applications on this
// machine take, their answers, and what those applications post to the terminal.
void Simulator::on_relay(const BusRelay::Event& e)
{
    // A port with no known endpoint is shown by its number.
    const bus::Endpoint* ep = bus::endpoint_at(e.port);
    std::string url = ep ? ep->path : std::to_string(e.port);
    bus::Split s = bus::split(e.datagram);
    std::string text = BusBody::quote(s.head, 120);
    if (s.has_body && !s.body.empty())
        text += " " + BusBody::flatten(s.body);
    // The terminal's answers to those applications show as the daemon's answers.
    if (!e.inbound && !e.answer)
        m_trace.line("relay", "-> " + url + " on this machine: " + text);
    else if (e.inbound && e.answer)
        m_trace.line("relay", "<- " + url + " on this machine answered: " + text);
    else if (e.inbound)
        m_trace.line("relay", "<- from this machine's 127.0.0.1:" + std::to_string(e.peer) + ": " + text);
}

// The module, and a phone that holds the terminal's key table: a test installation's
// fresh one unless the profile brought its own.
void Simulator::start_ble()
{
    // The key file is written only when reading it gives nothing, so a profile's own key table is
    // kept; a failed write is traced and the phone is still made.
    if (m_sb.read(ble::KEYS_FILE).empty() && !m_sb.write(ble::KEYS_FILE, ble::make_keys(), 0600))
        m_trace.line("sim", std::string("cannot write ") + ble::KEYS_FILE);
    std::vector<std::string> keys = ble::parse_keys(m_sb.read(ble::KEYS_FILE));
    // With no parsed keys the phone is created without a key, and only a trace line records it.
    if (keys.empty())
        m_trace.line("sim", std::string(ble::KEYS_FILE) + " is not a key table: the phone has no key");
    m_ble = std::make_shared<BleEmu>();
    m_phone.reset(new BlePhone(*m_ble, keys));
    m_ble->set_event_callback([this](const BleEvent& e) {
        std::string text = BleText::describe(e);
        if (!text.empty())
            m_trace.line("ble", text);
    });
    m_ble->rejects().set_callback([this](const std::string& what) { m_trace.line("ble", "rejected: " + what); });
    // The module is attached to the I2C bus last, after its callbacks are set.
    m_sb.i2c(m_profile.ble_bus).attach(ble::I2C_ADDR, m_ble);
}

bool Simulator::open_peer(Peer& p)
{
    // Building a BusPeer takes the endpoint's port; a failure leaves p.peer null, which poll
    // skips.
    p.peer.reset(new BusPeer(p.port));
    if (!p.peer->ok()) {
        m_trace.line("sim", "cannot take the bus endpoint " + p.url + " (127.0.0.1:" + std::to_string(p.port) + ")");
        p.peer.reset();
        return false;
    }
    std::string url = p.url;
    p.peer->rejects().set_callback([this, url](const std::string& what) {
        m_trace.line("bus", "rejected at " + url + ": " + what);
    });
    // seen indexes the new peer's message list, so it restarts at 0 whenever a peer is opened
    // again.
    p.seen = 0;
    return true;
}

// The interfaces the profile puts on DHCP: a server at the far end that leases the
// profile's address alone, and the platform's client service, as the platform starts
// it at boot.
bool Simulator::start_dhcp()
{
    // A name in the DHCP list that matches no interface is skipped without a word.
    for (const std::string& name : m_profile.dhcp)
        for (const Interface& i : m_profile.interfaces) {
            if (i.name != name)
                continue;
            std::string error;
            if (name == "eth0" && !m_sb.options().uplink.empty()) {
                // In a building, eth0's far end is a port of the building's LAN, whose
                // own DHCP server leases the address.
                if (!m_net.dhcp_client(name, &error)) {
                    m_trace.line("sim", "cannot put eth0 on DHCP: " + error);
                    return false;
                }
                m_trace.line("sim", "eth0 on DHCP: the building's server leases " + address_of(i.address) +
                                        "; the platform starts its DHCP client");
                continue;
            }
            DhcpPool pool;
            pool.ifname = name;
            pool.first = address_of(i.address);
            pool.last = pool.first;
            pool.router = address_of(i.peer);
            pool.mask = mask_of(i.address);
            if (!m_sb.serve_dhcp(pool) || !m_net.dhcp_client(name, &error)) {
                // serve_dhcp reports no error text, so the message names one only when the DHCP
                // client step filled it in.
                m_trace.line("sim", "cannot put " + name + " on DHCP" + (error.empty() ? "" : ": " + error));
                return false;
            }
            m_trace.line("sim", name + " on DHCP: the server at " + pool.router + " leases " + pool.first +
                                    "; the platform starts its DHCP client");
        }
    return true;
}

bool Simulator::start_daemon()
{
    // The lock keeps poll's try_lock from checking the daemon's exit while it is being started.
    std::lock_guard<std::mutex> lock(m_daemon_mutex);
    pid_t pid = m_sb.start_daemon();
    if (pid < 0) {
        m_trace.line("sim", "cannot start the daemon");
        return false;
    }
    m_daemon_up = true;
    m_daemon_pid = pid;
    // Cleared for each new daemon, so poll traces that daemon's ARP capture once again.
    m_arp_captured = false;
    m_trace.line("sim", "daemon started (pid " + std::to_string(pid) + " in the terminal)");
    return true;
}

void Simulator::shutdown()
{
    // The monitor is joined first, so the poll that follows cannot run alongside it; that poll
    // puts the daemon's last events ahead of "daemon stopped".
    if (m_monitor.joinable()) {
        m_stop = true;
        m_monitor.join();
        poll(false);  // what the daemon did before it is stopped keeps its place
    }
    stop_daemon();
    m_arrivals.stop();
    // m_status is created right after m_logs in start, so its presence shows that the sources poll
    // reads exist; this last poll passes true to flush what is still pending.
    if (m_status)
        poll(true);
    // The emulators' threads end here; their callbacks must not outlive the trace.
    m_sb.gpio().rejects().set_callback(nullptr);
    m_sb.adc().rejects().set_callback(nullptr);
    m_zones.reset();
    m_bridge.reset();
    m_modem.reset();
    m_time.stop();
    for (auto& h : m_lan_hosts)
        h.second->rejects().set_callback(nullptr);
    m_lan_hosts.clear();
    if (m_chip) {
        m_chip->unfollow_power(m_sb.gpio(), m_reader_family);
        m_chip->rejects().set_callback(nullptr);
    }
    if (m_ble) {
        m_sb.i2c(m_profile.ble_bus).detach(ble::I2C_ADDR);
        m_ble->set_event_callback(nullptr);
        m_ble->rejects().set_callback(nullptr);
        m_phone.reset();
        m_ble.reset();
    }
    if (m_stk3x3x) {
        m_sb.i2c(m_profile.stk3x3x_bus).detach(stk3x3x::ADDRESS);
        m_stk3x3x->set_callback(nullptr);
        m_stk3x3x->rejects().set_callback(nullptr);
        m_stk3x3x.reset();
    }
    m_touch.reset();
    m_relay.reset();
    m_peers.clear();
    m_server.reset();
    // The MCU goes before the bus it joined, and the bus loses its callbacks before it is
    // released.
    m_mcu.reset();
    if (m_bus) {
        m_bus->set_callback(nullptr);
        m_bus->rejects().set_callback(nullptr);
        m_bus.reset();
    }
    m_status.reset();
    m_sniffer.reset();
    m_net_capture.clear();
    m_capture.close();
}

// Must be called before start for the network captures to open; MCU and RS-485 frames go to
// m_capture whenever it is open.
bool Simulator::capture(FILE* file)
{
    std::string error;
    if (!m_capture.open(file, &error)) {
        m_trace.line("sim", "cannot write the capture: " + error);
        return false;
    }
    return true;
}

void Simulator::open_net_capture()
{
    // Captures cover loopback and, when a server was found, the interface toward it; one that
    // fails is traced and skipped.
    std::vector<std::string> names = {"lo"};
    if (!m_toward_server.empty())
        names.push_back(m_toward_server);
    // poll walks m_net_capture under the same mutex, so captures cannot be added while it is
    // reading frames.
    std::lock_guard<std::mutex> lock(m_poll_mutex);
    for (const std::string& name : names) {
        std::unique_ptr<UdpCapture> c(new UdpCapture(name, "udp"));
        if (!c->ok()) {
            m_trace.line("sim", "cannot capture on " + name + " (" + c->error() + ")");
            continue;
        }
        m_net_capture.emplace_back(name, std::move(c));
    }
}

void Simulator::monitor()
{
    // m_stop is checked once per round, so shutdown can wait up to one poll plus m_poll_ms.
    while (!m_stop) {
        poll(false);
        m_trace.flush();
        ::poll(nullptr, 0, m_poll_ms);
    }
}

// flush is true only in shutdown's last call, where the log readers and captures are asked to hand
// over what they still hold.
void Simulator::poll(bool flush)
{
    std::lock_guard<std::mutex> lock(m_poll_mutex);
    m_host_offset_us = clock_at_monotonic(host_realtime_us, 0);
    for (Peer& p : m_peers) {
        if (!p.peer)
            continue;
        // messages(p.seen) returns what arrived since the last round, and seen then moves past
        // them.
        std::vector<BusMessage> msgs = p.peer->messages(p.seen);
        for (const BusMessage& m : msgs) {
            // POST is so common that its method is left out of the line; any other method is
            // shown.
            std::string text = "-> " + (m.method == "POST" ? "" : m.method + " ") + m.path;
            std::string body = BusBody::flatten(m.body);
            if (!body.empty())
                text += " " + body;
            m_trace.line_at(terminal_us_of_monotonic(m.t_us), "bus", text);
        }
        p.seen += msgs.size();
    }
    if (m_sniffer)
        m_sniffer->poll([this](const BusPacket& p) { on_control(p); });
    m_time.poll();
    for (auto& c : m_net_capture)
        c.second->poll_frames([this, &c](const uint8_t* data, size_t caplen, int64_t host_us) {
            m_capture.write(CaptureFile::ETHERNET, CaptureFile::ON_INTERFACE, c.first, data, caplen,
                            terminal_us(host_us));
        });
    m_capture.flush(flush);
    // Traced once per daemon start, when the daemon is found capturing ARP itself.
    if (m_arp && !m_arp_captured && daemon_up() && ArpSniffer::terminal_captures()) {
        m_arp_captured = true;
        m_trace.line("sim", "the daemon captures ARP on all interfaces");
    }
    if (m_arp)
        m_arp->poll([this](const std::vector<uint8_t>& f, bool to_terminal, int64_t host_us) {
            // In a building, broadcasts meant for other hosts are dropped so the trace keeps what
            // concerns the terminal.
            if (to_terminal && !m_arp_own.empty() && ArpText::broadcast_for_others(f, m_arp_own))
                return;
            m_trace.line_at(terminal_us(host_us), "arp", (to_terminal ? "<- " : "-> ") + ArpText::describe(f));
        });
    for (const LogLine& l : m_logs->lines(VSIM_COMMAND_LOG, flush))
        m_trace.line_at(terminal_us_of_monotonic(l.t_us), "shell", l.text);
    // Every setting of the clock from inside, with the program and thread that made it.
    std::vector<ClockSet> sets = m_sb.clock_sets();
    // m_clock_sets_seen keeps each clock setting to one line; a setting is stamped with the time
    // it set, in whole milliseconds, so usec 123456 shows as ".123".
    for (size_t i = m_clock_sets_seen; i < sets.size(); i++) {
        const ClockSet& c = sets[i];
        time_t sec = time_t(c.sec);
        struct tm tm;
        char when[48] = "";
        // If localtime_r fails, the date stays empty and only the fraction is printed.
        if (localtime_r(&sec, &tm))
            strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
        char frac[24];
        snprintf(frac, sizeof(frac), ".%03lld", static_cast<long long>(c.usec / 1000));
        m_trace.line_at(c.sec * 1000000 + c.usec, "clock",
                        "set to " + std::string(when) + frac + " by " + (c.by.empty() ? "?" : c.by) + " through " +
                            c.call);
    }
    m_clock_sets_seen = sets.size();
    m_net.poll(flush);
    for (const StatusChange& c : m_status->changes()) {
        // boot_end is written by start itself, so its change is left out.
        if (c.path == "/var/etc/boot_end")
            continue;
        m_trace.line_at(terminal_us_of_monotonic(c.t_us), "file",
                        c.path + (c.removed ? " removed" : " = " + BusBody::quote(c.text, 120)));
    }
    if (m_bridge) {
        std::vector<BridgeDatagram> got = m_bridge->received();
        for (size_t i = m_bridge_seen; i < got.size(); i++)
            m_trace.line_at(terminal_us_of_monotonic(got[i].t_us), "bridge",
                            "<- " + hex(got[i].bytes) + ": " + Rs485Text::describe(false, got[i].bytes));
        // The bridge keeps every datagram it received, and m_bridge_seen marks where the next
        // round begins.
        m_bridge_seen = got.size();
    }
    // The emulator keeps every call, and the input scan makes a thousand a second, so
    // the trace takes them away.
    for (const GpioCall& c : m_sb.gpio().take_calls()) {
        // The zone multiplexer's select lines are switched all the time by the input
        // scan; they would drown everything else.
        if (c.sub.compare(0, 5, "4051_") == 0)
            continue;
        // The supplies the daemon cuts to power-cycle the Ethernet hardware.
        bool ethernet_supply = (c.main == "rk" && c.sub == "usb_eth") ||
                               (c.main == "usbc1" && c.sub == "usb_drv_vbus_gpio") || c.sub == "axp22_dldo1" ||
                               c.sub == "LDO3";
        // A data value of 0 on one of these supplies cuts the emulated Ethernet, and any other
        // value brings it back.
        if (ethernet_supply && (c.cmd == gpio::SET || c.cmd == gpio::LDO)) {
            if (c.data == 0)
                m_net.power_cut();
            else
                m_net.power_back();
        }
        // Only SET and LDO calls are traced, and every other command is dropped.
        if (c.cmd == gpio::SET)
            m_trace.line_at(terminal_us_of_monotonic(c.t_us), "gpio",
                            "-> " + c.main + "/" + c.sub + " = " + std::to_string(c.data) +
                                (c.result < 0 ? " (refused)" : ""));
        else if (c.cmd == gpio::LDO)
            m_trace.line_at(terminal_us_of_monotonic(c.t_us), "gpio",
                            "-> regulator " + c.sub + " " + std::to_string(c.data) + " mV");
    }
    trace_rf();
    for (const LogLine& l : m_logs->lines(VSIM_MISSING_INTERFACES_LOG, flush))
        m_missing_interface = l.text;
    for (const LogLine& line : m_logs->lines(VSIM_DAEMON_STDERR, flush)) {
        const std::string& l = line.text;
        int64_t at = terminal_us_of_monotonic(line.t_us);
        // The daemon's report of an interface query names no interface.
        if (!m_missing_interface.empty() && l.size() > 16 && l.compare(l.size() - 16, 16, ": No such device") == 0)
            m_trace.line_at(at, "stderr", l + "  (" + m_missing_interface + ": this terminal has no such interface)");
        else
            m_trace.line_at(at, "stderr", l);
    }
    for (const LogLine& l : m_logs->lines(VSIM_DAEMON_STDOUT, flush))
        m_trace.line_at(terminal_us_of_monotonic(l.t_us), "stdout", l.text);
    // try_lock lets poll skip this check instead of blocking while start_daemon or stop_daemon
    // hold the mutex.
    std::unique_lock<std::mutex> daemon(m_daemon_mutex, std::try_to_lock);
    if (daemon.owns_lock() && m_daemon_up) {
        int code = m_sb.wait_daemon(0);
        // wait_daemon(0) gives a code of 0 or more only when the daemon has ended; a code above
        // 128 is shown as a signal, so 137 prints "(signal 9)".
        if (code >= 0) {
            m_daemon_up = false;
            m_trace.line("sim", "the daemon ended with exit code " + std::to_string(code) +
                                    (code > 128 ? " (signal " + std::to_string(code - 128) + ")" : ""));
        }
    }
}

int64_t Simulator::terminal_us(int64_t host_us)
{
    // The offset is the one m_time gives for that moment, so host stamps follow any change made to
    // the terminal's clock.
    return host_us + m_time.offset_at(host_us);
}

int64_t Simulator::terminal_us_of_monotonic(int64_t monotonic)
{
    // The monotonic stamp first becomes host real time through m_host_offset_us, and then terminal
    // time.
    return terminal_us(monotonic + m_host_offset_us.load());
}

void Simulator::trace_rf()
{
    if (!m_chip)
        return;
    for (const RfExchange& e : m_chip->take_exchanges()) {
        // Type A and type B exchanges keep separate sets: index 0 and index 1.
        std::set<std::string>& seen = m_rf_seen[e.type_b ? 1 : 0];
        std::string cmd = Pn512Text::command(e);
        // An unanswered, unauthenticated REQA or REQB means the field is empty, so the set is
        // cleared and the next card's exchanges are traced afresh.
        if (e.answers == 0 && !e.authent && (cmd == "REQA" || cmd == "REQB")) {
            seen.clear();
            continue;
        }
        std::string text = Pn512Text::describe(e);
        // Each distinct description is traced once between empty polls, so a card held still shows
        // its exchange one time and not on every poll.
        if (seen.insert(text).second)
            m_trace.line_at(terminal_us_of_monotonic(e.t_us), "rf", text);
    }
}

void Simulator::on_frame(const McuFrame& f)
{
    int64_t at = terminal_us_of_monotonic(f.t_us);
    // The frame goes to the capture file with the same stamp as its trace line.
    m_capture.write(CaptureFile::MCU_LINE, f.to_mcu ? CaptureFile::FROM_TERMINAL : CaptureFile::TO_TERMINAL,
                    m_profile.mcu_port, f.raw.data(), f.raw.size(), at);
    std::string text = f.to_mcu ? "-> " : "<- ";
    if (f.code < 0) {
        text += "not a frame: " + std::to_string(f.raw.size()) + " bytes " + hex(f.raw);
    } else {
        bool w350 = m_profile.w350;
        const char* name = mcu::name(w350, f.code);
        // A code mcu::name does not know is shown by its number.
        text += name ? name : "? (code " + std::to_string(f.code) + ")";
        std::string what = McuText::describe(w350, f.to_mcu, f.code, f.payload);
        if (!what.empty())
            text += " " + what;
        // A bad check byte is reported in preference to a wrong sync byte, and with the raw bytes.
        if (!f.valid)
            text += " (bad check byte: " + hex(f.raw) + ")";
        else if (f.sync != mcu::sync_of(w350))
            text += " (other variant's sync byte)";
    }
    m_trace.line_at(at, "mcu", text);
}

void Simulator::on_rs485(const Rs485Event& e)
{
    int64_t at = terminal_us_of_monotonic(e.t_us);
    m_capture.write(CaptureFile::RS485_BUS, e.from_terminal ? CaptureFile::FROM_TERMINAL : CaptureFile::TO_TERMINAL,
                    "rs485", e.bytes.data(), e.bytes.size(), at);
    m_trace.line_at(at, "rs485",
                    (e.from_terminal ? "-> " : "<- ") + Rs485Text::describe(e.from_terminal, e.bytes));
}

void Simulator::on_datagram(const ServerDatagram& d, const std::string& what)
{
    // An outgoing datagram goes from the server to the terminal, so it gets "<-" in the trace.
    std::string text = (d.outgoing ? "<- " : "-> ") + what;
    std::string more = ServerText::details(d);
    if (!more.empty())
        text += ": " + more;
    // Another sender than the terminal is worth knowing about.
    if (!d.outgoing && !d.peer.empty() && d.peer != m_terminal)
        text += " (from " + d.peer + ")";
    // Datagrams carry a wall-clock stamp and are traced with it unconverted.
    m_trace.line_at(d.wall_us, "server", text);
}

void Simulator::on_control(const BusPacket& p)
{
    std::string body = BusBody::flatten(p.body);
    // A code of 0 is shown as an unreadable answer, and an empty path as "a request".
    std::string text = p.answer ? "-> " + (p.code ? std::to_string(p.code) : std::string("unreadable answer")) +
                                      " answers " + (p.path.empty() ? "a request" : p.path)
                                : "<- " + p.path;
    if (!body.empty())
        text += " " + body;
    m_trace.line_at(terminal_us(p.host_us), "bus", text);
}

// An error goes out at once, after what the sources have to say so far.
void Simulator::error(const std::string& why)
{
    // The same m_status guard as in shutdown applies before poll is called here.
    if (m_status)
        poll(false);
    m_trace.plain("error: " + why);
}

int Simulator::execute(const std::string& line)
{
    return m_commands->execute(line);
}

// Turning a peer off frees its port for a real application; turning it on again gives FAILED if
// that port is still taken, and an unknown url gives BAD.
int Simulator::set_peer(const std::string& url, bool on)
{
    for (Peer& p : m_peers) {
        if (p.url != url)
            continue;
        // The lock keeps poll from walking a peer while it is being replaced.
        std::lock_guard<std::mutex> lock(m_poll_mutex);
        if (!on) {
            p.peer.reset();
            m_trace.line("sim", p.url + " is left to a real application (127.0.0.1:" + std::to_string(p.port) + ")");
            return OK;
        }
        if (p.peer)
            return OK;
        if (!open_peer(p))
            return FAILED;
        m_trace.line("sim", p.url + " is emulated again");
        return OK;
    }
    return BAD;
}

// The list also holds endpoints that start left free or to the relay.
std::vector<std::string> Simulator::peer_urls() const
{
    std::vector<std::string> urls;
    for (const Peer& p : m_peers)
        urls.push_back(p.url);
    return urls;
}

// True only while a BusPeer holds the endpoint's port.
bool Simulator::peer_emulated(const std::string& url) const
{
    for (const Peer& p : m_peers)
        if (p.url == url)
            return p.peer != nullptr;
    return false;
}

// True only for an endpoint given to relay(), and only once start_relay has created the relay.
bool Simulator::peer_relayed(const std::string& url) const
{
    for (const std::string& r : m_relayed)
        if (r == url)
            return m_relay != nullptr;
    return false;
}

bool Simulator::daemon_up()
{
    std::lock_guard<std::mutex> lock(m_daemon_mutex);
    return m_daemon_up;
}

pid_t Simulator::daemon_pid()
{
    std::lock_guard<std::mutex> lock(m_daemon_mutex);
    // Gives -1 while no daemon is running.
    return m_daemon_up ? m_daemon_pid : -1;
}

bool Simulator::stop_daemon()
{
    std::lock_guard<std::mutex> lock(m_daemon_mutex);
    // Returns false when poll has already seen the daemon end, and then writes nothing to the
    // trace.
    if (!m_daemon_up)
        return false;
    m_sb.stop_daemon();
    m_daemon_up = false;
    m_trace.line("sim", "daemon stopped");
    return true;
}

}  // namespace vsim
