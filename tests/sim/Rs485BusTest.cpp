// The RS485 bus and its slave boards on their own: a test plays the terminal's end of
// the bus, sending requests and taking what the boards put on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Hex.h"
#include "Posix.h"
#include "Rs485Bus.h"
#include "Rs485Proto.h"

using namespace vsim::rs485;
using vsim::Rs485Bus;
using vsim::Rs485Event;
using vsim::SlaveBoard;

namespace {

typedef std::vector<uint8_t> Bytes;

// The terminal's end: what the boards said, in order.
class End {
public:
    // The processor's port by default, which hears the bytes as they leave the line.
    explicit End(Rs485Bus& bus, Rs485Bus::End end = Rs485Bus::END_PORT) : m_bus(bus), m_end(end)
    {
        bus.attach(
            [this](const Bytes& b) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_heard.push_back(b);
            },
            end);
        bus.set_interrupt([this]() { m_interrupts++; });
    }
    ~End()
    {
        m_bus.attach(nullptr, m_end);
        m_bus.set_interrupt(nullptr);
    }

    // Sends a request and returns what the boards put on the bus for it (after the bus
    // has nothing left to send), one entry a device's utterance. The terminal's end
    // heard the same bytes, in pieces as they left the line.
    std::vector<Bytes> ask(const Bytes& request, int speed = DEFAULT_SPEED, int parity = DEFAULT_PARITY)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heard.clear();
        }
        size_t from = m_bus.events().size();
        m_bus.transmit(request, speed, parity, vsim::monotonic_us());
        EXPECT_TRUE(m_bus.wait_idle(2000));
        std::vector<Bytes> said;
        Bytes all;
        std::vector<Rs485Event> e = m_bus.events();
        for (size_t i = from; i < e.size(); i++)
            if (!e[i].from_terminal) {
                said.push_back(e[i].bytes);
                all.insert(all.end(), e[i].bytes.begin(), e[i].bytes.end());
            }
        EXPECT_EQ(vsim::hex(heard()), vsim::hex(all));
        return said;
    }

    // Every byte the terminal's end heard since the last ask.
    Bytes heard()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Bytes out;
        for (const Bytes& b : m_heard)
            out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    size_t pieces()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heard.size();
    }

    int interrupts() const { return m_interrupts; }

private:
    Rs485Bus& m_bus;
    Rs485Bus::End m_end;
    std::mutex m_mutex;
    std::vector<Bytes> m_heard;
    std::atomic<int> m_interrupts{0};
};

Bytes request(int command, int address, const Bytes& payload = {})
{
    return frame(command, address, REQUEST, payload);
}

Bytes reply(int command, int address, const Bytes& payload)
{
    return frame(command, address, REPLY, payload);
}

}  // namespace

// The frames as the boards' protocol gives them.
TEST(Rs485Proto, FramesOfTheBoards)
{
    EXPECT_EQ(vsim::hex(request(CMD_IO, 1)), "AF D0 07 20 01 00 A7");
    Bytes r = {0xAF, 0xD0, 0x0B, 0x20, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0xAD};
    EXPECT_EQ(reply(CMD_IO, 1, {0, 1, 0, 0}), r);
    size_t used;
    EXPECT_EQ(scan(r.data(), 6, &used), MORE);
    EXPECT_EQ(scan(r.data(), r.size(), &used), FRAME);
    EXPECT_EQ(used, r.size());
    Frame f = parse(r.data(), used);
    EXPECT_TRUE(f.sum_ok);
    EXPECT_EQ(f.command, CMD_IO);
    EXPECT_EQ(f.address, 1);
    EXPECT_EQ(f.direction, REPLY);
    EXPECT_EQ(f.payload, Bytes({0, 1, 0, 0}));
    // A head that cannot begin a frame is junk at once.
    const Bytes junk[] = {{0x00}, {0xAF, 0x00}, {0xAF, 0xD0, 0x06}};
    for (const Bytes& j : junk)
        EXPECT_EQ(scan(j.data(), j.size(), &used), JUNK) << vsim::hex(j);
    EXPECT_EQ(le64(le64_bytes(0x0102030405060708ull)), 0x0102030405060708ull);
    EXPECT_EQ(line_us(10, 9600, false), 10416);
    EXPECT_EQ(line_us(11, 9600, true), 12604);
}

