/*
 * Gives the detail part of a trace line for a building-server datagram, by command and by whether
 * it is an answer. details() copies the command's fixed record out of the datagram and formats its
 * fields, reading each multi-byte field in the byte order the record uses. The file-local cards()
 * lists a card page's numbers, with their host fields when asked. An empty result means nothing to
 * add: a datagram shorter than a header, or a command and direction that is not handled.
 */
#include "ServerText.h"

#include <stdio.h>

#include "BusBody.h"

namespace vsim {

using namespace server;

namespace {

std::string cards(const ServerDatagram& d, bool hosts)
{
    CardAuth p = d.record<CardAuth>();
    // The count comes from total_card, but listing stops after MAX_CARDS_SHOWN entries with " ..."
    // appended.
    uint32_t used = get_le32(p.total_card);
    std::string out = std::to_string(used) + (used == 1 ? " card" : " cards");
    // Never past the entries a record holds, nor past what arrived.
    uint32_t shown = 0;
    for (uint32_t i = 0; i < used && i < PAGE_CARDS; i++) {
        // Only the card field of entry i must have arrived, not its host field.
        if (offsetof(CardAuth, data) + sizeof(CardEntry) * i + sizeof(p.data[i].card) > d.size())
            break;
        if (shown == ServerText::MAX_CARDS_SHOWN) {
            out += " ...";
            break;
        }
        out += (shown ? ", " : ": ") + std::to_string(get_be32(p.data[i].card));
        if (hosts)
            out += " " + text(p.data[i].host, HOST_SIZE);
        shown++;
    }
    return out;
}

}  // namespace

std::string ServerText::details(const ServerDatagram& d)
{
    if (d.size() < sizeof(Header))
        return std::string();
    bool answer = d.type() == ANSWER;
    char buf[96];
    switch (d.cmd()) {
    case ALARM: {
        if (answer)
            break;
        Alarm a = d.record<Alarm>();
        snprintf(buf, sizeof(buf), "from %s defence %u sp %u inputs %02X %02X", d.host().c_str(), a.defence, a.sp,
                 a.info[0], a.info[1]);
        return buf;
    }
    case TEXT: {
        Text t = d.record<Text>();
        uint32_t seq = get_le32(t.seq);
        if (answer)
            return "seq " + std::to_string(seq);
        size_t length = get_le16(t.length);
        // room is the count of text bytes that arrived; the text shown is cut to TEXT_SIZE, while
        // the declared length is checked against room to flag a datagram cut short.
        size_t room = d.size() > offsetof(Text, data) ? d.size() - offsetof(Text, data) : 0;
        std::string out = "seq " + std::to_string(seq) + " type " + std::to_string(get_le16(t.type)) + " " +
                          BusBody::quote(text(t.data, length < TEXT_SIZE ? length : TEXT_SIZE));
        if (length > room)
            out += " (length " + std::to_string(length) + " runs past the datagram)";
        return out;
    }
    case HEARTBEAT: {
        if (!answer) {
            Heartbeat h = d.record<Heartbeat>();
            std::string zones;
            for (size_t i = 0; i < ZONES; i++)
                zones += " " + std::to_string(h.zone[i][ZONE_STATE]);
            return "from " + d.host() + " defence " + std::to_string(h.defence) + " zones" + zones;
        }
        HeartbeatAck a = d.record<HeartbeatAck>();
        // The interval is read little-endian and the year big-endian, as the record stores them.
        snprintf(buf, sizeof(buf), "interval %u s, date %04u-%02u-%02u %02u:%02u:%02u", get_le16(a.timeout),
                 get_be16(a.date.year), a.date.month, a.date.day, a.date.hour, a.date.minute, a.date.second);
        return buf;
    }
    case CARD_ADD:
    case CARD_REMOVE: {
        CardAuth p = d.record<CardAuth>();
        return "seq " + std::to_string(get_le32(p.seq)) + " page " + std::to_string(get_le32(p.idx)) + ", " +
               cards(d, d.cmd() == CARD_ADD);
    }
    case CARD_LIST:
        if (!answer)
            return std::string();
        // A card-list answer shows the overall total, this page's cards with their hosts, and the
        // datagram's size.
        return "of " + std::to_string(get_le32(d.record<CardAuth>().total)) + ", " + cards(d, true) + ", " +
               std::to_string(d.size()) + " bytes";
    case CARD_LOG:
        if (!answer)
            return "from " + d.host() + ", " + std::to_string(get_le16(d.record<CardReport>().max)) + " entries";
        break;
    case CALL_LOG:
        if (!answer) {
            CallLog c = d.record<CallLog>();
            return "mode " + std::to_string(c.mode) + " from " + text(c.from, HOST_SIZE) + " to " +
                   text(c.to, HOST_SIZE);
        }
        break;
    case QUERY:
        if (!answer)
            return "for " + BusBody::quote(text(d.record<Query>().to, HOST_SIZE));
        break;
    }
    return std::string();
}

}  // namespace vsim
