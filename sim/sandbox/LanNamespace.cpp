/*
 * Builds and drives the terminal's LAN. A forked holder child unshares a network namespace, brings
 * up lo, signals on a ready pipe and then blocks on a hold pipe until the sandbox closes its end.
 * start must run first, because it records the caller's namespace and the LAN's as descriptors
 * that later calls use. Interfaces, bridges and addresses are made by running iproute2's ip
 * through run_program, which calls setns in the child to act inside the LAN. in_lan instead moves
 * the calling thread in and back, and add_address speaks rtnetlink directly. udhcpd children are
 * kept in m_dhcp and ended with the object.
 */
#include "LanNamespace.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "PlatformStores.h"
#include "Posix.h"
#include "Sandbox.h"
#include "SandboxPaths.h"

namespace vsim {

namespace {

// Runs argv without a shell, optionally in another network namespace, and returns its
// exit code; its standard output goes to *out.
int run_program(const std::vector<std::string>& argv, std::string* out, int netns)
{
    // The strings stay owned by argv; execv only needs their pointers, and the array ends with the
    // null it requires.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the executed program; only the copy that dup2 places
    // on descriptor 1 survives, since dup2 does not carry the flag.
    if (pipe2(pipefd, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        // setns runs only in the child, so the parent's thread never leaves its namespace. Exit
        // code 126 reports this failure and 127 a failed exec.
        if (netns >= 0 && setns(netns, CLONE_NEWNET) < 0)
            _exit(126);
        dup2(pipefd[1], 1);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    // Reading ends at end of file, which comes once every holder of the write end has closed it.
    // The parent's own copy is closed above, or this loop would never end.
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->append(buf, size_t(n));
    }
    close(pipefd[0]);
    return exit_code(wait_child(pid));
}

std::string ip_program()
{
    return find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}

// The terminal's end of its link to the building, and the bridge that joins it to
// eth0's far end.
const char* const kUplink = "uplink";
const char* const kLanBridge = "lan";

std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

}  // namespace

LanNamespace::~LanNamespace()
{
    for (pid_t pid : m_dhcp) {
        kill(pid, SIGTERM);
        wait_child(pid);
    }
    // Closing this end of the hold pipe is what lets the holder's blocking read return.
    if (m_hold >= 0)
        close(m_hold);
    // A child forked inside may still hold the other end of the pipe.
    if (m_holder > 0) {
        kill(m_holder, SIGKILL);
        wait_child(m_holder);
    }
    for (int fd : {m_lan_ns, m_own_ns})
        if (fd >= 0)
            close(fd);
}

bool LanNamespace::interface_up(const char* name)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    // snprintf cuts the name to fit ifr_name and always ends it with a null.
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // The flags read are kept, so setting IFF_UP changes nothing else; when the read fails, the
    // set is skipped.
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

std::string LanNamespace::far_end(const std::string& ifname)
{
    return ifname + "-lan";
}

bool LanNamespace::start(const std::vector<Interface>& interfaces)
{
    // Kept so that in_lan can return the calling thread to this namespace.
    m_own_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ready[2], hold[2];
    if (m_own_ns < 0 || pipe2(ready, O_CLOEXEC) < 0) {
        report("prepare the LAN namespace");
        return false;
    }
    if (pipe2(hold, O_CLOEXEC) < 0) {
        report("prepare the LAN namespace");
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        report("fork the LAN namespace");
        for (int fd : {ready[0], ready[1], hold[0], hold[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        // The holder is killed when the sandbox process dies, even if the destructor never runs.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        close(hold[1]);
        // unshare moves only this child, so the sandbox keeps its own namespace. The new one lasts
        // while a process is in it or a descriptor holds it.
        if (unshare(CLONE_NEWNET) < 0) {
            report("create the LAN namespace");
            _exit(1);
        }
        if (!interface_up("lo")) {
            report("bring up the loopback interface of the LAN namespace");
            _exit(1);
        }
        // The ready byte is written only after lo is up. A child that exits early closes ready[1]
        // instead, and the parent's read then returns 0.
        char c = 'r';
        write_all(ready[1], &c, 1);
        // Lives as long as the sandbox holds the other end.
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    // The parent closes its copies of the child's ends. Otherwise the ready read could never see
    // end of file, and the holder's read would never end.
    close(ready[1]);
    close(hold[0]);
    m_holder = pid;
    m_hold = hold[1];
    char c = 0;
    ssize_t n;
    do
        n = ::read(ready[0], &c, 1);
    while (n < 0 && errno == EINTR);
    close(ready[0]);
    // n is 1 only after the child's ready byte; on end of file or an error, m_lan_ns stays -1 and
    // start fails. The namespace is opened while the holder still blocks, so from then on the
    // descriptor keeps it alive.
    if (n == 1)
        m_lan_ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (m_lan_ns < 0) {
        report("join the LAN namespace");
        return false;
    }
    m_ip = ip_program();
    if (m_ip.empty()) {
        fprintf(stderr, "vsim: cannot find the ip tool of iproute2\n");
        return false;
    }
    // The first interface that fails stops start; interfaces made before it remain.
    for (const Interface& i : interfaces)
        if (!add_interface(i))
            return false;
    return true;
}

bool LanNamespace::ip_in(int netns, const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv = {m_ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    // Output goes into a throwaway string when the caller does not want it, since run_program
    // always needs somewhere to write.
    int rc = run_program(argv, out ? out : &text, netns);
    if (rc != 0) {
        std::string line;
        for (const std::string& a : args)
            line += " " + a;
        fprintf(stderr, "vsim: \"ip%s\" failed (%d)\n", line.c_str(), rc);
    }
    return rc == 0;
}

bool LanNamespace::add_interface(const Interface& i)
{
    // The far end's name carries a suffix and must still fit the kernel's 15 characters.
    if (!PlatformStores::plain_name(i.name, true) || i.name.size() > 11) {
        fprintf(stderr, "vsim: bad interface name \"%s\" (at most 11 of [A-Za-z0-9._-])\n", i.name.c_str());
        return false;
    }
    std::string far = far_end(i.name);
    // The pair is made in the terminal's namespace, and its peer is moved at once into the
    // holder's namespace, named by pid. The steps run in order, and the first failure skips the
    // rest.
    bool ok =
        ip_in(-1, {"link", "add", i.name, "type", "veth", "peer", "name", far, "netns", std::to_string(m_holder)});
    if (ok && !i.mac.empty())
        ok = ip_in(-1, {"link", "set", "dev", i.name, "address", i.mac});
    if (ok && !i.address.empty())
        ok = ip_in(-1, {"addr", "add", i.address, "dev", i.name});
    if (ok)
        ok = ip_in(-1, {"link", "set", "dev", i.name, "up"});
    if (ok && !i.peer.empty())
        ok = ip_in(m_lan_ns, {"addr", "add", i.peer, "dev", far});
    // Without carrier the LAN end stays down, so the terminal's end sees no link until set_carrier
    // brings it up.
    if (ok && i.carrier)
        ok = ip_in(m_lan_ns, {"link", "set", "dev", far, "up"});
    if (!ok)
        fprintf(stderr, "vsim: cannot make the interface %s\n", i.name.c_str());
    return ok;
}

// Locally administered ("BUILD" in its last five bytes), so that it never clashes
// with a maker's.
const char* const LanNamespace::BRIDGE_ADDRESS = "0a:42:55:49:4c:44";

bool LanNamespace::make_bridge(const std::string& name)
{
    // It runs in the caller's namespace (netns -1) through the free run_program, because a static
    // method has no m_ip.
    std::string ip = ip_program();
    std::string out;
    // A bridge without spanning tree forwards on a port as soon as it is up. Its own
    // address is fixed: left to itself a bridge takes the lowest of its ports', and a
    // terminal joining later may lower it, so that those which learnt the server's
    // address before send to one nobody answers until their neighbour entry expires.
    bool ok = !ip.empty() &&
              run_program({ip, "link", "add", "name", name, "address", BRIDGE_ADDRESS, "type", "bridge",
                           "forward_delay", "0"},
                          &out, -1) == 0 &&
              run_program({ip, "link", "set", "dev", name, "up"}, &out, -1) == 0;
    if (!ok)
        fprintf(stderr, "vsim: cannot make the bridge %s\n", name.c_str());
    return ok;
}

std::vector<std::string> LanNamespace::building_links()
{
    return {kUplink, kLanBridge};
}

bool LanNamespace::add_here(const std::string& dev, const std::string& cidr)
{
    std::string ip = ip_program();
    std::string out;
    if (ip.empty() || run_program({ip, "addr", "add", cidr, "dev", dev}, &out, -1) != 0) {
        fprintf(stderr, "vsim: cannot give %s the address %s\n", dev.c_str(), cidr.c_str());
        return false;
    }
    return true;
}

bool LanNamespace::join_building(int building_ns, const std::string& bridge, const std::string& port)
{
    // 15 is the kernel's whole limit here, since no suffix is added to the port's name.
    if (!PlatformStores::plain_name(port, true) || port.size() > 15 || building_ns < 0) {
        fprintf(stderr, "vsim: bad port name \"%s\" on the building's bridge (at most 15 of [A-Za-z0-9._-])\n",
                port.c_str());
        return false;
    }
    // The pid is the holder's in this PID namespace, where ip runs.
    bool ok = ip_in(building_ns, {"link", "add", "name", port, "type", "veth", "peer", "name", kUplink, "netns",
                                  std::to_string(m_holder)}) &&
              ip_in(building_ns, {"link", "set", "dev", port, "master", bridge, "up"}) &&
              ip_in(m_lan_ns, {"link", "add", "name", kLanBridge, "type", "bridge", "forward_delay", "0"}) &&
              ip_in(m_lan_ns, {"link", "set", "dev", far_end("eth0"), "master", kLanBridge}) &&
              ip_in(m_lan_ns, {"link", "set", "dev", kUplink, "master", kLanBridge, "up"}) &&
              ip_in(m_lan_ns, {"link", "set", "dev", kLanBridge, "up"});
    if (!ok)
        fprintf(stderr, "vsim: cannot join the terminal's LAN to the building's as %s\n", port.c_str());
    return ok;
}

bool LanNamespace::rejoin_building(const std::string& ifname)
{
    // An interface deleted and made again has a new far end outside the bridge, so that end must
    // be made a port again.
    return PlatformStores::plain_name(ifname, true) &&
           ip_in(m_lan_ns, {"link", "set", "dev", far_end(ifname), "master", kLanBridge});
}

bool LanNamespace::add_point_to_point(const std::string& name, const std::string& local, const std::string& remote)
{
    Interface i;
    i.name = name;
    in_addr a{};
    // One in_addr is reused, because the parse only checks that both are dotted IPv4 addresses.
    if (inet_pton(AF_INET, local.c_str(), &a) != 1 || inet_pton(AF_INET, remote.c_str(), &a) != 1) {
        fprintf(stderr, "vsim: bad point-to-point addresses %s %s\n", local.c_str(), remote.c_str());
        return false;
    }
    std::string far = far_end(name);
    // i has only a name, so add_interface sets no MAC and gives neither end an address; the paired
    // peer addresses are added afterwards.
    bool ok = add_interface(i) && ip_in(-1, {"addr", "add", local, "peer", remote, "dev", name}) &&
              ip_in(m_lan_ns, {"addr", "add", remote, "peer", local, "dev", far});
    if (!ok)
        fprintf(stderr, "vsim: cannot make the point-to-point link %s\n", name.c_str());
    return ok;
}

bool LanNamespace::set_carrier(const std::string& ifname, bool on)
{
    if (!PlatformStores::plain_name(ifname, true) || m_lan_ns < 0)
        return false;
    return ip_in(m_lan_ns, {"link", "set", "dev", far_end(ifname), on ? "up" : "down"});
}

int LanNamespace::in_lan(const std::function<int()>& fn)
{
    // setns changes only the calling thread's namespace. A socket made inside keeps the LAN's
    // namespace after the thread returns, which socket() relies on.
    if (m_lan_ns < 0 || setns(m_lan_ns, CLONE_NEWNET) < 0) {
        report("enter the LAN namespace");
        return -1;
    }
    int rc = fn();
    if (setns(m_own_ns, CLONE_NEWNET) < 0) {
        // A thread left in the LAN would make every later result a lie.
        report("return from the LAN namespace");
        abort();
    }
    return rc;
}

int LanNamespace::socket(int type)
{
    return in_lan([type] { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
}

std::string LanNamespace::ip(const std::string& args)
{
    std::string out;
    // A failure only prints a message; the caller gets whatever ip wrote, which may be empty.
    ip_in(-1, split_words(args), &out);
    return out;
}

bool LanNamespace::serve_dhcp(const DhcpPool& pool)
{
    in_addr a{};
    bool ok = PlatformStores::plain_name(pool.ifname, true) && pool.lease_s > 0;
    // first, last and mask must parse as IPv4; router and dns may be empty, which leaves their
    // options out.
    for (const std::string* text : {&pool.first, &pool.last, &pool.mask})
        ok = ok && inet_pton(AF_INET, text->c_str(), &a) == 1;
    for (const std::string* text : {&pool.router, &pool.dns})
        ok = ok && (text->empty() || inet_pton(AF_INET, text->c_str(), &a) == 1);
    if (!ok) {
        fprintf(stderr, "vsim: bad DHCP pool for \"%s\"\n", pool.ifname.c_str());
        return false;
    }
    std::string bb = find_program({"/bin/busybox", "/usr/bin/busybox"});
    if (bb.empty() || m_lan_ns < 0) {
        fprintf(stderr, "vsim: no busybox for the DHCP server\n");
        return false;
    }
    const std::string base = std::string(VSIM_RUN_DIR "/udhcpd.") + pool.ifname;
    // For ifname usb0 the server listens on usb0-lan, with its files named from the run directory
    // plus "udhcpd.usb0" and the suffixes .conf, .leases and .pid.
    std::string conf = "interface " + far_end(pool.ifname) + "\nstart " + pool.first + "\nend " + pool.last +
                       "\nlease_file " + base + ".leases\npidfile " + base + ".pid\nauto_time 0\n" +
                       "option subnet " + pool.mask + "\noption lease " + std::to_string(pool.lease_s) + "\n";
    if (!pool.router.empty())
        conf += "option router " + pool.router + "\n";
    if (!pool.dns.empty())
        conf += "option dns " + pool.dns + "\n";
    // The lease file is emptied on each start, so leases from an earlier run are not handed out
    // again.
    if (!write_file(base + ".conf", conf, 0644) || !write_file(base + ".leases", "", 0644)) {
        report("write the DHCP server's files for", pool.ifname);
        return false;
    }
    std::string log = std::string(VSIM_LOG_DIR "/udhcpd.") + pool.ifname + ".log";
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        report("open", log);
        return false;
    }
    // Counts the UDP sockets bound to the DHCP server port inside the LAN. The count is taken
    // before the fork, so a rise afterwards means this server has bound.
    auto listening = [this] { return in_lan([] { return udp_sockets_on(DHCP_SERVER_PORT); }); };
    int before = listening();
    pid_t pid = fork();
    if (pid < 0) {
        report("fork the DHCP server");
        close(out);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard output and error both go to the log; the dup2 copies lack the O_CLOEXEC that
        // out has, so they survive exec.
        if (setns(m_lan_ns, CLONE_NEWNET) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        std::string path = base + ".conf";
        execl(bb.c_str(), "busybox", "udhcpd", "-f", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out);
    m_dhcp.push_back(pid);
    // A router's DHCP server is up before anything is plugged in: a client started at
    // once must not lose its first discover to the server's own start (it would wait
    // its retry time, seconds, for a lease).
    wait_until([&] { return listening() > before; }, 3000);
    return true;
}

bool LanNamespace::add_address(const std::string& dev, const std::string& address, int prefix)
{
    in_addr addr{};
    if (inet_pton(AF_INET, address.c_str(), &addr) != 1 || prefix < 0 || prefix > 32)
        return false;
    int rc = in_lan([&]() -> int {
        unsigned index = if_nametoindex(dev.c_str());
        if (index == 0)
            return -1;
        int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (nl < 0)
            return -1;
        struct {
            nlmsghdr nh;
            ifaddrmsg ifa;
            char attrs[64];
        } req{};
        // nlmsg_len starts at the header plus ifaddrmsg, and each attribute is appended at its
        // aligned end and grows it. With 4 bytes of data, RTA_LENGTH(4) is 8, so the two
        // attributes add 16 bytes, inside attrs.
        req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
        req.nh.nlmsg_type = RTM_NEWADDR;
        // NLM_F_EXCL makes an existing address fail with EEXIST, which is then counted as success;
        // NLM_F_ACK asks for the reply read below.
        req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
        req.nh.nlmsg_seq = 1;
        req.ifa.ifa_family = AF_INET;
        req.ifa.ifa_prefixlen = uint8_t(prefix);
        req.ifa.ifa_index = index;
        // IFA_LOCAL and IFA_ADDRESS get the same address, as for an interface without a peer.
        for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
            rtattr* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
            rta->rta_type = type;
            rta->rta_len = RTA_LENGTH(4);
            memcpy(RTA_DATA(rta), &addr, 4);
            req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
        }
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        int result = -1;
        if (sendto(nl, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) >= 0) {
            // Aligned for the headers read out of it.
            alignas(nlmsghdr) char reply[512];
            ssize_t n = recv(nl, reply, sizeof(reply), 0);
            const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(reply);
            // Only an NLMSG_ERROR reply carries the result. Its error field is a negated errno,
            // and 0 means an acknowledgement.
            if (n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
                int err = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                result = (err == 0 || err == EEXIST) ? 0 : -1;
            }
        }
        close(nl);
        return result;
    });
    return rc == 0;
}

}  // namespace vsim
