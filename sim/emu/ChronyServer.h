#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace vsim {

class Sandbox;

// A real NTP server, Debian's chronyd, serving one UDP port at an address of the
// sandbox's LAN namespace: the building server's time service. It runs inside the
// sandbox without the interposition library, so it serves the host's own clock, and
// with -x, so it never tries to set any clock; its own stratum comes from its local
// clock ("local stratum"), as a server without upstream sources has it. Its
// configuration, pid file and log are the sandbox's (/sim/run, /sim/log).
class ChronyServer {
public:
    ChronyServer(Sandbox& sb, const std::string& address, int port);
    ~ChronyServer();  // stop()
    ChronyServer(const ChronyServer&) = delete;
    ChronyServer& operator=(const ChronyServer&) = delete;

    // Starts chronyd and waits until it answers a request, at most timeout_ms; false
    // after a message on standard error (the server's log then says why).
    bool start(int timeout_ms = START_TIMEOUT_MS);
    void stop();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    const std::string& log_path() const { return m_log; }
    std::string log() const;

    // The server's program, empty when it is not installed.
    static std::string program();
    // chronyd's offset from the host's clock is nil: the server's time, microseconds.
    static int64_t server_time_us();

    enum { START_TIMEOUT_MS = 10000, STOP_GRACE_MS = 3000 };

private:
    bool answers();

    Sandbox& m_sb;
    std::string m_address;
    int m_port;
    std::string m_dir;
    std::string m_log;
    pid_t m_pid = -1;
};

}  // namespace vsim
