#pragma once

// ARP for IPv4 over Ethernet (RFC 826) as the hosts of the building's LAN send and take
// it, and the two signals the terminals carry in it: the discovery request (14 bytes
// behind the ARP fields: 'Q', 'C', a 64-bit identifier little-endian, the sender's
// IPv4 address as written) and the small number some networks hide in the high four
// bits of the target address's third octet. A frame is a byte array read and written
// through offsets, in network byte order unless a field says otherwise.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace vsim {
namespace arp {

using Mac = std::array<uint8_t, 6>;
using Ip4 = std::array<uint8_t, 4>;

const uint16_t ETHERTYPE_ARP = 0x0806;
const uint16_t ETHERTYPE_IPV4 = 0x0800;
const uint16_t HTYPE_ETHERNET = 1;
const uint8_t HLEN = 6;
const uint8_t PLEN = 4;

enum Op : uint16_t {
    OP_REQUEST = 1,
    OP_REPLY = 2,
};

// Offsets in an Ethernet II frame.
enum Field : size_t {
    ETH_DST = 0,
    ETH_SRC = 6,
    ETH_TYPE = 12,
    HTYPE = 14,
    PTYPE = 16,
    HLEN_AT = 18,
    PLEN_AT = 19,
    OP = 20,
    SHA = 22,
    SPA = 28,
    THA = 32,
    TPA = 38,
    PAYLOAD = 42,  // the bytes behind the ARP fields
};
const size_t FRAME = PAYLOAD;  // a frame without payload or padding

// The discovery payload.
const uint8_t DISCOVER_Q = 'Q';
const uint8_t DISCOVER_C = 'C';
enum DiscoverField : size_t {
    DISCOVER_HEADER = 0,
    DISCOVER_ID = 2,   // signed 64-bit, little-endian
    DISCOVER_IP = 10,  // as written
};
const size_t DISCOVER_SIZE = 14;

// What libpcap puts in front of a frame captured on all interfaces (Linux cooked
// capture, version 1): the packet type, the link-layer address type and length, eight
// bytes of address and the protocol; the ARP fields follow at byte 16.
const size_t COOKED = 16;
enum CookedField : size_t {
    COOKED_PKTTYPE = 0,
    COOKED_HATYPE = 2,
    COOKED_HALEN = 4,
    COOKED_ADDR = 6,
    COOKED_PROTOCOL = 14,
};
const uint16_t COOKED_OUTGOING = 4;
const uint16_t COOKED_BROADCAST = 1;
const uint16_t ARPHRD_ETHER_TYPE = 1;

const Mac BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Mac ZERO_MAC = {0, 0, 0, 0, 0, 0};

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// One frame as its fields.
struct Frame {
    Mac eth_dst{};
    Mac eth_src{};
    uint16_t eth_type = ETHERTYPE_ARP;
    uint16_t htype = HTYPE_ETHERNET;
    uint16_t ptype = ETHERTYPE_IPV4;
    uint8_t hlen = HLEN;
    uint8_t plen = PLEN;
    uint16_t op = OP_REQUEST;
    Mac sha{};
    Ip4 spa{};
    Mac tha{};
    Ip4 tpa{};
    std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> encode(const Frame& f)
{
    std::vector<uint8_t> b(FRAME + f.payload.size());
    std::copy(f.eth_dst.begin(), f.eth_dst.end(), b.begin() + ETH_DST);
    std::copy(f.eth_src.begin(), f.eth_src.end(), b.begin() + ETH_SRC);
    put_be16(&b[ETH_TYPE], f.eth_type);
    put_be16(&b[HTYPE], f.htype);
    put_be16(&b[PTYPE], f.ptype);
    b[HLEN_AT] = f.hlen;
    b[PLEN_AT] = f.plen;
    put_be16(&b[OP], f.op);
    std::copy(f.sha.begin(), f.sha.end(), b.begin() + SHA);
    std::copy(f.spa.begin(), f.spa.end(), b.begin() + SPA);
    std::copy(f.tha.begin(), f.tha.end(), b.begin() + THA);
    std::copy(f.tpa.begin(), f.tpa.end(), b.begin() + TPA);
    std::copy(f.payload.begin(), f.payload.end(), b.begin() + PAYLOAD);
    return b;
}

// False when the bytes are too short for the ARP fields; the payload is what follows.
inline bool decode(const std::vector<uint8_t>& b, Frame* f)
{
    if (b.size() < FRAME)
        return false;
    std::copy(b.begin() + ETH_DST, b.begin() + ETH_DST + 6, f->eth_dst.begin());
    std::copy(b.begin() + ETH_SRC, b.begin() + ETH_SRC + 6, f->eth_src.begin());
    f->eth_type = be16(&b[ETH_TYPE]);
    f->htype = be16(&b[HTYPE]);
    f->ptype = be16(&b[PTYPE]);
    f->hlen = b[HLEN_AT];
    f->plen = b[PLEN_AT];
    f->op = be16(&b[OP]);
    std::copy(b.begin() + SHA, b.begin() + SHA + 6, f->sha.begin());
    std::copy(b.begin() + SPA, b.begin() + SPA + 4, f->spa.begin());
    std::copy(b.begin() + THA, b.begin() + THA + 6, f->tha.begin());
    std::copy(b.begin() + TPA, b.begin() + TPA + 4, f->tpa.begin());
    f->payload.assign(b.begin() + PAYLOAD, b.end());
    return true;
}

inline std::vector<uint8_t> discover_payload(int64_t id, const Ip4& ip)
{
    std::vector<uint8_t> p(DISCOVER_SIZE);
    p[DISCOVER_HEADER] = DISCOVER_Q;
    p[DISCOVER_HEADER + 1] = DISCOVER_C;
    uint64_t u = uint64_t(id);
    for (size_t i = 0; i < 8; i++)
        p[DISCOVER_ID + i] = uint8_t(u >> (8 * i));
    std::copy(ip.begin(), ip.end(), p.begin() + DISCOVER_IP);
    return p;
}

// A payload that begins with a whole discovery record: its identifier and address.
inline bool discover_of(const std::vector<uint8_t>& payload, int64_t* id, Ip4* ip)
{
    if (payload.size() < DISCOVER_SIZE || payload[DISCOVER_HEADER] != DISCOVER_Q ||
        payload[DISCOVER_HEADER + 1] != DISCOVER_C)
        return false;
    uint64_t u = 0;
    for (size_t i = 0; i < 8; i++)
        u |= uint64_t(payload[DISCOVER_ID + i]) << (8 * i);
    *id = int64_t(u);
    std::copy(payload.begin() + DISCOVER_IP, payload.begin() + DISCOVER_IP + 4, ip->begin());
    return true;
}

// A gratuitous request: sender and target address both the sender's own, to all.
inline bool is_gratuitous(const Frame& f)
{
    return f.op == OP_REQUEST && f.spa == f.tpa && f.eth_dst == BROADCAST;
}

inline std::string mac_text(const Mac& m)
{
    char b[18];
    snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

inline std::string ip_text(const Ip4& a)
{
    char b[16];
    snprintf(b, sizeof(b), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return b;
}

// "a.b.c.d" into *out; false for anything else.
inline bool parse_ip(const std::string& text, Ip4* out)
{
    unsigned v[4];
    char tail;
    if (sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; i++) {
        if (v[i] > 255)
            return false;
        (*out)[size_t(i)] = uint8_t(v[i]);
    }
    return true;
}

// "xx:xx:xx:xx:xx:xx" in either case into *out; false for anything else.
inline bool parse_mac(const std::string& text, Mac* out)
{
    unsigned v[6];
    int n = 0;
    if (text.size() != 17 ||
        sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &n) != 6 ||
        n != 17)
        return false;
    for (int i = 0; i < 6; i++)
        (*out)[size_t(i)] = uint8_t(v[i]);
    return true;
}

}  // namespace arp
}  // namespace vsim
