#include "BuildingDhcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Posix.h"

namespace vsim {

namespace {

const int LEASE_S = 3600;

}  // namespace

BuildingDhcp::~BuildingDhcp()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        wait_child(m_pid);
    }
}

std::string BuildingDhcp::config(const std::string& dev, const std::string& server, const std::string& mask,
                                 const std::vector<DhcpLease>& leases, const std::string& lease_file,
                                 const std::string& pid_file)
{
    // The pool is the lowest leased address alone, which its static lease reserves:
    // a MAC of no terminal's line is offered nothing.
    std::string lowest;
    for (const DhcpLease& l : leases)
        if (lowest.empty() || ipv4_host_order(l.address) < ipv4_host_order(lowest))
            lowest = l.address;
    std::string text = "interface " + dev + "\nstart " + lowest + "\nend " + lowest + "\nlease_file " + lease_file +
                       "\npidfile " + pid_file + "\nauto_time 0\noption subnet " + mask +
                       "\noption router " + server + "\noption lease " + std::to_string(LEASE_S) + "\n";
    for (const DhcpLease& l : leases)
        text += "static_lease " + l.mac + " " + l.address + "\n";
    return text;
}

bool BuildingDhcp::start(const std::string& dev, const std::string& server, const std::string& mask,
                         const std::vector<DhcpLease>& leases, std::string* error)
{
    in_addr a{};
    bool ok = !leases.empty() && inet_pton(AF_INET, server.c_str(), &a) == 1 &&
              inet_pton(AF_INET, mask.c_str(), &a) == 1;
    for (const DhcpLease& l : leases)
        ok = ok && inet_pton(AF_INET, l.address.c_str(), &a) == 1 && l.mac.size() == 17 &&
             l.mac.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos;
    if (!ok) {
        *error = "a DHCP lease or address is malformed";
        return false;
    }
    std::string bb = find_program({"/bin/busybox", "/usr/bin/busybox"});
    if (bb.empty()) {
        *error = "no busybox for the DHCP server";
        return false;
    }
    // The building has no directory of its own, and the machine's must not be written:
    // the server's configuration, leases and pid live in memory files handed down to it.
    int conf = memfd_create("udhcpd.conf", MFD_CLOEXEC);
    int lease = memfd_create("udhcpd.leases", MFD_CLOEXEC);
    int pid_file = memfd_create("udhcpd.pid", MFD_CLOEXEC);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok = conf >= 0 && lease >= 0 && pid_file >= 0 && null >= 0;
    std::string text = config(dev, server, mask, leases, "/proc/self/fd/" + std::to_string(lease),
                              "/proc/self/fd/" + std::to_string(pid_file));
    ok = ok && write_all(conf, text.data(), text.size()) && lseek(conf, 0, SEEK_SET) == 0;
    std::string path = "/proc/self/fd/" + std::to_string(conf);
    int before = udp_sockets_on(DHCP_SERVER_PORT);
    pid_t pid = ok ? fork() : -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The simulator's threads block signals that udhcpd waits for.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // udhcpd opens its files by these names, as /proc/self/fd/N of its own.
        for (int fd : {conf, lease, pid_file})
            if (fcntl(fd, F_SETFD, 0) < 0)
                _exit(126);
        if (dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(126);
        execl(bb.c_str(), "busybox", "udhcpd", "-f", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int fd : {conf, lease, pid_file, null})
        if (fd >= 0)
            close(fd);
    if (pid < 0) {
        *error = "cannot start busybox udhcpd";
        return false;
    }
    m_pid = pid;
    // Up before any terminal asks, so that no client loses its first discover.
    if (!wait_until([before] { return udp_sockets_on(DHCP_SERVER_PORT) > before; }, 3000)) {
        *error = "busybox udhcpd does not listen on " + dev;
        return false;
    }
    return true;
}

}  // namespace vsim
