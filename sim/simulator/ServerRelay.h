#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerEmu.h"
#include "WakePipe.h"

namespace vsim {

// The building's server as a relay to a building-management server on this machine.
// A socket at the server's address and port on the building's bridge takes each
// terminal's datagrams and sends them on from a socket of that terminal's own, made
// on this machine before the building left its network namespace and connected to
// the real server; so the real server tells the terminals apart by their ports, and
// what it sends to a terminal's port (answers, text messages, card lists) goes to that
// terminal from the server's address. Every datagram is handed to the trace as the
// emulated server's are. Nothing else crosses: the sockets on this machine take only
// the real server's datagrams.
class ServerRelay {
public:
    // address: the server's on the bridge; terminals[i] (an address without prefix)
    // is served through outside[i] (connected UDP sockets, taken over).
    ServerRelay(const std::string& address, int port, const std::vector<std::string>& terminals,
                const std::vector<int>& outside);
    ~ServerRelay();
    ServerRelay(const ServerRelay&) = delete;
    ServerRelay& operator=(const ServerRelay&) = delete;

    bool ok() const { return m_inside >= 0 && m_thread.joinable(); }
    using Tap = std::function<void(const ServerDatagram&, const std::string& what)>;
    void set_trace(Tap tap);

    enum { MAX_DATAGRAM = 65536 };

private:
    void loop();
    void tap(const std::vector<uint8_t>& bytes, bool outgoing, const std::string& peer, int port);

    int m_inside = -1;
    int m_port;
    std::vector<std::string> m_terminals;
    std::vector<int> m_outside;
    std::vector<int> m_terminal_port;  // each terminal's source port, 0 until it sent
    std::mutex m_mutex;                // m_tap
    Tap m_tap;
    WakePipe m_wake;
    std::thread m_thread;
};

}  // namespace vsim
