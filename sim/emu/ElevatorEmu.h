#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RejectLog.h"
#include "ServerEmu.h"
#include "WakePipe.h"

namespace vsim {

class Sandbox;

// One command as an elevator controller decoded it.
struct ElevatorCommand {
    ServerDatagram datagram;
    std::string host;     // the sender's identity
    uint8_t factory = 0;   // server::ELEVATOR_FACTORY
    uint8_t function = 0;  // server::PERMIT or server::APPOINT
    uint8_t data[server::ELEVATOR_DATA] = {};
    bool check_ok = false;  // byte 7 is (sum of bytes 0 to 6) XOR the function's lead byte
    // Decoded from the data bytes.
    int floor = -1;      // BCD floor of byte 5
    int family = -1;     // BCD family of byte 6
    int elevator = -1;   // appoint: byte 1 - 1
    int direction = -1;  // appoint: byte 2
};

// An elevator controller on its own address in the sandbox's LAN namespace, UDP
// 8300. It never answers; it records every command it gets, and what a controller
// would not take (a byte that the protocol fixes set otherwise, a bad check byte, a
// size other than 512) is in rejects().
class ElevatorEmu {
public:
    // Adds address/prefix to the LAN namespace's device lan_dev (the far end of the
    // terminal's eth0 is "eth0-lan") when it is not there yet, and binds address:port.
    ElevatorEmu(Sandbox& sb, const std::string& address, const std::string& lan_dev = "eth0-lan", int prefix = 24,
                int port = server::PORT);
    ~ElevatorEmu();
    ElevatorEmu(const ElevatorEmu&) = delete;
    ElevatorEmu& operator=(const ElevatorEmu&) = delete;

    bool ok() const { return m_socket >= 0; }
    const std::string& address() const { return m_address; }

    std::vector<ElevatorCommand> commands() const;
    size_t count() const;
    bool wait(ElevatorCommand* out, int timeout_ms, size_t from = 0);
    void set_trace(std::function<void(const ElevatorCommand&, const std::string& what)> fn);

    RejectLog& rejects() { return m_rejects; }

    static ElevatorCommand decode(const ServerDatagram& d);
    static std::string describe(const ElevatorCommand& c);  // "permit floor 12 flat 3" ...
    // What a controller finds wrong in a datagram, one sentence each; none when it
    // takes it.
    static std::vector<std::string> faults(const ServerDatagram& d);

private:
    void loop();

    std::string m_address;
    int m_socket = -1;
    WakePipe m_wake;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<ElevatorCommand> m_commands;
    std::function<void(const ElevatorCommand&, const std::string&)> m_trace;
    RejectLog m_rejects{"elevator"};
};

}  // namespace vsim
