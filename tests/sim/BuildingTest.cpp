// A building in the simulator as its users run it: vesko-sim --building with a
// shipped description and a script, checked through the building's one trace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BuildingPlan.h"
#include "LanNamespace.h"
#include "Posix.h"
#include "ServerEmu.h"
#include "ServerProto.h"
#include "SimRun.h"

namespace {

const std::string kSim = std::string(VSIM_BINARY_DIR) + "/sim/vesko-sim";

struct Session {
    int code = -1;
    std::string trace;
    bool has(const std::string& text) const { return trace.find(text) != std::string::npos; }
};

Session run_building(const std::string& building, const std::string& lines)
{
    const char* dir = getenv("TMPDIR");
    std::string path =
        std::string(dir && dir[0] ? dir : "/tmp") + "/BuildingTest." + std::to_string(getpid()) + ".script";
    Session s;
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return s;
    bool written = fwrite(lines.data(), 1, lines.size(), f) == lines.size();
    if (fclose(f) != 0 || !written)
        return s;
    SimRun run({kSim, "--building", building, "--script", path});
    s.code = run.finish();
    s.trace = run.output();
    unlink(path.c_str());
    return s;
}

bool qemu_user()
{
    return getenv("VSIM_QEMU_USER") != nullptr;
}

// Every ARP line of a building's trace that names the server's link-layer address
// names the bridge's one, whichever terminal joined first and learnt it first.
void expect_one_server_address(const std::string& trace, const std::string& server)
{
    size_t seen = 0;
    for (const std::string& form : {server + " is at ", "tell " + server + " ("}) {
        for (size_t at = trace.find(form); at != std::string::npos; at = trace.find(form, at + 1)) {
            seen++;
            EXPECT_EQ(trace.compare(at + form.size(), 17, vsim::LanNamespace::BRIDGE_ADDRESS), 0)
                << trace.substr(at, form.size() + 17);
        }
    }
    EXPECT_GT(seen, 0u) << "no ARP line names the server " << server;
}

}  // namespace

