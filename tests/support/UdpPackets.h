#pragma once

// IPv4 UDP datagrams as a capture holds them, built by hand for the tests of the
// dissectors and of the replay of captures.

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace vtest {

inline void put_be16(std::vector<uint8_t>& b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// An IPv4 header with its checksum, a UDP header and the payload.
inline std::vector<uint8_t> ipv4_udp(const char* src, int sport, const char* dst, int dport,
                                     const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p(20 + 8 + payload.size(), 0);
    p[0] = 0x45;
    put_be16(p, 2, unsigned(p.size()));
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    unsigned sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += unsigned(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put_be16(p, 10, ~sum & 0xFFFF);
    put_be16(p, 20, unsigned(sport));
    put_be16(p, 22, unsigned(dport));
    put_be16(p, 24, unsigned(8 + payload.size()));
    if (!payload.empty())
        memcpy(&p[28], payload.data(), payload.size());
    return p;
}

// The same in an Ethernet frame (no addresses: a loopback interface's).
inline std::vector<uint8_t> ethernet_udp(const char* src, int sport, const char* dst, int dport,
                                         const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f(14, 0);
    put_be16(f, 12, 0x0800);
    std::vector<uint8_t> ip = ipv4_udp(src, sport, dst, dport, payload);
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

// The same as tcpdump -i any captures it (Linux cooked): packet type (0 to this host,
// 4 sent by it), link type (1 Ethernet, 772 loopback), then IPv4.
inline std::vector<uint8_t> cooked_udp(unsigned packet_type, unsigned link_type, const char* src, int sport,
                                       const char* dst, int dport, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f(16, 0);
    put_be16(f, 0, packet_type);
    put_be16(f, 2, link_type);
    put_be16(f, 4, 6);
    put_be16(f, 14, 0x0800);
    std::vector<uint8_t> ip = ipv4_udp(src, sport, dst, dport, payload);
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

}  // namespace vtest
