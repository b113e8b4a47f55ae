#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BridgeClient.h"
#include "ArpHost.h"
#include "ArpSniffer.h"
#include "ArrivalThread.h"
#include "BusPeer.h"
#include "BusRelay.h"
#include "BusSniffer.h"
#include "CaptureFile.h"
#include "Replay.h"
#include "Commands.h"
#include "LogWatch.h"
#include "McuEmu.h"
#include "ModemAtEmu.h"
#include "BleEmu.h"
#include "BlePhone.h"
#include "Pn512Emu.h"
#include "Profile.h"
#include "QuitWatch.h"
#include "Rs485Bus.h"
#include "Sandbox.h"
#include "ServerEmu.h"
#include "StatusWatch.h"
#include "TerminalNet.h"
#include "TerminalTime.h"
#include "Stk3x3xEmu.h"
#include "Stk3x3xText.h"
#include "TouchPanelEmu.h"
#include "Trace.h"
#include "UdpCapture.h"
#include "UsbBus.h"
#include "ZoneInputsEmu.h"

namespace vsim {

// The simulated terminal, run inside the sandbox: puts a profile's files in place,
// plays every peer of the daemon (the MCU, the building server, an application at
// every bus endpoint), starts the real daemon, traces what crosses each boundary
// and carries out the commands of a person or a script.
class Simulator {
public:
    // Results of one command.
    enum { OK = 0, FAILED = 1, BAD = 2, QUIT = 3 };

    // quit_fd: becomes readable when the simulator is asked to end (a signal).
    Simulator(Sandbox& sb, const Profile& profile, Trace& trace, int quit_fd);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Before start(): the endpoints that applications on this machine take ("/ui"),
    // reached through the other half of a bus relay at the far end of link (a
    // SOCK_SEQPACKET socket, taken over).
    void relay(int link, const std::vector<std::string>& endpoints);
    // Before start(): how often the trace takes what the emulators, the sandbox's logs
    // and the terminal's files recorded (POLL_MS); each line keeps the time it
    // happened, so a longer period only delays it. A building of many terminals polls
    // less often to leave the machine to the daemons.
    void set_poll_ms(int ms) { m_poll_ms = ms; }
    // free: endpoints left to a real application ("/ui"). False when the terminal
    // could not be made (the reason is in the trace).
    bool start(const std::vector<std::string>& free);
    // One line of the command language.
    int execute(const std::string& line);
    // Ends the daemon and every emulator; the trace gets what they still said.
    void shutdown();
    bool quit_requested() { return m_quit.requested(); }
    // The running daemon's pid in the terminal (its /proc entry), or -1.
    pid_t daemon_pid();
    // Writes everything the simulator sees from now on to file (taken over), a capture
    // for Wireshark: the datagrams on the terminal's loopback interface and on its
    // interface toward the server, the MCU's frames and the RS485 bus. False, with the
    // reason in the trace, when it cannot; then nothing is captured.
    bool capture(FILE* file);
    // The capture that the replay command plays; it must outlive the simulator.
    void set_replay(const Replay* replay) { m_replay = replay; }

    enum { EXPECT_TIMEOUT_MS = 5000, READY_TIMEOUT_MS = 20000, READ_ANSWER_MS = 2000, POLL_MS = 20 };
    enum { WAIT_MAX_MS = 3600000 };  // the longest wait or expect of a script
    // The scene the proximity and light sensor starts with: nothing near, daylight.
    enum { START_PROXIMITY = 0, START_LIGHT = 20000 };

private:
    friend class BoardCommands;
    friend class CardCommands;
    friend class ClockCommands;
    friend class CommandTopic;
    friend class Commands;
    friend class KeyCommands;
    friend class NetworkCommands;
    friend class RequestCommands;
    friend class SessionCommands;
    friend class PanelLink;

    struct Peer {
        std::string url;
        int port;
        std::unique_ptr<BusPeer> peer;
        size_t seen = 0;
    };

    void error(const std::string& why);
    bool open_peer(Peer& p);
    bool start_relay();
    void on_relay(const BusRelay::Event& e);
    // Takes the emulated application at url away (on false) or back: OK, FAILED, or BAD
    // for an endpoint that has none.
    int set_peer(const std::string& url, bool on);
    std::vector<std::string> peer_urls() const;
    bool peer_emulated(const std::string& url) const;
    bool peer_relayed(const std::string& url) const;
    bool start_dhcp();
    bool start_daemon();
    bool stop_daemon();  // false when it was not running
    bool daemon_up();
    void on_frame(const McuFrame& f);
    void on_rs485(const Rs485Event& e);
    void on_datagram(const ServerDatagram& d, const std::string& what);
    void on_control(const BusPacket& p);
    // Opens the network side of the capture: called by start() once the interfaces are
    // known.
    void open_net_capture();
    bool start_sensors();
    void start_ble();
    void monitor();
    void poll(bool flush);
    void trace_rf();
    // The terminal's time at a moment of the host's real-time clock, or of its
    // CLOCK_MONOTONIC: by the offset of the terminal's clock then, so that an event
    // traced after the clock moved keeps the time it happened at.
    int64_t terminal_us(int64_t host_us);
    int64_t terminal_us_of_monotonic(int64_t monotonic_us);
    // The host's real-time clock less its CLOCK_MONOTONIC, taken again at each poll (it
    // moves only when the host's clock is set): every monotonic stamp is converted by
    // the same reading, so that events keep their order whatever thread converts them.
    std::atomic<int64_t> m_host_offset_us{0};
    // Sleeps, but wakes at once when the simulator is asked to end.
    bool pause_ms(int ms) { return m_quit.pause_ms(ms); }

