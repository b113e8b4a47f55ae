/*
 * Turns UDP datagrams to or from the daemon's bus port on the loopback interface into BusPackets.
 * A request yields its method and path, and an answer yields its status code and body. poll
 * decodes each captured datagram and gives an answer the path of the request last sent from the
 * same requester port, kept in m_pending until that answer arrives.
 */
#include "BusSniffer.h"

#include "BusPeer.h"
#include "BusProto.h"

namespace vsim {

BusSniffer::BusSniffer(int port) : m_port(port), m_capture("lo", "udp port " + std::to_string(port)) {}

BusSniffer::~BusSniffer() = default;

bool BusSniffer::decode(const uint8_t* frame, size_t length, int port, BusPacket* out)
{
    UdpDatagram d;
    return UdpCapture::decode(frame, length, &d) && decode(d, port, out);
}

bool BusSniffer::decode(const UdpDatagram& d, int port, BusPacket* out)
{
    if (d.src_port != port && d.dst_port != port)
        return false;
    out->answer = d.src_port == port;
    out->peer_port = out->answer ? d.dst_port : d.src_port;
    if (out->answer) {
        bus::Split s = bus::split(d.payload);
        if (!bus::answer_head(s.head, &out->code))
            out->code = 0;
        out->has_body = s.has_body;
        out->body = s.body;
        return true;
    }
    BusMessage m;
    if (!bus_parse(d.payload, &m))
        m.path = "(no request line)";
    // A POST, or a line with no method, shows as the bare path; any other method is put before it.
    out->path = m.method == "POST" || m.method.empty() ? m.path : m.method + " " + m.path;
    out->has_body = m.has_body;
    out->body = m.body;
    return true;
}

void BusSniffer::poll(const std::function<void(const BusPacket&)>& fn)
{
    m_capture.poll([&](const UdpDatagram& d) {
        BusPacket p;
        if (!decode(d, m_port, &p))
            return;
        p.host_us = d.host_us;
        if (p.answer) {
            auto it = m_pending.find(p.peer_port);
            if (it != m_pending.end()) {
                p.path = it->second;
                m_pending.erase(it);
            }
        } else {
            // Once MAX_PENDING requests wait unanswered, the map's first entry (the lowest
            // requester port) is dropped to make room.
            if (m_pending.size() >= MAX_PENDING)
                m_pending.erase(m_pending.begin());
            m_pending[p.peer_port] = p.path;
        }
        fn(p);
    });
}

}  // namespace vsim
