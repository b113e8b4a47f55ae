// The strict building server and elevator controller: every check refuses its bad
// datagram with its own sentence, and what a terminal sends by the protocol passes.

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ElevatorEmu.h"
#include "ServerCheck.h"
#include "ServerEmu.h"
#include "ServerProto.h"

using namespace vsim::server;
using vsim::ServerCheck;
using vsim::ServerDatagram;
using vsim::ServerEmu;

namespace {

// HOST has 12 characters, so byte 15 of the 20-byte host field lies in its zero padding, where the
// stale case writes.
const char HOST[] = "S00210407032";
typedef std::vector<uint8_t> Bytes;

// PORT is the port the checker expects; its sentences name it as 8300.
ServerDatagram from_terminal(const Bytes& bytes, int port = PORT)
{
    ServerDatagram d;
    d.bytes = bytes;
    d.peer_port = port;
    return d;
}

// Zeroes the whole record, padding included, because the checker refuses nonzero bytes in unused
// fields and after the record.
template <typename Record>
Record zeroed()
{
    Record r;
    memset(&r, 0, sizeof(r));
    return r;
}

Bytes heartbeat()
{
    // Only the ZONE_STATE byte of a zone may be set, and modules must be 1; the fault cases bend
    // exactly these.
    Heartbeat h = zeroed<Heartbeat>();
    h.head = header(HEARTBEAT, REQUEST, HOST);
    memcpy(h.mac, "\x02\x11\x22\x33\x44\x55", 6);
    h.defence = 1;
    h.modules = MODULES;
    h.zone[3][ZONE_STATE] = 2;
    return datagram(h);
}

Bytes alarm()
{
    // Only info bytes 0 and 1 may be set; bytes 2 and 3 must stay zero.
    Alarm a = zeroed<Alarm>();
    a.head = header(ALARM, REQUEST, HOST);
    a.sp = 5;
    a.modules = MODULES;
    a.info[0] = 0x01;
    a.info[1] = 0x02;
    return datagram(a);
}

Bytes cancel()
{
    AlarmCancel a = zeroed<AlarmCancel>();
    a.head = header(ALARM_CANCEL, REQUEST, HOST);
    a.modules = MODULES;
    return datagram(a);
}

Bytes card_log()
{
    // max 1 means only entry 0 may hold data; its date must be a real one, and every entry past
    // max must stay zero.
    CardReport r = zeroed<CardReport>();
    r.head = header(CARD_LOG, REQUEST, HOST);
    put_le16(r.max, 1);
    put_be32(r.data[0].card, 0x01020304);
    r.data[0].date = date(2031, 7, 10, 18, 22, 5);
    return datagram(r);
}

Bytes call_log()
{
    // from and to are checked like the header's host: each needs a NUL within its HOST_SIZE bytes.
    CallLog c = zeroed<CallLog>();
    memcpy(c.cid, CID, CID_SIZE);
    c.cmd = CALL_LOG;
    c.type = REQUEST;
    c.mode = 7;
    put_text(c.from, HOST_SIZE, HOST);
    put_addr(c.from_ip, "192.168.12.100");
    put_text(c.to, HOST_SIZE, "S00210407052");
    put_addr(c.to_ip, "192.168.12.77");
    return datagram(c);
}

Bytes query()
{
    // t_addr is left zero, which the checker requires.
    Query q = zeroed<Query>();
    q.head = header(QUERY, REQUEST, HOST);
    put_addr(q.h_addr, "192.168.12.100");
    put_text(q.to, HOST_SIZE, "S002104070");
    return datagram(q);
}

// A page of a list upload with n entries of room identities.
Bytes page(uint32_t seq, uint32_t total, uint32_t n, uint32_t max, uint32_t idx, size_t size = 0)
{
    // n goes into total_card, but at most PAGE_CARDS entries are written, whatever n claims.
    CardAuth a = zeroed<CardAuth>();
    a.head = header(CARD_LIST, ANSWER, HOST);
    put_le32(a.seq, seq);
    put_le32(a.total, total);
    put_le32(a.total_card, n);
    put_le32(a.max, max);
    put_le32(a.idx, idx);
    for (uint32_t i = 0; i < n && i < PAGE_CARDS; i++) {
        put_be32(a.data[i].card, 1000000 + i);
        // The family number is taken modulo 100 so that it keeps to the two digits a room identity
        // allows.
        put_text(a.data[i].host, HOST_SIZE, room_host(1, 2, 3, int(i % 100)));
    }
    // A size of 0 means the natural size for the written entries. For example, page_size(50) is
    // 1248 and page_size(1) is 512, as the fault sentences show. A nonzero size cuts or pads the
    // datagram.
    return datagram(a, size ? size : page_size(n < PAGE_CARDS ? n : PAGE_CARDS));
}

Bytes list_request()
{
    CardAuth a = zeroed<CardAuth>();
    // This is the server's own request: passing it to sent tells the checker that a card list
    // answer is due.
    a.head = header(CARD_LIST, REQUEST, "SERVER");
    return datagram(a);
}

// A terminal answers by echoing the request cut or padded to PACKET (512) bytes, with type
// switched to ANSWER.
Bytes echo_of(Bytes request)
{
    request.resize(PACKET);
    request[offsetof(Header, type)] = ANSWER;
    return request;
}

std::vector<std::string> check(const Bytes& bytes, int port = PORT)
{
    // A fresh checker per call, so no earlier sent request or list page affects the result.
    ServerCheck c;
    return c.received(from_terminal(bytes, port));
}

TEST(ServerCheck, RequestsOfTheTerminalPass)
{
    for (const Bytes& b : {heartbeat(), alarm(), cancel(), card_log(), call_log(), query()}) {
        SCOPED_TRACE(ServerEmu::describe(from_terminal(b)));
        EXPECT_EQ(check(b), std::vector<std::string>{});
    }
    // Any identity of visible characters, up to 19 of them.
    for (const char* id : {"W0002", "S000102030411234567", "0000"}) {
        SCOPED_TRACE(id);
        Bytes b = heartbeat();
        // "S000102030411234567" has 19 characters, the most that leaves room for the NUL in the
        // 20-byte host field.
        put_text(reinterpret_cast<char*>(&b[offsetof(Header, host)]), HOST_SIZE, id);
        EXPECT_EQ(check(b), std::vector<std::string>{});
    }
}

TEST(ServerCheck, EachFaultOfARequestIsNamed)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::string fault;
        int port;
    };
    const size_t host = offsetof(Header, host);
    // Copies the datagram and changes one byte, so each case carries exactly one fault.
    auto bent = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto sized = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    Bytes unterminated = heartbeat();
    // Every host byte is 'S', which leaves no NUL anywhere in the field.
    memset(&unterminated[host], 'S', HOST_SIZE);
    Bytes stale = heartbeat();
    stale[host + 15] = '7';
    Bytes from = call_log();
    memset(&from[offsetof(CallLog, from)], '1', HOST_SIZE);
    Bytes to = call_log();
    memset(&to[offsetof(CallLog, to)], '2', HOST_SIZE);
    Bytes log_date = card_log();
    // Month 13 makes entry 0's date unreal.
    log_date[offsetof(CardReport, data) + offsetof(CardLogEntry, date) + offsetof(Date, month)] = 13;
    Bytes log_rest = card_log();
    // This offset lands in entry 1, which lies past max 1.
    log_rest[offsetof(CardReport, data) + sizeof(CardLogEntry) + 2] = 1;
    // Each case expects exactly its one sentence, so a bent byte must not trip any other check as
    // well.
    const std::vector<Case> cases = {
        {"from another port", heartbeat(), "heartbeat from port 40000, not 8300", 40000},
        {"no room for cmd and type", sized(heartbeat(), 7), "short datagram of 7 bytes: no room for cmd and type",
         PORT},
        {"cid", bent(heartbeat(), 5, 'E'), "heartbeat: cid is not XXXCID", PORT},
        {"type neither", bent(heartbeat(), offsetof(Header, type), 3),
         "heartbeat: type 3 is neither request (1) nor answer (2)", PORT},
        {"unknown command", bent(heartbeat(), offsetof(Header, cmd), 99), "unknown command 99", PORT},
        {"a request only the server sends", bent(cancel(), offsetof(Header, cmd), TEXT),
         "text message 0: only the server asks this", PORT},
        {"an elevator command", bent(heartbeat(), offsetof(Header, cmd), ELEVATOR),
         "an elevator command went to the server", PORT},
        {"511 bytes", sized(heartbeat(), 511), "heartbeat of 511 bytes, not 512", PORT},
        {"the whole record", sized(alarm(), RECORD), "alarm of 1248 bytes, not 512", PORT},
        {"host without NUL", unterminated, "heartbeat: host has no NUL within its 20 bytes", PORT},
        {"empty host", bent(heartbeat(), host, 0), "heartbeat: host is empty", PORT},
        {"host with a control byte", bent(heartbeat(), host + 3, 1), "heartbeat: host holds the byte 0x01 at 3",
         PORT},
        {"host not zero-padded", stale, "heartbeat: host is not zero-padded after its NUL (byte 15)", PORT},
        {"call log's from without NUL", from, "call log: from has no NUL within its 20 bytes", PORT},
        {"call log's to without NUL", to, "call log: to has no NUL within its 20 bytes", PORT},
        {"heartbeat modules", bent(heartbeat(), offsetof(Heartbeat, modules), 0), "heartbeat: modules 0, not 1",
         PORT},
        {"a zone byte but the state", bent(heartbeat(), offsetof(Heartbeat, zone) + 5 * ZONE_ENTRY, 1),
         "heartbeat: zone 5 has byte 0 set", PORT},
        {"alarm info byte 2", bent(alarm(), offsetof(Alarm, info) + 2, 1), "alarm: info bytes 2 and 3 are not zero",
         PORT},
        {"cancel modules", bent(cancel(), offsetof(AlarmCancel, modules), 2), "alarm cancel: modules 2, not 1", PORT},
        {"card log max", bent(card_log(), offsetof(CardReport, max), 0), "card log: max 0 is not 1 to 8", PORT},
        {"card log date", log_date, "card log: entry 0 has no real date", PORT},
        {"card log entry past max", log_rest, "card log: entry 1 past max is not zero", PORT},
        {"query t_addr", bent(query(), offsetof(Query, t_addr) + 3, 1), "address query: t_addr is not zero", PORT},
        {"a byte after the record", bent(alarm(), 300, 0x5A), "alarm: byte 300 after the record is not zero", PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentence must match exactly, and it must be the only one.
        EXPECT_EQ(check(c.bytes, c.port), std::vector<std::string>{c.fault});
    }
}