TEST(Rs485Bus, BoardAnswersEachCommandAsTheBoardDoes)
{
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(1));
    End end(bus);
    ASSERT_TRUE(bus.act(1, [](SlaveBoard& b) { return b.lift(); }));
    ASSERT_TRUE(bus.act(1, [](SlaveBoard& b) { return b.set_input(2, 1); }));
    EXPECT_EQ(end.interrupts(), 2);

    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"interrupt word", request(CMD_INT, 1), reply(CMD_INT, 1, {0x11, 0, 0, 0, 0, 0, 0, 0})},
        {"the read cleared it", request(CMD_INT, 1), reply(CMD_INT, 1, Bytes(8, 0))},
        {"inputs", request(CMD_IO, 1), reply(CMD_IO, 1, {0, 0, 1, 0})},
        {"ring", request(CMD_RING, 1), reply(CMD_RING, 1, {1})},
        {"answer", request(CMD_ANSWER, 1), reply(CMD_ANSWER, 1, {1})},
        {"hooter", request(CMD_HOOTER, 1, {3}), reply(CMD_HOOTER, 1, {3})},
        {"stop", request(CMD_STOP, 1), reply(CMD_STOP, 1, {0})},
        {"no board at address 2", request(CMD_INT, 2), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> heard = end.ask(c.request);
        if (c.reply.empty()) {
            EXPECT_TRUE(heard.empty());
        } else {
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(vsim::hex(heard[0]), vsim::hex(c.reply));
        }
    }
    vsim::SlaveBoardState s = bus.board(1);
    EXPECT_TRUE(s.handset_up);
    EXPECT_FALSE(s.ringing);
    EXPECT_FALSE(s.talking);
    EXPECT_EQ(s.hooter, 3);
    EXPECT_EQ(s.requests, 7);
    EXPECT_TRUE(bus.rejects().entries().empty());
    EXPECT_EQ(bus.request_count(CMD_INT, 1), 2u);
    EXPECT_EQ(bus.request_count(-1, -1), 8u);
}

TEST(Rs485Bus, ActionsRaiseTheInterruptOnlyWhenSomethingChanged)
{
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(0));
    EXPECT_FALSE(bus.add_board(0));
    EXPECT_FALSE(bus.add_board(4));
    End end(bus);
    EXPECT_FALSE(bus.act(0, [](SlaveBoard& b) { return b.hang_up(); }));
    EXPECT_TRUE(bus.act(0, [](SlaveBoard& b) { return b.lift(); }));
    EXPECT_FALSE(bus.act(0, [](SlaveBoard& b) { return b.lift(); }));
    EXPECT_TRUE(bus.act(0, [](SlaveBoard& b) { return b.press_unlock(); }));
    EXPECT_TRUE(bus.act(0, [](SlaveBoard& b) { return b.press_call(); }));
    EXPECT_FALSE(bus.act(0, [](SlaveBoard& b) { return b.set_input(0, 0); }));
    EXPECT_FALSE(bus.act(0, [](SlaveBoard& b) { return b.set_input(4, 1); }));
    EXPECT_TRUE(bus.act(0, [](SlaveBoard& b) { return b.hang_up(); }));
    EXPECT_FALSE(bus.act(3, [](SlaveBoard& b) { return b.lift(); }));
    EXPECT_EQ(end.interrupts(), 4);
    uint64_t all = (1u << INT_HK_ON) | (1u << INT_HK_OFF) | (1u << INT_UNLOCK) | (1u << INT_CALL);
    EXPECT_EQ(bus.board(0).interrupts, all);
}

