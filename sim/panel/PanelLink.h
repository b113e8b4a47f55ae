#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "WakePipe.h"

namespace vsim {

class Simulator;
class Trace;

// The simulator's end of the front panel's link (the web server runs on this machine,
// outside the sandbox): it passes on every trace line as it is written, carries out
// the panel's command lines with the simulator's own command language, and sends what
// the panel shows (the profile's devices, the MCU's outputs, the alarm inputs and
// zones, the slave boards, the extended-IO units' zones, the lock board's channels,
// the status files) whenever that changes. Everything happens on the link's own thread.
class PanelLink {
public:
    // link: one end of a SOCK_SEQPACKET pair, taken over; the trace is tapped from
    // start() to stop().
    PanelLink(int link, Trace& trace);
    ~PanelLink();
    PanelLink(const PanelLink&) = delete;
    PanelLink& operator=(const PanelLink&) = delete;

    bool start();
    // Commands and state from now on (sim started), or no more (null; waits for a
    // command under way, so that the simulator can be shut down after it).
    void attach(Simulator* sim);
    void stop();

    // A line longer than this is cut; lines beyond KEEP_LINES that the link could not
    // pass on yet are dropped, oldest first, and counted.
    enum { MAX_LINE = 4096, KEEP_LINES = 20000, MAX_FILES = 64, MAX_FILE_TEXT = 1024 };

private:
    void loop();
    void on_line(const std::string& line);
    bool send(uint8_t kind, const std::string& body);
    void pass_lines();
    void command(const uint8_t* data, size_t n);
    void send_state();
    std::string state();

    int m_link;
    Trace& m_trace;
    WakePipe m_wake;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    std::mutex m_lines_mutex;
    std::deque<std::string> m_lines;
    uint64_t m_dropped = 0;

    std::mutex m_sim_mutex;  // held while the simulator is used
    Simulator* m_sim = nullptr;
    std::string m_state;  // the last state sent
    bool m_zones_scanned = false;  // the daemon scans the zones wired to the processor
};

}  // namespace vsim
