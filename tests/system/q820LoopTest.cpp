// The building-server loop of the real daemon: heartbeats and their timing on the
// terminal's (movable) wall clock, the server's clock taken over, requests echoed and
// dispatched, text messages and address answers passed to the applications.

#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <string>
#include <vector>

#include "BusPeer.h"
#include "ElevatorEmu.h"
#include "ServerTest.h"
#include "dmsg.h"
#include "dxml.h"

using namespace servertest;
using namespace vsim::server;

namespace {

const std::vector<uint8_t> MAC = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Codes that no side of the protocol uses.
const uint8_t UNKNOWN = 99;
const uint8_t UNKNOWN_TOO = 98;

// The heartbeat due m_timeout seconds after the one taken in second last: not one
// second earlier, and in the second it falls due.
void expect_interval(vsim::Sandbox& sb, vsim::ServerEmu& server, int64_t last, int interval)
{
    size_t from = server.count();
    clock_to(sb, (last + interval - 1) * 1000000 + 50000);
    EXPECT_FALSE(server.wait(is_heartbeat, nullptr, 300, from)) << "a heartbeat came before " << interval << " s";
    from = server.count();
    clock_to(sb, (last + interval) * 1000000 + 50000);
    vsim::ServerDatagram d;
    ASSERT_TRUE(server.wait(is_heartbeat, &d, WAIT_MS, from)) << "no heartbeat after " << interval << " s";
    EXPECT_LT(d.wall_us, (last + interval + 1) * 1000000) << "the heartbeat waited past " << interval << " s";
    EXPECT_TRUE(settle(server));
}

// Starts the daemon and makes sure that it took a heartbeat's answer, and with it the
// answer's interval (29 s): an answer that reaches the terminal after its 100 ms wait
// (a loaded machine delays the server's thread) is dropped, and the interval stays the
// unanswered 10 s. The answer that is taken is seen by its date, a minute ahead, which
// sets the terminal's clock; the next heartbeat's answer comes when one was dropped.
bool start_answered(vsim::Sandbox& sb, vsim::ServerEmu& server)
{
    const int UNANSWERED_INTERVAL_MS = 10000;
    server.set_date_offset(60);
    size_t sets = sb.clock_sets().size();
    if (!start(sb, server))
        return false;
    bool taken = vsim::wait_until([&] { return sb.clock_sets().size() > sets; }, 2 * UNANSWERED_INTERVAL_MS + WAIT_MS);
    server.set_date_offset(0);
    return taken && settle(server);
}

TEST(Q820Loop, FirstHeartbeatAtOnceThenEveryTenSecondsUnanswered)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        server.set_heartbeat_silent(true);
        vsim::ServerDatagram d;
        ASSERT_TRUE(start(sb, server, &d));
        EXPECT_EQ(server.datagrams()[0].bytes, d.bytes) << "the heartbeat is the first thing sent";
        EXPECT_EQ(d.size(), PACKET);
        EXPECT_EQ(d.peer, TERMINAL);
        EXPECT_EQ(d.peer_port, PORT);
        EXPECT_TRUE(d.cid_ok());
        EXPECT_EQ(d.cmd(), HEARTBEAT);
        EXPECT_EQ(d.type(), REQUEST);
        EXPECT_EQ(d.host(), identity());
        size_t padding = offsetof(Header, host) + strlen(identity());
        EXPECT_EQ(d.slice(padding, sizeof(Header) - padding), zeros(sizeof(Header) - padding));
        Heartbeat h = d.record<Heartbeat>();
        EXPECT_EQ(std::vector<uint8_t>(h.mac, h.mac + sizeof(h.mac)), MAC);
        EXPECT_EQ(h.defence, 0);
        EXPECT_EQ(h.modules, 1);
        size_t zones = offsetof(Heartbeat, zone);
        EXPECT_EQ(d.slice(zones, PACKET - zones), zeros(PACKET - zones)) << "all zones 0, the rest zeros";

