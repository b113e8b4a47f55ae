#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildingDhcp.h"
#include "BuildingPlan.h"
#include "QuitWatch.h"
#include "ServerEmu.h"
#include "ServerRelay.h"
#include "Trace.h"
#include "WakePipe.h"

namespace vsim {

class Sandbox;

// A building in the simulator, run inside Sandbox::building: every terminal of the
// plan is a sandbox of its own with its own Simulator, in a process of its own, on the
// building's LAN, and the building server (one ServerEmu for them all, with the
// address directory of the whole building) is here, on the building's bridge. One
// trace shows everything: each terminal hands its lines over a socket pair and they
// appear with its name; the server's datagrams appear under "server" with the
// terminal each came from or went to. A command line that begins with a terminal's
// name is that terminal's command; "server ..." commands the building server, and
// help, expect, wait and quit are the building's own.
class Building {
public:
    // quit_fd: becomes readable when the building is asked to end (a signal).
    Building(const BuildingPlan& plan, Trace& trace, int quit_fd);
    // Only the lines of these terminals (a name, or a prefix and '*': "door-*") reach
    // the screen, with the server's about them and the building's own; the log gets
    // every line. Empty: every terminal's.
    void only(const std::vector<std::string>& names);
    // Before start(): the building's server is a real one on this machine at where
    // ("127.0.0.1:8300"), reached through outside[i] for terminal i (connected UDP
    // sockets made in this machine's network namespace, taken over): see ServerRelay.
    void serve_through(const std::string& where, const std::vector<int>& outside);
    ~Building();
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;

    // Starts the terminals and then the server; call it while this process has one
    // thread. False, with the reason in the trace, when the building cannot be made.
    bool start();
    // One line of the command language: Simulator::OK, FAILED, BAD or QUIT.
    int execute(const std::string& line);
    bool quit_requested() { return m_quit.requested(); }
    // Over every terminal so far: the heartbeats the server took, those it answered,
    // and those it answered after the terminal's wait for the answer was over.
    void heartbeat_counts(int* heard, int* answered, int* late);
    // Ends every terminal (each ends its daemon and emulators) and the server. Returns 0,
    // or 1 when a terminal ended with another exit code than 0 (a sanitizer reported in
    // its daemon, it could not start, it was killed), which the trace names.
    int shutdown();

    // POLL_MS: each terminal's trace period (Simulator::set_poll_ms); a hundred
    // terminals polling every 20 ms would take a core between them.
    // SUMMARY_MS: a summary line of what the server took, by profile, this often.
    // HEARTBEAT_WAIT_MS: how long a terminal waits for a heartbeat's answer.
    enum {
        MAX_MESSAGE = 65536,
        END_TIMEOUT_MS = 20000,
        POLL_MS = 100,
        SUMMARY_MS = 60000,
        HEARTBEAT_WAIT_MS = 100,
        HEARTBEATS_TIMEOUT_MS = 60000,
    };

private:
    struct Member {
        const BuildingTerminal* plan;
        pid_t pid = -1;
        int link = -1;  // the socket pair's end toward the terminal
        int quit = -1;  // closing it asks the terminal to end
        bool ended = false;
        bool answered = false;
        bool ready = false;  // its simulator said so
        int result = 0;
    };

    static int run_terminal(Sandbox& sb, const BuildingTerminal& t, int link, int quit);
    void reader();
    void take(Member& m, const std::string& message);
    int to_terminal(Member& m, const std::string& line);
    int server_command(const std::vector<std::string>& w);
    int server_card(const std::vector<std::string>& w);
    void on_datagram(const ServerDatagram& d, const std::string& what);
    std::string padded(const std::string& name) const;
    std::string name_at(const std::string& address) const;
    int bad(const std::string& usage);
    bool pause_ms(int ms) { return m_quit.pause_ms(ms); }

    const BuildingPlan& m_plan;
    Trace& m_trace;
    QuitWatch m_quit;
    size_t m_width = 7;
    std::vector<Member> m_members;
    std::mutex m_mutex;  // the members' ended, answered and result
    std::condition_variable m_cond;
    std::thread m_reader;
    std::optional<WakePipe> m_wake;  // made after the forks, so that no terminal holds it
    std::unique_ptr<ServerEmu> m_server;
    BuildingDhcp m_dhcp;            // for the terminals on DHCP
    std::string m_outside_at;       // the real server's address on this machine, or ""
    std::vector<int> m_outside;     // until start() hands them to the relay
    std::unique_ptr<ServerRelay> m_relay;
    // What the server took from each terminal and gave it.
    struct Tally {
        int heartbeats = 0;
        int answered = 0;  // heartbeats the server answered
        int late = 0;      // answered after the terminal's wait for the answer
        int raised = 0;
        int cancelled = 0;
        int calls = 0;
        int card_logs = 0;
        int card_adds = 0;
    };
    void summarise();
    bool shown(const std::string& source, const std::string& text);
    int only_command(const std::vector<std::string>& w);
    int heartbeats_command(const std::vector<std::string>& w);

    std::mutex m_tally_mutex;
    std::condition_variable m_tally_cond;
    std::map<std::string, Tally> m_tally;         // since the start
    std::map<std::string, Tally> m_minute;        // since the last summary
    std::map<std::string, int64_t> m_heard_us;    // each terminal's last heartbeat's arrival
    int64_t m_summary_us = 0;                     // CLOCK_MONOTONIC of the next summary
    std::mutex m_only_mutex;
    std::vector<std::string> m_only;  // the terminals shown, "NAME" or "PREFIX*"; empty: all
    uint32_t m_seq = 0;
    int64_t m_started_us = 0;  // CLOCK_MONOTONIC when start began
    size_t m_ready = 0;        // terminals ready, under m_mutex
};

}  // namespace vsim