    Sandbox& m_sb;
    const Profile& m_profile;
    Trace& m_trace;
    QuitWatch m_quit;
    std::string m_terminal;  // the terminal's address on the server's LAN

    // The MCU's RS485 bus with the profile's slave IO boards; it outlives the MCU.
    std::unique_ptr<Rs485Bus> m_bus;
    std::unique_ptr<McuEmu> m_mcu;
    // The alarm zones and inputs wired to the processor's GPIO lines.
    std::unique_ptr<ZoneInputsEmu> m_zones;
    // A local application on the UART bridge: what it hears is traced, what a person
    // types it sends.
    std::unique_ptr<BridgeClient> m_bridge;
    size_t m_bridge_seen = 0;
    size_t m_clock_sets_seen = 0;  // the terminal's own clock settings traced so far
    std::shared_ptr<Pn512Emu> m_chip;  // the card reader, when the profile has one
    int m_reader_family = 0;           // the family whose line powers it
    // The radio exchanges traced since a poll of each type found no card: a card held
    // to the reader repeats them every pass, and is shown once.
    std::set<std::string> m_rf_seen[2];
    // The door station's Bluetooth module and a phone beside it, when the profile has one.
    std::shared_ptr<BleEmu> m_ble;
    std::unique_ptr<BlePhone> m_phone;
    std::unique_ptr<ServerEmu> m_server;
    std::unique_ptr<TouchPanelEmu> m_touch;
    std::shared_ptr<Stk3x3xEmu> m_stk3x3x;
    Stk3x3xText m_stk3x3x_text;  // on the device server's thread only
    std::vector<Peer> m_peers;
    int m_relay_link = -1;
    std::vector<std::string> m_relayed;  // endpoints taken by applications on this machine
    std::unique_ptr<BusRelay> m_relay;
    // The command log, the daemon's standard error and output, and the interfaces the
    // daemon asked about that this terminal lacks, as the interposition library logs
    // them; the last of those names what a "No such device" was about.
    std::unique_ptr<LogWatch> m_logs;
    std::string m_missing_interface;
    std::unique_ptr<StatusWatch> m_status;
    std::unique_ptr<BusSniffer> m_sniffer;
    TerminalNet m_net;
    TerminalTime m_time;
    // Reads the logs (the daemon's, the DHCP clients') and the status files as they
    // change, to stamp them then; it ends before any of them.
    ArrivalThread m_arrivals;
    const Replay* m_replay = nullptr;
    std::string m_toward_server;  // the terminal's interface toward the server
    CaptureFile m_capture;
    // The interfaces whose frames go to the capture, each with its name; under m_poll_mutex.
    std::vector<std::pair<std::string, std::unique_ptr<UdpCapture>>> m_net_capture;
    // The LAN's ARP, traced, and the hosts that the lan command puts at eth0's far end,
    // one for each role ("intruder", "terminal" ...), made when first needed.
    std::unique_ptr<ArpSniffer> m_arp;
    // In a building, eth0's address: every terminal hears every other's broadcasts, and
    // each shows once, in its sender's trace and in that of the terminal it asks about.
    std::string m_arp_own;
    std::atomic<bool> m_arp_captured{false};  // the running daemon's capture was seen open
    std::map<std::string, std::unique_ptr<ArpHost>> m_lan_hosts;
    ArpHost* lan_host(const std::string& role, const arp::Mac& mac, const arp::Ip4& ip);
    UsbBus m_usb;  // the command thread's only
    std::shared_ptr<ModemAtEmu> m_modem;  // on the AT port of the plugged modem's profile

    std::mutex m_poll_mutex;     // one poll at a time: the monitor's and a final one
    std::mutex m_daemon_mutex;   // the sandbox's daemon calls come from two threads
    bool m_daemon_up = false;
    pid_t m_daemon_pid = -1;
    std::thread m_monitor;
    std::atomic<bool> m_stop{false};
    int m_poll_ms = POLL_MS;
    std::unique_ptr<Commands> m_commands;
};

}  // namespace vsim