// The example building: a visitor at the door station calls flat 101 (the door
// station's talk application asks the server for the flat's address and logs the
// call), flat 101's alarm zone trips and its security application raises the alarm,
// the server gives the door station a card and asks for its list, and the door
// station's discovery request reaches the flats.
TEST(Building, ExampleSession)
{
    if (qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    Session s = run_building("example", R"(
door expect ready 30000
flat-101 expect ready 30000
flat-102 expect ready 30000
flat-201 expect ready 30000
door key 1
door expect "/ui/w350/key data=1"
door post /control/q820/query host=S00010101010
expect "server   door     -> address query"
expect "server   door     <- address answer"
door expect "/talk/center/query ips=1 name0=S00010101010 ip0=192.168.12.101"
door post /control/q820/call/logger to=S00010101010 ip=192.168.12.101 mode=1
expect "server   door     -> call log"
flat-101 input 3 1
flat-101 expect "/security/io mcu=1"
flat-101 post /control/q820/alarm_trigger sp=1 io3=1
expect "server   flat-101 -> alarm"
server alarms
server card add door 9876543 1-1-1-1
door expect "/ui/center/card2 c0/d=9876543"
server card list door
expect "server   door     -> card list page 1/1"
server cards door
flat-101 expect "captures ARP" 30000
door post /control/arp/query id=4711
flat-101 expect "/talk/arp/query ip=192.168.12.100 id=4711"
quit
)");
    EXPECT_EQ(s.code, 0) << s.trace;
    // Each terminal speaks for itself under its own name, with its own identity.
    for (const char* id : {"from M00010100000", "from S00010101010", "from S00010101020", "from S00010102010"})
        EXPECT_TRUE(s.has(std::string("-> heartbeat: ") + id)) << id;
    // The server answers whoever sent a heartbeat.
    for (const char* name : {"door    ", "flat-101", "flat-102", "flat-201"})
        EXPECT_TRUE(s.has(std::string("server   ") + name + " <- heartbeat answer")) << name;
    EXPECT_TRUE(s.has("flat-101 1 alarms raised, 0 cancelled")) << s.trace;
    EXPECT_TRUE(s.has("door     0 alarms raised, 0 cancelled"));
    // Only the door station was given the card.
    for (const char* flat : {"flat-101", "flat-102", "flat-201"})
        EXPECT_FALSE(s.has(std::string(flat) + " bus     -> /ui/center/card2")) << flat;
    EXPECT_TRUE(s.has("door uploaded 2 cards"));
    EXPECT_FALSE(s.has("rejected:")) << s.trace;
    expect_one_server_address(s.trace, "192.168.12.40");
}

// A flat on DHCP beside a static door station: the building's DHCP server leases the
// flat its line's address for its MAC, its platform posts the lease to the daemon, and
// the server hears both terminals from their addresses.
TEST(Building, FlatOnDhcpIsLeasedItsAddress)
{
    if (qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/BuildingTest." + std::to_string(getpid()) + ".dhcp";
    ASSERT_TRUE(vsim::write_file(path,
                                 "server 192.168.12.1/24\n"
                                 "door door 192.168.12.10/24 7A:3E:91:01:00:01 1-1-0-0\n"
                                 "flat-101 indoor 192.168.12.101/24 7A:3E:91:01:01:01 1-1-1-1 dhcp\n",
                                 0644));
    Session s = run_building(path, "flat-101 expect ready 30000\nheartbeats 60000\n"
                                   "flat-101 post /control/net_info/read dev=eth0\nquit\n");
    unlink(path.c_str());
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(s.has("flat-101 dhcp    eth0: udhcpc: lease of 192.168.12.101 obtained from 192.168.12.1")) << s.trace;
    EXPECT_TRUE(s.has("flat-101 bus     <- /control/dhcpcd dev=eth0 reason=BOUND")) << s.trace;
    // The daemon routes by what the lease gave.
    EXPECT_TRUE(s.has("flat-101 bus     -> 200 answers /control/net_info/read dev=eth0 gateway=192.168.12.1")) << s.trace;
    EXPECT_FALSE(s.has("door     dhcp")) << "the door station's eth0 is static";
    for (const char* id : {"from M00010100000", "from S00010101010"})
        EXPECT_TRUE(s.has(std::string("-> heartbeat: ") + id)) << id;
    EXPECT_FALSE(s.has("rejected:")) << s.trace;
}

// Two indoor units given one address: each one's conflict watch sees the other's ARP
// and reports the clash with the other's MAC.
TEST(Building, AddressClash)
{
    if (qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    Session s = run_building("clash", R"(
flat-101 expect "captures ARP" 30000
flat-102 expect "captures ARP" 30000
flat-101 post /control/arp/query id=1
flat-102 expect "/ui/ipwatchd result=1 ip=192.168.12.101 mac=7a:3e:91:01:01:01"
flat-102 post /control/arp/query id=2
flat-101 expect "/ui/ipwatchd result=1 ip=192.168.12.101 mac=7a:3e:91:01:01:02"
quit
)");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(s.has("flat-101 stderr  MAC address 7a:3e:91:01:01:02 causes IP conflict with address 192.168.12.101"));
    EXPECT_TRUE(s.has("flat-102 stderr  MAC address 7a:3e:91:01:01:01 causes IP conflict with address 192.168.12.101"));
}

// A description the building cannot use is refused before anything starts, naming
// the line.
TEST(Building, BadDescriptionIsRefused)
{
    if (qemu_user())
        GTEST_SKIP() << "a program of the target cannot start another under qemu-user";
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir && dir[0] ? dir : "/tmp") + "/BuildingTest." + std::to_string(getpid()) + ".b";
    struct Case {
        const char* line;
        const char* says;
    } cases[] = {
        {"flat-1 indoor 192.168.12.101 7A:3E:91:01:01:01 1-1-1-1", "ADDRESS/PREFIX"},
        {"flat-1 indoor 192.168.12.101/24 7A:3E:91:01:01 1-1-1-1", "a MAC is"},
        {"flat-1 indoor 192.168.12.101/24 7A:3E:91:01:01:01 1-1-100-1", "a room is"},
        {"flat-1 nosuch 192.168.12.101/24 7A:3E:91:01:01:01 1-1-1-1", "no profile"},
        {"a-name-too-long-for-a-port indoor 192.168.12.101/24 7A:3E:91:01:01:01 1-1-1-1", "at most 15"},
        {"server 192.168.12.40", "server ADDRESS/PREFIX"},
    };
    for (const Case& c : cases) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "# a comment\n%s\n", c.line);
        fclose(f);
        SimRun run({kSim, "--building", path, "--script", "/dev/null"});
        EXPECT_EQ(run.finish(), 2) << c.line;
        std::string out = run.output();
        EXPECT_NE(out.find(path + ":2: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    unlink(path.c_str());
}

// A terminal that cannot start (its profile puts a file where the terminal takes
// none) ends the building with exit status 1, and the trace says which and why.
TEST(Building, TerminalThatCannotStartFailsTheBuilding)
{
    if (qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/BuildingTest." + std::to_string(getpid());
    std::string profile = dir + "/broken";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(profile.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((profile + "/proc").c_str(), 0755), 0);
    ASSERT_TRUE(vsim::write_file(profile + "/profile", "title A terminal that cannot start\nmcu none\n", 0644));
    ASSERT_TRUE(vsim::write_file(profile + "/cpuinfo", "processor\t: 0\nHardware\t: Rockchip RK3288\n", 0644));
    ASSERT_TRUE(vsim::write_file(profile + "/interfaces", "eth0 192.168.12.100/24 192.168.12.40/24\n", 0644));
    ASSERT_TRUE(vsim::write_file(profile + "/proc/nonsense", "x\n", 0644));
    ASSERT_TRUE(vsim::write_file(dir + "/building",
                                 "broken " + profile + " 192.168.12.101/24 7A:3E:91:01:01:01 1-1-1-1\n", 0644));
    Session s = run_building(dir + "/building", "quit\n");
    EXPECT_EQ(s.code, 1) << s.trace;
    EXPECT_TRUE(s.has("broken  sim     cannot write the terminal file /proc/nonsense")) << s.trace;
    EXPECT_TRUE(s.has("broken  sim     the terminal ended with exit code 3")) << s.trace;
    for (const char* f : {"/proc/nonsense", "/profile", "/cpuinfo", "/interfaces"})
        unlink((profile + f).c_str());
    rmdir((profile + "/proc").c_str());
    rmdir(profile.c_str());
    unlink((dir + "/building").c_str());
    rmdir(dir.c_str());
}

namespace {

std::string padded(std::string name, size_t width)
{
    name.resize(width < name.size() ? name.size() : width, ' ');
    return name;
}

}  // namespace

// A building of 64 terminals from two range lines: every daemon heartbeats and is
// answered, a visitor at each of the four door stations calls a flat, ten flats raise
// an alarm and every door station is given a card, and the trace shows only what
// --only asks for while the log keeps the rest.
TEST(Building, SixtyFourTerminals)
{
    if (qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/BuildingTest." + std::to_string(getpid());
    ASSERT_TRUE(vsim::write_file(base + ".b64",
                                 "server 192.168.12.1/24\n"
                                 "door-* door   192.168.12.10/24  7A:3E:91:01:00:01 1-1..4-0-0\n"
                                 "flat-* indoor 192.168.12.101/24 7A:3E:91:01:01:01 1-1-1..15-1..4\n",
                                 0644));
    const size_t width = 9;  // "flat-1504"
    // A step's effect may take long on a machine that runs 64 terminals and more, and
    // so may a daemon's answer to a request.
    const std::string wait = " 30000\n";
    const std::string answered = " 10000\n";
    std::string script = "expect \"all 64 terminals are ready\" 120000\nheartbeats 120000\n";
    for (int d = 1; d <= 4; d++) {
        std::string door = "door-" + std::to_string(d);
        char id[16], ip[16];
        snprintf(id, sizeof(id), "S000101%02d010", d);  // flat d01
        snprintf(ip, sizeof(ip), "192.168.12.%d", 101 + (d - 1) * 4);
        script += door + " key 1\n" + door + " expect \"/ui/w350/key data=1\"" + wait + door +
                  " post /control/q820/query host=" + id + answered + door + " expect \"/talk/center/query ips=1 name0=" +
                  id + " ip0=" + ip + "\"" + wait + door + " post /control/q820/call/logger to=" + id + " ip=" + ip +
                  " mode=1" + answered + "expect \"" + padded(door, width) + " -> call log\"" + wait;
    }
    std::vector<std::string> alarmed;
    for (int i = 0; i < 10; i++)
        alarmed.push_back("flat-" + std::to_string(1 + i) + "0" + std::to_string(1 + i % 4));
    for (const std::string& flat : alarmed)
        script += flat + " input 3 1\n" + flat + " expect \"/security/io mcu=1\"" + wait + flat +
                  " post /control/q820/alarm_trigger sp=1 io3=1" + answered + "expect \"" + padded(flat, width) + " -> alarm\"" +
                  wait;
    for (int d = 1; d <= 4; d++) {
        std::string door = "door-" + std::to_string(d);
        script += "server card add " + door + " 9876543 1-1-1-1\n" + door +
                  " expect \"/ui/center/card2 c0/d=9876543\"" + wait;
    }
    script += "server alarms\nsummary\nquit\n";
    ASSERT_TRUE(vsim::write_file(base + ".script", script, 0644));
    SimRun run({kSim, "--building", base + ".b64", "--only", "door-*", "--log", base + ".log", "--script",
                base + ".script"});
    int code = run.finish();
    std::string shown = run.output();
    std::string log;
    ASSERT_TRUE(vsim::read_file(base + ".log", &log));
    EXPECT_EQ(code, 0) << shown;
    // The banner sums the building up.
    EXPECT_NE(shown.find("60 x Indoor unit"), std::string::npos) << shown.substr(0, 2000);
    vsim::BuildingPlan plan;
    std::string error;
    ASSERT_TRUE(plan.load(base + ".b64", &error)) << error;
    ASSERT_EQ(plan.terminals.size(), 64u);
    for (const vsim::BuildingTerminal& t : plan.terminals) {
        std::string name = padded(t.name, width);
        std::string server = padded("server", width) + " " + name;
        EXPECT_NE(log.find(server + " -> heartbeat: from " + t.identity), std::string::npos) << t.name;
        EXPECT_NE(log.find(server + " <- heartbeat answer"), std::string::npos) << t.name;
        bool raised = std::find(alarmed.begin(), alarmed.end(), t.name) != alarmed.end();
        EXPECT_NE(shown.find(name + " " + (raised ? "1" : "0") + " alarms raised"), std::string::npos) << t.name;
        // Only the door stations' lines reach the screen.
        bool door = t.name.compare(0, 5, "door-") == 0;
        EXPECT_EQ(shown.find(" " + name + " sim     ready") != std::string::npos, door) << t.name;
        EXPECT_NE(log.find(" " + name + " sim     ready"), std::string::npos) << t.name;
    }
    EXPECT_NE(shown.find("the server has answered a heartbeat of every one of the 64 terminals"), std::string::npos);
    EXPECT_NE(shown.find("summary   since the last summary: door (4):"), std::string::npos) << shown;
    EXPECT_NE(shown.find("indoor (60):"), std::string::npos);
    EXPECT_NE(shown.find(" 10 alarms, 0 calls"), std::string::npos) << "ten flats raised an alarm, no flat called";
    EXPECT_NE(shown.find(" 4 calls, "), std::string::npos) << "each door station logged its call";
    EXPECT_NE(shown.find(" 4 card additions"), std::string::npos);
    EXPECT_EQ(log.find("rejected:"), std::string::npos);
    expect_one_server_address(log, "192.168.12.1");
    // A terminal's claim of its address shows in its own trace, not in the 63 others'.
    EXPECT_EQ(log.find(" arp     <- gratuitous: "), std::string::npos);
    for (const char* ext : {".b64", ".script", ".log"})
        if (!HasFailure() || strcmp(ext, ".log") != 0)
            unlink((base + ext).c_str());
    if (HasFailure())
        ADD_FAILURE() << "the building's whole trace: " << base << ".log";
}

// A building-management server of this machine's own, on its loopback, serves the
// example building through --server-at: each terminal reaches it from a port of its
// own, its heartbeat answers reach the terminals, a text message it sends to one
// terminal's port reaches that terminal, and the trace shows the datagrams both ways.
// An address that is not this machine's is refused.
TEST(Building, ServerOnThisMachine)
{
    if (qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    ASSERT_GE(s, 0);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &size), 0);
    std::string at = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::atomic<bool> stop{false};
    std::map<std::string, int> port_of;  // identity: the port it came from
    std::mutex mutex;
    std::thread server([&] {
        bool texted = false;
        while (!stop) {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t n = sizeof(from);
            ssize_t got = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < ssize_t(sizeof(vsim::server::Header)))
                continue;
            vsim::server::Header h;
            memcpy(&h, buf, sizeof(h));
            if (h.cmd != vsim::server::HEARTBEAT || h.type != vsim::server::REQUEST)
                continue;
            std::string id(reinterpret_cast<const char*>(h.host), strnlen(reinterpret_cast<const char*>(h.host), 20));
            {
                std::lock_guard<std::mutex> lock(mutex);
                port_of[id] = ntohs(from.sin_port);
            }
            vsim::server::HeartbeatAck ack{};
            ack.head = vsim::server::header(vsim::server::HEARTBEAT, vsim::server::ANSWER, "SERVER");
            vsim::server::put_le16(ack.timeout, 30);
            sendto(s, &ack, sizeof(ack), 0, reinterpret_cast<sockaddr*>(&from), n);
            if (id == "S00010101010" && !texted) {
                std::vector<uint8_t> text = vsim::ServerEmu::text_packet(0, 7, "from this machine");
                sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
                texted = true;
            }
        }
    });
    const char* tmp = getenv("TMPDIR");
    std::string script = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/BuildingTest." + std::to_string(getpid()) + ".s";
    ASSERT_TRUE(vsim::write_file(script,
                                 "expect \"terminals are ready\" 60000\nheartbeats 60000\n"
                                 "flat-101 expect \"/apps/center/text type=0 data=\\\"from this machine\\\"\" "
                                 "30000\nquit\n",
                                 0644));
    SimRun run({kSim, "--building", "example", "--server-at", at, "--script", script});
    int code = run.finish();
    std::string trace = run.output();
    stop = true;
    server.join();
    close(s);
    unlink(script.c_str());
    EXPECT_EQ(code, 0) << trace;
    EXPECT_NE(trace.find("is the one at " + at + " on this machine"), std::string::npos) << trace;
    EXPECT_NE(trace.find("server   flat-101 -> heartbeat: from S00010101010"), std::string::npos);
    EXPECT_NE(trace.find("server   flat-101 <- heartbeat answer"), std::string::npos);
    EXPECT_NE(trace.find("server   flat-101 <- text message 7"), std::string::npos);
    std::set<int> ports;
    for (const char* id : {"M00010100000", "S00010101010", "S00010101020", "S00010102010"}) {
        EXPECT_EQ(port_of.count(id), 1u) << id;
        ports.insert(port_of[id]);
    }
    EXPECT_EQ(ports.size(), 4u) << "each terminal has a port of its own";

    SimRun refused({kSim, "--building", "example", "--server-at", "192.0.2.1:8300", "--script", "/dev/null"});
    EXPECT_EQ(refused.finish(), 2);
    EXPECT_NE(refused.output().find("not an address of this machine"), std::string::npos) << refused.output();
}
