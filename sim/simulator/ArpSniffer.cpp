/*
 * Opens one raw packet socket of every protocol inside the LAN's network namespace, and resolves
 * the ignored interface names to indexes there too. poll drains that socket without blocking and
 * keeps only ARP frames from interfaces that are not ignored. Each kept frame is timed by the
 * kernel's arrival stamp, moved back on the real-time clock by how long it waited.
 * terminal_captures reads the caller's own namespace's packet socket table instead.
 */
#include "ArpSniffer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "LanNamespace.h"
#include "Posix.h"

namespace vsim {

ArpSniffer::ArpSniffer(LanNamespace& lan, const std::vector<std::string>& ignore)
{
    for (const std::string& name : ignore) {
        // Names are looked up in the LAN's namespace, where the interfaces live; a name unknown
        // there gives 0 and is dropped.
        int index = lan.in_lan([&name] { return int(if_nametoindex(name.c_str())); });
        if (index > 0)
            m_ignore.push_back(index);
    }
    // Frames going out reach only the taps of every protocol, so all are taken and the
    // ARP ones kept.
    m_socket = lan.in_lan([] { return ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)); });
    if (m_socket >= 0)
        stamp_arrivals(m_socket);
}

ArpSniffer::~ArpSniffer()
{
    if (m_socket >= 0)
        close(m_socket);
}

void ArpSniffer::poll(const std::function<void(const std::vector<uint8_t>&, bool, int64_t)>& fn)
{
    if (m_socket < 0)
        return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        sockaddr_ll from{};
        socklen_t len = sizeof(from);
        int64_t late = 0;
        ssize_t n = recv_stamped(m_socket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len, &late);
        // The socket is non-blocking, so recv fails once the queue is empty, which ends this call;
        // any other error ends it too.
        if (n < 0)
            return;
        // late is how long the frame waited after the kernel stamped it; e.g. now at 1 000 500 us
        // with late 300 gives 1 000 200.
        int64_t host_us = host_realtime_us() - late;
        // A frame shorter than an Ethernet header, or of another protocol, is skipped while the
        // loop goes on draining.
        if (n < ETH_HLEN || ntohs(from.sll_protocol) != ETH_P_ARP)
            continue;
        if (std::find(m_ignore.begin(), m_ignore.end(), from.sll_ifindex) != m_ignore.end())
            continue;
        // PACKET_OUTGOING marks a frame the LAN's side sent, so it is the one heading to the
        // terminal.
        fn(std::vector<uint8_t>(buf.begin(), buf.begin() + n), from.sll_pkttype == PACKET_OUTGOING, host_us);
    }
}

}  // namespace vsim

namespace vsim {

bool ArpSniffer::terminal_captures()
{
    FILE* f = fopen("/proc/net/packet", "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool found = false;
    // sk RefCnt Type Proto Iface ...; the protocol in hexadecimal.
    while (!found && fgets(line, sizeof(line), f)) {
        unsigned long long sk;
        unsigned refs, type, proto;
        int iface;
        // Only a socket of ETH_P_ALL bound to interface 0 counts; a line that does not parse into
        // all five fields never matches.
        found = sscanf(line, "%llx %u %u %x %d", &sk, &refs, &type, &proto, &iface) == 5 && proto == ETH_P_ALL &&
                iface == 0;
    }
    fclose(f);
    return found;
}

}  // namespace vsim
