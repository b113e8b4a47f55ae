/*
 * Judges the datagrams the terminal sends to the emulated server against what the server sent it.
 * sent() stores each server request other than a card list, with its type turned to ANSWER and its
 * size made PACKET, as the exact echo the terminal owes, and counts card-list requests. received()
 * returns the faults of one terminal datagram as text, empty when it has none: it matches answers
 * to stored echoes, follows card-list pages across calls and checks requests field by field.
 * m_mutex guards the echoes, the count and the paging state, so sent() must see a request before
 * the answer reaches received().
 */
#include "ServerCheck.h"

#include <ctype.h>
#include <stdio.h>

namespace vsim {

using namespace server;

namespace {

std::string hex(uint8_t b)
{
    char s[8];
    snprintf(s, sizeof(s), "0x%02X", b);
    return s;
}

}  // namespace

std::string ServerCheck::identity_fault(const char* field, const char* name)
{
    // strnlen stops at HOST_SIZE, so a field without a NUL is caught first and the padding loop
    // below never reads past the field.
    size_t len = strnlen(field, HOST_SIZE);
    std::string n = name;
    if (len == HOST_SIZE)
        return n + " has no NUL within its " + std::to_string(HOST_SIZE) + " bytes";
    if (len == 0)
        return n + " is empty";
    // isgraph refuses spaces and control bytes; only the first such byte and its offset are named.
    for (size_t i = 0; i < len; i++)
        if (!isgraph(static_cast<unsigned char>(field[i])))
            return n + " holds the byte " + hex(uint8_t(field[i])) + " at " + std::to_string(i);
    for (size_t i = len + 1; i < HOST_SIZE; i++)
        if (field[i])
            return n + " is not zero-padded after its NUL (byte " + std::to_string(i) + ")";
    return std::string();
}

namespace {

// A room identity of a card entry: "S", building, unit, floor and family in 10 digits,
// "0", the NUL and zeros.
std::string room_fault(const char* field)
{
    // Twelve characters, for example S00010102030: building 0001, unit 01, floor 02, family 03 and
    // the closing 0.
    const size_t len = 12;
    std::string got = text(field, HOST_SIZE);
    bool ok = got.size() == len && got[0] == 'S' && got[len - 1] == '0';
    for (size_t i = 1; ok && i < len; i++)
        ok = isdigit(static_cast<unsigned char>(got[i])) != 0;
    // Starting at byte 12, this also requires a zero right after the twelve characters and zeros
    // to the end of the field.
    for (size_t i = len; ok && i < HOST_SIZE; i++)
        ok = field[i] == 0;
    return ok ? std::string() : "\"" + got + "\" is no room identity S<building 4><unit 2><floor 2><family 2>0";
}

// The offset of the first non-zero byte from off on, or 0 when they are all zero.
size_t nonzero_from(const ServerDatagram& d, size_t off)
{
    // A non-zero byte at off itself is returned as off, so when off is 0 it reads the same as
    // none.
    for (size_t i = off; i < d.size(); i++)
        if (d.bytes[i])
            return i;
    return 0;
}

bool date_ok(const Date& t)
{
    // Days are checked only against 1 to 31, not against the month's length, and a second of 60
    // passes. The year is read big-endian.
    return get_be16(t.year) >= 1970 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 &&
           t.minute <= 59 && t.second <= 60;
}

}  // namespace

void ServerCheck::sent(const std::vector<uint8_t>& bytes)
{
    // The terminal takes a datagram from its cmd and type on, whatever its cid.
    if (bytes.size() < sizeof(Header::cid) + 2)
        return;
    // Only requests change the state; an answer from the server leaves it alone.
    uint8_t cmd = bytes[offsetof(Header, cmd)];
    if (bytes[offsetof(Header, type)] != REQUEST)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A card-list request is answered by pages rather than an echo, so it is only counted here,
    // and page() uses up one count at each page 1.
    if (cmd == CARD_LIST) {
        m_list_requests++;
        return;
    }
    std::vector<uint8_t> echo = bytes;
    // Padding or cutting to PACKET means the terminal's answer must be exactly PACKET bytes long,
    // whatever length the request had.
    echo.resize(PACKET);
    echo[offsetof(Header, type)] = ANSWER;
    m_echoes.push_back(echo);
    // Past MAX_ECHOES the oldest unanswered request is dropped, and a later answer to it is judged
    // as unrequested.
    if (m_echoes.size() > MAX_ECHOES)
        m_echoes.pop_front();
}

std::vector<std::string> ServerCheck::received(const ServerDatagram& d)
{
    std::vector<std::string> faults;
    std::string what = ServerEmu::describe(d);
    // A wrong port is reported, but the datagram is still judged.
    if (d.peer_port != PORT)
        faults.push_back(what + " from port " + std::to_string(d.peer_port) + ", not " + std::to_string(PORT));
    // Below this size cmd and type cannot be read, so nothing more is judged.
    if (d.size() < offsetof(Header, host)) {
        faults.push_back(what + ": no room for cmd and type");
        return faults;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Answers other than card-list pages are judged only by echo(). Their cid is part of the
    // byte-for-byte comparison, so it gets no separate check.
    if (d.type() == ANSWER && d.cmd() != CARD_LIST) {
        echo(d, what, &faults);
        return faults;
    }
    if (!d.cid_ok())
        faults.push_back(what + ": cid is not " + CID);
    if (d.type() == ANSWER)
        page(d, what, &faults);
    else if (d.type() == REQUEST)
        request(d, what, &faults);
    else
        faults.push_back(what + ": type " + std::to_string(d.type()) + " is neither request (1) nor answer (2)");
    return faults;
}

void ServerCheck::echo(const ServerDatagram& d, const std::string& what, std::vector<std::string>* faults)
{
    // An exact match uses up the oldest equal echo, so two identical requests need two identical
    // answers.
    for (auto i = m_echoes.begin(); i != m_echoes.end(); ++i) {
        if (*i == d.bytes) {
            m_echoes.erase(i);
            return;
        }
    }
    if (terminal_request(d.cmd())) {
        faults->push_back(what + ": the terminal answers only the server's requests");
        return;
    }
    // The latest request of the same command tells where the echo went wrong.
    for (auto i = m_echoes.rbegin(); i != m_echoes.rend(); ++i) {
        const std::vector<uint8_t>& want = *i;
        if (want[offsetof(Header, cmd)] != d.cmd())
            continue;
        if (d.size() != want.size()) {
            faults->push_back(what + " of " + std::to_string(d.size()) + " bytes, not " + std::to_string(PACKET));
            return;
        }
        // No stored echo equalled d, so when the sizes agree a differing byte exists and the scan
        // stops before the end.
        size_t at = 0;
        while (d.bytes[at] == want[at])
            at++;
        faults->push_back(what + " differs from the request at byte " + std::to_string(at));
        return;
    }
    faults->push_back(what + ": the server sent no such request");
}

void ServerCheck::request(const ServerDatagram& d, const std::string& what, std::vector<std::string>* faults)
{
    uint8_t cmd = d.cmd();
    if (cmd == ELEVATOR) {
        faults->push_back("an elevator command went to the server");
        return;
    }
    if (server_request(cmd)) {
        faults->push_back(what + ": only the server asks this");
        return;
    }
    if (!terminal_request(cmd)) {
        faults->push_back("unknown command " + std::to_string(cmd));
        return;
    }
    // A wrong size is reported without stopping the field checks.
    if (d.size() != PACKET)
        faults->push_back(what + " of " + std::to_string(d.size()) + " bytes, not " + std::to_string(PACKET));

    // record becomes the size of the command's record struct and stays 0 for commands without a
    // case below.
    size_t record = 0;
    std::string fault;
    // For a call log, from must pass identity_fault, while to only needs a NUL and zero padding,
    // so it may be empty or hold spaces.
    if (cmd == CALL_LOG) {
        CallLog r = d.record<CallLog>();
        record = sizeof(r);
        fault = identity_fault(r.from, "from");
        if (fault.empty() && strnlen(r.to, HOST_SIZE) == HOST_SIZE)
            fault = "to has no NUL within its 20 bytes";
        for (size_t i = strnlen(r.to, HOST_SIZE) + 1; fault.empty() && i < HOST_SIZE; i++)
            if (r.to[i])
                fault = "to is not zero-padded after its NUL";
    } else {
        Header h = d.record<Header>();
        fault = identity_fault(h.host, "host");
    }
    if (!fault.empty())
        faults->push_back(what + ": " + fault);

    // Identity faults and record faults are reported separately, so one datagram may yield both.
    fault.clear();
    if (cmd == HEARTBEAT) {
        Heartbeat r = d.record<Heartbeat>();
        record = sizeof(r);
        if (r.modules != MODULES)
            fault = "modules " + std::to_string(r.modules) + ", not 1";
        // Of each zone's ZONE_ENTRY bytes only ZONE_STATE may be set. The break ends the inner
        // loop, and the fault that is now set ends the outer one.
        for (size_t z = 0; fault.empty() && z < ZONES; z++)
            for (size_t i = 0; i < ZONE_ENTRY; i++)
                if (i != ZONE_STATE && r.zone[z][i]) {
                    fault = "zone " + std::to_string(z) + " has byte " + std::to_string(i) + " set";
                    break;
                }
    } else if (cmd == ALARM) {
        Alarm r = d.record<Alarm>();
        record = sizeof(r);
        if (r.modules != MODULES)
            fault = "modules " + std::to_string(r.modules) + ", not 1";
        else if (r.info[2] || r.info[3])
            fault = "info bytes 2 and 3 are not zero";
    } else if (cmd == ALARM_CANCEL) {
        AlarmCancel r = d.record<AlarmCancel>();
        record = sizeof(r);
        if (r.modules != MODULES)
            fault = "modules " + std::to_string(r.modules) + ", not 1";
    } else if (cmd == CARD_LOG) {
        CardReport r = d.record<CardReport>();
        record = sizeof(r);
        uint16_t n = get_le16(r.max);
        // max counts the entries in use: 1 to LOG_CARDS, each with a plausible date, and every
        // entry after them must be all zeros.
        if (n < 1 || n > LOG_CARDS)
            fault = "max " + std::to_string(n) + " is not 1 to " + std::to_string(LOG_CARDS);
        for (size_t i = 0; fault.empty() && i < n; i++)
            if (!date_ok(r.data[i].date))
                fault = "entry " + std::to_string(i) + " has no real date";
        for (size_t i = n; fault.empty() && i < LOG_CARDS; i++) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(&r.data[i]);
            for (size_t b = 0; b < sizeof(CardLogEntry); b++)
                if (e[b]) {
                    fault = "entry " + std::to_string(i) + " past max is not zero";
                    break;
                }
        }
    } else if (cmd == QUERY) {
        Query r = d.record<Query>();
        record = sizeof(r);
        if (get_be32(r.t_addr))
            fault = "t_addr is not zero";
    }
    if (!fault.empty())
        faults->push_back(what + ": " + fault);
    // Every byte from the end of the record to the end of the datagram must be zero.
    size_t at = nonzero_from(d, record);
    if (at)
        faults->push_back(what + ": byte " + std::to_string(at) + " after the record is not zero");
}

void ServerCheck::page(const ServerDatagram& d, const std::string& what, std::vector<std::string>* faults)
{
    CardAuth p = d.record<CardAuth>();
    std::string fault = identity_fault(p.head.host, "host");
    if (!fault.empty())
        faults->push_back(what + ": " + fault);
    uint32_t seq = get_le32(p.seq);
    uint32_t total = get_le32(p.total);
    uint32_t n = get_le32(p.total_card);
    uint32_t max = get_le32(p.max);
    uint32_t idx = get_le32(p.idx);

    // Page 1 opens a list and uses up one counted card-list request; its total and max are kept to
    // check the later pages against.
    if (idx == 1) {
        if (m_uploading)
            faults->push_back(what + ": the list begins again before page " + std::to_string(m_next_idx) + " of " +
                              std::to_string(m_max));
        if (m_list_requests > 0)
            m_list_requests--;
        else
            faults->push_back(what + ": the server asked for no card list");
        m_uploading = true;
        m_next_idx = 1;
        m_max = max;
        m_total = total;
    } else if (!m_uploading) {
        faults->push_back(what + ": page " + std::to_string(idx) + " without page 1");
        m_uploading = true;
        m_max = max;
        m_total = total;
    } else if (idx != m_next_idx) {
        faults->push_back(what + ": page " + std::to_string(idx) + " where page " + std::to_string(m_next_idx) +
                          " was due");
    }
    if (max != m_max || total != m_total)
        faults->push_back(what + ": total or max differ from the list's first page");
    if (max != pages_of(total))
        faults->push_back(what + ": max " + std::to_string(max) + " for " + std::to_string(total) + " cards, not " +
                          std::to_string(pages_of(total)));
    // seq must rise by one from page to page, across lists too, except that 1 is always accepted
    // as a restart.
    if (m_have_seq && seq != m_last_seq + 1 && seq != 1)
        faults->push_back(what + ": seq " + std::to_string(seq) + " after " + std::to_string(m_last_seq));
    m_have_seq = true;
    m_last_seq = seq;

    // Every page but the last is full; the last holds the rest.
    uint32_t want = 0;
    // If PAGE_CARDS were 50 and total 120 with max 3, pages 1 and 2 want 50 and page 3 wants 120 -
    // 100 = 20. An idx of 0 or past max wants 0.
    if (idx >= 1 && idx < max)
        want = PAGE_CARDS;
    else if (idx == max && max >= 1)
        want = uint32_t(total - uint64_t(PAGE_CARDS) * (max - 1));
    if (n > PAGE_CARDS)
        faults->push_back(what + ": total_card " + std::to_string(n) + " above " + std::to_string(PAGE_CARDS));
    else if (n != want)
        faults->push_back(what + ": total_card " + std::to_string(n) + ", not " + std::to_string(want));
    // used caps the count at PAGE_CARDS, so the expected size and the entry loop stay within
    // PAGE_CARDS entries even when total_card is too large.
    size_t used = n < PAGE_CARDS ? n : PAGE_CARDS;
    if (d.size() != page_size(used))
        faults->push_back(what + " of " + std::to_string(d.size()) + " bytes for " + std::to_string(n) +
                          " entries, not " + std::to_string(page_size(used)));
    // The entries that arrived whole; a page cut short is said above.
    for (size_t i = 0; i < used && offsetof(CardAuth, data) + sizeof(CardEntry) * (i + 1) <= d.size(); i++) {
        // Only the first bad entry is reported.
        fault = room_fault(p.data[i].host);
        if (!fault.empty()) {
            faults->push_back(what + ": entry " + std::to_string(i) + " " + fault);
            break;
        }
    }
    // The list ends when idx reaches the max taken from its first page; a later page 1 then opens
    // a new list without a fault.
    m_next_idx = idx + 1;
    if (idx >= m_max)
        m_uploading = false;
}

}  // namespace vsim
