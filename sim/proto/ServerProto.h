#pragma once

// The building server's protocol: fixed binary records over UDP port 8300 between the
// terminal, the building-management server and the elevator controllers. Records are
// packed: every field below is a byte or an array of bytes, so a record has no padding
// and no alignment, and a multi-byte value is read and written only through the
// byte-order helpers (counters, lengths and sequence numbers little-endian, card
// numbers big-endian, a year high byte first, IPv4 addresses in network order).

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace vsim {
namespace server {

const int PORT = 8300;

const size_t CID_SIZE = 6;
const char CID[] = "XXXCID";  // its six bytes start every record, without a terminator
const size_t HOST_SIZE = 20;  // identity fields: a NUL-terminated string, zero-padded
const size_t PACKET = 512;    // every datagram the terminal sends, but the list pages
const size_t TEXT_SIZE = 200;
const size_t PAGE_CARDS = 50;
const size_t LOG_CARDS = 8;
const size_t ZONES = 8;
const size_t ZONE_ENTRY = 10;
const size_t ZONE_STATE = 2;  // the byte of a zone entry that holds its state
const size_t QUERY_ZONES = 8;
const size_t ELEVATOR_DATA = 32;
const size_t ELEVATOR_USED = 8;  // data bytes an elevator command fills; the rest are zero
const uint8_t MODULES = 1;       // the modules byte of heartbeats and alarms

// How long the terminal waits for the answer to a request it sent.
const int ANSWER_WAIT_MS = 100;

enum Type : uint8_t {
    REQUEST = 1,
    ANSWER = 2,
};

enum Command : uint8_t {
    ALARM = 1,         // terminal: an alarm raised (Alarm)
    ALARM_CANCEL = 2,  // terminal: the alarm cancelled (AlarmCancel)
    TEXT = 3,          // server: a text message for the resident (Text)
    HEARTBEAT = 4,     // terminal asks (Heartbeat), server answers (HeartbeatAck)
    CARD_ADD = 54,     // server: cards to add (CardAuth)
    CARD_LIST = 55,    // server asks; the terminal answers with list pages (CardAuth)
    CARD_LOG = 56,     // terminal: a card presented (CardReport)
    CARD_REMOVE = 57,  // server: cards to remove (CardAuth)
    CALL_LOG = 66,     // terminal: a call made (CallLog, without host)
    QUERY = 155,       // terminal asks for addresses (Query), server answers (QueryAck)
    ELEVATOR = 171,    // terminal to an elevator controller (ElevatorControl)
};

// The requests each side sends; the other side answers them.
inline bool terminal_request(uint8_t cmd)
{
    return cmd == ALARM || cmd == ALARM_CANCEL || cmd == HEARTBEAT || cmd == CARD_LOG || cmd == CALL_LOG ||
           cmd == QUERY || cmd == ELEVATOR;
}

inline bool server_request(uint8_t cmd)
{
    return cmd == TEXT || cmd == CARD_ADD || cmd == CARD_LIST || cmd == CARD_REMOVE;
}

// The requests after which the terminal waits for one datagram as their answer.
inline bool awaits_answer(uint8_t cmd)
{
    return cmd == ALARM || cmd == ALARM_CANCEL || cmd == HEARTBEAT || cmd == CARD_LOG || cmd == CALL_LOG;
}

// Elevator commands.
const uint8_t ELEVATOR_FACTORY = 1;
enum ElevatorFunction : uint8_t {
    APPOINT = 2,  // call an elevator
    PERMIT = 3,   // let a visitor's elevator come to the resident's floor
};
const uint8_t APPOINT_LEAD = 0xA2;  // data byte 0, also the check byte's XOR
const uint8_t PERMIT_LEAD = 0xA1;
const uint8_t PERMIT_MARK = 0x55;    // data byte 1 of a permit
const uint8_t ELEVATOR_MARK3 = 0x4F;  // data byte 3
const uint8_t ELEVATOR_MARK4 = 0xFF;  // data byte 4
// The data bytes of an elevator command, by position.
enum ElevatorByte : size_t {
    LEAD = 0,
    ELEVATOR_NUMBER = 1,  // appoint: elevator + 1; permit: PERMIT_MARK
    FLOOR_OR_DIRECTION = 2,  // permit: the floor in binary; appoint: the direction
    MARK3 = 3,
    MARK4 = 4,
    FLOOR_BCD = 5,
    FAMILY_BCD = 6,
    CHECK = 7,
};

struct Header {
    uint8_t cid[CID_SIZE];
    uint8_t cmd;
    uint8_t type;
    char host[HOST_SIZE];
};

// The server's local time.
struct Date {
    uint8_t year[2];  // high byte first
    uint8_t month;    // 1 to 12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

struct Alarm {
    Header head;
    uint8_t mac[6];
    uint8_t defence;
    uint8_t sp;
    uint8_t modules;
    uint8_t info[4];  // byte 0: inputs 0 to 7 by bit; byte 1: inputs 8 to 15; then zeros
};

struct AlarmCancel {
    Header head;
    uint8_t defence;
    uint8_t modules;
};

struct Text {
    Header head;
    uint8_t type[2];
    uint8_t seq[4];
    uint8_t length[2];
    char data[TEXT_SIZE];
};

struct Heartbeat {
    Header head;
    uint8_t mac[6];
    uint8_t defence;
    uint8_t modules;
    uint8_t zone[ZONES][ZONE_ENTRY];
};

struct HeartbeatAck {
    Header head;
    uint8_t timeout[2];  // the heartbeat interval in seconds
    Date date;
    uint8_t weather[3];  // three signed bytes
};

struct CardEntry {
    uint8_t card[4];
    char host[HOST_SIZE];  // the holder's room: "S" building(4) unit(2) floor(2) family(2) "0"
};

// Additions, removals and the pages of a list upload.
struct CardAuth {
    Header head;
    uint8_t seq[4];
    uint8_t total[4];       // cards in the whole list
    uint8_t total_card[4];  // entries used in this packet
    uint8_t max[4];         // pages of the list
    uint8_t idx[4];         // this page, from 1
    CardEntry data[PAGE_CARDS];
};

struct CardLogEntry {
    uint8_t card[4];
    Date date;
};

struct CardReport {
    Header head;
    uint8_t max[2];  // entries that follow
    CardLogEntry data[LOG_CARDS];
};

struct Query {
    Header head;
    uint8_t h_addr[4];  // the terminal's own address
    char to[HOST_SIZE];  // the identity asked for
    uint8_t t_addr[4];   // sent as zeros
};

struct QueryZone {
    char name[HOST_SIZE];
    uint8_t addr[4];
};

struct QueryAck {
    Header head;
    uint8_t h_addr[4];
    uint8_t ips;  // entries used
    QueryZone zone[QUERY_ZONES];
};

struct ElevatorControl {
    Header head;
    uint8_t factory;
    uint8_t function;
    uint8_t data[ELEVATOR_DATA];
};

// The only record without a host field.
struct CallLog {
    uint8_t cid[CID_SIZE];
    uint8_t cmd;
    uint8_t type;
    uint8_t mode;
    char from[HOST_SIZE];
    uint8_t from_ip[4];
    char to[HOST_SIZE];
    uint8_t to_ip[4];
};

static_assert(alignof(CardAuth) == 1 && alignof(CallLog) == 1, "records are packed");
static_assert(sizeof(Header) == 28, "header");
static_assert(offsetof(Header, cmd) == 6 && offsetof(Header, type) == 7 && offsetof(Header, host) == 8, "header");
static_assert(sizeof(Date) == 7, "date");
static_assert(offsetof(Alarm, mac) == 28 && offsetof(Alarm, defence) == 34 && offsetof(Alarm, sp) == 35 &&
                  offsetof(Alarm, modules) == 36 && offsetof(Alarm, info) == 37 && sizeof(Alarm) == 41,
              "alarm");
static_assert(offsetof(AlarmCancel, defence) == 28 && offsetof(AlarmCancel, modules) == 29 &&
                  sizeof(AlarmCancel) == 30,
              "alarm cancel");
static_assert(offsetof(Text, type) == 28 && offsetof(Text, seq) == 30 && offsetof(Text, length) == 34 &&
                  offsetof(Text, data) == 36 && sizeof(Text) == 236,
              "text");
static_assert(offsetof(Heartbeat, mac) == 28 && offsetof(Heartbeat, defence) == 34 &&
                  offsetof(Heartbeat, modules) == 35 && offsetof(Heartbeat, zone) == 36 && sizeof(Heartbeat) == 116,
              "heartbeat");
static_assert(offsetof(HeartbeatAck, timeout) == 28 && offsetof(HeartbeatAck, date) == 30 &&
                  offsetof(HeartbeatAck, weather) == 37 && sizeof(HeartbeatAck) == 40,
              "heartbeat answer");
static_assert(sizeof(CardEntry) == 24, "card entry");
static_assert(offsetof(CardAuth, seq) == 28 && offsetof(CardAuth, total) == 32 &&
                  offsetof(CardAuth, total_card) == 36 && offsetof(CardAuth, max) == 40 &&
                  offsetof(CardAuth, idx) == 44 && offsetof(CardAuth, data) == 48,
              "card packet");
static_assert(sizeof(CardLogEntry) == 11 && offsetof(CardReport, max) == 28 && offsetof(CardReport, data) == 30 &&
                  sizeof(CardReport) == 118,
              "card log");
static_assert(offsetof(Query, h_addr) == 28 && offsetof(Query, to) == 32 && offsetof(Query, t_addr) == 52 &&
                  sizeof(Query) == 56,
              "address query");
static_assert(offsetof(QueryAck, h_addr) == 28 && offsetof(QueryAck, ips) == 32 && offsetof(QueryAck, zone) == 33 &&
                  sizeof(QueryZone) == 24 && sizeof(QueryAck) == 225,
              "address answer");
static_assert(offsetof(ElevatorControl, factory) == 28 && offsetof(ElevatorControl, function) == 29 &&
                  offsetof(ElevatorControl, data) == 30 && sizeof(ElevatorControl) == 62,
              "elevator command");
static_assert(offsetof(CallLog, mode) == 8 && offsetof(CallLog, from) == 9 && offsetof(CallLog, from_ip) == 29 &&
                  offsetof(CallLog, to) == 33 && offsetof(CallLog, to_ip) == 53 && sizeof(CallLog) == 57,
              "call log");

// The header and the union of the message records, as the server sends card packets.
const size_t RECORD = sizeof(CardAuth);
static_assert(RECORD == 1248, "whole record");

inline uint16_t get_le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline void put_le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint16_t get_be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline uint32_t get_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// A text field up to its first NUL, or the whole field.
inline std::string text(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Copies as much of s as the field holds; a text that fills it has no terminator.
inline void put_text(char* field, size_t size, const std::string& s)
{
    memset(field, 0, size);
    memcpy(field, s.data(), s.size() < size ? s.size() : size);
}

// Dotted IPv4 text into an address field; anything else leaves zeros.
inline void put_addr(uint8_t* field, const std::string& dotted)
{
    in_addr a{};
    memset(field, 0, 4);
    if (inet_pton(AF_INET, dotted.c_str(), &a) == 1)
        memcpy(field, &a.s_addr, 4);
}

inline std::string addr_text(const uint8_t* field)
{
    char out[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, field, out, sizeof(out));
    return out;
}

inline Header header(uint8_t cmd, uint8_t type, const std::string& host)
{
    Header h;
    memcpy(h.cid, CID, CID_SIZE);
    h.cmd = cmd;
    h.type = type;
    put_text(h.host, HOST_SIZE, host);
    return h;
}

inline bool cid_ok(const uint8_t* data, size_t size)
{
    return size >= CID_SIZE && memcmp(data, CID, CID_SIZE) == 0;
}

// A record read from a datagram: what arrived, zeros past its end.
template <typename Record>
Record record_of(const uint8_t* data, size_t size)
{
    Record r;
    memset(&r, 0, sizeof(r));
    memcpy(&r, data, size < sizeof(r) ? size : sizeof(r));
    return r;
}

// A datagram of size bytes holding the record, then zeros (or the record cut short).
template <typename Record>
std::vector<uint8_t> datagram(const Record& r, size_t size = PACKET)
{
    std::vector<uint8_t> out(size, 0);
    memcpy(out.data(), &r, size < sizeof(r) ? size : sizeof(r));
    return out;
}

inline Date date(int year, int month, int day, int hour, int minute, int second)
{
    Date d;
    put_be16(d.year, uint16_t(year));
    d.month = uint8_t(month);
    d.day = uint8_t(day);
    d.hour = uint8_t(hour);
    d.minute = uint8_t(minute);
    d.second = uint8_t(second);
    return d;
}

// A list page of n entries: the entries as far as they go, never less than a packet.
inline size_t page_size(size_t cards)
{
    size_t n = offsetof(CardAuth, data) + sizeof(CardEntry) * cards;
    return n < PACKET ? PACKET : n;
}

// The pages of a list of total cards (one, empty, for no cards).
inline uint32_t pages_of(uint32_t total)
{
    return total == 0 ? 1 : uint32_t((uint64_t(total) + PAGE_CARDS - 1) / PAGE_CARDS);
}

// The room identity of a card entry.
inline std::string room_host(int building, int unit, int floor, int family)
{
    char h[32];
    snprintf(h, sizeof(h), "S%04d%02d%02d%02d0", building, unit, floor, family);
    return h;
}

// A BCD byte as its number, -1 when a digit is above 9.
inline int from_bcd(uint8_t b)
{
    if ((b >> 4) > 9 || (b & 15) > 9)
        return -1;
    return (b >> 4) * 10 + (b & 15);
}

inline uint8_t elevator_lead(uint8_t function)
{
    return function == PERMIT ? PERMIT_LEAD : APPOINT_LEAD;
}

// The check byte of an elevator command: the sum of data bytes 0 to 6, XOR the lead.
inline uint8_t elevator_check(const uint8_t* data, uint8_t function)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < CHECK; i++)
        sum = uint8_t(sum + data[i]);
    return uint8_t(sum ^ elevator_lead(function));
}

}  // namespace server
}  // namespace vsim
