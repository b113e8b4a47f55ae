// The server link in-process: the test program is the terminal (its own socket on
// port 8300 in the sandbox's network), the building server and an elevator controller
// are emulated in the LAN namespace, the applications on the bus are bus peers.

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BusPeer.h"
#include "ElevatorEmu.h"
#include "ServerEmu.h"
#include "ServerProto.h"
#include "ServerTest.h"
#include "__q820.h"
#include "__sys.h"
#include "dxml.h"
#include "vsim_test.h"

using namespace servertest;
using namespace vsim::server;

namespace {

// Drives the q820 terminal link inside a sandbox. ServerEmu plays the building server, ElevatorEmu
// an elevator controller, and BusPeer a listener on the bus. Each test opens the link through
// open_link or with_link, then calls q820's senders or its receive steps (wait_packet, heartbeat,
// msg_ack) and checks the datagrams the emulators record or the messages posted on the bus. Input
// for a receive step is pushed to the terminal's socket first, and queued confirms its arrival
// without taking it, so the step finds it already waiting. Table-driven cases note each emulator's
// count before a call and inspect only what came after it.
const char ELEVATOR_ADDR[] = "192.168.12.50";
// open_link sets this identity. expect_head takes it as the default host, and call logs and
// queries expect it as their sender.
const char IDENTITY[] = "S00010203041";
// Every alarm record is expected to carry exactly these six bytes in its mac field.
const std::vector<uint8_t> MAC = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Copies a fixed-size record field into a vector, so EXPECT_EQ compares every byte of it, trailing
// zeros included, and prints the bytes that differ. N comes from the array type, so the field's
// declared size is never restated here.
template <size_t N>
std::vector<uint8_t> bytes(const uint8_t (&field)[N])
{
    return std::vector<uint8_t>(field, field + N);
}

// The terminal's side as start-up leaves it.
void open_link()
{
    // The elevator test changes floor and family after start and the commands follow the new
    // values. So these settings are read when a command is sent, not fixed by start.
    sys.setTalkServer(SERVER);
    sys.setTalkFloor(12);
    sys.setTalkFamily(3);
    q820.set_id(IDENTITY);
    // An ASSERT here only returns from open_link itself. with_link therefore checks
    // HasFatalFailure before running the body.
    ASSERT_EQ(q820.start(), 0);
}

// Runs body with the building server emulated and the terminal's link open.
void with_link(const std::function<void(vsim::Sandbox&, vsim::ServerEmu&)>& body)
{
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        // The emulator lives inside the sandbox callback, so it is gone when vsim_run returns.
        // Every test builds its own.
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        open_link();
        // Without this check, a failed start would let the body send on a link that never opened.
        if (::testing::Test::HasFatalFailure())
            return;
        body(sb, server);
    });
}

// Checks the fields every request header shares. It also checks that every header byte after the
// host text is zero, so neither junk after the terminator nor stale header bytes go unnoticed.
void expect_head(const vsim::ServerDatagram& d, uint8_t cmd, uint8_t type, const std::string& host = IDENTITY)
{
    EXPECT_TRUE(d.cid_ok());
    EXPECT_EQ(d.cmd(), cmd);
    EXPECT_EQ(d.type(), type);
    EXPECT_EQ(d.host(), host);
    // Worked case: a 12-character host gives end = offsetof(Header, host) + 12. The slice from
    // there to sizeof(Header) covers the terminator, the rest of the host field and any later
    // header bytes, and all of them must be zero.
    size_t end = offsetof(Header, host) + host.size();
    EXPECT_EQ(d.slice(end, sizeof(Header) - end), zeros(sizeof(Header) - end)) << "host is zero-padded";
}