        int64_t last = aligned_heartbeat(sb, server, 11);
        ASSERT_GT(last, 0);
        expect_interval(sb, server, last, 10);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Loop, IntervalIsTheAnswersTimeoutLessOneAtLeastFive)
{
    struct Case {
        uint16_t timeout;
        int interval;
    };
    const std::vector<Case> cases = {{0, 5}, {1, 5}, {6, 5}, {7, 6}, {30, 29}, {65535, 65534}};
    with_daemon([&](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        // The first heartbeat's answer made the interval 29 s.
        int64_t jump = 30;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.timeout);
            server.set_timeout(c.timeout);
            int64_t last = aligned_heartbeat(sb, server, jump);
            ASSERT_GT(last, 0);
            jump = c.interval + 1;
            expect_interval(sb, server, last, c.interval);
            // The loop's own heartbeat (answered) took the time anew.
            last = aligned_heartbeat(sb, server, jump);
            ASSERT_GT(last, 0);
            // A clock set backwards by the interval also makes it due.
            size_t from = server.count();
            clock_to(sb, (last - c.interval + 1) * 1000000 + 50000);
            EXPECT_FALSE(server.wait(is_heartbeat, nullptr, 300, from));
            clock_to(sb, (last - c.interval) * 1000000 + 50000);
            EXPECT_TRUE(server.wait(is_heartbeat, nullptr, WAIT_MS, from));
            EXPECT_TRUE(settle(server));
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// The server's date is taken over only when it is more than 10 s off, and only when it
// names a real time.
TEST(Q820Loop, ClockTakenOverOnlyBeyondTenSeconds)
{
    struct Case {
        const char* name;
        bool fixed;
        int64_t offset;
        vsim::ServerDate date;
        bool set;
    };
    const std::vector<Case> cases = {
        {"10 s ahead", false, 10, {}, false},
        {"10 s behind", false, -10, {}, false},
        {"11 s ahead", false, 11, {}, true},
        {"11 s behind", false, -11, {}, true},
        {"a year ahead", false, 365 * 86400, {}, true},
        {"all zeros", true, 0, {0, 0, 0, 0, 0, 0}, false},
        {"month 13", true, 0, {2030, 13, 1, 0, 0, 0}, false},
        {"30 February", true, 0, {2030, 2, 30, 12, 0, 0}, false},
        {"hour 24", true, 0, {2030, 3, 1, 24, 0, 0}, false},
        {"a fixed date", true, 0, {2030, 6, 15, 12, 34, 56}, true},
    };
    with_daemon([&](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.fixed)
                server.set_date(c.date);
            else
                server.set_date_offset(c.offset);
            size_t sets = 0;
            int64_t second = aligned_heartbeat(sb, server, 31, nullptr, [&] { sets = sb.clock_sets().size(); });
            ASSERT_GT(second, 0);
            int64_t expected = second + c.offset;
            if (c.fixed) {
                tm t{};
                t.tm_year = c.date.year - 1900;
                t.tm_mon = c.date.month - 1;
                t.tm_mday = c.date.day;
                t.tm_hour = c.date.hour;
                t.tm_min = c.date.minute;
                t.tm_sec = c.date.second;
                expected = timegm(&t);  // the terminal's zone is UTC
            }
            if (c.set) {
                ASSERT_TRUE(vsim::wait_until([&] { return sb.clock_sets().size() > sets; }, WAIT_MS));
                std::vector<vsim::ClockSet> all = sb.clock_sets();
                ASSERT_EQ(all.size(), sets + 1);
                EXPECT_EQ(all.back().sec, expected);
                EXPECT_EQ(all.back().usec, 0);
                EXPECT_LE(std::llabs(sb.now() - expected), 2) << "the terminal's clock follows";
            } else {
                EXPECT_FALSE(vsim::wait_until([&] { return sb.clock_sets().size() > sets; }, 500));
            }
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// An answer that waited in the socket while the clock was set (the loop's thread
// preempted, the time service setting it meanwhile) is judged by the moment it came:
// its date, right then, does not take the setting back.
TEST(Q820Loop, AnAnswerReadAfterTheClockMovedIsJudgedByItsArrival)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        pid_t daemon = sb.start_daemon();
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(server.wait(is_heartbeat, nullptr, 20000) && settle(server));

        // The daemon is held as the next heartbeat comes in, before its answer goes.
        std::atomic<bool> armed{true};
        server.set_responder([&](const vsim::ServerDatagram& d, std::vector<uint8_t>*) {
            if (is_heartbeat(d) && armed.exchange(false))
                kill(daemon, SIGSTOP);
            return false;
        });
        size_t from = server.count();
        sb.clock_advance(31 * 1000000LL);
        ASSERT_TRUE(server.wait(is_heartbeat, nullptr, WAIT_MS, from));
        bool queued = vsim::wait_until([] { return vsim::udp_queued(PORT) > 0; }, WAIT_MS);
        size_t sets = sb.clock_sets().size();
        int64_t moved = sb.now() + 3600;
        sb.clock_advance(3600 * 1000000LL);
        kill(daemon, SIGCONT);
        ASSERT_TRUE(queued) << "the answer never reached the daemon's socket";
        ASSERT_TRUE(settle(server));
        EXPECT_EQ(sb.clock_sets().size(), sets) << "the answer's date took the move back";
        EXPECT_LE(std::llabs(sb.now() - moved), 5);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// Every request is answered by its own echo (type 2, to the configured server) before
// it is acted on; answers of unknown codes are dropped.
TEST(Q820Loop, RequestsAreEchoedToTheServer)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool echoed;
    };
    std::vector<uint8_t> unknown = vsim::ServerEmu::header(UNKNOWN, REQUEST);
    for (int i = 0; i < 100; i++)
        unknown.push_back(uint8_t(i * 7));
    unknown.resize(PACKET);
    std::vector<uint8_t> big = vsim::ServerEmu::card_packet(CARD_ADD, 9, 1, {{1234, "S00010101010"}});
    std::vector<uint8_t> bare = vsim::ServerEmu::header(UNKNOWN_TOO, REQUEST);
    bare.resize(offsetof(Header, host));
    std::vector<uint8_t> seven = bare;
    seven.resize(offsetof(Header, type));
    std::vector<uint8_t> answer = vsim::ServerEmu::header(UNKNOWN, ANSWER);
    answer.resize(PACKET);
    std::vector<uint8_t> nocid = unknown;
    memcpy(nocid.data(), "ABCDEF", 6);
    const std::vector<Case> cases = {
        {"unknown code 99", unknown, true},
        {"a whole record is echoed in its first 512 bytes", big, true},
        {"8 bytes are a request", bare, true},
        {"7 bytes are not", seven, false},
        {"an answer of an unknown code", answer, false},
        {"any cid", nocid, true},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer ui(9801), talk(9800), apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            size_t from = server.count();
            ASSERT_TRUE(server.send_raw(c.packet));
            std::vector<uint8_t> echo = echo_of(c.packet);
            bool got = server.wait([&](const vsim::ServerDatagram& d) { return d.bytes == echo; }, nullptr,
                                   c.echoed ? WAIT_MS : 500, from);
            EXPECT_EQ(got, c.echoed);
        }
        // A request from anywhere is answered to the configured server.
        ASSERT_TRUE(sb.lan().add_address("eth0-lan", "192.168.12.60", 24));
        vsim::ServerEmu other(sb, "192.168.12.60", TERMINAL);
        ASSERT_TRUE(other.ok());
        size_t from = server.count();
        ASSERT_TRUE(other.send_raw(unknown));
        std::vector<uint8_t> echo = echo_of(unknown);
        EXPECT_TRUE(server.wait([&](const vsim::ServerDatagram& d) { return d.bytes == echo; }, nullptr, WAIT_MS,
                                from));
        EXPECT_EQ(other.count(), 0u);
        // The echoes of its own requests the server takes, whatever they hold; the one
        // of another sender's request it cannot place.
        EXPECT_EQ(server.rejects().entries(),
                  std::vector<std::string>{"echo of command 99: the server sent no such request"});
        // Only the table's card addition reached an application.
        for (vsim::BusPeer* p : {&ui, &talk, &apps})
            for (const vsim::BusMessage& m : p->messages())
                EXPECT_EQ(m.path, "/ui/center/card2");
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(talk.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(apps.rejects()));
    });
}