// Nothing a board would not take is answered, and each is reported with its reason.
TEST(Rs485Bus, RefusesWhatNoBoardTakes)
{
    Bytes bad_sum = request(CMD_IO, 0);
    bad_sum.back()++;
    struct Case {
        const char* name;
        Bytes bytes;
        int speed, parity;
        const char* why;
    } cases[] = {
        {"bad checksum", bad_sum, 3, 0, "bad checksum: AF D0 07 20 00 00 A7"},
        {"a reply's direction", reply(CMD_IO, 0, {}), 3, 0, "direction 1 in a request, not 0"},
        {"address 5", request(CMD_IO, 5), 3, 0, "address 5 is no board's (0 to 3)"},
        {"unknown command", request(99, 0), 3, 0, "command 99 is no board command"},
        {"a command never sent", request(CMD_HOOK, 0), 3, 0, "CMD_HOOK is not a request the terminal sends"},
        {"payload of CMD_INT", request(CMD_INT, 0, {1}), 3, 0, "payload of CMD_INT is 1 byte, not 0"},
        {"hooter without its state", request(CMD_HOOTER, 0), 3, 0, "payload of CMD_HOOTER is 0 bytes, not 1"},
        {"junk", {0x01, 0x02}, 3, 0, "2 bytes that are no board frame: 01 02"},
        {"another speed", request(CMD_IO, 0), 6, 2,
         "7 bytes sent at 57600 baud, odd parity; the boards listen at 9600 baud, no parity"},
        {"another parity", request(CMD_IO, 0), 3, 1, "sent at 9600 baud, even parity"},
    };
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(0));
    End end(bus);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.clear();
        EXPECT_TRUE(end.ask(c.bytes, c.speed, c.parity).empty());
        std::vector<std::string> r = bus.rejects().entries();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NE(r[0].find(c.why), std::string::npos) << r[0];
    }
    EXPECT_EQ(bus.board(0).requests, 0);

    // Junk before a frame is refused, the frame after it answered.
    bus.clear();
    Bytes mixed = {0x55};
    Bytes io = request(CMD_IO, 0);
    mixed.insert(mixed.end(), io.begin(), io.end());
    EXPECT_EQ(end.ask(mixed).size(), 1u);
    EXPECT_EQ(bus.rejects().entries(), std::vector<std::string>({"1 byte that is no board frame: 55"}));
}

// A request may reach the bus in pieces; one that stops coming is cut short.
TEST(Rs485Bus, RequestsInPiecesAndRequestsCutShort)
{
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(2));
    End end(bus);
    Bytes io = request(CMD_IO, 2);
    EXPECT_TRUE(end.ask(Bytes(io.begin(), io.begin() + 3)).empty());
    std::vector<Bytes> heard = end.ask(Bytes(io.begin() + 3, io.end()));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], reply(CMD_IO, 2, {0, 0, 0, 0}));

    EXPECT_TRUE(end.ask(Bytes(io.begin(), io.begin() + 5)).empty());
    ASSERT_TRUE(vsim::wait_until([&] { return bus.rejects().count() == 1; }, 3000));
    EXPECT_EQ(bus.rejects().entries()[0], "a frame cut short: 5 bytes, then 100 ms of silence: AF D0 07 20 02");
    // The bus starts afresh after it.
    EXPECT_EQ(end.ask(io).size(), 1u);
}