TEST(ServerCheck, AnswersAreEchoesOfTheServersRequests)
{
    // The checker records each sent request, and an echo matches a recorded request only once.
    ServerCheck c;
    Bytes text = ServerEmu::text_packet(1, 42, "hello");
    Bytes cards = ServerEmu::card_packet(CARD_ADD, 3, 1, {{9876543, "S00120304050"}});
    Bytes bare = ServerEmu::header(98, REQUEST);
    // bare is cut off before the host field, and nocid carries a foreign cid; their echoes must
    // still pass, since an echo only has to repeat its request.
    bare.resize(offsetof(Header, host));
    Bytes nocid = ServerEmu::header(99, REQUEST);
    memcpy(nocid.data(), "ABCDEF", CID_SIZE);
    for (const Bytes& b : {text, cards, bare, nocid})
        c.sent(b);
    // Each echo once, in any order, whatever the request held.
    for (const Bytes& b : {cards, nocid, text, bare})
        EXPECT_EQ(c.received(from_terminal(echo_of(b))), std::vector<std::string>{});
    // text's one send was used up by its first echo, so a second echo has nothing left to match.
    EXPECT_EQ(c.received(from_terminal(echo_of(text))),
              std::vector<std::string>{"text message echo: the server sent no such request"});

    c.sent(text);
    Bytes changed = echo_of(text);
    // offsetof(Text, data) is 36 here, so changing data byte 1 shows as byte 37.
    changed[offsetof(Text, data) + 1] = 'a';
    EXPECT_EQ(c.received(from_terminal(changed)),
              std::vector<std::string>{"text message echo differs from the request at byte 37"});
    c.sent(cards);
    // whole keeps the card packet's full 1248 bytes instead of being cut to 512, so it is refused
    // for its size alone.
    Bytes whole = cards;
    whole[offsetof(Header, type)] = ANSWER;
    EXPECT_EQ(c.received(from_terminal(whole)),
              std::vector<std::string>{"card addition echo of 1248 bytes, not 512"});
    // A heartbeat is a terminal request, so an answer to it has no server request to echo.
    Bytes answer = heartbeat();
    answer[offsetof(Header, type)] = ANSWER;
    EXPECT_EQ(c.received(from_terminal(answer)),
              std::vector<std::string>{"heartbeat answer: the terminal answers only the server's requests"});
}