TEST(Q820Loop, TextIsEchoedThenPostedOnce)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(apps.ok());
        ASSERT_TRUE(start(sb, server));

        std::vector<uint8_t> text = vsim::ServerEmu::text_packet(7, 1, "Lift out of order <today> & tomorrow");
        ASSERT_TRUE(server.send_raw(text));
        vsim::ServerDatagram echo;
        ASSERT_TRUE(server.wait_cmd(TEXT, ANSWER, &echo, WAIT_MS));
        EXPECT_EQ(echo.bytes, echo_of(text));
        vsim::BusMessage m;
        ASSERT_TRUE(apps.wait("/apps/center/text", &m, WAIT_MS));
        dxml doc(m.body.c_str());
        EXPECT_EQ(doc.getInt("/params/type", -1), 7);
        EXPECT_STREQ(doc.getText("/params/data", ""), "Lift out of order <today> & tomorrow");
        EXPECT_LE(echo.t_us, m.t_us) << "the echo went out before the text was posted";
        // The text was taken between its echo and its post.
        int64_t accepted = echo.wall_us + (m.t_us - echo.t_us) / 2;

        // The same seq, however late: echoed, not posted.
        clock_to(sb, accepted + 5000000);
        size_t from = server.count();
        ASSERT_TRUE(server.send_text(7, 1, "repeat"));
        ASSERT_TRUE(server.wait_cmd(TEXT, ANSWER, nullptr, WAIT_MS, from));
        // The echo goes out before the text is looked at: the clock moves on only
        // once the loop is done with it.
        ASSERT_TRUE(settle(server));
        // A new seq within 300 ms of the acceptance (the clock put back near it):
        // echoed, not posted.
        clock_to(sb, accepted - 100000);
        from = server.count();
        ASSERT_TRUE(server.send_text(7, 2, "too soon"));
        ASSERT_TRUE(server.wait_cmd(TEXT, ANSWER, nullptr, WAIT_MS, from));
        ASSERT_TRUE(settle(server));
        // Later: posted.
        clock_to(sb, accepted + 2000000);
        from = server.count();
        ASSERT_TRUE(server.send_text(8, 3, "later"));
        ASSERT_TRUE(server.wait_cmd(TEXT, ANSWER, nullptr, WAIT_MS, from));
        ASSERT_TRUE(vsim::wait_until([&] { return apps.messages().size() >= 2; }, WAIT_MS));
        std::vector<vsim::BusMessage> all = apps.messages();
        ASSERT_EQ(all.size(), 2u);
        dxml later(all[1].body.c_str());
        EXPECT_STREQ(later.getText("/params/data", ""), "later");
        EXPECT_EQ(later.getInt("/params/type", -1), 8);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(apps.rejects()));
    });
}