TEST(Rs485Bus, BoardsMisbehaveOnPurpose)
{
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(0));
    End end(bus);
    Bytes io = request(CMD_IO, 0);
    Bytes good = reply(CMD_IO, 0, {0, 0, 0, 0});
    Bytes corrupt = good;
    corrupt.back()++;

    ASSERT_TRUE(bus.configure(0, [](SlaveBoard& b) { b.set_silent(true); }));
    EXPECT_TRUE(end.ask(io).empty());
    ASSERT_TRUE(bus.configure(0, [](SlaveBoard& b) {
        b.set_silent(false);
        b.echo_next(1);
    }));
    EXPECT_EQ(end.ask(io), std::vector<Bytes>({io}));
    EXPECT_EQ(end.ask(io), std::vector<Bytes>({good}));
    ASSERT_TRUE(bus.configure(0, [](SlaveBoard& b) { b.corrupt_next(1); }));
    EXPECT_EQ(end.ask(io), std::vector<Bytes>({corrupt}));
    ASSERT_TRUE(bus.configure(0, [](SlaveBoard& b) { b.reply_next({0xAF, 0xD0, 0xFF}); }));
    EXPECT_EQ(end.ask(io), std::vector<Bytes>({{0xAF, 0xD0, 0xFF}}));
    ASSERT_TRUE(bus.configure(0, [](SlaveBoard& b) { b.split_next(1, 4, 30); }));
    EXPECT_EQ(end.ask(io), std::vector<Bytes>({Bytes(good.begin(), good.begin() + 4), Bytes(good.begin() + 4, good.end())}));
    EXPECT_EQ(end.ask(io), std::vector<Bytes>({good}));
    // Silence, echoes and a test's bytes stand in for the request; a corrupt or split
    // reply does not.
    EXPECT_EQ(bus.board(0).requests, 4);
    EXPECT_FALSE(bus.configure(1, [](SlaveBoard& b) { b.set_silent(true); }));
    EXPECT_TRUE(bus.rejects().entries().empty());
}

// A reply comes after the request's time on the line, the board's turnaround and its
// own time on the line, at the bus's speed.
TEST(Rs485Bus, RepliesTakeTheirTimeOnTheLine)
{
    for (int speed : {0, 3, 7}) {
        SCOPED_TRACE(speed);
        Rs485Bus bus;
        ASSERT_TRUE(bus.add_board(0));
        bus.set_line(speed, PARITY_EVEN);
        End end(bus);
        ASSERT_EQ(end.ask(request(CMD_INT, 0), speed, PARITY_EVEN).size(), 1u);
        std::vector<Rs485Event> e = bus.events();
        ASSERT_EQ(e.size(), 2u);
        EXPECT_TRUE(e[0].from_terminal && e[0].frame);
        EXPECT_TRUE(!e[1].from_terminal && e[1].frame);
        int64_t least = line_us(7, BAUD[speed], true) + Rs485Bus::TURNAROUND_MS * 1000 + line_us(15, BAUD[speed], true);
        EXPECT_GE(e[1].t_us - e[0].t_us, least);
    }
}

// A reply reaches the terminal's end byte by byte as each stop bit leaves the line, so
// a reader can meet it in pieces; a board's own turnaround replaces the bus's.
TEST(Rs485Bus, RepliesArriveByteByByte)
{
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(0));
    ASSERT_TRUE(bus.add_board(1));
    EXPECT_FALSE(bus.set_board_turnaround_ms(2, 50));
    ASSERT_TRUE(bus.set_board_turnaround_ms(1, 60));
    bus.set_line(0, PARITY_NONE);  // 1200 baud: 8.3 ms a byte
    End end(bus);
    End mcu(bus, Rs485Bus::END_MCU);
    ASSERT_EQ(end.ask(request(CMD_IO, 0), 0, PARITY_NONE).size(), 1u);
    EXPECT_GE(end.pieces(), 3u) << "eleven bytes of 8.3 ms came as one piece";
    // The MCU relays the reply whole, once it has left the line.
    EXPECT_EQ(mcu.heard(), reply(CMD_IO, 0, {0, 0, 0, 0}));
    EXPECT_EQ(mcu.pieces(), 1u);
    ASSERT_EQ(end.ask(request(CMD_IO, 1), 0, PARITY_NONE).size(), 1u);
    std::vector<Rs485Event> e = bus.events();
    ASSERT_EQ(e.size(), 4u);
    int64_t least = line_us(7, 1200, false) + 60 * 1000 + line_us(11, 1200, false);
    EXPECT_GE(e[3].t_us - e[2].t_us, least);
    EXPECT_TRUE(bus.rejects().entries().empty());
}