TEST(ServerCheck, ListUploadsInPagesOfFiftyAnswerARequest)
{
    // One checker serves every upload, so seq must keep rising across lists unless it starts again
    // at 1.
    ServerCheck c;
    auto upload = [&](const std::vector<Bytes>& pages) {
        c.sent(list_request());
        std::vector<std::string> all;
        for (const Bytes& p : pages)
            for (const std::string& f : c.received(from_terminal(p)))
                all.push_back(f);
        return all;
    };
    // 120 cards make pages of 50, 50 and 20; max is 3, the number of 50-card pages needed.
    EXPECT_EQ(upload({page(1, 120, 50, 3, 1), page(2, 120, 50, 3, 2), page(3, 120, 20, 3, 3)}),
              std::vector<std::string>{});
    // The empty list is one page with total 0, total_card 0 and max 1.
    EXPECT_EQ(upload({page(4, 0, 0, 1, 1)}), std::vector<std::string>{}) << "the empty list, seq going on";
    EXPECT_EQ(upload({page(5, 1, 1, 1, 1)}), std::vector<std::string>{});
    EXPECT_EQ(upload({page(1, 51, 50, 2, 1), page(2, 51, 1, 2, 2)}), std::vector<std::string>{})
        << "a restarted terminal counts from 1";
}

