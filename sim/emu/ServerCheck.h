#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ServerEmu.h"

namespace vsim {

// What the terminal sends to the building server, checked as the server takes it:
// cid, sending port, type, a command the terminal may send, 512 bytes of record and
// zeros, the host field and the fixed bytes of each record; an answer of the terminal
// must be the echo of a request the server sent (its first 512 bytes, type 2), and a
// card-list upload must answer a list request with pages of the right sizes in
// sequence. Each fault is one sentence naming the datagram.
class ServerCheck {
public:
    // A datagram the server sends to the terminal, before it goes: the echo of a
    // request may come back before send returns.
    void sent(const std::vector<uint8_t>& bytes);
    // A datagram of the terminal: the faults the server finds in it, none when it
    // takes it.
    std::vector<std::string> received(const ServerDatagram& d);

    // An identity field named name (host, from): a non-empty string of visible
    // characters, its NUL within the field, zeros after it. Empty when it is one.
    static std::string identity_fault(const char* field, const char* name);

    // Echoes the check still waits for at most; older ones are forgotten (a request
    // that the terminal took as the answer of its own request is never echoed). A flood
    // of thousands of requests is echoed one a loop turn, its first ones long after the
    // last is sent.
    enum { MAX_ECHOES = 4096 };

private:
    void echo(const ServerDatagram& d, const std::string& what, std::vector<std::string>* faults);
    void request(const ServerDatagram& d, const std::string& what, std::vector<std::string>* faults);
    void page(const ServerDatagram& d, const std::string& what, std::vector<std::string>* faults);

    std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_echoes;  // the echoes due, as they must read
    int m_list_requests = 0;                    // list requests not yet answered
    // The upload under way.
    bool m_uploading = false;
    uint32_t m_next_idx = 0;
    uint32_t m_max = 0;
    uint32_t m_total = 0;
    bool m_have_seq = false;
    uint32_t m_last_seq = 0;
};

}  // namespace vsim