// One pair of wires: two devices talking at once damage each other, a device talking
// while the terminal's bytes are on the line damages both; each is refused.
TEST(Rs485Bus, TalkersAtOnceCollide)
{
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(0));
    End end(bus);
    // The slowest line, so that each second talker starts while the first still talks
    // however slowly the machine runs the test.
    bus.set_line(0, PARITY_NONE);
    const Bytes a = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const Bytes b = {0x11, 0x12, 0x13};
    bus.say(a);
    bus.say(b);
    ASSERT_TRUE(bus.wait_idle(2000));
    Bytes h = end.heard();
    ASSERT_EQ(h.size(), a.size() + b.size());
    EXPECT_EQ(std::search(h.begin(), h.end(), a.begin(), a.end()), h.end()) << vsim::hex(h);
    std::vector<std::string> r = bus.rejects().entries();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].find("collision: two devices talked at once"), 0u) << r[0];

    // The terminal starts a request while a device still talks: no board hears it, so
    // the device's words are all the line carries.
    bus.clear();
    bus.say(Bytes(20, 0x33));
    bus.transmit(request(CMD_IO, 0), 0, PARITY_NONE, vsim::monotonic_us());
    ASSERT_TRUE(bus.wait_idle(2000));
    EXPECT_EQ(bus.board(0).requests, 0);
    size_t utterances = 0;
    for (const Rs485Event& e : bus.events())
        utterances += e.from_terminal ? 0 : 1;
    EXPECT_EQ(utterances, 1u);
    r = bus.rejects().entries();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].find("collision: the terminal's 7 bytes met a device's on the line"), 0u) << r[0];

    // A burst of noise is no device's frame.
    bus.clear();
    size_t from = bus.events().size();
    bus.noise();
    ASSERT_TRUE(bus.wait_idle(2000));
    std::vector<Rs485Event> e = bus.events();
    ASSERT_EQ(e.size(), from + 1);
    EXPECT_EQ(e.back().bytes.size(), size_t(Rs485Bus::NOISE_BYTES));
    EXPECT_EQ(e.back().kind, vsim::RS485_OTHER);
}

// A board with both paths has both ends on one line: what a device says reaches both,
// and the terminal's bytes sent by both at once collide, so that no board answers.
TEST(Rs485Bus, BothEndsOfOneLine)
{
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_board(0));
    std::mutex m;
    Bytes heard[Rs485Bus::ENDS];
    for (int e = 0; e < Rs485Bus::ENDS; e++)
        bus.attach(
            [&, e](const Bytes& b) {
                std::lock_guard<std::mutex> lock(m);
                heard[e].insert(heard[e].end(), b.begin(), b.end());
            },
            Rs485Bus::End(e));
    const Bytes io = request(CMD_IO, 0);
    int64_t t = vsim::monotonic_us();
    bus.transmit(io, DEFAULT_SPEED, DEFAULT_PARITY, t, Rs485Bus::END_MCU);
    bus.transmit(io, DEFAULT_SPEED, DEFAULT_PARITY, t + 500, Rs485Bus::END_PORT);
    ASSERT_TRUE(bus.wait_idle(2000));
    std::vector<std::string> r = bus.rejects().entries();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().find("collision: the terminal's two ends drove the line at once"), 0u) << r.back();
    // One end alone: the board answers, and both ends hear it.
    bus.clear();
    bus.transmit(io, DEFAULT_SPEED, DEFAULT_PARITY, vsim::monotonic_us() + 20000, Rs485Bus::END_PORT);
    ASSERT_TRUE(bus.wait_idle(2000));
    EXPECT_TRUE(bus.rejects().entries().empty());
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(heard[0], reply(CMD_IO, 0, {0, 0, 0, 0}));
    EXPECT_EQ(heard[1], heard[0]);
    for (int e = 0; e < Rs485Bus::ENDS; e++)
        bus.attach(nullptr, Rs485Bus::End(e));
}