TEST(ServerCheck, EachFaultOfAListUploadIsNamed)
{
    struct Case {
        const char* name;
        bool requested;
        std::vector<Bytes> pages;
        std::vector<std::string> faults;
    };
    Bytes bad_room = page(1, 1, 1, 1, 1);
    // Gives entry 0 an 11-character identity with its NUL, one character short of the 12 the shown
    // pattern needs.
    memcpy(&bad_room[offsetof(CardAuth, data) + offsetof(CardEntry, host)], "S0001010101\0", 12);
    // When a page repeats idx 1, the checker reports a restart and drops the list in progress.
    // That page then finds no pending request, so the case expects two sentences. In "max", both
    // pages carry a max of 2 where 3 is due, and page 2 also claims 70 entries.
    const std::vector<Case> cases = {
        {"no request", false, {page(1, 1, 1, 1, 1)}, {"card list page 1/1: the server asked for no card list"}},
        {"page 2 first", true, {page(1, 120, 50, 3, 2)}, {"card list page 2/3: page 2 without page 1"}},
        {"a page skipped", true, {page(1, 120, 50, 3, 1), page(2, 120, 20, 3, 3)},
         {"card list page 3/3: page 3 where page 2 was due"}},
        {"begun again", true, {page(1, 120, 50, 3, 1), page(2, 120, 50, 3, 1)},
         {"card list page 1/3: the list begins again before page 2 of 3",
          "card list page 1/3: the server asked for no card list"}},
        {"max", true, {page(1, 120, 50, 2, 1), page(2, 120, 70, 2, 2)},
         {"card list page 1/2: max 2 for 120 cards, not 3", "card list page 2/2: max 2 for 120 cards, not 3",
          "card list page 2/2: total_card 70 above 50"}},
        {"total changes", true, {page(1, 120, 50, 3, 1), page(2, 100, 50, 3, 2)},
         {"card list page 2/3: total or max differ from the list's first page",
          "card list page 2/3: max 3 for 100 cards, not 2"}},
        {"a short page that is not the last", true, {page(1, 120, 49, 3, 1)},
         {"card list page 1/3: total_card 49, not 50"}},
        {"the last page's count", true, {page(1, 3, 2, 1, 1)}, {"card list page 1/1: total_card 2, not 3"}},
        {"a page cut short", true, {page(1, 50, 50, 1, 1, 1200)},
         {"card list page 1/1 of 1200 bytes for 50 entries, not 1248"}},
        {"a small page under 512", true, {page(1, 1, 1, 1, 1, 72)},
         {"card list page 1/1 of 72 bytes for 1 entries, not 512"}},
        {"seq jumps", true, {page(5, 120, 50, 3, 1), page(7, 120, 50, 3, 2)},
         {"card list page 2/3: seq 7 after 5"}},
        {"a room identity", true, {bad_room},
         {"card list page 1/1: entry 0 \"S0001010101\" is no room identity "
          "S<building 4><unit 2><floor 2><family 2>0"}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // A fresh checker per case; only the cases marked requested record the server's list
        // request first.
        ServerCheck c;
        if (t.requested)
            c.sent(list_request());
        std::vector<std::string> all;
        for (const Bytes& p : t.pages)
            for (const std::string& f : c.received(from_terminal(p)))
                all.push_back(f);
        EXPECT_EQ(all, t.faults);
    }
}

Bytes elevator(uint8_t function, std::vector<uint8_t> data)
{
    // The data bytes are copied to the front of the data field; everything after them stays zero.
    ElevatorControl e = zeroed<ElevatorControl>();
    e.head = header(ELEVATOR, REQUEST, HOST);
    e.factory = ELEVATOR_FACTORY;
    e.function = function;
    memcpy(e.data, data.data(), data.size());
    return datagram(e);
}

TEST(ElevatorCheck, CommandsOfTheProtocolPass)
{
    EXPECT_EQ(vsim::ElevatorEmu::faults(from_terminal(elevator(PERMIT, {0xA1, 0x55, 0x0C, 0x4F, 0xFF, 0x12, 0x03,
                                                                        0xC4}))),
              std::vector<std::string>{});
    EXPECT_EQ(vsim::ElevatorEmu::faults(from_terminal(elevator(APPOINT, {0xA2, 0x02, 0x01, 0x4F, 0xFF, 0x12, 0x03,
                                                                         0xAA}))),
              std::vector<std::string>{});
}

TEST(ElevatorCheck, EachFixedByteIsChecked)
{
    const std::vector<uint8_t> permit = {0xA1, 0x55, 0x0C, 0x4F, 0xFF, 0x12, 0x03, 0xC4};
    // The bent byte and the check byte made right again, so that one fault shows.
    auto bent = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> d = permit;
        d[at] = v;
        // Recomputes the check byte from the data and the function, so only the bent byte is at
        // fault.
        d[CHECK] = elevator_check(d.data(), PERMIT);
        return elevator(PERMIT, d);
    };
    auto at = [](Bytes b, size_t off, uint8_t v) {
        b[off] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string fault;
        int port;
    };
    Bytes good = elevator(PERMIT, permit);
    // Appoint data led by PERMIT_LEAD, with a correct check byte, so the only fault is the lead
    // byte.
    std::vector<uint8_t> appoint = {PERMIT_LEAD, 0x02, 0x01, 0x4F, 0xFF, 0x12, 0x03, 0};
    appoint[CHECK] = elevator_check(appoint.data(), APPOINT);
    Bytes appoint_led_as_permit = elevator(APPOINT, appoint);
    Bytes longer = good;
    // RECORD is 1248 bytes; the command must be exactly 512.
    longer.resize(RECORD);
    // In "binary floor", data byte 2 must equal the BCD floor: 0x12 read as BCD is 12, which is
    // 0x0C, so 13 is refused.
    const std::vector<Case> cases = {
        {"port", good, "a command from port 9000, not 8300", 9000},
        {"size", longer, "a command of 1248 bytes, not 512", PORT},
        {"cid", at(good, 0, 'Y'), "cid is not XXXCID", PORT},
        {"cmd", at(good, offsetof(Header, cmd), 170), "command 170 is no elevator command", PORT},
        {"type", at(good, offsetof(Header, type), ANSWER), "type 2, not a request", PORT},
        {"host", at(good, offsetof(Header, host), 0), "host is empty", PORT},
        {"factory", at(good, offsetof(ElevatorControl, factory), 2), "factory 0x02, not 0x01", PORT},
        {"function", at(good, offsetof(ElevatorControl, function), 4),
         "function 4 is neither permit (3) nor appoint (2)", PORT},
        {"lead byte", appoint_led_as_permit, "data byte 0 0xA1, not 0xA2", PORT},
        {"permit mark", bent(ELEVATOR_NUMBER, 0x56), "data byte 1 0x56, not 0x55", PORT},
        {"byte 3", bent(MARK3, 0x4E), "data byte 3 0x4E, not 0x4F", PORT},
        {"byte 4", bent(MARK4, 0xFE), "data byte 4 0xFE, not 0xFF", PORT},
        {"floor over 99", bent(FLOOR_BCD, 0xC3), "the floor 0xC3 is no BCD number", PORT},
        {"family", bent(FAMILY_BCD, 0x1A), "the family 0x1A is no BCD number", PORT},
        {"binary floor", bent(FLOOR_OR_DIRECTION, 13), "the binary floor 0x0D, not 0x0C (BCD floor 12)", PORT},
        {"check byte", at(good, offsetof(ElevatorControl, data) + CHECK, 0xC5), "the check byte 0xC5, not 0xC4",
         PORT},
        {"data byte 8", at(good, offsetof(ElevatorControl, data) + ELEVATOR_USED, 1), "data byte 8 is not zero", PORT},
        {"after the record", at(good, 100, 1), "byte 100 after the record is not zero", PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each command must give exactly its one sentence.
        EXPECT_EQ(vsim::ElevatorEmu::faults(from_terminal(c.bytes, c.port)), std::vector<std::string>{c.fault});
    }
}

}  // namespace