// Waits until a datagram is queued on the terminal's socket, without taking it.
bool queued(int timeout_ms)
{
    // poll only reports readability and never calls recv. The datagram stays queued for the call
    // under test or for wait_packet to take.
    pollfd p = {q820.m_socket, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

std::string body_text(const vsim::BusMessage& m, const char* key)
{
    // A missing key gives "(none)" rather than an empty string, so an absent field and an empty
    // text fail differently.
    dxml doc(m.body.c_str());
    const char* t = doc.getText(key);
    return t ? t : "(none)";
}

TEST(Q820Alarm, InfoBitsFollowBitZeroOfEachState)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> states;  // exactly length entries, so a read past them shows
        std::vector<uint8_t> info;
    };
    // Each state sets bit i % 8 of info byte i / 8 when its bit 0 is set. States 0 and 9 give 0x01
    // in byte 0 and 0x02 in byte 1.
    std::vector<uint8_t> io0_io9(16, 0);
    io0_io9[0] = 1;
    io0_io9[9] = 1;
    std::vector<uint8_t> eight(8, 0);
    // Only index 7 is set, to 3, whose bit 0 is 1. That makes bit 7 of byte 0, 0x80, and nothing
    // reaches byte 1.
    eight[7] = 3;
    std::vector<uint8_t> twenty(20, 1);
    // A value of 2 has bit 0 clear and sets nothing. Only state 15, 0xFF, counts, giving 0x80 in
    // byte 1.
    std::vector<uint8_t> bit1(16, 2);
    bit1[15] = 0xFF;
    const std::vector<Case> cases = {
        {"io0 and io9", io0_io9, {0x01, 0x02, 0x00, 0x00}},
        {"length 8 leaves byte 1 clear", eight, {0x80, 0x00, 0x00, 0x00}},
        {"states past the sixteenth are not sent", twenty, {0xFF, 0xFF, 0x00, 0x00}},
        {"only bit 0 counts", bit1, {0x00, 0x80, 0x00, 0x00}},
        {"fewer than 8 states read no further", {1, 0, 1}, {0x05, 0x00, 0x00, 0x00}},
    };
    with_link([&](vsim::Sandbox&, vsim::ServerEmu& server) {
        // Only the low byte, 0x03, is expected in the record's one-byte defence field.
        q820.m_defence = 0x1203;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Datagrams before this index belong to earlier cases. wait_cmd looks from here on, so
            // a stale alarm cannot satisfy this case.
            size_t from = server.count();
            // A fresh copy per case, because alarm_trigger takes a non-const pointer. The vector
            // is exactly as long as the states, so a read past them lands outside it.
            std::vector<uint8_t> st = c.states;
            q820.alarm_trigger(0x5A, st.data(), int(st.size()));
            vsim::ServerDatagram d;
            ASSERT_TRUE(server.wait_cmd(ALARM, REQUEST, &d, WAIT_MS, from));
            EXPECT_EQ(d.size(), PACKET);
            EXPECT_EQ(d.peer_port, PORT);
            expect_head(d, ALARM, REQUEST);
            Alarm a = d.record<Alarm>();
            EXPECT_EQ(bytes(a.mac), MAC);
            EXPECT_EQ(a.defence, 0x03) << "low byte of the defence state";
            EXPECT_EQ(a.sp, 0x5A);
            EXPECT_EQ(a.modules, 1);
            EXPECT_EQ(bytes(a.info), c.info);
            // Every byte from the end of the Alarm record to the end of the fixed-size datagram
            // must be zero.
            EXPECT_EQ(d.slice(sizeof(a), PACKET - sizeof(a)), zeros(PACKET - sizeof(a)));
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Alarm, CancelCarriesDefenceAndModules)
{
    with_link([](vsim::Sandbox&, vsim::ServerEmu& server) {
        // 0x102 must show as 0x02. As with alarms, only the low byte is sent.
        q820.m_defence = 0x102;
        q820.alarm_cancel();
        vsim::ServerDatagram d;
        ASSERT_TRUE(server.wait_cmd(ALARM_CANCEL, REQUEST, &d, WAIT_MS));
        EXPECT_EQ(d.size(), PACKET);
        expect_head(d, ALARM_CANCEL, REQUEST);
        AlarmCancel a = d.record<AlarmCancel>();
        EXPECT_EQ(a.defence, 0x02);
        EXPECT_EQ(a.modules, 1);
        EXPECT_EQ(d.slice(sizeof(a), PACKET - sizeof(a)), zeros(PACKET - sizeof(a)));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Log, CallLogHasNoHostAndCarriesBothAddresses)
{
    with_link([](vsim::Sandbox&, vsim::ServerEmu& server) {
        // 0x107 is expected to reach the record as mode 0x07, its low byte, in the place other
        // records keep their host.
        q820.call_logger("S00010203052", "192.168.12.77", 0x107);
        vsim::ServerDatagram d;
        ASSERT_TRUE(server.wait_cmd(CALL_LOG, REQUEST, &d, WAIT_MS));
        EXPECT_EQ(d.size(), PACKET);
        EXPECT_TRUE(d.cid_ok());
        CallLog c = d.record<CallLog>();
        EXPECT_EQ(c.mode, 0x07) << "mode, where other records have their host";
        EXPECT_EQ(text(c.from, HOST_SIZE), IDENTITY);
        // The query test expects the same four bytes as h_addr, so both records carry one address
        // for this terminal.
        EXPECT_EQ(bytes(c.from_ip), (std::vector<uint8_t>{192, 168, 12, 100}));
        EXPECT_EQ(text(c.to, HOST_SIZE), "S00010203052");
        EXPECT_EQ(bytes(c.to_ip), (std::vector<uint8_t>{192, 168, 12, 77}));
        EXPECT_EQ(d.slice(sizeof(c), PACKET - sizeof(c)), zeros(PACKET - sizeof(c)));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Log, CallLogBadInput)
{
    struct Case {
        const char* name;
        std::string to;
        const char* ip;
        bool sent;
        std::vector<uint8_t> to_ip;
    };
    // A destination of 19 characters plus terminator fills the host field. Anything longer refuses
    // the whole log instead of cutting it. A bad address still sends the log, with to_ip left as
    // four zeros.
    const std::vector<Case> cases = {
        {"19 characters fit with their terminator", std::string(19, '7'), "10.0.0.9", true, {10, 0, 0, 9}},
        {"20 characters do not fit: refused", std::string(20, '7'), "10.0.0.9", false, {}},
        {"a long text is refused, not cut", std::string(300, 'x'), "10.0.0.9", false, {}},
        {"short dotted form is no address", "S1", "10.9", true, {0, 0, 0, 0}},
        {"not an address", "S1", "elevator; reboot", true, {0, 0, 0, 0}},
    };
    with_link([&](vsim::Sandbox&, vsim::ServerEmu& server) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            size_t from = server.count();
            q820.call_logger(c.to.c_str(), c.ip, 1);
            // A card log behind it shows that the call log went out, or not, before.
            q820.card_logger(7, "");
            vsim::ServerDatagram d;
            // The link sends in call order, so once the card log has arrived, any call log of this
            // case is already recorded.
            ASSERT_TRUE(server.wait_cmd(CARD_LOG, REQUEST, &d, WAIT_MS, from));
            std::vector<vsim::ServerDatagram> all = server.datagrams();
            bool found = false;
            // Only this case's datagrams are scanned. A call log refused here could otherwise be
            // matched by one from an earlier case.
            for (size_t i = from; i < all.size(); i++) {
                if (all[i].cmd() != CALL_LOG)
                    continue;
                found = true;
                CallLog log = all[i].record<CallLog>();
                EXPECT_EQ(text(log.to, HOST_SIZE), c.to);
                EXPECT_EQ(log.to[HOST_SIZE - 1], 0) << "the field keeps its terminator";
                EXPECT_EQ(bytes(log.to_ip), c.to_ip);
            }
            EXPECT_EQ(found, c.sent);
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Log, CardLogCarriesCardBigEndianAndLocalDate)
{
    with_link([](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        // 2031-07-10 18:22:05 UTC, the terminal's zone.
        sb.clock_set(1941474125);
        // before and after bracket the call, since the clock may pass a second boundary while
        // card_logger runs. The loop accepts a date that matches any second in that range.
        time_t before = time(nullptr);
        q820.card_logger(0x01020304, "ignored");
        time_t after = time(nullptr);
        vsim::ServerDatagram d;
        ASSERT_TRUE(server.wait_cmd(CARD_LOG, REQUEST, &d, WAIT_MS));
        EXPECT_EQ(d.size(), PACKET);
        expect_head(d, CARD_LOG, REQUEST);
        CardReport r = d.record<CardReport>();
        // With one entry filled, max is expected as 0x01 then 0x00.
        EXPECT_EQ(bytes(r.max), (std::vector<uint8_t>{0x01, 0x00}));
        // 0x01020304 must appear most significant byte first, whatever the host's byte order.
        EXPECT_EQ(bytes(r.data[0].card), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
        bool matched = false;
        for (time_t t = before; t <= after; t++) {
            tm l;
            localtime_r(&t, &l);
            // Builds the expected seven date bytes: year high byte first, month counted from 1
            // rather than tm's 0, then day, hour, minute and second.
            std::vector<uint8_t> date = {uint8_t((l.tm_year + 1900) >> 8), uint8_t(l.tm_year + 1900),
                                         uint8_t(l.tm_mon + 1), uint8_t(l.tm_mday), uint8_t(l.tm_hour),
                                         uint8_t(l.tm_min), uint8_t(l.tm_sec)};
            size_t at = offsetof(CardReport, data) + offsetof(CardLogEntry, date);
            matched = matched || d.slice(at, sizeof(Date)) == date;
        }
        const Date& got = r.data[0].date;
        EXPECT_TRUE(matched) << "date bytes " << int(got.year[0]) << " " << int(got.year[1]) << " " << int(got.month);
        // Checked apart from the loop, so a wrong year shows even when the match loop passes by
        // another route.
        EXPECT_EQ(bytes(got.year), (std::vector<uint8_t>{0x07, 0xEF}));
        size_t rest = offsetof(CardReport, data) + sizeof(CardLogEntry);
        EXPECT_EQ(d.slice(rest, PACKET - rest), zeros(PACKET - rest)) << "entries 1 to 7 stay zero";
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Log, IdentityIsCutToItsField)
{
    with_link([](vsim::Sandbox&, vsim::ServerEmu& server) {
        // m_id keeps the first 31 characters. The datagrams then cut that again to the 19 that fit
        // their host field with a terminator.
        q820.set_id("S0001020304112345678901234567890123456789");
        EXPECT_EQ(strlen(q820.m_id), 31u);
        q820.alarm_cancel();
        // The call log's from field takes its own copy of the identity and is cut the same way as
        // the header host.
        q820.call_logger("S1", "10.0.0.1", 0);
        vsim::ServerDatagram d;
        ASSERT_TRUE(server.wait_cmd(ALARM_CANCEL, REQUEST, &d, WAIT_MS));
        EXPECT_EQ(d.host(), "S000102030411234567");
        EXPECT_EQ(d.record<Header>().host[HOST_SIZE - 1], 0);
        ASSERT_TRUE(server.wait_cmd(CALL_LOG, REQUEST, &d, WAIT_MS));
        CallLog c = d.record<CallLog>();
        EXPECT_EQ(text(c.from, HOST_SIZE), "S000102030411234567");
        EXPECT_EQ(c.from[HOST_SIZE - 1], 0);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Elevator, CommandsGoToTheControllerFromPort8300)
{
    struct Case {
        const char* name;
        int function;
        int elev;
        int direct;
        int floor;
        int family;
        std::vector<uint8_t> data;
        std::vector<std::string> rejected;  // by the controller
    };
    const std::vector<Case> cases = {
        {"permit", PERMIT, 0, 0, 12, 3, {0xA1, 0x55, 0x0C, 0x4F, 0xFF, 0x12, 0x03, 0xC4}, {}},
        {"appoint", APPOINT, 1, 1, 12, 3, {0xA2, 0x02, 0x01, 0x4F, 0xFF, 0x12, 0x03, 0xAA}, {}},
        {"appoint, direction and elevator as low bytes", APPOINT, 0x1FE, 0x302, 99, 45,
         {0xA2, 0xFF, 0x02, 0x4F, 0xFF, 0x99, 0x45, 0x6D}, {}},
        // Two BCD digits cannot hold it: the command is what the protocol makes of
        // it, and no floor a controller knows.
        {"permit above floor 99 keeps 8 bits", PERMIT, 0, 0, 123, 7, {0xA1, 0x55, 0x7B, 0x4F, 0xFF, 0xC3, 0x07, 0x28},
         {"the floor 0xC3 is no BCD number"}},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::ElevatorEmu elevator(sb, ELEVATOR_ADDR);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(elevator.ok());
        open_link();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> data = c.data;
            // Recomputes each expected check byte: sum bytes 0 to 6 modulo 256, then XOR with byte
            // 0. For permit, A1+55+0C+4F+FF+12+03 = 0x265, whose low byte 0x65 XOR 0xA1 gives
            // 0xC4.
            uint8_t sum = 0;
            for (int i = 0; i < 7; i++)
                sum += data[i];
            data[7] = sum ^ data[0];
            ASSERT_EQ(data, c.data) << "the expected bytes carry their own check byte";

            // The expected bytes show floor 12 as 0x12 and family 3 as 0x03. Floor 123 becomes 12
            // × 16 + 3 = 0xC3, which still fits in 8 bits.
            sys.setTalkFloor(c.floor);
            sys.setTalkFamily(c.family);
            size_t from = elevator.count();
            // Cleared per case, so the comparison at the end of the loop sees only what this
            // command caused.
            elevator.rejects().clear();
            if (c.function == PERMIT)
                q820.elevator_permit(ELEVATOR_ADDR, c.elev);
            else
                q820.elevator_appoint(ELEVATOR_ADDR, c.elev, c.direct);
            vsim::ElevatorCommand e;
            ASSERT_TRUE(elevator.wait(&e, WAIT_MS, from));
            EXPECT_EQ(e.datagram.size(), PACKET);
            // The command must come from the terminal's own link socket on PORT, not from a second
            // socket.
            EXPECT_EQ(e.datagram.peer, TERMINAL);
            EXPECT_EQ(e.datagram.peer_port, PORT);
            expect_head(e.datagram, ELEVATOR, REQUEST);
            EXPECT_EQ(e.factory, 1);
            EXPECT_EQ(e.function, c.function);
            // Only the first ELEVATOR_USED bytes of data are checked here. The zero check below
            // covers the rest of the datagram.
            EXPECT_EQ(std::vector<uint8_t>(e.data, e.data + ELEVATOR_USED), c.data);
            size_t used = offsetof(ElevatorControl, data) + ELEVATOR_USED;
            EXPECT_EQ(e.datagram.slice(used, PACKET - used), zeros(PACKET - used));
            EXPECT_TRUE(e.check_ok);
            EXPECT_EQ(elevator.rejects().entries(), c.rejected);
        }
        // Elevator commands go straight to the controller's address, so the server must record
        // nothing during the whole test.
        EXPECT_EQ(server.count(), 0u) << "nothing of it reaches the server";
    });
}

// inet_aton would read these as 192.168.12.52; they are no dotted addresses.
TEST(Q820Elevator, LooseAddressFormsAreNotSentAnywhere)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::ElevatorEmu near(sb, "192.168.12.52");
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(near.ok());
        open_link();
        // The list includes an empty string and a null pointer. Both calls must handle them and
        // send nothing.
        const char* loose[] = {"192.168.3124", "0xC0.0xA8.12.52", "3232238644", "192.168.12.52 ", "", nullptr};
        for (const char* ip : loose) {
            q820.elevator_permit(ip, 0);
            q820.elevator_appoint(ip, 0, 1);
        }
        // Sent last, on the same path: once it is in, everything before it is too.
        q820.elevator_appoint("192.168.12.52", 0, 77);
        ASSERT_TRUE(vsim::wait_until(
            [&] {
                for (const vsim::ElevatorCommand& c : near.commands())
                    if (c.direction == 77)
                        return true;
                return false;
            },
            WAIT_MS));
        // One command in total: the valid appoint. The loose forms sent neither permits nor
        // appoints to the controller's address.
        EXPECT_EQ(near.count(), 1u) << "only the dotted address was used";
        EXPECT_EQ(server.count(), 0u);
        EXPECT_TRUE(vsim_nothing_rejected(near.rejects()));
    });
}

TEST(Q820Server, AddressThatIsNotDottedSendsNothing)
{
    with_link([](vsim::Sandbox&, vsim::ServerEmu& server) {
        // 192.168.3112 would be 192.168.12.40, the server, to the loose parsers.
        for (const char* addr : {"192.168.3112", "0xc0a80c28", "server.local", ""}) {
            sys.setTalkServer(addr);
            // Only the first state is 1, the rest are zero.
            uint8_t st[16] = {1};
            q820.alarm_trigger(1, st, 16);
            // send_packet reports the refusal with a negative result for each non-dotted server
            // address.
            EXPECT_LT(q820.send_packet(st, 16), 0) << addr;
        }
        // With the real address restored, the single cancel proves that none of the earlier
        // reports reached the server.
        sys.setTalkServer(SERVER);
        q820.alarm_cancel();
        vsim::ServerDatagram d;
        ASSERT_TRUE(server.wait_cmd(ALARM_CANCEL, REQUEST, &d, WAIT_MS));
        EXPECT_EQ(server.count(), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// A report waits for one datagram and takes it, whatever it is; an elevator command
// waits for nothing, so what is queued stays for the loop.
TEST(Q820Report, DatagramDuringTheWaitIsTheAnswer)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        bool consumes;
    };
    // The alarm case captures st by reference, so the array must outlive the cases vector.
    uint8_t st[16] = {};
    const std::vector<Case> cases = {
        {"alarm", [&] { q820.alarm_trigger(0, st, 16); }, true},
        {"cancel", [] { q820.alarm_cancel(); }, true},
        {"call log", [] { q820.call_logger("S1", "10.0.0.1", 0); }, true},
        {"card log", [] { q820.card_logger(5, ""); }, true},
        {"permit", [] { q820.elevator_permit(ELEVATOR_ADDR, 0); }, false},
        {"appoint", [] { q820.elevator_appoint(ELEVATOR_ADDR, 0, 0); }, false},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::ElevatorEmu elevator(sb, ELEVATOR_ADDR);
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(elevator.ok());
        ASSERT_TRUE(apps.ok());
        open_link();
        // With reports unanswered, the queued text is the only datagram a report's wait can
        // receive.
        server.set_report_silent(true);
        uint32_t seq = 100;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Far enough from the last accepted text for the time filter.
            sb.clock_advance(2000000);
            size_t from = server.count();
            size_t posted = apps.messages().size();
            // Each case uses a new seq, so the text is never dropped as a repeat of the previous
            // one.
            ASSERT_TRUE(server.send_text(1, ++seq, c.name));
            ASSERT_TRUE(queued(WAIT_MS));
            c.call();
            // When the report has taken the text, this finds nothing to handle. Otherwise it
            // echoes the text and posts it on the bus.
            q820.wait_packet();
            // A consumed text must produce no echo, so a short 300 ms wait is enough to show its
            // absence. The full wait applies when the echo is expected.
            bool echoed = server.wait_cmd(TEXT, ANSWER, nullptr, c.consumes ? 300 : WAIT_MS, from);
            EXPECT_EQ(echoed, !c.consumes);
            EXPECT_EQ(apps.messages().size() > posted, !c.consumes);
        }
    });
}

// What a report's wait takes is gone, whatever it was: a heartbeat answer taken by
// an alarm neither changes the interval nor the clock, and the loop goes on.
TEST(Q820Report, AnswerTakenByAReportChangesNothing)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(apps.ok());
        open_link();
        server.set_report_silent(true);
        // Saved so the test can show that the heartbeat answer taken by the alarm leaves the
        // interval alone.
        int timeout = q820.m_timeout;
        HeartbeatAck ack;
        memset(&ack, 0, sizeof(ack));
        ack.head = header(HEARTBEAT, ANSWER, "SERVER");
        put_le16(ack.timeout, 60);
        // A date this far from the terminal's clock would be applied if a heartbeat step handled
        // it, so clock_sets staying empty is meaningful.
        ack.date = date(2001, 1, 1, 0, 0, 0);  // far from the terminal's clock
        ASSERT_TRUE(server.send_raw(datagram(ack)));
        ASSERT_TRUE(queued(WAIT_MS));
        uint8_t st[16] = {};
        q820.alarm_trigger(0, st, 16);
        EXPECT_EQ(q820.m_timeout, timeout);
        EXPECT_TRUE(sb.clock_sets().empty());
        pollfd p = {q820.m_socket, POLLIN, 0};
        // The alarm took the answer off the socket. A zero-timeout poll finds nothing queued.
        EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing is left behind for the loop";
        sb.clock_advance(2000000);
        // A new text after the 2-second advance shows that the link still receives and posts
        // normally.
        ASSERT_TRUE(server.send_text(1, 7, "after"));
        ASSERT_TRUE(queued(WAIT_MS));
        q820.wait_packet();
        vsim::BusMessage m;
        ASSERT_TRUE(apps.wait("/apps/center/text", &m, WAIT_MS));
        EXPECT_EQ(body_text(m, "/params/data"), "after");
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// A short answer is never read over the request still in the buffer, and a date
// that names no time never reaches the clock.
TEST(Q820Heartbeat, ShortOrMalformedAnswersChangeNothing)
{
    struct Case {
        const char* name;
        size_t size;
        uint16_t timeout;
        std::vector<uint8_t> date;
        int interval;  // -1: unchanged
        bool set;
    };
    const std::vector<Case> cases = {
        {"header only", sizeof(Header), 0, {}, -1, false},
        {"cut inside the date", offsetof(HeartbeatAck, date) + 3, 40, {0x07, 0xEA, 1, 1}, -1, false},
        {"zero date", PACKET, 40, {0, 0, 0, 0, 0, 0, 0}, 39, false},
        {"day 32", PACKET, 41, {0x07, 0xEA, 1, 32, 0, 0, 0}, 40, false},
        {"a real date far off", offsetof(HeartbeatAck, weather), 42, {0x07, 0xEA, 3, 1, 8, 30, 0}, 41, true},
    };
    with_link([&](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        // The emulator sends no heartbeat answers of its own, so the queued answer is the only one
        // the heartbeat can read.
        server.set_heartbeat_silent(true);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Queued before the heartbeat, the answer is there whenever its wait begins.
            HeartbeatAck ack;
            memset(&ack, 0, sizeof(ack));
            ack.head = header(HEARTBEAT, ANSWER, "SERVER");
            put_le16(ack.timeout, c.timeout);
            // An empty date has no data() to copy from.
            if (!c.date.empty())
                memcpy(&ack.date, c.date.data(), c.date.size());
            std::vector<uint8_t> answer = datagram(ack, c.size);
            ASSERT_TRUE(server.send_raw(answer));
            ASSERT_TRUE(queued(WAIT_MS));
            int before = q820.m_timeout;
            size_t sets = sb.clock_sets().size();
            q820.heartbeat();
            EXPECT_EQ(q820.m_timeout, c.interval < 0 ? before : c.interval);
            // clock_sets grows only in the last case. The date there is complete even though the
            // datagram ends at the weather field.
            EXPECT_EQ(sb.clock_sets().size(), sets + (c.set ? 1 : 0));
        }
        // 2026-03-01 08:30:00 UTC
        ASSERT_FALSE(sb.clock_sets().empty());
        EXPECT_EQ(sb.clock_sets().back().sec, 1772353800);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// msg_ack reads only the bytes it was told arrived, whatever lies behind them.
TEST(Q820Text, TextNeverReadsPastTheReceivedBytes)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(apps.ok());
        open_link();
        uint8_t buf[sizeof(__q820_msg_t)];
        // Every byte past the ones written is 'Z'. Posting "abc" rather than 180 characters proves
        // msg_ack stopped at the received size.
        memset(buf, 'Z', sizeof(buf));
        __q820_msg_t* msg = reinterpret_cast<__q820_msg_t*>(buf);
        q820_put_le32(msg->d.msg.seq, 1);
        q820_put_le16(msg->d.msg.length, 180);
        memcpy(msg->d.msg.data, "abc", 3);
        // The received size covers the header fields plus three data bytes, far below the 180 the
        // length field claims.
        q820.msg_ack(msg, int(offsetof(Text, data)) + 3);
        vsim::BusMessage m;
        ASSERT_TRUE(apps.wait("/apps/center/text", &m, WAIT_MS));
        EXPECT_EQ(body_text(m, "/params/data"), "abc");
    });
}

TEST(Q820Query, SentOnlyWhileQ210IsSet)
{
    with_link([](vsim::Sandbox&, vsim::ServerEmu& server) {
        sys.setTalkQ210(0);
        // With Q210 cleared, this query must send nothing.
        q820.query("S00010203052");
        sys.setTalkQ210(1);
        q820.query(std::string(20, '9').c_str());  // no room for its terminator
        // A null destination must be refused without a crash.
        q820.query(nullptr);
        q820.query("S00010203052");
        vsim::ServerDatagram d;
        ASSERT_TRUE(server.wait_cmd(QUERY, REQUEST, &d, WAIT_MS));
        EXPECT_EQ(d.size(), PACKET);
        expect_head(d, QUERY, REQUEST);
        Query q = d.record<Query>();
        EXPECT_EQ(bytes(q.h_addr), (std::vector<uint8_t>{192, 168, 12, 100}));
        EXPECT_EQ(text(q.to, HOST_SIZE), "S00010203052");
        EXPECT_EQ(std::vector<char>(q.to + 12, q.to + HOST_SIZE), std::vector<char>(HOST_SIZE - 12, 0))
            << "the rest of to is zero, not read past the text";
        EXPECT_EQ(bytes(q.t_addr), zeros(sizeof(q.t_addr)));
        EXPECT_EQ(d.slice(sizeof(q), PACKET - sizeof(q)), zeros(PACKET - sizeof(q)));
        q820.query(std::string(19, '9').c_str());
        // Index 1 skips the first query, so only the 19-character one can match.
        ASSERT_TRUE(server.wait_cmd(QUERY, REQUEST, &d, WAIT_MS, 1));
        std::vector<vsim::ServerDatagram> all = server.datagrams();
        // Exactly two queries arrived. The Q210-off, 20-character and null calls sent nothing.
        ASSERT_EQ(all.size(), 2u) << "the refused queries sent nothing";
        EXPECT_EQ(text(all[1].record<Query>().to, HOST_SIZE), std::string(19, '9'));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Query, AnswersArePostedWithinTheirEntries)
{
    std::vector<vsim::ServerZone> eight;
    for (int i = 0; i < 8; i++)
        eight.push_back({"S000102030" + std::to_string(i), "10.0.1." + std::to_string(i + 1)});
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool posted;
        std::vector<vsim::ServerZone> zones;
    };
    // Cut to two whole entries plus 10 bytes of the third. Only the two whole entries may be
    // posted.
    std::vector<uint8_t> cut = vsim::ServerEmu::query_answer(TERMINAL, eight, 3);
    cut.resize(offsetof(QueryAck, zone) + 2 * sizeof(QueryZone) + 10);
    std::vector<uint8_t> no_ips = vsim::ServerEmu::query_answer(TERMINAL, eight, 2);
    // Ends exactly where ips would begin, so there is no count to read and nothing is posted.
    no_ips.resize(offsetof(QueryAck, ips));
    const std::vector<vsim::ServerZone> two = {{"S1", "10.0.0.1"}, {"S2", "10.0.0.2"}};
    const std::vector<Case> cases = {
        {"two entries", vsim::ServerEmu::query_answer(TERMINAL, two), true, two},
        {"ips above eight is cut to eight", vsim::ServerEmu::query_answer(TERMINAL, eight, 200), true, eight},
        {"entries past the datagram are not read", cut, true, {eight[0], eight[1]}},
        {"a name that fills its field ends at 19",
         vsim::ServerEmu::query_answer(TERMINAL, {{std::string(20, 'N'), "10.0.0.1"}}), true,
         {{std::string(19, 'N'), "10.0.0.1"}}},
        {"no room for ips", no_ips, false, {}},
        {"no entries", vsim::ServerEmu::query_answer(TERMINAL, {}), true, {}},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer talk(9800);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(talk.ok());
        open_link();
        sys.setTalkQ210(1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            size_t posted = talk.messages().size();
            ASSERT_TRUE(server.send_raw(c.packet));
            ASSERT_TRUE(queued(WAIT_MS));
            q820.wait_packet();
            std::vector<vsim::BusMessage> msgs = talk.messages();
            ASSERT_EQ(msgs.size(), posted + (c.posted ? 1 : 0));
            if (!c.posted)
                continue;
            const vsim::BusMessage& m = msgs.back();
            EXPECT_EQ(m.path, "/talk/center/query");
            dxml doc(m.body.c_str());
            EXPECT_EQ(doc.getInt("/params/ips", -1), int(c.zones.size()));
            for (size_t i = 0; i < c.zones.size(); i++) {
                EXPECT_STREQ(doc.getText(("/params/name" + std::to_string(i)).c_str(), "(none)"),
                             c.zones[i].name.c_str());
                EXPECT_STREQ(doc.getText(("/params/ip" + std::to_string(i)).c_str(), "(none)"),
                             c.zones[i].addr.c_str());
            }
            // No name key may exist past the last expected entry. A cut or capped answer posts
            // nothing beyond its entries.
            EXPECT_EQ(doc.getText(("/params/name" + std::to_string(c.zones.size())).c_str()), nullptr);
        }
        // Query answers are handled without any reply to the server.
        EXPECT_EQ(server.count(), 0u) << "answers are not echoed";
        // Without the switch the same answer is dropped.
        sys.setTalkQ210(0);
        size_t posted = talk.messages().size();
        ASSERT_TRUE(server.send_raw(cases[0].packet));
        ASSERT_TRUE(queued(WAIT_MS));
        q820.wait_packet();
        EXPECT_EQ(talk.messages().size(), posted);
    });
}

TEST(Q820Text, TextStopsWithinFieldAndDatagram)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::string posted;  // "(dropped)": echoed only
    };
    const size_t at = offsetof(Text, data);
    // Starts from a type-9 text packet, writes the claimed length, grows the buffer to hold the
    // data if needed, copies the data, then resizes to the requested size. That last step can cut
    // off both the data and the fields before it.
    auto packet = [&](uint16_t length, const std::string& bytes, size_t size) {
        std::vector<uint8_t> b = vsim::ServerEmu::text_packet(9, 0, "");
        put_le16(&b[offsetof(Text, length)], length);
        b.resize(at + bytes.size() > b.size() ? at + bytes.size() : b.size());
        memcpy(&b[at], bytes.data(), bytes.size());
        b.resize(size);
        return b;
    };
    const std::string a300(300, 'a');
    const std::vector<Case> cases = {
        {"plain", packet(5, "hello world", PACKET), "hello"},
        {"length past the field is cut at 200", packet(250, a300, 536), std::string(200, 'a')},
        {"length past the datagram is cut at its end", packet(100, "0123456789", at + 10), "0123456789"},
        {"length 0", packet(0, "xyz", PACKET), ""},
        {"a datagram without the length field", packet(5, "", offsetof(Text, length)), "(dropped)"},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(apps.ok());
        open_link();
        uint32_t seq = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            sb.clock_advance(2000000);
            std::vector<uint8_t> p = c.packet;
            // The seq field ends by the length field's offset, so only datagrams that reach it get
            // a fresh seq. The last case is too short to carry one.
            if (p.size() >= offsetof(Text, length)) {
                put_le32(&p[offsetof(Text, seq)], ++seq);
            }
            size_t from = server.count();
            size_t posted = apps.messages().size();
            ASSERT_TRUE(server.send_raw(p));
            ASSERT_TRUE(queued(WAIT_MS));
            q820.wait_packet();
            vsim::ServerDatagram echo;
            // Every case is echoed, including the dropped one. Only posting on the bus depends on
            // the text being readable.
            ASSERT_TRUE(server.wait_cmd(TEXT, ANSWER, &echo, WAIT_MS, from));
            EXPECT_EQ(echo.size(), PACKET);
            std::vector<vsim::BusMessage> msgs = apps.messages();
            if (c.posted == "(dropped)") {
                EXPECT_EQ(msgs.size(), posted);
                continue;
            }
            ASSERT_EQ(msgs.size(), posted + 1);
            EXPECT_EQ(msgs.back().path, "/apps/center/text");
            EXPECT_EQ(body_text(msgs.back(), "/params/type"), "9");
            dxml doc(msgs.back().body.c_str());
            EXPECT_EQ(std::string(doc.getText("/params/data", "")), c.posted);
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// Acceptance is measured from the last accepted message, both ways of the clock.
TEST(Q820Text, TimeFilterAroundTheLastAcceptance)
{
    struct Case {
        int64_t ms;
        bool posted;
    };
    // Messages 250 ms before or after the last acceptance are dropped, and those 350 ms away are
    // posted. The window edge lies between the two, on both sides of the clock.
    const std::vector<Case> cases = {{250, false}, {-250, false}, {350, true}, {-350, true}, {5000, true}};
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(apps.ok());
        open_link();
        uint8_t buf[sizeof(__q820_msg_t)] = {};
        __q820_msg_t* msg = reinterpret_cast<__q820_msg_t*>(buf);
        uint32_t seq = 10;
        auto deliver = [&](uint32_t s) {
            q820_put_le32(msg->d.msg.seq, s);
            q820_put_le16(msg->d.msg.length, 2);
            memcpy(msg->d.msg.data, "hi", 2);
            size_t before = apps.messages().size();
            q820.msg_ack(msg, 512);
            return apps.messages().size() > before;
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.ms);
            // Ten seconds past everything before, so the reference message is always accepted.
            sb.clock_advance(10000000);
            int64_t accepted = vsim::wall_us();
            ASSERT_TRUE(deliver(++seq));
            // Sets the clock to exactly the case's offset from the acceptance. A negative ms moves
            // it back: -250 gives accepted - 250000 µs.
            sb.clock_advance(accepted + c.ms * 1000 - vsim::wall_us());
            EXPECT_EQ(deliver(++seq), c.posted);
        }
        // A repeat of the last accepted seq is dropped however late it comes.
        sb.clock_advance(60000000);
        // seq still holds the last accepted number.
        EXPECT_FALSE(deliver(seq));
        // The next number after the repeat is accepted as usual.
        EXPECT_TRUE(deliver(seq + 1));
    });
}

TEST(Q820Identity, ConfigurationLoadSetsTheIdentity)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        // The identity reads "0000" before any configuration is loaded.
        EXPECT_STREQ(q820.m_id, "0000");
        ASSERT_TRUE(sb.write("/vesko/cfg/sys.xml",
                             "<sys><talk><building>21</building><unit>4</unit><floor>7</floor>"
                             "<family>3</family><dcode>2</dcode></talk></sys>"));
        EXPECT_TRUE(sys.load());
        // S, building 21 as 0021, unit 04, floor 07, family 03, then dcode 2.
        EXPECT_STREQ(q820.m_id, "S00210407032");
        ASSERT_TRUE(sb.write("/vesko/cfg/sys.xml", "<sys><talk><floor>8</floor></talk></sys>"));
        EXPECT_TRUE(sys.load());
        // Only floor changes to 08. The fields the second file leaves out keep their earlier
        // values.
        EXPECT_STREQ(q820.m_id, "S00210408032") << "a reload replaces it";
    });
}