// The extended-IO units and the lock board on the same bus: the main unit answers the
// query with its report, the extension says nothing until a zone changes, the lock
// board switches its channels and tells their states; what they do not take is refused.
TEST(Rs485Bus, ExtendedIoUnitsAndLockBoard)
{
    namespace exio = vsim::exio;
    namespace eac = vsim::eac;
    Rs485Bus bus;
    ASSERT_TRUE(bus.add_exio(exio::QUERY_ADDRESS));
    ASSERT_TRUE(bus.add_exio(exio::EXTENSION));
    EXPECT_FALSE(bus.add_exio(exio::EXTENSION));
    ASSERT_TRUE(bus.add_lock_board());
    EXPECT_FALSE(bus.add_lock_board());
    End end(bus);

    uint8_t zones[exio::ZONES] = {};
    EXPECT_EQ(vsim::hex(exio::query()), "55 AA 0A 00 01 02 80 08 54 3E");
    EXPECT_EQ(end.ask(exio::query()), std::vector<Bytes>{exio::alarm(exio::QUERY_ADDRESS, zones)});
    EXPECT_EQ(end.ask(eac::frame(eac::LOCK, {1, 1})), std::vector<Bytes>{});
    EXPECT_EQ(vsim::hex(eac::frame(eac::LOCK, {1, 1})), "AC 06 01 01 01 AB");
    EXPECT_EQ(bus.lock_channel(1), 1);
    EXPECT_EQ(bus.lock_channel(0), -1);
    EXPECT_EQ(end.ask(eac::frame(eac::QUERY, {})), std::vector<Bytes>{eac::frame(eac::QUERY, {0, 1})});

    // A unit's zone changes: it reports by itself.
    size_t from = bus.events().size();
    ASSERT_TRUE(bus.set_exio_zone(exio::EXTENSION, 15, 2));
    vsim::Rs485Event e;
    ASSERT_TRUE(bus.wait_event([](const Rs485Event& x) { return !x.from_terminal && x.kind == vsim::RS485_EXIO; },
                               2000, &e, from));
    // The event is recorded as the last byte leaves the line; the terminal's end hears
    // that byte just after, and must have it before the next request clears its ear.
    ASSERT_TRUE(bus.wait_idle(2000));
    zones[15] = 2;
    EXPECT_EQ(e.bytes, exio::alarm(exio::EXTENSION, zones));
    EXPECT_FALSE(bus.set_exio_zone(exio::EXTENSION, 16, 1));
    EXPECT_FALSE(bus.set_exio_zone(7, 0, 1));
    EXPECT_TRUE(bus.rejects().entries().empty());

    Bytes bad_sum = exio::query();
    bad_sum.back() ^= 1;
    Bytes other_bus = exio::query();
    other_bus[exio::BUS_AT] = 2;
    exio::seal(&other_bus);
    Bytes bad_check = eac::frame(eac::LOCK, {0, 1});
    bad_check.back() ^= 1;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* why;
    } cases[] = {
        {"an extended-IO checksum", bad_sum, "extended IO: bad checksum"},
        {"a report sent by the terminal", exio::alarm(2, zones), "extended IO: command 34050 is not the query"},
        {"a query to another bus", other_bus, "a query to bus 2 address 2"},
        {"a lock-board check byte", bad_check, "lock board: bad check byte"},
        {"a third channel", eac::frame(eac::LOCK, {2, 1}), "EACC_LOCK of channel 2"},
        {"a lock without its state", eac::frame(eac::LOCK, {0}), "payload of EACC_LOCK is 1 byte, not 2"},
        {"a command the board does not take", eac::frame(eac::CALL, {}), "EACC_CALL is not taken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.clear();
        EXPECT_TRUE(end.ask(c.bytes).empty());
        std::vector<std::string> r = bus.rejects().entries();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NE(r[0].find(c.why), std::string::npos) << r[0];
    }
    EXPECT_EQ(bus.lock_channel(0), -1);
}