uint32_t text_seq(const vsim::ServerDatagram& d)
{
    return get_le32(d.record<Text>().seq);
}

// A datagram that arrives while the terminal waits for its heartbeat's answer is that
// answer: a text request then is neither echoed nor posted, and the server's own
// answer right behind it reaches the loop, which drops it, so the interval stays.
TEST(Q820Loop, DatagramDuringTheHeartbeatWaitIsItsAnswer)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start_answered(sb, server));  // its interval: 29 s
        server.set_timeout(8);
        server.stray_in_next_wait(vsim::ServerEmu::text_packet(1, 77, "swallowed"));
        int64_t last = aligned_heartbeat(sb, server, 30);
        ASSERT_GT(last, 0);
        sb.clock_advance(2000000);
        size_t from = server.count();
        ASSERT_TRUE(server.send_text(1, 78, "seen"));
        vsim::ServerDatagram echo;
        ASSERT_TRUE(server.wait_cmd(TEXT, ANSWER, &echo, WAIT_MS, from));
        EXPECT_EQ(text_seq(echo), 78u);
        ASSERT_TRUE(apps.wait("/apps/center/text", nullptr, WAIT_MS));
        for (const vsim::ServerDatagram& d : server.datagrams())
            EXPECT_FALSE(d.cmd() == TEXT && text_seq(d) == 77) << "the heartbeat's answer was echoed";
        std::vector<vsim::BusMessage> all = apps.messages();
        ASSERT_EQ(all.size(), 1u);
        dxml doc(all[0].body.c_str());
        EXPECT_STREQ(doc.getText("/params/data", ""), "seen");
        expect_interval(sb, server, last, 29);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// An answer that comes after the terminal's 100 ms wait reaches the loop, which drops