// A line of the card store longer than any card line is one bad line whatever bytes it
// holds: a NUL within it must not hide its length and let its tail count as a line.
TEST(Q820CardStore, OverlongLineWithANulIsSkippedWhole)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        // The NUL sits right after "1-2-3-4 7". No newline follows the 255 characters, so "5-6-7-8
        // 2" continues the same overlong line.
        std::string first = "1-2-3-4 7";
        first += '\0';
        first += std::string(255 - first.size(), 'x');
        ASSERT_TRUE(sb.write(Q820_CARD_FILE, first + "5-6-7-8 2\n1-1-1-1 3\n"));
        std::unique_ptr<q820_card_data_t> table(new q820_card_data_t);
        // The only entry comes from the line after the overlong one. Neither the text before the
        // NUL nor the tail is taken.
        ASSERT_EQ(q820_load_card(table.get(), Q820_CARD_FILE), 1);
        const auto& e = table->d[0];
        EXPECT_EQ(std::vector<int>({e.build, e.unit, e.floor, e.family, int(e.card)}), std::vector<int>({1, 1, 1, 1, 3}));
    });
}

// Each line of the card store reads as the C library reads its numbers: blanks before
// a number, a sign, every digit (also past the range, which then refuses the line),
// the room numbers within the digits of the identity and the card within 32 bits,
// written signed or unsigned; what follows the card is not looked at.
TEST(Q820CardStore, LinesReadAsTheCLibraryReadsTheirNumbers)
{
    // Each case is a card store holding that one line. taken decides whether q820_load_card
    // returns 1 or 0. -2147483648 is stored as the unsigned 2147483648, while 4294967296 and
    // anything past the 32-bit range refuse the line.
    struct Case {
        const char* line;
        bool taken;
        std::vector<long long> entry;  // building, unit, floor, family, card
    } cases[] = {
        {"1-2-3-4 5", true, {1, 2, 3, 4, 5}},
        {"9999-99-99-99 4294967295", true, {9999, 99, 99, 99, 4294967295LL}},
        {" 1- 2-\t3-+4 -2147483648", true, {1, 2, 3, 4, 2147483648LL}},
        {"-0-0-0-0 +0", true, {0, 0, 0, 0, 0}},
        {"1-2-3-4\t 5x", true, {1, 2, 3, 4, 5}},
        {"1-2-3-4 5\r", true, {1, 2, 3, 4, 5}},
        {"0001-02-03-04 0000000000000000000000007", true, {1, 2, 3, 4, 7}},
        {"10000-1-1-1 5", false, {}},
        {"1-100-1-1 5", false, {}},
        {"1--2-3-4 5", false, {}},
        {"1-2-3-4 -2147483649", false, {}},
        {"1-2-3-4 4294967296", false, {}},
        {"1-2-3-4 99999999999999999999999", false, {}},
        {"1-2-3-4 -99999999999999999999999", false, {}},
        {"1-2-3-45", false, {}},
        {"1-2-3 5", false, {}},
        {"+-1-2-3-4 5", false, {}},
        {"1-2-3-4 +", false, {}},
        {"1-2-3-4 - 5", false, {}},
        {"", false, {}},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        // The table is reused across cases. Only d[0] is read, and only when the line was taken.
        std::unique_ptr<q820_card_data_t> table(new q820_card_data_t);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            ASSERT_TRUE(sb.write(Q820_CARD_FILE, std::string(c.line) + "\n"));
            int n = q820_load_card(table.get(), Q820_CARD_FILE);
            ASSERT_EQ(n, c.taken ? 1 : 0);
            if (!c.taken)
                continue;
            const auto& e = table->d[0];
            EXPECT_EQ(std::vector<long long>({e.build, e.unit, e.floor, e.family, (long long)e.card}), c.entry);
        }
    });
}

