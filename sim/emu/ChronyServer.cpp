#include "ChronyServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "DaemonProcess.h"
#include "Posix.h"
#include "Sandbox.h"
#include "SandboxPaths.h"
#include "SntpProto.h"

namespace vsim {

namespace {

// scripts/setup unpacks chrony's package into the source tree rather than install it,
// which would make chronyd this machine's time service; an installed one serves too.
const char* const PROGRAMS[] = {VSIM_CHRONYD, "/usr/sbin/chronyd", "/sbin/chronyd"};
const int PROBE_WAIT_MS = 200;

}  // namespace

ChronyServer::ChronyServer(Sandbox& sb, const std::string& address, int port)
    : m_sb(sb), m_address(address), m_port(port)
{
    std::string name = "chrony-" + std::to_string(port);
    m_dir = std::string(VSIM_RUN_DIR) + "/" + name;
    m_log = std::string(VSIM_LOG_DIR) + "/" + name + ".log";
}

ChronyServer::~ChronyServer()
{
    stop();
}

std::string ChronyServer::program()
{
    for (const char* p : PROGRAMS)
        if (access(p, X_OK) == 0)
            return p;
    return std::string();
}

int64_t ChronyServer::server_time_us()
{
    return host_realtime_us();
}

std::string ChronyServer::log() const
{
    std::string text;
    read_file(m_log, &text);
    return text;
}

bool ChronyServer::start(int timeout_ms)
{
    if (m_pid > 0)
        return true;
    std::string chronyd = program();
    if (chronyd.empty()) {
        fprintf(stderr, "vsim: chronyd is missing (scripts/setup unpacks chrony into .deps/chrony)\n");
        return false;
    }
    // No sources: the local clock is the reference. No command port or socket, no
    // files kept between runs.
    std::string conf = m_dir + "/chrony.conf";
    std::string text = "local stratum 8\n"
                       "allow all\n"
                       "port " + std::to_string(m_port) + "\n"
                       "bindaddress " + m_address + "\n"
                       "cmdport 0\n"
                       "bindcmdaddress /\n"
                       "pidfile " + m_dir + "/chronyd.pid\n";
    if (!mkdir_p(m_dir, 0755) || !write_file(conf, text, 0644)) {
        report("write the configuration of chronyd in", m_dir);
        return false;
    }
    // Built before the fork: the child makes only async-signal-safe calls.
    std::vector<std::string> env = DaemonProcess::environment(false);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // -d: in the foreground, its log on standard error; -x: never set a clock; -u
    // root: stay the sandbox's root, the only user mapped into it.
    std::vector<std::string> args = {chronyd, "-d", "-x", "-u", "root", "-f", conf};
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(&a[0]);
    argp.push_back(nullptr);
    int log_fd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        report("create", m_log);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    // Forked on a thread that is in the LAN namespace, so the server lives there.
    pid_t pid = m_sb.in_lan([&]() -> int {
        pid_t child = fork();
        if (child == 0) {
            setsid();
            int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0)
                _exit(127);
            syscall(SYS_close_range, 3U, ~0U, 0U);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
        return child;
    });
    close(log_fd);
    if (pid < 0) {
        report("start", chronyd);
        return false;
    }
    m_pid = pid;
    if (!wait_until([this] { return answers(); }, timeout_ms) || m_pid <= 0) {
        fprintf(stderr, "vsim: chronyd on %s:%d does not answer; its log:\n%s", m_address.c_str(), m_port,
                log().c_str());
        stop();
        return false;
    }
    return true;
}

// One request from the LAN itself; true when an answer of a server came.
bool ChronyServer::answers()
{
    int status;
    if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return true;  // ended: wait_until stops, and start() sees it
    }
    int s = m_sb.lan_socket(SOCK_DGRAM);
    if (s < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(m_port));
    inet_pton(AF_INET, m_address.c_str(), &to.sin_addr);
    uint8_t req[sntp::PACKET] = {};
    req[sntp::LI_VN_MODE] = sntp::li_vn_mode(sntp::LEAP_NONE, 4, sntp::MODE_CLIENT);
    sntp::put_ts(req, sntp::TRANSMIT_TS, sntp::ts_of_unix_us(host_realtime_us()));
    bool ok = false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 && send(s, req, sizeof(req), 0) > 0) {
        pollfd p = {s, POLLIN, 0};
        uint8_t ans[512];
        ssize_t n = poll(&p, 1, PROBE_WAIT_MS) > 0 ? recv(s, ans, sizeof(ans), 0) : -1;
        ok = n >= ssize_t(sntp::PACKET) && sntp::mode_of(ans[sntp::LI_VN_MODE]) == sntp::MODE_SERVER &&
             ans[sntp::STRATUM] != sntp::STRATUM_KISS;
    }
    close(s);
    return ok;
}

void ChronyServer::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status;
    if (!wait_until([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, STOP_GRACE_MS)) {
        kill(m_pid, SIGKILL);
        wait_child(m_pid);
    }
    m_pid = -1;
}

}  // namespace vsim