// it: neither its interval nor its date is taken, and it is not echoed.
TEST(Q820Loop, LateHeartbeatAnswerIsDropped)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        std::atomic<int> answers{0};
        server.set_trace([&](const vsim::ServerDatagram& d, const std::string&) {
            if (d.outgoing && d.cmd() == HEARTBEAT && d.type() == ANSWER)
                answers++;
        });
        ASSERT_TRUE(start_answered(sb, server));  // its interval: 29 s
        server.set_timeout(8);
        server.set_date_offset(3600);
        server.answer_late(5 * ANSWER_WAIT_MS);
        int before = answers;
        size_t sets = sb.clock_sets().size();
        int64_t last = aligned_heartbeat(sb, server, 30);
        ASSERT_GT(last, 0);
        ASSERT_TRUE(vsim::wait_until([&] { return answers > before; }, WAIT_MS));
        // The loop has taken the late answer once a probe behind it is echoed.
        ASSERT_TRUE(settle(server));
        EXPECT_EQ(sb.clock_sets().size(), sets) << "the late answer's date was taken";
        for (const vsim::ServerDatagram& d : server.datagrams())
            EXPECT_FALSE(d.cmd() == HEARTBEAT && d.type() == ANSWER) << "the late answer was echoed";
        expect_interval(sb, server, last, 29);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Loop, AddressAnswersReachTalkOnlyWithQ210)
{
    for (int q210 : {1, 0}) {
        SCOPED_TRACE(q210);
        vsim_run(terminal(), [&](vsim::Sandbox& sb) {
            configure(sb, "<q210>" + std::to_string(q210) + "</q210>");
            vsim::ServerEmu server(sb, SERVER, TERMINAL);
            vsim::BusPeer talk(9800), apps(9832);
            ASSERT_TRUE(server.ok());
            ASSERT_TRUE(start(sb, server));
            ASSERT_TRUE(server.send_raw(vsim::ServerEmu::query_answer(
                TERMINAL, {{"S00210407011", "192.168.12.101"}, {"S00210407021", "192.168.12.102"}})));
            // A text behind it shows that the loop has been past the answer.
            ASSERT_TRUE(server.send_text(1, 5, "behind"));
            ASSERT_TRUE(apps.wait("/apps/center/text", nullptr, WAIT_MS));
            std::vector<vsim::BusMessage> got = talk.messages();
            if (!q210) {
                EXPECT_TRUE(got.empty());
                return;
            }
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].path, "/talk/center/query");
            dxml doc(got[0].body.c_str());
            EXPECT_EQ(doc.getInt("/params/ips", -1), 2);
            EXPECT_STREQ(doc.getText("/params/name0", ""), "S00210407011");
            EXPECT_STREQ(doc.getText("/params/ip0", ""), "192.168.12.101");
            EXPECT_STREQ(doc.getText("/params/name1", ""), "S00210407021");
            EXPECT_STREQ(doc.getText("/params/ip1", ""), "192.168.12.102");
            for (const vsim::ServerDatagram& d : server.datagrams())
                EXPECT_NE(d.cmd(), QUERY) << "an answer is not echoed";
            EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
            EXPECT_TRUE(vsim_nothing_rejected(talk.rejects()));
            EXPECT_TRUE(vsim_nothing_rejected(apps.rejects()));
        });
    }
}

// Without its port the link is dead but harmless: start-up says why, nothing goes out
// from any other port, and the daemon goes on serving the bus.
TEST(Q820Loop, PortTakenLeavesTheLinkSilent)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(PORT);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(sb.wait_stderr("__q820::start bind: ", WAIT_MS));
        for (int i = 0; i < 3; i++) {
            sb.clock_advance(11000000);
            dmsg m;
            EXPECT_EQ(m.request("/control/q820/none", ""), 400) << "the bus is still served";
        }
        EXPECT_FALSE(server.wait([](const vsim::ServerDatagram&) { return true; }, nullptr, 500));
        EXPECT_TRUE(sb.daemon_running());
        close(holder);
    });
}

}  // namespace

// A heartbeat answer from another host on the LAN, arriving while the terminal waits
// for the server's, is dropped: neither the clock nor the interval follow it.
TEST(Q820Loop, HeartbeatAnswersOnlyFromTheServer)
{
    with_daemon([](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        ASSERT_TRUE(sb.lan().add_address("eth0-lan", "192.168.12.66", 24));
        vsim::ServerEmu intruder(sb, "192.168.12.66", TERMINAL);
        ASSERT_TRUE(intruder.ok());
        // The server stays silent; the other host answers in its place, with a date
        // years off and an interval of 6 s.
        std::vector<uint8_t> forged = vsim::ServerEmu::header(4, 2, "SERVER");
        forged.resize(512);
        forged[28] = 6;
        const uint8_t date[7] = {2030 >> 8, 2030 & 0xFF, 6, 15, 12, 0, 0};
        memcpy(&forged[30], date, sizeof(date));
        server.set_responder([&](const vsim::ServerDatagram& in, std::vector<uint8_t>* reply) {
            if (!is_heartbeat(in))
                return false;
            intruder.send_raw(forged);
            reply->clear();
            return true;
        });
        size_t sets = sb.clock_sets().size();
        ASSERT_GT(aligned_heartbeat(sb, server, 30), 0);
        EXPECT_TRUE(sb.wait_stderr("__q820::heartbeat answer from 192.168.12.66 dropped\n", WAIT_MS));
        EXPECT_EQ(sb.clock_sets().size(), sets);
        // The interval stays 10 s: no heartbeat 5 s later.
        size_t from = server.count();
        sb.clock_advance(6000000);
        EXPECT_FALSE(server.wait(is_heartbeat, nullptr, 1000, from));
        server.set_responder(nullptr);
    });
}