// The loop's steps and bus-thread senders share the socket, each holding it for its
// whole exchange: with a server that never answers, every exchange waits its full
// 100 ms before the next request of any thread can go out. Every datagram stays whole
// and every report goes out once.
TEST(Q820Concurrency, SendersAndLoopShareTheSocket)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::ElevatorEmu elevator(sb, ELEVATOR_ADDR);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(elevator.ok());
        open_link();
        server.set_heartbeat_silent(true);
        server.set_report_silent(true);
        // Twelve rounds make 36 server exchanges (heartbeat, alarm and card log), 12 elevator
        // permits and 12 loop receives.
        const int rounds = 12;
        int64_t started = vsim::monotonic_us();
        std::thread loop([&] {
            for (int i = 0; i < rounds; i++) {
                q820.heartbeat();
                q820.wait_packet();
            }
        });
        // Rewrites m_defence and every m_zone byte while alarms are being built from them. The
        // test checks only that datagrams stay whole, not their defence values.
        std::thread zones([&] {
            for (int i = 0; i < rounds * 40; i++) {
                q820.m_defence = i;
                for (auto& z : q820.m_zone)
                    z = uint8_t(i);
            }
        });
        // Each round sends an alarm whose sp is the round number, a permit, and a card log whose
        // card is the round number. Their order is checked on arrival.
        std::thread bus([&] {
            uint8_t st[16] = {1};
            for (int i = 0; i < rounds; i++) {
                q820.alarm_trigger(uint8_t(i), st, 16);
                q820.elevator_permit(ELEVATOR_ADDR, 0);
                q820.card_logger(uint32_t(i), "");
            }
        });
        loop.join();
        zones.join();
        bus.join();
        // Each exchange with the silent server holds the socket for its whole 100 ms
        // wait: one at a time, they cannot all be over sooner. Overlapping, the bus
        // thread's alone would be (24 of them). A wait never ends early, and a busy
        // machine only makes this longer.
        EXPECT_GE(vsim::monotonic_us() - started, int64_t(rounds * 3) * 100000) << "exchanges overlapped";
        // 3 × 12 = 36 server datagrams. Permits go to the elevator emulator and add nothing here.
        ASSERT_TRUE(vsim::wait_until([&] { return server.count() == size_t(rounds * 3); }, WAIT_MS));
        std::vector<vsim::ServerDatagram> all = server.datagrams();
        int alarms = 0, logs = 0, heartbeats = 0;
        for (size_t i = 0; i < all.size(); i++) {
            const vsim::ServerDatagram& d = all[i];
            EXPECT_EQ(d.size(), PACKET);
            EXPECT_TRUE(d.cid_ok());
            if (d.cmd() == ALARM) {
                // sp must run 0, 1, 2, and so on, so each alarm arrived once and in call order.
                EXPECT_EQ(d.record<Alarm>().sp, alarms++);
            }
            if (d.cmd() == CARD_LOG) {
                // Card logs must likewise arrive once each, in order, with their card read back
                // big-endian.
                EXPECT_EQ(get_be32(d.record<CardReport>().data[0].card), uint32_t(logs++));
            }
            heartbeats += d.cmd() == HEARTBEAT;
        }
        EXPECT_EQ(alarms, rounds);
        EXPECT_EQ(logs, rounds);
        EXPECT_EQ(heartbeats, rounds);
        // All 12 permits reached the controller, though none waits for an answer.
        EXPECT_TRUE(vsim::wait_until([&] { return elevator.count() == size_t(rounds); }, WAIT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(elevator.rejects()));
    });
}

}  // namespace
