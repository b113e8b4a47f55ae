#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vsim {

// The front panel's web server, on this machine's 127.0.0.1 (the simulator runs in the
// sandbox's network namespace; a link connects the two, see PanelLink). It serves the
// page's files, pushes the trace and the panel's state to every open page as
// server-sent events, and passes the page's command lines to the simulator.
//
// Only this machine's pages may use it: a request must name 127.0.0.1 or localhost as
// its host (another name is a page of another site reaching it through its own
// address), and a command must come as JSON, which a page of another origin cannot send
// without the permission this server never gives.
class PanelServer {
public:
    // link: one end of a SOCK_SEQPACKET pair, taken over; www: the page's directory.
    PanelServer(int link, const std::string& www);
    ~PanelServer();
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;

    // Binds 127.0.0.1:port (0: a free port); false (and why) when it cannot.
    bool listen(int port, std::string* error);
    int port() const { return m_port; }
    bool start();
    void stop();

    // A command waits this long for its result; the trace keeps this many lines for a
    // page opened later; an idle event stream gets a comment this often, so that a page
    // that has gone is noticed.
    enum { COMMAND_TIMEOUT_MS = 60000, KEEP_LINES = 2000, KEEP_ALIVE_MS = 2000 };

private:
    struct Event {
        uint64_t seq;
        std::string text;
    };

    void routes();
    bool local_host(const std::string& host) const;
    void read_link();
    // The result byte of a command line (PanelWire's Result), or -1 without one.
    int command(const std::string& line);
    // The events after *next (trace lines, and the state when it changed since
    // *state_seen) as server-sent events; waits for some up to KEEP_ALIVE_MS. False
    // when the server is stopping.
    bool events(uint64_t* next, uint64_t* state_seen, std::string* out);

    int m_link;
    std::string m_www;
    int m_port = -1;
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_http_thread;
    std::thread m_link_thread;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stop = false;
    bool m_link_open = true;
    std::deque<Event> m_lines;
    uint64_t m_next_seq = 1;
    std::string m_state;
    uint64_t m_state_version = 0;
    uint32_t m_next_id = 1;
    std::map<uint32_t, int> m_results;  // request number -> result, -1 while waiting
    std::mutex m_send_mutex;            // one command written to the link at a time
};

}  // namespace vsim
