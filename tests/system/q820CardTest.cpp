// Door cards managed by the building server through the real daemon: additions and
// removals passed to the user interface, and the stored list uploaded in pages.

#include <ctype.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "BusPeer.h"
#include "ElevatorEmu.h"
#include "ServerTest.h"
#include "dxml.h"

using namespace servertest;
using namespace vsim::server;

namespace {

// The card store the daemon reads when the server asks for the list; the upload tests remove or
// rewrite it before each request.
const char CARD_FILE[] = "/vesko/cfg/sys_card.txt";
// The bus path at which the user interface gets the cards that the server adds or removes, one
// post per packet.
const char CARD2[] = "/ui/center/card2";

// The leaves of a bus body in document order with their texts ("c0/d=5"): a leaf is an
// element holding only text; the card groups c0, c1 ... prefix theirs.
std::vector<std::string> keys(const std::string& body)
{
    // The scan walks tag by tag, so the result keeps document order. For
    // "<params><c0><d>5</d></c0><total>1</total></params>" it gives "c0/d=5" then "total=1".
    // "params" opens no leaf and is no card group, so it adds nothing.
    std::vector<std::string> out;
    std::string group;
    size_t at = 0;
    while ((at = body.find('<', at)) != std::string::npos) {
        size_t end = body.find('>', at);
        // A '<' with no '>' after it ends the scan and keeps the leaves found so far.
        if (end == std::string::npos)
            break;
        std::string name = body.substr(at + 1, end - at - 1);
        at = end + 1;
        // Closing tags add nothing, and "</c0>" does not clear the group. Any leaf after a group
        // would still carry its prefix, which is why "total" is taken without it below.
        if (name.empty() || name[0] == '/')
            continue;
        size_t next = body.find('<', at);
        std::string close = "</" + name + ">";
        // A leaf is told only by the very next tag being its own closing tag. Its text is
        // everything between the two tags.
        if (next != std::string::npos && body.compare(next, close.size(), close) == 0) {
            out.push_back((name == "total" ? "" : group) + name + "=" + body.substr(at, next - at));
            at = next + close.size();
        } else if (name.size() > 1 && name[0] == 'c' && isdigit(static_cast<unsigned char>(name[1]))) {
            group = name + "/";
        }
    }
    return out;
}

// One line of the card file: the four room numbers and the card. The card is a long long so that
// values up to 4294967295 and beyond print unchanged.
struct Room {
    int building, unit, floor, family;
    long long card;
};

// Writes "building-unit-floor-family card" with a newline. For example {1, 2, 3, 4, 9876543} gives
// "1-2-3-4 9876543\n". 96 bytes holds four ints and a long long with room to spare.
std::string card_line(const Room& r)
{
    char line[96];
    snprintf(line, sizeof(line), "%d-%d-%d-%d %lld\n", r.building, r.unit, r.floor, r.family, r.card);
    return line;
}

// The host text that expect_page looks for in each uploaded entry of this room.
std::string host_of(const Room& r)
{
    return room_host(r.building, r.unit, r.floor, r.family);
}

// Builds n different rooms that stay within the widths the file reader takes: a building of four
// digits and the other parts of two. For base 0 and i = 10 this gives {10, 10, 1, 3, 1000010}.
// Cards are 1000000 + base + i, so cases whose bases differ by 1000 share no card.
std::vector<Room> rooms(int n, int base = 0)
{
    std::vector<Room> v;
    for (int i = 0; i < n; i++)
        v.push_back({(base + i) % 10000, i % 100, (i / 7) % 100, (i / 3) % 100, 1000000LL + base + i});
    return v;
}

// Every line ends in a newline, and no rooms give the empty string used for "an empty file".
std::string card_file(const std::vector<Room>& v)
{
    std::string text;
    for (const Room& r : v)
        text += card_line(r);
    return text;
}

// Pages are the only CARD_LIST answers, since a list request itself is not echoed.
bool is_page(const vsim::ServerDatagram& d)
{
    return d.cmd() == CARD_LIST && d.type() == ANSWER;
}

// Asks for the list and collects its pages, up to the last one (idx = max).
std::vector<vsim::ServerDatagram> upload(vsim::ServerEmu& server, int timeout_ms = WAIT_MS)
{
    // Counting from here keeps pages of an earlier upload from ending the wait.
    size_t from = server.count();
    server.request_card_list();
    // The last page is the one whose idx has reached max. Both fields are little-endian.
    auto last = [](const vsim::ServerDatagram& d) {
        return is_page(d) && get_le32(d.record<CardAuth>().idx) == get_le32(d.record<CardAuth>().max);
    };
    // On a timeout it returns no pages, so the callers' page count checks fail.
    if (!server.wait(last, nullptr, timeout_ms, from))
        return {};
    std::vector<vsim::ServerDatagram> pages;
    // Every page since the request, in arrival order, which is page order.
    std::vector<vsim::ServerDatagram> all = server.datagrams();
    for (size_t i = from; i < all.size(); i++)
        if (is_page(all[i]))
            pages.push_back(all[i]);
    return pages;
}

TEST(Q820Card, AdditionsArePostedWithRoomAndCardKeys)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer ui(9801);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        // The zero card takes no index: three cards are posted as c0 to c2 and total is 3.
        std::vector<vsim::ServerCard> cards = {
            {0x0096B43F, "S00120304050"},
            {0, "S99999999990"},           // no card: skipped
            {0xFFFFFFFE, "S  7 8 -9+1"},   // blanks and signs as the number reader takes them
            {42, "Sx12"},                  // no digits, and fields past the text
        };
        // Sends seq 3, idx 1 with the four entries, as built by the emulator rather than by the
        // server's own commands.
        std::vector<uint8_t> packet = vsim::ServerEmu::card_packet(CARD_ADD, 3, 1, cards);
        ASSERT_TRUE(server.send_raw(packet));
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait(CARD2, &m, WAIT_MS));
        // The numbers come out of the host text: "S00120304050" gives building 12, unit 3, floor
        // 4, room 5. 0xFFFFFFFE reads as d = -2, as a signed 32-bit value. a = 1 marks an
        // addition.
        EXPECT_EQ(keys(m.body), (std::vector<std::string>{
                                    "c0/d=9876543", "c0/b=12", "c0/u=3", "c0/f=4", "c0/r=5", "c0/a=1",
                                    "c1/d=-2", "c1/b=7", "c1/u=8", "c1/f=-9", "c1/r=1", "c1/a=1",
                                    "c2/d=42", "c2/b=0", "c2/u=0", "c2/f=0", "c2/r=0", "c2/a=1",
                                    "total=3"}));
        vsim::ServerDatagram echo;
        ASSERT_TRUE(server.wait_cmd(CARD_ADD, ANSWER, &echo, WAIT_MS));
        EXPECT_EQ(echo.bytes, echo_of(packet));
        // The echo's timestamp is not later than the post's.
        EXPECT_LE(echo.t_us, m.t_us) << "echoed before it was posted";
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

