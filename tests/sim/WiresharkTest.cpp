// The Wireshark dissectors (tools/wireshark) over hand-made captures, written as the
// simulator writes its own: every field of known packets of each protocol, and packets
// that break their protocol, which must be marked and never make the dissector fail.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BusProto.h"
#include "CaptureFile.h"
#include "McuProto.h"
#include "Rs485Proto.h"
#include "ServerProto.h"
#include "Tshark.h"
#include "UdpPackets.h"

namespace {

using vsim::CaptureFile;
typedef std::vector<uint8_t> Bytes;

// Uses TMPDIR when it is set and non-empty, otherwise /tmp; the process id in the name keeps
// concurrent runs from sharing a file.
std::string temp_path(const std::string& name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && dir[0] ? dir : "/tmp") + "/WiresharkTest." + std::to_string(getpid()) + "." + name;
}

// Copies the characters byte for byte, including embedded control and high bytes, so text frames
// can carry binary payloads.
Bytes bytes_of(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

using vtest::put_be16;

// Fixed addresses for the terminal and the server; the expected fields below repeat TERMINAL for
// the addresses the records carry.
const char TERMINAL[] = "192.168.12.100";
const char SERVER[] = "192.168.12.40";

// Both ends use the same server port, so only the address order tells a request to the server from
// an answer.
Bytes to_server(const Bytes& payload)
{
    return vtest::ethernet_udp(TERMINAL, vsim::server::PORT, SERVER, vsim::server::PORT, payload);
}

Bytes from_server(const Bytes& payload)
{
    return vtest::ethernet_udp(SERVER, vsim::server::PORT, TERMINAL, vsim::server::PORT, payload);
}

// A loopback datagram carrying text; the port pair is what tells the dissectors which bus endpoint
// or bridge the packet belongs to.
Bytes bus(int sport, int dport, const std::string& text)
{
    return vtest::ethernet_udp("127.0.0.1", sport, "127.0.0.1", dport, bytes_of(text));
}

// One record of a capture and what tshark must show of it. An expected value of a
// field is the exact text of all its occurrences; for _ws.expert.message it is a part
// of it, and a record without one expects none at all.
struct Case {
    // Shown in every failure message, and shared by all cut and changed variants of a packet.
    const char* name;
    // The kind, direction and port become the capture record's own header, which the vesko_capture
    // fields show.
    CaptureFile::Kind kind;
    CaptureFile::Direction direction;
    // For interface records this holds the interface name, for serial records the device path.
    std::string port;
    Bytes bytes;
    // Pairs of a field name and its expected text, checked in check(); the field list given to
    // tshark is gathered from these.
    std::vector<std::pair<std::string, std::string>> fields;
};

// Always requested first, so every row carries the expert messages even for cases that name no
// expert field.
const char EXPERT[] = "_ws.expert.message";

using namespace vsim;

Bytes heartbeat()
{
    server::Heartbeat h;
    // Zeroed first so that unset fields read as zero; the expected zone list "0,0,0,1,0,0,0,2"
    // depends on it, with zone 3 as the fourth value and zone 7 as the eighth.
    memset(&h, 0, sizeof(h));
    h.head = server::header(server::HEARTBEAT, server::REQUEST, "M00010100000");
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(h.mac, mac, 6);
    h.defence = 1;
    h.modules = server::MODULES;
    h.zone[3][server::ZONE_STATE] = 1;
    h.zone[7][server::ZONE_STATE] = 2;
    return server::datagram(h);
}

Bytes heartbeat_answer()
{
    server::HeartbeatAck a;
    memset(&a, 0, sizeof(a));
    a.head = server::header(server::HEARTBEAT, server::ANSWER, "server");
    server::put_le16(a.timeout, 30);
    a.date = server::date(2026, 12, 11, 14, 31, 57);
    // Stored as the byte 0xFB; the expected weather "-5,0,0" shows that the dissector reads it as
    // signed.
    a.weather[0] = uint8_t(-5);
    return server::datagram(a);
}

// The length is given apart from the text so that malformed cases can claim more than is there, as
// with 300 and 150 below.
Bytes text_message(uint16_t length, const std::string& text)
{
    server::Text t;
    memset(&t, 0, sizeof(t));
    t.head = server::header(server::TEXT, server::REQUEST, "server");
    server::put_le16(t.type, 2);
    server::put_le32(t.seq, 7);
    server::put_le16(t.length, length);
    server::put_text(t.data, server::TEXT_SIZE, text);
    return server::datagram(t);
}

// A page of cards to add with two entries filled, count saying how many, size bytes long.
Bytes card_page(uint32_t count, size_t size)
{
    server::CardAuth c;
    memset(&c, 0, sizeof(c));
    c.head = server::header(server::CARD_ADD, server::REQUEST, "server");
    // Sequence, page count, card total, pages and page index are each set to a distinct,
    // recognisable value, so that every field in the "cards to add" expectations can be told
    // apart.
    server::put_le32(c.seq, 2);
    server::put_le32(c.total, 2);
    server::put_le32(c.total_card, count);
    server::put_le32(c.max, 1);
    server::put_le32(c.idx, 1);
    server::put_be32(c.data[0].card, 9876543);
    server::put_text(c.data[0].host, server::HOST_SIZE, server::room_host(1, 2, 3, 4));
    // The top bit set shows that cards are read unsigned: the expected text is 2147483649, not a
    // negative number.
    server::put_be32(c.data[1].card, 0x80000001u);
    server::put_text(c.data[1].host, server::HOST_SIZE, server::room_host(12, 3, 4, 5));
    // The explicit size lets cases cut the datagram short or give it a full page, independent of
    // how many cards are filled in.
    return server::datagram(c, size);
}

Bytes card_log()
{
    server::CardReport r;
    memset(&r, 0, sizeof(r));
    r.head = server::header(server::CARD_LOG, server::REQUEST, "M00010100000");
    server::put_le16(r.max, 1);
    // Big-endian, so it reads back as 16909060 in the "card presented" case.
    server::put_be32(r.data[0].card, 0x01020304);
    r.data[0].date = server::date(2026, 1, 2, 3, 4, 5);
    return server::datagram(r);
}

Bytes call_log()
{
    server::CallLog l;
    memset(&l, 0, sizeof(l));
    // The call log builds its head field by field instead of with server::header, and its host
    // field stays zero; the expected vesko_server.host is therefore empty.
    memcpy(l.cid, server::CID, server::CID_SIZE);
    l.cmd = server::CALL_LOG;
    l.type = server::REQUEST;
    l.mode = 3;
    server::put_text(l.from, server::HOST_SIZE, "M00010100000");
    server::put_addr(l.from_ip, TERMINAL);
    server::put_text(l.to, server::HOST_SIZE, "S00010111110");
    server::put_addr(l.to_ip, "192.168.12.41");
    return server::datagram(l);
}

Bytes query_answer(uint8_t ips)
{
    server::QueryAck q;
    memset(&q, 0, sizeof(q));
    q.head = server::header(server::QUERY, server::ANSWER, "server");
    server::put_addr(q.h_addr, TERMINAL);
    // The count the answer claims, apart from the two entries filled: 2 matches them, and 9
    // exceeds the 8 entries the record holds in the malformed case.
    q.ips = ips;
    server::put_text(q.zone[0].name, server::HOST_SIZE, "S00010111110");
    server::put_addr(q.zone[0].addr, "192.168.12.41");
    server::put_text(q.zone[1].name, server::HOST_SIZE, "S00010111120");
    server::put_addr(q.zone[1].addr, "192.168.12.42");
    return server::datagram(q);
}

// An elevator command as the terminal builds it: floor 12, family 3.
Bytes elevator(uint8_t function, uint8_t second, uint8_t third, bool good_check)
{
    server::ElevatorControl e;
    memset(&e, 0, sizeof(e));
    e.head = server::header(server::ELEVATOR, server::REQUEST, "S00010121030");
    e.factory = server::ELEVATOR_FACTORY;
    e.function = function;
    uint8_t* d = e.data;
    d[server::LEAD] = server::elevator_lead(function);
    d[server::ELEVATOR_NUMBER] = second;
    d[server::FLOOR_OR_DIRECTION] = third;
    d[server::MARK3] = server::ELEVATOR_MARK3;
    d[server::MARK4] = server::ELEVATOR_MARK4;
    // BCD values, so the dissector shows floor_bcd as "12" and family as "3".
    d[server::FLOOR_BCD] = 0x12;
    d[server::FAMILY_BCD] = 0x03;
    // A good check gives 0xc4 for the permit case, and XOR with 1 turns it into the 0xc5 that the
    // "wrong check byte" case expects.
    d[server::CHECK] = uint8_t(server::elevator_check(d, function) ^ (good_check ? 0 : 1));
    return server::datagram(e);
}

Bytes slave(int command, int address, uint8_t direction, const Bytes& payload, bool good_sum = true)
{
    Bytes f = rs485::frame(command, address, direction, payload);
    if (!good_sum)
        f.back() ^= 0xFF;
    return f;
}

// Raw frames given as bytes; LOCK_ON is used alone, inside a bridge datagram, and with a trailing
// byte in the malformed cases.
const Bytes EXIO_QUERY = {0x55, 0xAA, 0x0A, 0x00, 0x01, 0x02, 0x80, 0x08, 0x54, 0x3E};
const Bytes LOCK_ON = {0xAC, 0x06, 0x01, 0x01, 0x01, 0xAB};

// An extended-IO alarm report of 27 bytes: zone 2 raised, from the extension unit.
Bytes exio_alarm()
{
    // The length byte at offset 2 equals the whole frame size; the malformed case that keeps 12 of
    // these bytes expects "Frame of 27 bytes, 12 here".
    Bytes f(27, 0);
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = 27;
    f[5] = 3;
    f[6] = 0x85;
    f[7] = 0x02;
    // Zone flags start at offset 9, so offset 11 is zone 2, and it shows as the third value of
    // vesko_rs485.exio.zone.
    f[9 + 2] = 1;
    // The checksum covers every byte except its own two: the low 16 bits of the sum, XOR 0x55AA,
    // stored big-endian at the end. With 25 bytes the unsigned sum stays far from overflowing.
    unsigned sum = 0;
    for (size_t i = 0; i < f.size() - 2; i++)
        sum += f[i];
    put_be16(f, f.size() - 2, (sum & 0xFFFF) ^ 0x55AA);
    return f;
}

Bytes mcu_frame(bool w350, int code, const Bytes& payload, bool good_check = true)
{
    Bytes f = mcu::frame(mcu::sync_of(w350), code, payload);
    // Flips only the lowest bit of the final byte, which the malformed MCU case expects to be
    // reported as a check byte mismatch.
    if (!good_check)
        f.back() ^= 0x01;
    return f;
}

const char TTY[] = "/dev/ttyS3";
// Short aliases that keep the case tables on few lines.
const CaptureFile::Kind ETH = CaptureFile::ETHERNET;
const CaptureFile::Kind MCU = CaptureFile::MCU_LINE;
const CaptureFile::Kind RS485 = CaptureFile::RS485_BUS;
const CaptureFile::Direction ON = CaptureFile::ON_INTERFACE;
const CaptureFile::Direction IN = CaptureFile::TO_TERMINAL;
const CaptureFile::Direction OUT = CaptureFile::FROM_TERMINAL;

std::vector<Case> known_packets()
{
    // Ports are taken from the bus endpoint table rather than fixed, so the cases follow whatever
    // ports /control and /ui have.
    int control = bus::endpoint_named("/control")->port;
    int ui = bus::endpoint_named("/ui")->port;
    // Where a field occurs more than once, its expected text joins every occurrence with commas,
    // as with vesko_bus.key "/params/onoff,/params/index" and "1,0".
    return {
        {"bus request", ETH, ON, "lo",
         bus(40000, control, bus::request("/control/w350/lock", "<params><onoff>1</onoff><index>0</index></params>")),
         {{"vesko_bus.kind", "request"}, {"vesko_bus.endpoint", "/control"}, {"vesko_bus.method", "POST"},
          {"vesko_bus.path", "/control/w350/lock"}, {"vesko_bus.version", "MSG/1.0"},
          {"vesko_bus.key", "/params/onoff,/params/index"}, {"vesko_bus.value", "1,0"}}},
        {"bus answer", ETH, ON, "lo", bus(control, 40000, bus::answer(200, "")),
         {{"vesko_bus.kind", "answer"}, {"vesko_bus.endpoint", "/control"}, {"vesko_bus.code", "200"},
          {"vesko_bus.reason", "OK"}, {"vesko_bus.key", ""}}},
        {"bus request with a printed body", ETH, ON, "lo",
         bus(51234, ui, bus::request("/ui/w350/key", "<params>\n\t<data>5</data>\n\t<card>\n\t\t<b>&lt;1&gt;</b>\n"
                                                     "\t</card>\n</params>\n")),
         {{"vesko_bus.endpoint", "/ui"}, {"vesko_bus.path", "/ui/w350/key"},
          {"vesko_bus.key", "/params/data,/params/card/b"}, {"vesko_bus.value", "5,<1>"}}},
        {"heartbeat", ETH, ON, "eth0", to_server(heartbeat()),
         {{"vesko_server.cid", "XXXCID"}, {"vesko_server.cmd", "4"}, {"vesko_server.type", "1"},
          {"vesko_server.host", "M00010100000"}, {"vesko_server.mac", "02:00:5e:10:20:30"},
          {"vesko_server.defence", "1"}, {"vesko_server.modules", "1"}, {"vesko_server.zone", "0,0,0,1,0,0,0,2"}}},
        {"heartbeat answer", ETH, ON, "eth0", from_server(heartbeat_answer()),
         {{"vesko_server.cmd", "4"}, {"vesko_server.type", "2"}, {"vesko_server.timeout", "30"},
          {"vesko_server.date", "2026-12-11 14:31:57"}, {"vesko_server.weather", "-5,0,0"}}},
        {"text message", ETH, ON, "eth0", from_server(text_message(5, "hello")),
         {{"vesko_server.cmd", "3"}, {"vesko_server.msg.type", "2"}, {"vesko_server.seq", "7"},
          {"vesko_server.msg.length", "5"}, {"vesko_server.msg.text", "hello"}}},
        {"cards to add", ETH, ON, "eth0", from_server(card_page(2, server::page_size(2))),
         {{"vesko_server.cmd", "54"}, {"vesko_server.seq", "2"}, {"vesko_server.cards.total", "2"},
          {"vesko_server.cards.in_packet", "2"}, {"vesko_server.cards.pages", "1"}, {"vesko_server.cards.page", "1"},
          {"vesko_server.card", "9876543,2147483649"}, {"vesko_server.room", "S00010203040,S00120304050"}}},
        {"card presented", ETH, ON, "eth0", to_server(card_log()),
         {{"vesko_server.cmd", "56"}, {"vesko_server.cards.logged", "1"}, {"vesko_server.card", "16909060"},
          {"vesko_server.date", "2026-01-02 03:04:05"}}},
        {"call log", ETH, ON, "eth0", to_server(call_log()),
         {{"vesko_server.cmd", "66"}, {"vesko_server.host", ""}, {"vesko_server.call.mode", "3"},
          {"vesko_server.call.from", "M00010100000"}, {"vesko_server.call.from_ip", TERMINAL},
          {"vesko_server.call.to", "S00010111110"}, {"vesko_server.call.to_ip", "192.168.12.41"}}},
        {"address answer", ETH, ON, "eth0", from_server(query_answer(2)),
         {{"vesko_server.cmd", "155"}, {"vesko_server.type", "2"}, {"vesko_server.query.h_addr", TERMINAL},
          {"vesko_server.query.ips", "2"}, {"vesko_server.query.name", "S00010111110,S00010111120"},
          {"vesko_server.query.addr", "192.168.12.41,192.168.12.42"}}},
        {"elevator permit", ETH, ON, "eth0", to_server(elevator(server::PERMIT, server::PERMIT_MARK, 12, true)),
         {{"vesko_server.cmd", "171"}, {"vesko_elev.factory", "1"}, {"vesko_elev.function", "3"},
          {"vesko_elev.data", "a1 55 0c 4f ff 12 03 c4"}, {"vesko_elev.floor", "12"}, {"vesko_elev.floor_bcd", "12"},
          {"vesko_elev.family", "3"}, {"vesko_elev.check", "0xc4"}}},
        {"elevator appoint", ETH, ON, "eth0", to_server(elevator(server::APPOINT, 2, 1, true)),
         {{"vesko_elev.function", "2"}, {"vesko_elev.data", "a2 02 01 4f ff 12 03 aa"}, {"vesko_elev.elevator", "1"},
          {"vesko_elev.direction", "1"}, {"vesko_elev.floor", ""}}},
        {"door-station key", MCU, IN, TTY, mcu_frame(true, mcu::MCU_D_KEY, {9}),
         {{"vesko_capture.kind", "2"}, {"vesko_capture.direction", "0"}, {"vesko_capture.port", TTY},
          {"vesko_mcu.variant", "door station"}, {"vesko_mcu.sync", "0xa5"}, {"vesko_mcu.length", "6"},
          {"vesko_mcu.name", "MCU_D_KEY"}, {"vesko_mcu.key_index", "9"}, {"vesko_mcu.key", "5"}}},
        {"door-station heartbeat and lock in one piece", MCU, OUT, TTY,
         [] {
             // Two frames in a single record: the dissector must split them, which gives the
             // joined names "MCU_D_HEART,MCU_D_LOCK2" and lengths "5,6".
             Bytes a = mcu_frame(true, mcu::MCU_D_HEART, {});
             Bytes b = mcu_frame(true, mcu::MCU_D_LOCK2, {1});
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         {{"vesko_mcu.name", "MCU_D_HEART,MCU_D_LOCK2"}, {"vesko_mcu.length", "5,6"}, {"vesko_mcu.onoff", "1"}}},
        {"standard version reply", MCU, IN, TTY, mcu_frame(false, mcu::MCU_VERSION, {1, 2, 3}),
         {{"vesko_mcu.variant", "standard"}, {"vesko_mcu.name", "MCU_VERSION"}, {"vesko_mcu.version", "1.2.3"}}},
        {"standard RS485 settings", MCU, OUT, TTY, mcu_frame(false, mcu::MCU_RS485_C, {2, 6}),
         {{"vesko_mcu.name", "MCU_RS485_C"}, {"vesko_mcu.rs485.parity", "2"}, {"vesko_mcu.rs485.baud", "57600"}}},
        {"slave-board request carried by the MCU", MCU, OUT, TTY,
         mcu_frame(false, mcu::MCU_RS485_RW, slave(rs485::CMD_RING, 1, rs485::REQUEST, {})),
         {{"vesko_mcu.name", "MCU_RS485_RW"}, {"vesko_rs485.kind", "slave board"},
          {"vesko_rs485.command", "5"}, {"vesko_rs485.address", "1"}, {"vesko_rs485.direction", "0"},
          {"vesko_rs485.length", "7"}}},
        {"interrupt word", RS485, IN, "rs485", slave(rs485::CMD_INT, 2, rs485::REPLY, rs485::le64_bytes(0x9)),
         {{"vesko_capture.kind", "3"}, {"vesko_rs485.command", "1"}, {"vesko_rs485.address", "2"},
          {"vesko_rs485.direction", "1"}, {"vesko_rs485.interrupts", "0x0000000000000009"},
          {"vesko_rs485.interrupt", "handset up,call button"}}},
        {"extended-IO query", RS485, OUT, "rs485", EXIO_QUERY,
         {{"vesko_rs485.kind", "extended IO"}, {"vesko_rs485.exio.command", "0x8008"},
          {"vesko_rs485.exio.checksum", "0x543e"}, {"vesko_rs485.address", "2"}}},
        {"extended-IO alarm report", RS485, IN, "rs485", exio_alarm(),
         {{"vesko_rs485.exio.command", "0x8502"}, {"vesko_rs485.exio.unit", "extension"},
          {"vesko_rs485.exio.zone", "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0"}}},
        {"lock command", RS485, OUT, "rs485", LOCK_ON,
         {{"vesko_rs485.kind", "lock board"}, {"vesko_rs485.lock.command", "1"}, {"vesko_rs485.lock.index", "1"},
          {"vesko_rs485.lock.onoff", "1"}, {"vesko_rs485.lock.check", "0xab"}}},
        {"bridge to the bus", ETH, ON, "lo", bus(45678, 10060, std::string(LOCK_ON.begin(), LOCK_ON.end())),
         {{"vesko_bridge.direction", "to the bus"}, {"vesko_bridge.bytes", "ac 06 01 01 01 ab"},
          {"vesko_rs485.lock.command", "1"}}},
        {"bridge from the bus", ETH, ON, "lo",
         [] {
             // Sent from port 10060, whereas the case before sends to it; that choice of port is
             // what gives "from the bus" here and "to the bus" there.
             Bytes b = slave(rs485::CMD_IO, 0, rs485::REPLY, {0, 0, 1, 0});
             return bus(10060, 10062, std::string(b.begin(), b.end()));
         }(),
         {{"vesko_bridge.direction", "from the bus"}, {"vesko_rs485.command", "32"},
          {"vesko_rs485.input", "0,0,1,0"}}},
    };
}

std::vector<Case> malformed_packets()
{
    int control = bus::endpoint_named("/control")->port;
    // Copied, so the changed cid does not affect hb, which is still cut for the short-heartbeat
    // case.
    Bytes hb = heartbeat();
    Bytes bad_cid = hb;
    // The cid begins at byte 0, so this yields "YXXCID" with the rest of the record intact;
    // defence still reads 1.
    bad_cid[0] = 'Y';
    // A full page of filled bytes that claims 60 cards, more than the page holds.
    Bytes page = card_page(60, server::page_size(server::PAGE_CARDS));
    Bytes exio = exio_alarm();
    return {
        {"bus: another method", ETH, ON, "lo", bus(40000, control, "GET /control/led MSG/1.0\r\n\r\n"),
         {{EXPERT, "Method is not POST"}, {"vesko_bus.method", "GET"}}},
        {"bus: no request line", ETH, ON, "lo", bus(40000, control, "hello\x01"),
         {{EXPERT, "Not a bus request or answer: hello."}}},
        {"bus: an answer with a code that is no number", ETH, ON, "lo", bus(control, 40000, "MSG/1.0 2x0 OK\r\n\r\n"),
         {{EXPERT, "Not a bus request or answer"}}},
        {"bus: a body that is not closed", ETH, ON, "lo",
         bus(40000, control, bus::request("/control/led", "<params><led>1</led><onoff>1</params>")),
         {{EXPERT, "Body is not well-formed XML: </params> closes no open element"},
          {"vesko_bus.key", "/params/led"}}},
        {"bus: no blank line", ETH, ON, "lo", bus(40000, control, "POST /control/led MSG/1.0"),
         {{EXPERT, "No blank line"}, {"vesko_bus.path", "/control/led"}}},
        {"server: no header", ETH, ON, "eth0", to_server({'X', 'X', 'X', 'C', 'I'}),
         {{EXPERT, "Datagram of 5 bytes has no header"}}},
        {"server: heartbeat cut short", ETH, ON, "eth0", to_server(Bytes(hb.begin(), hb.begin() + 60)),
         {{EXPERT, "Datagram of 60 bytes is shorter than the 116-byte record"},
          {"vesko_server.host", "M00010100000"}, {"vesko_server.zone", ""}}},
        {"server: wrong cid", ETH, ON, "eth0", to_server(bad_cid),
         {{EXPERT, "Cid is not XXXCID"}, {"vesko_server.cid", "YXXCID"}, {"vesko_server.defence", "1"}}},
        {"server: unknown command and type", ETH, ON, "eth0",
         to_server(server::datagram(server::header(99, 7, "M00010100000"))),
         {{EXPERT, "Unknown command"}, {"vesko_server.cmd", "99"}}},
        {"server: text longer than its field", ETH, ON, "eth0", from_server(text_message(300, "hello")),
         {{EXPERT, "Text length 300 runs past the 200-byte text field"}}},
        {"server: text past the datagram", ETH, ON, "eth0",
         from_server([] {
             // Text and length agree at 150, but the datagram is then cut to 40 bytes, so the
             // claimed text runs past the end and only a few characters remain.
             Bytes t = text_message(150, std::string(150, 'x'));
             t.resize(40);
             return t;
         }()),
         {{EXPERT, "Text length 150 runs past the datagram"}, {"vesko_server.msg.text", "xxxx"}}},
        {"server: more cards than a page holds", ETH, ON, "eth0", from_server(page),
         {{EXPERT, "60 cards, 50 in the datagram"}}},
        {"server: cards past the datagram", ETH, ON, "eth0", from_server(card_page(2, 48 + 24 + 10)),
         {{EXPERT, "2 cards, 1 in the datagram"}, {"vesko_server.card", "9876543"}}},
        {"server: more addresses than the answer holds", ETH, ON, "eth0", from_server(query_answer(9)),
         {{EXPERT, "9 entries, the record holds 8"}}},
        {"elevator: wrong check byte", ETH, ON, "eth0",
         to_server(elevator(server::PERMIT, server::PERMIT_MARK, 12, false)),
         {{EXPERT, "Check byte does not match"}, {"vesko_elev.check", "0xc5"}}},
        {"mcu: wrong check byte", MCU, IN, TTY, mcu_frame(true, mcu::MCU_D_KEY, {9}, false),
         {{EXPERT, "Check byte does not match"}, {"vesko_mcu.name", "MCU_D_KEY"}}},
        {"mcu: bytes before a frame", MCU, IN, TTY, {0x01, 0x02, 0x03},
         {{EXPERT, "3 bytes begin no frame: 01 02 03"}, {"vesko_mcu.junk", "01 02 03"}}},
        {"mcu: a length below the head", MCU, IN, TTY, {0xA7, 0x03, 0x00, 0xB0, 0x14},
         {{EXPERT, "Length 3 is not 5 to 2052"}}},
        {"mcu: a frame cut short", MCU, IN, TTY, {0xA7, 0x09, 0x00, 0x01, 0x00, 0x00},
         {{EXPERT, "Frame of 9 bytes, 6 here"}}},
        {"mcu: a head cut short", MCU, IN, TTY, {0xA5, 0x09}, {{EXPERT, "Frame head cut short: 2 bytes"}}},
        {"mcu: a code the variant does not have", MCU, IN, TTY, mcu_frame(true, 200, {}),
         {{EXPERT, "No code of this variant"}, {"vesko_mcu.name", "?"}}},
        {"rs485: wrong checksum", RS485, IN, "rs485", slave(rs485::CMD_IO, 0, rs485::REPLY, {0, 0, 0, 0}, false),
         {{EXPERT, "Checksum does not match"}, {"vesko_rs485.command", "32"}}},
        {"rs485: extended-IO report cut short", RS485, IN, "rs485", Bytes(exio.begin(), exio.begin() + 12),
         {{EXPERT, "Frame of 27 bytes, 12 here"}}},
        {"rs485: a frame, then noise", RS485, IN, "rs485",
         [] {
             Bytes b = LOCK_ON;
             // One stray byte after a complete frame; the frame is still decoded and only the
             // leftover byte is reported.
             b.push_back(0x42);
             return b;
         }(),
         {{EXPERT, "1 byte begins no frame: 42"}, {"vesko_rs485.lock.command", "1"}}},
        {"rs485: a length below the frame's own", RS485, IN, "rs485", {0xAF, 0xD0, 0x03, 0x01},
         {{EXPERT, "Length 3 is below 7"}}},
        {"bridge: bytes that begin no frame", ETH, ON, "lo", bus(45678, 10060, "\x55\x01"),
         {{EXPERT, "2 bytes begin no frame: 55 01"}, {"vesko_bridge.direction", "to the bus"}}},
        {"capture: unknown kind", CaptureFile::Kind(9), IN, "x", {1, 2}, {{EXPERT, "Unknown kind of record"}}},
    };
}

// Writes the cases to a capture and dissects it: one row per case, in order.
void dissect(const std::vector<Case>& cases, const std::vector<std::string>& fields, std::vector<vtest::Row>* rows)
{
    // A missing tshark is a fatal failure, not a skipped test.
    ASSERT_TRUE(vtest::tshark_installed()) << "tshark is missing (scripts/setup installs it)";
    std::string path = temp_path("pcap");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    CaptureFile capture;
    std::string error;
    ASSERT_TRUE(capture.open(f, &error)) << error;
    // Every record is written 1000 us after the one before, since t is increased before each
    // write, so record order follows case order.
    int64_t t = 1765463517000000;
    for (const Case& c : cases)
        ASSERT_TRUE(capture.write(c.kind, c.direction, c.port, c.bytes.data(), c.bytes.size(), t += 1000)) << c.name;
    capture.close();
    // One row per frame in record order, which is why the row count must equal the case count
    // before check() indexes rows by case.
    ASSERT_TRUE(vtest::tshark_fields(path, fields, "", rows));
    ASSERT_EQ(rows->size(), cases.size());
    std::string verbose;
    // The verbose tree is read separately because failures show up as text in the tree and not as
    // field values.
    ASSERT_TRUE(vtest::tshark_verbose(path, &verbose));
    // A dissector that failed shows it in the tree; one that read past the bytes it has
    // would raise an exception and be shown as a malformed packet.
    for (const char* failure : {"Lua Error", "Malformed Packet"}) {
        size_t at = verbose.find(failure);
        size_t frame = verbose.rfind("\nFrame ", at);
        EXPECT_EQ(at, std::string::npos) << verbose.substr(frame == std::string::npos ? 0 : frame, 4000);
    }
    unlink(path.c_str());
}

std::vector<std::string> fields_of(const std::vector<Case>& cases)
{
    // EXPERT comes first, then each other field once, in the order the cases first name it.
    std::vector<std::string> fields = {EXPERT};
    for (const Case& c : cases)
        for (const auto& f : c.fields)
            if (std::find(fields.begin(), fields.end(), f.first) == fields.end())
                fields.push_back(f.first);
    return fields;
}

void check(const std::vector<Case>& cases, bool malformed)
{
    std::vector<std::string> fields = fields_of(cases);
    std::vector<vtest::Row> rows;
    dissect(cases, fields, &rows);
    // A failed ASSERT inside dissect only returns from dissect; this stops here before rows, which
    // may be short, is indexed.
    if (::testing::Test::HasFatalFailure())
        return;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        vtest::Row& row = rows[i];
        for (const auto& f : c.fields) {
            if (f.first == EXPERT) {
                // The expert text is matched as a substring, because the row may hold several
                // messages or a longer message.
                EXPECT_NE(row[EXPERT].find(f.second), std::string::npos)
                    << c.name << ": expert info \"" << row[EXPERT] << "\" lacks \"" << f.second << "\"";
            } else {
                // Other fields must match exactly; an expected empty string means tshark reported
                // no value for that field.
                EXPECT_EQ(row[f.first], f.second) << c.name << ": " << f.first;
            }
        }
        if (!malformed) {
            // Known packets must raise no expert message at all, even when the case names none.
            EXPECT_EQ(row[EXPERT], "") << c.name;
        }
    }
}

// Every known packet cut at every length and with bytes changed at random (the same
// each run): the dissectors read none of them past its end and never fail.
TEST(Wireshark, CutAndChangedPacketsNeverFailTheDissectors)
{
    std::vector<Case> cases;
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so the same bytes are changed on each
    // run; the upper 16 bits are returned.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    // Ethernet, IPv4 and UDP header sizes: 14, 20 and 8 bytes.
    const size_t IP_UDP = 14 + 20 + 8;
    for (const Case& c : known_packets()) {
        bool eth = c.kind == ETH;
        // An interface frame keeps its headers whole, so that only the payload breaks.
        Bytes payload = eth ? Bytes(c.bytes.begin() + IP_UDP, c.bytes.end()) : c.bytes;
        auto wrap = [&](const Bytes& p) {
            if (!eth)
                return p;
            // Bytes 34 to 37 are the UDP source and destination ports, big-endian, right after the
            // Ethernet and IPv4 headers; keeping them sends the broken payload to the same
            // dissector.
            int sport = c.bytes[34] << 8 | c.bytes[35], dport = c.bytes[36] << 8 | c.bytes[37];
            return vtest::ethernet_udp("127.0.0.1", sport, "127.0.0.1", dport, p);
        };
        // Cuts at every length up to 80, then in steps of 23; a 120-byte payload gives lengths 1
        // to 80 and then 103, and the full length is never used.
        for (size_t n = 1; n < payload.size(); n += n < 80 ? 1 : 23)
            cases.push_back({c.name, c.kind, c.direction, c.port, wrap(Bytes(payload.begin(), payload.begin() + n)), {}});
        // 40 variants per packet, each with three bytes replaced at random positions; a position
        // may be hit twice.
        for (int i = 0; i < 40; i++) {
            Bytes changed = payload;
            for (int k = 0; k < 3; k++)
                changed[next() % changed.size()] = uint8_t(next());
            cases.push_back({c.name, c.kind, c.direction, c.port, wrap(changed), {}});
        }
    }
    std::vector<vtest::Row> rows;
    // Only frame.number is requested: no field is checked here, only the row count and the absence
    // of failure markers that dissect checks.
    dissect(cases, {"frame.number"}, &rows);
}

TEST(Wireshark, EveryFieldOfKnownPackets)
{
    check(known_packets(), false);
}

TEST(Wireshark, MalformedPacketsAreMarkedNotFailed)
{
    check(malformed_packets(), true);
}

}  // namespace
