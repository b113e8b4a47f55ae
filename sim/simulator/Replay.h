#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace vsim {

class ServerEmu;
class Trace;
struct UdpDatagram;

// A session captured on a real terminal (tcpdump of its server and bus traffic), or by
// the simulator, played again into the simulated terminal: the peers' side of it, the
// building server's requests and the applications' requests to the daemon's bus
// endpoint, goes to the daemon at the captured pace, and each answer the daemon gives
// is compared with the one the capture holds. A field report so becomes a session that
// runs again, and the trace says where today's daemon answers otherwise.
class Replay {
public:
    enum Kind { SERVER_REQUEST, CONTROL_REQUEST };

    struct Step {
        Kind kind = SERVER_REQUEST;
        int64_t at_us = 0;  // capture time, from the first step
        std::string what;   // "text message", "/control/led"
        std::vector<uint8_t> bytes;  // what the peer sent, as it was sent
        bool answered = false;       // the capture holds the terminal's answer
        std::vector<uint8_t> answer;
    };

    // A wait longer than this between two steps is cut to it: a capture of hours
    // replays in minutes (time-bound behaviour of the daemon, such as its heartbeat,
    // then runs on its own clock).
    enum { GAP_MAX_MS = 5000, SERVER_ANSWER_WAIT_MS = 1000 };

    // Reads a capture (taken over) of Ethernet frames, Linux cooked frames (tcpdump -i
    // any), raw IPv4 packets or the simulator's own records. The terminal is the sender
    // of the first heartbeat, the server its receiver. False, with the reason in
    // *error, when the file is no capture or holds no heartbeat.
    bool load(FILE* file, std::string* error);

    const std::vector<Step>& steps() const { return m_steps; }
    const std::string& terminal() const { return m_terminal; }
    const std::string& server() const { return m_server; }

    // Plays every step into the terminal (server: the building server's emulator, or
    // null when the profile has none) and traces each result under "replay"; pause
    // waits between steps and returns false when the simulator is to end. Returns the
    // number of steps whose answer differs from the captured one.
    int play(ServerEmu* server, Trace& trace, const std::function<bool(int ms)>& pause) const;

    // How two answers differ, in words; an empty text when they are equal.
    static std::string difference(const std::vector<uint8_t>& captured, const std::vector<uint8_t>& now,
                                  bool text);

private:
    struct Seen {
        std::string src, dst;
        int src_port, dst_port;
        std::vector<uint8_t> payload;
        int64_t t_us;
    };
    void build(const std::vector<Seen>& seen);

    std::string m_terminal;
    std::string m_server;
    std::vector<Step> m_steps;
};

}  // namespace vsim