TEST(Q820Card, RemovalsCarryOnlyCardAndFlag)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer ui(9801);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        // The card with 0 and an empty host is skipped. 0x80000000 comes out as the lowest signed
        // 32-bit value.
        std::vector<vsim::ServerCard> cards = {{9876543, "S00120304050"}, {0, ""}, {0x80000000u, "S00010101010"}};
        ASSERT_TRUE(server.send_raw(vsim::ServerEmu::card_packet(CARD_REMOVE, 4, 1, cards)));
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait(CARD2, &m, WAIT_MS));
        // A removal carries no room fields, only d, a = 0 and the total.
        EXPECT_EQ(keys(m.body), (std::vector<std::string>{"c0/d=9876543", "c0/a=0", "c1/d=-2147483648", "c1/a=0",
                                                           "total=2"}));
        EXPECT_TRUE(server.wait_cmd(CARD_REMOVE, ANSWER, nullptr, WAIT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
        EXPECT_TRUE(server.wait_cmd(57, 2, nullptr, WAIT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// A packet is a repeat when both seq and idx equal the last one of its kind.
TEST(Q820Card, RepeatsArePostedOnceAndEveryPacketIsEchoed)
{
    // One card packet and whether it should reach "/ui" as a new post.
    struct Step {
        uint8_t cmd;
        uint32_t seq;
        uint32_t idx;
        bool posted;
    };
    // Traced against the last packet of the same command. The second {54,5,1} repeats the first.
    // {54,5,2} differs in idx and {54,6,2} in seq. {54,6,2} after the removals equals the last
    // addition, so it is a repeat. The later {54,5,1} is posted although it was seen before,
    // because only the last packet counts.
    const std::vector<Step> steps = {
        {54, 5, 1, true},  {54, 5, 1, false}, {54, 5, 2, true},  {54, 6, 2, true},
        {57, 6, 2, true},  {57, 6, 2, false}, {54, 6, 2, false}, {54, 5, 1, true},
        {57, 7, 1, true},  {57, 7, 1, false},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer ui(9801), apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        uint32_t text_seq = 100;
        for (size_t i = 0; i < steps.size(); i++) {
            const Step& s = steps[i];
            SCOPED_TRACE(i);
            size_t from = server.count();
            size_t posted = ui.messages().size();
            // Card 1000 + i tells which step a post came from.
            ASSERT_TRUE(server.send_raw(vsim::ServerEmu::card_packet(s.cmd, s.seq, s.idx, {{1000 + uint32_t(i), "S00010101010"}})));
            // Every packet is echoed, repeats included. Only the post is held back.
            ASSERT_TRUE(server.wait_cmd(s.cmd, ANSWER, nullptr, WAIT_MS, from));
            // A text behind it: once it is posted, the card packet has been handled.
            sb.clock_advance(1000000);
            size_t texts = apps.messages().size();
            // Each marker text gets a new seq.
            ASSERT_TRUE(server.send_text(1, ++text_seq, "mark"));
            ASSERT_TRUE(vsim::wait_until([&] { return apps.messages().size() > texts; }, WAIT_MS));
            std::vector<vsim::BusMessage> all = ui.messages();
            // A step that posts adds exactly one message, and a repeat adds none.
            ASSERT_EQ(all.size(), posted + (s.posted ? 1 : 0));
            if (s.posted) {
                dxml doc(all.back().body.c_str());
                EXPECT_EQ(doc.getInt("/params/c0/d", -1), int(1000 + i));
                // 54 posts a = 1 (addition) and 57 posts a = 0 (removal).
                EXPECT_EQ(doc.getInt("/params/c0/a", -1), s.cmd == 54 ? 1 : 0);
            }
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(apps.rejects()));
    });
}

TEST(Q820Card, EntriesAreReadOnlyWithinTheRecordAndTheDatagram)
{
    std::vector<vsim::ServerCard> fifty;
    for (uint32_t i = 0; i < 50; i++)
        fifty.push_back({500 + i, "S00010101010"});
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        // -1 means the packet reaches no post at all.
        int total;  // -1: not posted
    };
    // The fifth argument sets total_card. Here it claims 60 entries while fifty are present.
    std::vector<uint8_t> past_record = vsim::ServerEmu::card_packet(CARD_ADD, 11, 1, fifty, 60);
    std::vector<uint8_t> past_datagram = vsim::ServerEmu::card_packet(CARD_ADD, 12, 1, fifty, 10);
    // Cut to the 48 bytes before the entries, three whole 24-byte entries and 5 bytes of a fourth.
    // The partial entry is not read, so total is 3.
    past_datagram.resize(48 + 24 * 3 + 5);
    std::vector<uint8_t> huge = vsim::ServerEmu::card_packet(CARD_REMOVE, 13, 1, fifty, 0xFFFFFFFFu);
    std::vector<uint8_t> zero_cards = vsim::ServerEmu::card_packet(CARD_ADD, 14, 1, {{0, "S1"}, {0, "S2"}});
    std::vector<uint8_t> none = vsim::ServerEmu::card_packet(CARD_ADD, 15, 1, {});
    std::vector<uint8_t> shortp = vsim::ServerEmu::card_packet(CARD_ADD, 16, 1, fifty);
    // 47 bytes stop short of idx. Such a packet is still echoed but not posted.
    shortp.resize(47);
    const std::vector<Case> cases = {
        {"total_card above 50 reads 50", past_record, 50},
        {"total_card past the datagram reads the whole entries", past_datagram, 3},
        {"total_card of 2^32 - 1", huge, 50},
        {"only zero cards", zero_cards, 0},
        {"total_card 0", none, 0},
        {"a datagram without idx", shortp, -1},
    };
    vsim_run(terminal(), [&](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer ui(9801), apps(9832);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        uint32_t text_seq = 200;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            size_t from = server.count();
            size_t posted = ui.messages().size();
            ASSERT_TRUE(server.send_raw(c.packet));
            // The command byte is read from each packet, so the awaited echo also matches the
            // CARD_REMOVE case.
            ASSERT_TRUE(server.wait_cmd(c.packet[offsetof(Header, cmd)], ANSWER, nullptr, WAIT_MS, from))
                << "every request is echoed";
            sb.clock_advance(1000000);
            size_t texts = apps.messages().size();
            ASSERT_TRUE(server.send_text(1, ++text_seq, "mark"));
            ASSERT_TRUE(vsim::wait_until([&] { return apps.messages().size() > texts; }, WAIT_MS));
            std::vector<vsim::BusMessage> all = ui.messages();
            if (c.total < 0) {
                EXPECT_EQ(all.size(), posted);
                continue;
            }
            ASSERT_EQ(all.size(), posted + 1);
            dxml doc(all.back().body.c_str());
            EXPECT_EQ(doc.getInt("/params/total", -1), c.total);
            if (c.total > 0) {
                // The last posted entry's card, 500 + total - 1, shows that the entries came in
                // order from the start.
                std::string last = "/params/c" + std::to_string(c.total - 1) + "/d";
                EXPECT_EQ(doc.getInt(last.c_str(), -1), 500 + c.total - 1);
            }
            std::string beyond = "/params/c" + std::to_string(c.total) + "/d";
            // No entry past total is posted.
            EXPECT_EQ(doc.getText(beyond.c_str()), nullptr);
        }
        // Only the first case, total_card 60, is logged as cut.
        EXPECT_TRUE(sb.wait_stderr("__q820::card_auth total_card 60 cut to 50", WAIT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(apps.rejects()));
    });
}

// Checks one uploaded page. Its size comes from page_size for its n entries, its header fields are
// little-endian, and each card is big-endian. Each host is written as text and zero-filled to
// HOST_SIZE.
void expect_page(const vsim::ServerDatagram& p, uint32_t seq, uint32_t total, uint32_t max, uint32_t idx,
                 const std::vector<Room>& entries)
{
    size_t n = entries.size();
    size_t size = page_size(n);
    EXPECT_EQ(p.size(), size);
    EXPECT_TRUE(p.cid_ok());
    EXPECT_EQ(p.host(), identity());
    CardAuth a = p.record<CardAuth>();
    EXPECT_EQ(get_le32(a.seq), seq);
    EXPECT_EQ(get_le32(a.total), total);
    EXPECT_EQ(get_le32(a.total_card), n);
    EXPECT_EQ(get_le32(a.max), max);
    EXPECT_EQ(get_le32(a.idx), idx);
    for (size_t i = 0; i < n; i++) {
        std::string host = host_of(entries[i]);
        EXPECT_EQ(get_be32(a.data[i].card), uint32_t(entries[i].card)) << "entry " << i;
        EXPECT_EQ(text(a.data[i].host, HOST_SIZE), host) << "entry " << i;
        EXPECT_EQ(std::vector<char>(a.data[i].host + host.size(), a.data[i].host + HOST_SIZE),
                  std::vector<char>(HOST_SIZE - host.size(), 0));
    }
    // Everything after the last entry, up to the page's size, must be zero. This is what pads a
    // page holding one card or none up to 512 bytes.
    size_t used = offsetof(CardAuth, data) + sizeof(CardEntry) * n;
    if (size > used) {
        EXPECT_EQ(p.slice(used, size - used), zeros(size - used));
    }
}

TEST(Q820Card, UploadsTheStoreInPagesOfFifty)
{
    struct Case {
        const char* name;
        bool file;
        int lines;
        std::vector<size_t> sizes;
    };
    // The sizes follow 48 + 24 bytes per entry, with at least 512. 50 entries give 1248 and 20
    // give 528. 120 lines make pages of 50, 50 and 20. No file still gets one empty 512-byte page.
    const std::vector<Case> cases = {
        {"no file", false, 0, {512}},
        {"an empty file", true, 0, {512}},
        {"one line", true, 1, {512}},
        {"120 lines", true, 120, {1248, 1248, 528}},
        {"51 lines: the short page is zero-padded", true, 51, {1248, 512}},
        {"50 lines", true, 50, {1248}},
    };
    with_daemon([&](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        // seq goes on counting across every case's pages and is never reset between uploads.
        uint32_t seq = 1;
        // Each case's cards differ from those of the earlier cases.
        int base = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<Room> stored = rooms(c.lines, base);
            base += 1000;
            // Removing the file first means "no file" really has none.
            sb.remove(CARD_FILE);
            if (c.file) {
                ASSERT_TRUE(sb.write(CARD_FILE, card_file(stored)));
            }
            size_t from = server.count();
            std::vector<vsim::ServerDatagram> pages = upload(server);
            ASSERT_EQ(pages.size(), c.sizes.size());
            uint32_t max = uint32_t(c.sizes.size());
            for (size_t i = 0; i < pages.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(pages[i].size(), c.sizes[i]);
                size_t first = i * 50;
                // Page i holds entries 50i onward, at most fifty. For 51 lines the second page has
                // one.
                size_t n = stored.size() - first < 50 ? stored.size() - first : 50;
                std::vector<Room> entries(stored.begin() + first, stored.begin() + first + n);
                // idx counts from 1, max is the page count and total is every stored card.
                expect_page(pages[i], seq++, uint32_t(stored.size()), max, uint32_t(i + 1), entries);
            }
            std::vector<vsim::ServerDatagram> all = server.datagrams();
            for (size_t i = from; i < all.size(); i++)
                EXPECT_TRUE(all[i].host() != "SERVER") << "the request is not echoed";
            EXPECT_EQ(server.card_list().size(), stored.size());
        }
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Card, UploadPausesAfterEveryFourthPageFromTheThird)
{
    with_daemon([](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        // 551 cards make eleven full pages and one with a single card.
        ASSERT_TRUE(sb.write(CARD_FILE, card_file(rooms(50 * 11 + 1))));
        std::vector<vsim::ServerDatagram> pages = upload(server);
        ASSERT_EQ(pages.size(), 12u);
        // The gaps before the 4th, 8th and 12th pages, that is after the 3rd, 7th and 11th, must
        // be at least 10000 in t_us.
        for (size_t after : {3, 7, 11})
            EXPECT_GE(pages[after].t_us - pages[after - 1].t_us, 10000) << "after page " << after;
        std::vector<vsim::ServerCard> list = server.card_list();
        ASSERT_EQ(list.size(), 551u);
        // The last card is 1000000 + 550, as rooms numbers them.
        EXPECT_EQ(list[550].card, uint32_t(1000000 + 550));
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Card, UploadStopsAtOneHundredThousandCards)
{
    with_daemon([](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        // 100003 cards: the three past 100000 are never sent.
        std::vector<Room> stored = rooms(100003);
        ASSERT_TRUE(sb.write(CARD_FILE, card_file(stored)));
        // 2000 pages need a longer wait than the default.
        std::vector<vsim::ServerDatagram> pages = upload(server, 60000);
        ASSERT_EQ(pages.size(), 2000u);
        for (size_t i = 0; i < pages.size(); i++) {
            CardAuth a = pages[i].record<CardAuth>();
            ASSERT_EQ(get_le32(a.total), 100000u);
            ASSERT_EQ(get_le32(a.total_card), 50u);
            ASSERT_EQ(get_le32(a.max), 2000u);
            ASSERT_EQ(get_le32(a.idx), i + 1);
            ASSERT_EQ(get_le32(a.seq), i + 1) << "seq counts every page";
        }
        // The last page holds cards 99950 to 99999, the end of the cap.
        expect_page(pages[1999], 2000, 100000, 2000, 2000,
                    std::vector<Room>(stored.begin() + 99950, stored.begin() + 100000));
        ASSERT_TRUE(vsim::wait_until([&] { return server.card_uploads() == 1; }, WAIT_MS));
        EXPECT_EQ(server.card_list().size(), 100000u);
        // The next request goes on counting.
        sb.write(CARD_FILE, card_file(rooms(2)));
        // Two cards make one page, numbered after the 2000 before it.
        std::vector<vsim::ServerDatagram> again = upload(server);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(get_le32(again[0].record<CardAuth>().seq), 2001u);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

TEST(Q820Card, LinesThatDoNotScanAreSkipped)
{
    // Six lines are taken. Lines with parts missing, a part too wide, a leading sign or a card
    // over 32 bits are dropped, and so is the long line although its tail would scan. "-2" as a
    // card is taken and wraps to 0xFFFFFFFE. Tabs, a CR, spaces before numbers, trailing words and
    // a last line without a newline are all accepted.
    const std::string text =
        "1-2-3-4 9876543\n"
        "garbage\n"
        "\n"
        "1-2-3 55\n"
        "5-6-7-8\n"
        // One line far longer than any card line; its tail alone would scan.
        "9" + std::string(254, ' ') + "2-2-2-2 22\n" +
        "10000-1-1-1 66\n"     // the building does not fit its four digits
        "1-100-1-1 67\n"       // nor the unit its two
        "-1-1-1-1 68\n"
        "1-1-1-1 4294967296\n"  // more than 32 bits
        "9999-99-99-99 4294967295\n"
        "2-3-4-5 -2\n"
        "3-4-5-6\t77\r\n"
        " 4- 5- 6- 7  88 trailing\n"
        "0-0-0-0 0";
    // The lines that are taken, in file order.
    const std::vector<Room> good = {{1, 2, 3, 4, 9876543},     {9999, 99, 99, 99, 4294967295LL},
                                    {2, 3, 4, 5, 0xFFFFFFFEu}, {3, 4, 5, 6, 77},
                                    {4, 5, 6, 7, 88},          {0, 0, 0, 0, 0}};
    with_daemon([&](vsim::Sandbox& sb, vsim::ServerEmu& server) {
        ASSERT_TRUE(sb.write(CARD_FILE, text));
        std::vector<vsim::ServerDatagram> pages = upload(server);
        ASSERT_EQ(pages.size(), 1u);
        // A fresh daemon's first page: seq 1, one page of the six.
        expect_page(pages[0], 1, uint32_t(good.size()), 1, 1, good);
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

}  // namespace

// Another host on the LAN can neither add nor remove cards nor ask for the list: its
// requests are dropped (not even echoed), one line each, and the server's own still
// count.
TEST(Q820Card, OnlyTheServerManagesTheCards)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        ASSERT_TRUE(sb.write(CARD_FILE, card_file(rooms(3))));
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer ui(9801);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        // A second address on the LAN lets another emulator send from a host that is not the
        // server.
        ASSERT_TRUE(sb.lan().add_address("eth0-lan", "192.168.12.66", 24));
        vsim::ServerEmu intruder(sb, "192.168.12.66", TERMINAL);
        ASSERT_TRUE(intruder.ok());

        size_t from = server.count();
        // seq 31 to 33 make the intruder's packets distinct from the server's seq 34.
        ASSERT_TRUE(intruder.add_cards(31, 1, {{666, "S00010101010"}}));
        ASSERT_TRUE(intruder.remove_cards(32, 1, {777}));
        ASSERT_TRUE(intruder.request_card_list(33));
        // One drop line per call above: addition, removal and list request.
        for (int cmd : {54, 57, 55}) {
            EXPECT_TRUE(sb.wait_stderr("__q820::wait_packet cmd " + std::to_string(cmd) +
                                           " from 192.168.12.66 dropped\n",
                                       WAIT_MS));
        }
        // The server's addition behind them is posted, and is the only thing posted.
        ASSERT_TRUE(server.add_cards(34, 1, {{888, "S00010101010"}}));
        vsim::BusMessage m;
        ASSERT_TRUE(ui.wait(CARD2, &m, WAIT_MS));
        EXPECT_EQ(keys(m.body)[0], "c0/d=888");
        // Waits for the echo of the server's addition, of type 2.
        ASSERT_TRUE(server.wait_cmd(54, 2, nullptr, WAIT_MS, from));
        EXPECT_EQ(ui.messages().size(), 1u);
        std::vector<vsim::ServerDatagram> all = server.datagrams();
        for (size_t i = from; i < all.size(); i++) {
            if (all[i].outgoing || is_heartbeat(all[i]))
                continue;
            // Besides heartbeats and datagrams marked outgoing, only the addition's echo is seen:
            // command 54 with 34, the seq given, as the little-endian word at byte 28.
            EXPECT_TRUE(all[i].cmd() == 54 && all[i].le32(28) == 34) << vsim::ServerEmu::describe(all[i]);
        }
        EXPECT_EQ(intruder.count(), 0u) << "nothing went back to the other host";
        // The server's list request is answered.
        EXPECT_EQ(upload(server).size(), 1u);
    });
}

// A flood of small requests from another host on the LAN delays no server command by
// more than a turn of the loop: everything queued is worked off at each turn, so the
// server's card removal behind some 250 queued datagrams is posted at once. The flood
// is echoed to the server only a few times a second; the rest is dropped and said
// once.
TEST(Q820Card, FloodFromAnotherHostDelaysNoRemoval)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        vsim::BusPeer ui(9801);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        ASSERT_TRUE(sb.lan().add_address("eth0-lan", "192.168.12.66", 24));
        vsim::ServerEmu intruder(sb, "192.168.12.66", TERMINAL);
        ASSERT_TRUE(intruder.ok());

        // A header with command 99, cut where the host field would begin.
        std::vector<uint8_t> small = vsim::ServerEmu::header(99, REQUEST);
        small.resize(offsetof(Header, host));
        size_t from = server.count();
        // All 250 are sent before the removal, so it queues behind them.
        for (int i = 0; i < 250; i++)
            ASSERT_TRUE(intruder.send_raw(small));
        ASSERT_TRUE(server.remove_cards(41, 1, {4242}));
        vsim::BusMessage m;
        // The removal must be posted within 2500 ms despite the flood ahead of it.
        ASSERT_TRUE(ui.wait(CARD2, &m, 2500)) << "the removal waited behind the flood";
        EXPECT_EQ(keys(m.body)[0], "c0/d=4242");
        EXPECT_TRUE(sb.wait_stderr("__q820::wait_packet echoes for 192.168.12.66 dropped", WAIT_MS));
        int echoes = 0;
        std::vector<vsim::ServerDatagram> all = server.datagrams();
        for (size_t i = from; i < all.size(); i++)
            if (!all[i].outgoing && all[i].cmd() == 99)
                echoes++;
        EXPECT_GT(echoes, 0);
        EXPECT_LE(echoes, 20) << "the flood was echoed to the server";
    });
}

// A list request that comes while an upload is still going is ignored: three requests
// in a row make one upload, and a request after it is answered again.
TEST(Q820Card, ListRequestDuringAnUploadIsIgnored)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        configure(sb);
        // 520 cards make eleven pages: ten full and one of twenty.
        ASSERT_TRUE(sb.write(CARD_FILE, card_file(rooms(520))));
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(start(sb, server));
        auto first_page = [](const vsim::ServerDatagram& d) {
            return is_page(d) && get_le32(d.record<CardAuth>().idx) == 1;
        };
        auto last_page = [](const vsim::ServerDatagram& d) {
            return is_page(d) && get_le32(d.record<CardAuth>().idx) == 11;
        };
        size_t from = server.count();
        // In one burst: sent one by one, a test thread descheduled between them let
        // the whole upload go by first.
        ASSERT_TRUE(server.send_burst({vsim::ServerEmu::card_list_request(1), vsim::ServerEmu::card_list_request(2),
                                       vsim::ServerEmu::card_list_request(3)}));
        // The upload started by the first request ends with page 11.
        ASSERT_TRUE(server.wait(last_page, nullptr, WAIT_MS, from));
        size_t done = server.count();
        // No page 1 within a second after it shows that requests 2 and 3 started no upload.
        EXPECT_FALSE(server.wait(first_page, nullptr, 1000, done)) << "a second upload followed";
        // A request after the upload has ended gets all eleven pages again.
        EXPECT_EQ(upload(server).size(), 11u);
    });
}
