/*
 * Decodes an Ethernet II frame with the arp helpers and turns it into one trace line, testing the
 * most specific kinds first. It also tells whether an ARP broadcast concerns neither side of a
 * given IPv4 address.
 */
#include "ArpText.h"

#include "ArpProto.h"

namespace vsim {

using namespace arp;

std::string ArpText::describe(const std::vector<uint8_t>& bytes)
{
    Frame f;
    if (!decode(bytes, &f))
        return "a frame of " + std::to_string(bytes.size()) + " bytes, cut inside ARP";
    if (f.eth_type != ETHERTYPE_ARP || f.htype != HTYPE_ETHERNET || f.ptype != ETHERTYPE_IPV4 || f.hlen != HLEN ||
        f.plen != PLEN)
        return "a frame of " + std::to_string(bytes.size()) + " bytes that is not ARP for IPv4 over Ethernet";
    std::string from = " (" + mac_text(f.sha) + ")";
    int64_t id;
    Ip4 carried;
    // A discovery request is tested before the probe and gratuitous forms, so its identifier shows
    // even when its addresses would match those too.
    if (f.op == OP_REQUEST && discover_of(f.payload, &id, &carried))
        return "discovery id " + std::to_string(id) + " from " + ip_text(carried) + from + " to " + ip_text(f.tpa);
    if (f.op == OP_REQUEST && f.spa == Ip4{0, 0, 0, 0})
        return "probe: who has " + ip_text(f.tpa) + "?" + from;
    if (is_gratuitous(f))
        return "gratuitous: " + ip_text(f.spa) + " is at " + mac_text(f.sha);
    if (f.op == OP_REQUEST)
        return "who has " + ip_text(f.tpa) + "? tell " + ip_text(f.spa) + from;
    if (f.op == OP_REPLY)
        return ip_text(f.spa) + " is at " + mac_text(f.sha) + " (to " + ip_text(f.tpa) + ")";
    return "operation " + std::to_string(f.op) + " from " + ip_text(f.spa) + from;
}

bool ArpText::broadcast_for_others(const std::vector<uint8_t>& bytes, const std::string& own)
{
    Frame f;
    Ip4 own_ip;
    // An own text that does not parse as an address gives false, as does an undecodable frame.
    if (!decode(bytes, &f) || !parse_ip(own, &own_ip) || f.eth_type != ETHERTYPE_ARP)
        return false;
    // Only frames sent to the Ethernet broadcast address count; one naming own as sender or target
    // concerns that host.
    return f.eth_dst == BROADCAST && f.tpa != own_ip && f.spa != own_ip;
}

}  // namespace vsim
