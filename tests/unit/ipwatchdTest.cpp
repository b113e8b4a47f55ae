// The IP conflict watch in process, on the sandbox's real interfaces: captured frames
// handed to the frame analysis (clashes, probes, the terminal's own frames, discovery
// and the ONU signal, cut and foreign frames), the posts that reach applications at
// "/ui" and "/talk", eth0's MAC after a MAC clash, and the frames the terminal puts on
// the LAN (announcements on the sandbox's clock, discovery requests) as a host at the
// far end of eth0 hears them, byte for byte and through tshark's ARP dissector.
#include <linux/capability.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ArpHost.h"
#include "BusPeer.h"
#include "Hex.h"
#include "NetTest.h"
#include "__sys.h"
#include "dxml.h"
#include "ipwatchd.h"
#include "sys_net.h"
#include "vsim_test.h"

using vsim::ArpHeard;
using vsim::ArpHost;
using vsim::BusPeer;
using Lines = std::vector<std::string>;
namespace arp = vsim::arp;

namespace {

const int kTalk = 9800;
const int kUi = 9801;
const int kWaitMs = 3000;

const arp::Mac kEth0Mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const arp::Mac kWlan0Mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
const arp::Mac kUsb0Mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
const arp::Mac kOther = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const arp::Mac kHostMac = {0x02, 0x00, 0x00, 0x00, 0x02, 0x00};

vsim::Options terminal(const std::string& eth0 = "192.168.1.100/24", const std::string& peer = "192.168.1.1/24")
{
    vsim::Interface e = nettest::eth0(eth0);
    e.peer = peer;
    e.mac = arp::mac_text(kEth0Mac);
    vsim::Interface w = nettest::wlan0();
    w.mac = arp::mac_text(kWlan0Mac);
    vsim::Interface u = nettest::uplink("usb0");
    u.mac = arp::mac_text(kUsb0Mac);
    return nettest::options({e, w, u});
}

arp::Ip4 ip(const std::string& text)
{
    arp::Ip4 a{};
    EXPECT_TRUE(arp::parse_ip(text, &a)) << text;
    return a;
}

arp::Frame frame(const arp::Mac& from, const std::string& spa, const std::string& tpa, uint16_t op = arp::OP_REQUEST)
{
    arp::Frame f;
    f.eth_dst = arp::BROADCAST;
    f.eth_src = from;
    f.op = op;
    f.sha = from;
    f.spa = ip(spa);
    f.tpa = ip(tpa);
    return f;
}

arp::Frame discovery(int64_t id, const std::string& spa, const std::string& tpa)
{
    arp::Frame f = frame(kOther, spa, tpa);
    f.payload = arp::discover_payload(id, ip(spa));
    return f;
}

// The frame as the capture on all interfaces gives it: the cooked header, then ARP.
std::vector<uint8_t> cooked(const arp::Frame& f, uint16_t protocol = arp::ETHERTYPE_ARP,
                            uint16_t pkttype = arp::COOKED_BROADCAST)
{
    std::vector<uint8_t> eth = arp::encode(f);
    std::vector<uint8_t> c(arp::COOKED + eth.size() - arp::HTYPE, 0);
    arp::put_be16(&c[arp::COOKED_PKTTYPE], pkttype);
    arp::put_be16(&c[arp::COOKED_HATYPE], arp::ARPHRD_ETHER_TYPE);
    arp::put_be16(&c[arp::COOKED_HALEN], 6);
    std::copy(f.eth_src.begin(), f.eth_src.end(), c.begin() + arp::COOKED_ADDR);
    arp::put_be16(&c[arp::COOKED_PROTOCOL], protocol);
    std::copy(eth.begin() + arp::HTYPE, eth.end(), c.begin() + arp::COOKED);
    return c;
}

// Hands the first caplen bytes to the analysis (all of them for 0), in a buffer of
// exactly that size so that a read beyond it is found by the sanitizers.
void analyse(const std::vector<uint8_t>& bytes, size_t caplen = 0)
{
    size_t n = caplen ? caplen : bytes.size();
    std::unique_ptr<u_char[]> copy(new u_char[n]);
    memcpy(copy.get(), bytes.data(), n);
    pcap_pkthdr h{};
    h.caplen = bpf_u_int32(n);
    h.len = bpf_u_int32(bytes.size());
    ipwd_analyse(nullptr, &h, copy.get());
}

// "path key=value ..." of each request, the keys in a fixed order.
Lines posts(const BusPeer& a, const BusPeer& b)
{
    Lines out;
    for (const BusPeer* p : {&a, &b}) {
        for (const vsim::BusMessage& m : p->messages()) {
            dxml doc(m.body.c_str());
            std::string line = m.path;
            for (const char* key : {"result", "ip", "mac", "id", "data"}) {
                const char* v = doc.getText((std::string("/params/") + key).c_str());
                if (v)
                    line += std::string(" ") + key + "=" + v;
            }
            out.push_back(line);
        }
    }
    return out;
}

std::string passive(const std::string& mac, const std::string& address, const std::string& dev)
{
    return "MAC address " + mac + " causes IP conflict with address " + address + " set on interface " + dev +
           " - passive mode - reply not sent\n";
}

void write_config(vsim::Sandbox& sb, int onu)
{
    ASSERT_TRUE(sb.write("/vesko/cfg/sys.xml",
                         "<sys><talk><onu_arp>" + std::to_string(onu) + "</onu_arp></talk></sys>"));
    sys.load();
}

struct Seen {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t caplen;
    Lines posts;
    std::string err;  // standard error, whole
};

void run_cases(const std::vector<Seen>& cases)
{
    BusPeer ui(kUi), talk(kTalk);
    ASSERT_TRUE(ui.ok() && talk.ok());
    for (const Seen& c : cases) {
        SCOPED_TRACE(c.name);
        ui.clear();
        talk.clear();
        testing::internal::CaptureStderr();
        analyse(c.bytes, c.caplen);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(nettest::joined(posts(ui, talk)), nettest::joined(c.posts));
        EXPECT_EQ(err, c.err);
    }
    EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    EXPECT_TRUE(vsim_nothing_rejected(talk.rejects()));
}

// A clash report as the user interface gets it.
std::string clash(const std::string& address, const arp::Mac& mac)
{
    return "/ui/ipwatchd result=1 ip=" + address + " mac=" + arp::mac_text(mac);
}

}  // namespace

TEST(ipwatchd, FramesSeenOnTheLan)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        write_config(sb, 0);
        arp::Frame reply = frame(kOther, "192.168.1.100", "192.168.1.1", arp::OP_REPLY);
        reply.eth_dst = arp::Mac{0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
        arp::Frame wide = frame(kOther, "192.168.1.100", "192.168.1.100");
        wide.hlen = 8;
        arp::Frame odd = discovery(4711, "192.168.1.20", "192.168.1.254");
        odd.payload[1] = 'X';
        std::vector<uint8_t> big = cooked(discovery(-2, "192.168.1.21", "192.168.1.254"));
        big.resize(big.size() + 1400, 0xEE);
        std::vector<Seen> cases = {
            {"another MAC with eth0's address", cooked(frame(kOther, "192.168.1.100", "192.168.1.100")), 0,
             {clash("192.168.1.100", kOther)}, passive("0a:0b:0c:0d:0e:0f", "192.168.1.100", "eth0")},
            {"a reply from it", cooked(reply), 0, {clash("192.168.1.100", kOther)},
             passive("0a:0b:0c:0d:0e:0f", "192.168.1.100", "eth0")},
            {"another MAC with wlan0's address", cooked(frame(kOther, "10.0.0.5", "10.0.0.1")), 0,
             {clash("10.0.0.5", kOther)}, passive("0a:0b:0c:0d:0e:0f", "10.0.0.5", "wlan0")},
            {"a probe from 0.0.0.0", cooked(frame(kOther, "0.0.0.0", "192.168.1.100")), 0, {}, ""},
            {"a target of 0.0.0.0", cooked(frame(kOther, "192.168.1.100", "0.0.0.0")), 0, {}, ""},
            {"wlan0's own MAC", cooked(frame(kWlan0Mac, "192.168.1.100", "192.168.1.100")), 0, {}, ""},
            {"usb0's own MAC", cooked(frame(kUsb0Mac, "10.0.0.5", "10.0.0.5")), 0, {}, ""},
            {"eth0's own announcement", cooked(frame(kEth0Mac, "192.168.1.100", "192.168.1.100")), 0, {}, ""},
            {"eth0's MAC from wlan0's address", cooked(frame(kEth0Mac, "10.0.0.5", "10.0.0.1")), 0, {}, ""},
            {"a discovery request", cooked(discovery(4711, "192.168.1.20", "192.168.1.254")), 0,
             {"/talk/arp/query ip=192.168.1.20 id=4711"}, "arp query for: 4711 192.168.1.20 192.168.1.254\n"},
            {"one over 1024 bytes", big, 1024, {"/talk/arp/query ip=192.168.1.21 id=-2"},
             "arp query for: -2 192.168.1.21 192.168.1.254\n"},
            {"a discovery cut at byte 56", cooked(discovery(4711, "192.168.1.20", "192.168.1.254")), 57, {}, ""},
            {"another record", cooked(odd), 0, {}, ""},
            {"a frame that ends at byte 43", cooked(frame(kOther, "192.168.1.30", "192.168.1.40")), 44, {}, ""},
            {"a clash cut at byte 42", cooked(frame(kOther, "192.168.1.100", "192.168.1.100")), 43, {}, ""},
            {"a cooked header alone", cooked(frame(kOther, "192.168.1.100", "192.168.1.100")), 16, {}, ""},
            {"another protocol", cooked(frame(kOther, "192.168.1.100", "192.168.1.100"), 0x0800), 0, {}, ""},
            {"other address lengths", cooked(wide), 0, {}, ""},
        };
        run_cases(cases);
    });
}

// Terminals on a /16 network with the option set pass a number in the high four bits of
// the target address's third octet; a frame ending at byte 43 is one of them.
TEST(ipwatchd, OnuSignal)
{
    struct Case {
        const char* name;
        int onu;
        const char* eth0;
        const char* tpa;
        Lines posts;
    } cases[] = {
        {"on a /16", 1, "172.16.5.100/16", "172.16.69.20", {"/talk/arp/query2 ip=172.16.5.20 data=4"}},
        {"highest number", 1, "172.16.5.100/16", "172.16.245.20", {"/talk/arp/query2 ip=172.16.5.20 data=15"}},
        {"third octet below 16", 1, "172.16.5.100/16", "172.16.15.20", {}},
        {"without the option", 0, "172.16.5.100/16", "172.16.69.20", {}},
        {"on a /24", 1, "172.16.5.100/24", "172.16.5.20", {}},
        {"on a /17", 1, "172.16.5.100/17", "172.16.69.20", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(terminal(c.eth0, "172.16.5.1/16"), [&](vsim::Sandbox& sb) {
            write_config(sb, c.onu);
            run_cases({{c.name, cooked(frame(kOther, "172.16.5.20", c.tpa)), 0, c.posts, ""}});
        });
    }
}

TEST(ipwatchd, ClashesAreNotReportedWhenTheMacFileSaysSo)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        write_config(sb, 0);
        ASSERT_TRUE(sb.write(SYS_MAC_XML, "<sys><ip>1</ip></sys>"));
        ipwd_conflict = 0;
        ipwd_error = 2;
        run_cases({{"clash", cooked(frame(kOther, "192.168.1.100", "192.168.1.100")), 0, {},
                        passive("0a:0b:0c:0d:0e:0f", "192.168.1.100", "eth0")}});
        // Nor is the schedule restarted.
        EXPECT_EQ(ipwd_conflict, 0);
        EXPECT_EQ(ipwd_error, 2);
    });
}

// Another device with eth0's MAC: eth0 takes a new one, unless the MAC file forbids it.
TEST(ipwatchd, MacClashGivesEth0ANewMac)
{
    for (int force : {0, 1}) {
        SCOPED_TRACE(force);
        vsim_run(terminal(), [&](vsim::Sandbox& sb) {
            write_config(sb, 0);
            ASSERT_TRUE(sb.write(SYS_MAC_XML, "<sys><force>" + std::to_string(force) + "</force></sys>"));
            testing::internal::CaptureStderr();
            analyse(cooked(frame(kEth0Mac, "192.168.1.77", "192.168.1.1")));
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("MAC Conflict: S:192.168.1.77-02:00:00:00:01:00 D:192.168.1.1-00:00:00:00:00:00\n"),
                      std::string::npos)
                << err;
            std::string now = nettest::mac_of(sb, "eth0");
            if (force)
                EXPECT_EQ(now, "02:00:00:00:01:00");
            else
                EXPECT_EQ(now.substr(0, 9), SYS_NET_MAC_PREFIX ":") << now;
        });
    }
}

// Frames the terminal sent itself, as the capture sees them leave: a secondary
// address of eth0's (or one eth0 had a moment ago) is no MAC clash, and its own
// discovery request and ONU signal reach nobody; the same frames from outside do.
TEST(ipwatchd, OwnOutgoingFramesAreNoEvidence)
{
    vsim_run(terminal("172.16.5.100/16", "172.16.5.1/16"), [](vsim::Sandbox& sb) {
        write_config(sb, 1);
        const uint16_t out = arp::COOKED_OUTGOING;
        arp::Frame own_discovery = discovery(4711, "172.16.5.100", "172.16.69.20");
        own_discovery.eth_src = kEth0Mac;
        own_discovery.sha = kEth0Mac;
        std::vector<Seen> cases = {
            {"eth0's MAC from a secondary address, sent", cooked(frame(kEth0Mac, "172.16.9.9", "172.16.5.1"),
                                                                  arp::ETHERTYPE_ARP, out),
             0, {}, ""},
            {"its discovery request, sent", cooked(own_discovery, arp::ETHERTYPE_ARP, out), 0, {}, ""},
            {"its ONU signal, sent", cooked(frame(kEth0Mac, "172.16.5.100", "172.16.69.20"), arp::ETHERTYPE_ARP, out),
             0, {}, ""},
            {"another terminal's ONU signal", cooked(frame(kOther, "172.16.5.20", "172.16.69.20")), 0,
             {"/talk/arp/query2 ip=172.16.5.20 data=4"}, ""},
        };
        run_cases(cases);
        EXPECT_EQ(nettest::mac_of(sb, "eth0"), "02:00:00:00:01:00");
    });
}

// Spoofed frames with eth0's MAC, one after another: one MAC change in 60 s, the clashes
// after it said once; once the window has passed the next clash changes the MAC again.
TEST(ipwatchd, MacChangesAreRationed)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        write_config(sb, 0);
        auto spoof = [&] {
            arp::Mac now;
            EXPECT_TRUE(arp::parse_mac(nettest::mac_of(sb, "eth0"), &now));
            testing::internal::CaptureStderr();
            analyse(cooked(frame(now, "192.168.1.77", "192.168.1.1")));
            return testing::internal::GetCapturedStderr();
        };
        const int64_t t0 = sb.now() + 100;
        sb.clock_set(t0);
        std::string err = spoof();
        EXPECT_NE(err.find("MAC Conflict: S:192.168.1.77-02:00:00:00:01:00"), std::string::npos) << err;
        std::string first = nettest::mac_of(sb, "eth0");
        ASSERT_NE(first, "02:00:00:00:01:00");

        sb.clock_set(t0 + 30);
        err = spoof();
        EXPECT_NE(err.find("MAC kept"), std::string::npos) << err;
        sb.clock_set(t0 + 59);
        EXPECT_EQ(spoof(), "");
        EXPECT_EQ(nettest::mac_of(sb, "eth0"), first);

        sb.clock_set(t0 + 60);
        err = spoof();
        EXPECT_NE(err.find("MAC Conflict"), std::string::npos) << err;
        EXPECT_EQ(err.find("MAC kept"), std::string::npos) << err;
        EXPECT_NE(nettest::mac_of(sb, "eth0"), first);
    });
}

TEST(ipwatchd, DiscoveryTarget)
{
    struct Case {
        const char* id;
        uint8_t ip[4];
        uint8_t mask[4];
        int onu;
        uint8_t target[4];
    } cases[] = {
        {"4711", {192, 168, 1, 20}, {255, 255, 255, 0}, 0, {192, 168, 1, 254}},
        {"4711", {192, 168, 1, 20}, {255, 255, 255, 0}, 1, {192, 168, 1, 254}},
        {"990312", {172, 16, 5, 20}, {255, 255, 0, 0}, 0, {172, 16, 5, 254}},
        {"990312", {172, 16, 5, 20}, {255, 255, 0, 0}, 1, {172, 16, 69, 20}},
        // 29 modulo 15 is 14, and 15 in the high bits.
        {"2900", {10, 1, 2, 3}, {255, 0, 0, 0}, 1, {10, 1, 242, 3}},
        {"312", {172, 16, 5, 20}, {255, 255, 0, 0}, 1, {172, 16, 69, 20}},
        {"12", {172, 16, 5, 20}, {255, 255, 0, 0}, 1, {172, 16, 21, 20}},
        {"", {172, 16, 5, 20}, {255, 255, 0, 0}, 1, {172, 16, 21, 20}},
        {"990312", {172, 16, 5, 20}, {255, 255, 254, 0}, 1, {172, 16, 5, 254}},
    };
    for (const auto& c : cases) {
        uint8_t t[4];
        ipwd_discover_target(c.id, c.ip, c.mask, c.onu, t);
        EXPECT_EQ(std::vector<uint8_t>(t, t + 4), std::vector<uint8_t>(c.target, c.target + 4))
            << c.id << " onu " << c.onu;
    }
}

namespace {

// A host at eth0's far end that hears the terminal.
std::unique_ptr<ArpHost> far_host(vsim::Sandbox& sb, const std::string& address = "192.168.1.1")
{
    std::unique_ptr<ArpHost> h(new ArpHost(sb.lan(), vsim::LanNamespace::far_end("eth0"), kHostMac, ip(address)));
    EXPECT_TRUE(h->ok());
    return h;
}

bool from_terminal(const ArpHeard& h)
{
    return h.frame.eth_src == kEth0Mac;
}

std::vector<ArpHeard> terminal_frames(const ArpHost& host)
{
    std::vector<ArpHeard> out;
    for (const ArpHeard& h : host.heard())
        if (from_terminal(h))
            out.push_back(h);
    return out;
}

arp::Frame expected_announcement(const std::string& address)
{
    arp::Frame f = frame(kEth0Mac, address, address);
    f.tha = arp::ZERO_MAC;
    return f;
}

// tshark's reading of the frames: one line per frame of opcode, gratuitous flag,
// sender and target addresses and MACs, and the bytes behind ARP.
std::string tshark(vsim::Sandbox& sb, const std::vector<ArpHeard>& frames)
{
    std::string pcap;
    auto put32 = [&](uint32_t v) { pcap.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { pcap.append(reinterpret_cast<const char*>(&v), 2); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(1);  // Ethernet
    for (const ArpHeard& h : frames) {
        put32(1);
        put32(0);
        put32(uint32_t(h.bytes.size()));
        put32(uint32_t(h.bytes.size()));
        pcap.append(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
    }
    EXPECT_TRUE(sb.write("/tmp/arp.pcap", pcap));
    std::string cmd =
        "tshark -r /tmp/arp.pcap -T fields -E separator=/s -e arp.opcode -e arp.isgratuitous -e arp.src.proto_ipv4 "
        "-e arp.src.hw_mac -e arp.dst.proto_ipv4 -e arp.dst.hw_mac -e eth.padding -e eth.trailer -e _ws.expert "
        "2>/dev/null";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f))
        out += buf;
    pclose(f);
    return out;
}

}  // namespace

// Two gratuitous requests 10 s apart, and the third clears the clash; a clash restarts
// the schedule. Nothing is announced before eth0 has its MAC.
TEST(ipwatchd, AnnouncementScheduleOnTheSandboxClock)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        write_config(sb, 0);
        BusPeer ui(kUi), talk(kTalk);
        auto host = far_host(sb);
        ASSERT_TRUE(ui.ok() && talk.ok() && host->ok());

        ipwd_process();
        sb.clock_advance(60 * 1000000LL);
        ipwd_process();
        EXPECT_FALSE(host->wait(from_terminal, nullptr, 500));

        sys_net_eth0 = 1;
        struct Step {
            int64_t advance_s;
            size_t frames;  // announcements heard so far
            size_t clears;  // "/ui/ipwatchd" result 0 so far
        } steps[] = {
            {0, 1, 0}, {0, 1, 0}, {9, 1, 0}, {1, 2, 0}, {5, 2, 0}, {5, 3, 1}, {10, 3, 1}, {100, 3, 1},
        };
        // Whole seconds are compared: each step sets the clock to a whole second, so that
        // the time the test itself takes never adds one.
        const int64_t base = sb.now() + 100;
        int64_t total = 0;
        for (const Step& s : steps) {
            total += s.advance_s;
            sb.clock_set(base + total);
            ipwd_process();
            if (s.frames > terminal_frames(*host).size())
                EXPECT_TRUE(vsim::wait_until([&] { return terminal_frames(*host).size() >= s.frames; }, kWaitMs));
            else
                usleep(100000);  // a frame that should not come would be on the link by now
            std::string seen;
            for (const ArpHeard& h : terminal_frames(*host))
                seen += vsim::hex(h.bytes, 64) + "\n";
            EXPECT_EQ(terminal_frames(*host).size(), s.frames) << "after " << s.advance_s << " s\n" << seen;
            EXPECT_EQ(posts(ui, talk).size(), s.clears);
        }
        EXPECT_EQ(nettest::joined(posts(ui, talk)), nettest::joined({"/ui/ipwatchd result=0"}));
        for (const ArpHeard& h : terminal_frames(*host))
            EXPECT_EQ(vsim::hex(h.bytes, 64), vsim::hex(arp::encode(expected_announcement("192.168.1.100")), 64));
        EXPECT_EQ(tshark(sb, terminal_frames(*host)),
                  "1 1 192.168.1.100 02:00:00:00:01:00 192.168.1.100 00:00:00:00:00:00   \n"
                      "1 1 192.168.1.100 02:00:00:00:01:00 192.168.1.100 00:00:00:00:00:00   \n"
                      "1 1 192.168.1.100 02:00:00:00:01:00 192.168.1.100 00:00:00:00:00:00   \n");

        // A clash report starts it again from the first announcement.
        host->clear();
        ui.clear();
        analyse(cooked(frame(kOther, "192.168.1.100", "192.168.1.100")));
        EXPECT_EQ(ipwd_conflict, 1);
        EXPECT_EQ(ipwd_error, 0);
        for (int i = 0; i < 3; i++) {
            total += 10;
            sb.clock_set(base + total);
            ipwd_process();
        }
        EXPECT_TRUE(vsim::wait_until([&] { return terminal_frames(*host).size() == 3; }, kWaitMs));
        EXPECT_EQ(nettest::joined(posts(ui, talk)),
                  nettest::joined({clash("192.168.1.100", kOther), "/ui/ipwatchd result=0"}));
        EXPECT_TRUE(vsim_nothing_rejected(host->rejects()));
    });
}

// Discovery requests as they leave eth0: to the network's .254, or on a /16 with the
// option set to the address that carries the number; the identifier and the address in
// the 14 bytes behind ARP.
TEST(ipwatchd, DiscoveryRequestOnTheWire)
{
    struct Case {
        const char* name;
        int onu;
        const char* eth0;
        const char* peer;
        const char* id;
        const char* target;
        const char* payload;
    } cases[] = {
        {"/24", 0, "192.168.1.20/24", "192.168.1.1/24", "4711", "192.168.1.254",
         "51 43 67 12 00 00 00 00 00 00 C0 A8 01 14"},
        {"/16 with the option", 1, "172.16.5.20/16", "172.16.5.1/16", "990312", "172.16.69.20",
         "51 43 68 1C 0F 00 00 00 00 00 AC 10 05 14"},
        {"negative identifier", 0, "192.168.1.20/24", "192.168.1.1/24", "-1", "192.168.1.254",
         "51 43 FF FF FF FF FF FF FF FF C0 A8 01 14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(terminal(c.eth0, c.peer), [&](vsim::Sandbox& sb) {
            write_config(sb, c.onu);
            std::string own = std::string(c.eth0).substr(0, std::string(c.eth0).find('/'));
            auto host = far_host(sb, std::string(c.peer).substr(0, std::string(c.peer).find('/')));
            ipwatchd_garp_discover(c.id);
            ArpHeard h;
            ASSERT_TRUE(host->wait(from_terminal, &h, kWaitMs));
            arp::Frame want = frame(kEth0Mac, own, c.target);
            want.payload = arp::discover_payload(strtoll(c.id, nullptr, 10), ip(own));
            EXPECT_EQ(vsim::hex(h.bytes, 64), vsim::hex(arp::encode(want), 64));
            EXPECT_EQ(vsim::hex(h.frame.payload), c.payload);
            // Not gratuitous; the payload is what follows ARP in a frame of 56 bytes.
            std::string trailer;
            for (char ch : std::string(c.payload))
                if (ch != ' ')
                    trailer += char(tolower(ch));
            EXPECT_EQ(tshark(sb, {h}), "1  " + own + " 02:00:00:00:01:00 " + std::string(c.target) +
                                           " 00:00:00:00:00:00  " + trailer + " \n");
            EXPECT_TRUE(vsim_nothing_rejected(host->rejects()));
        });
    }
}

TEST(ipwatchd, DiscoveryWithoutIdentifierOrAddressSendsNothing)
{
    vsim_run(nettest::options({}), [](vsim::Sandbox& sb) {
        write_config(sb, 0);
        testing::internal::CaptureStderr();
        ipwatchd_garp_discover("4711");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to get IP and MAC address of eth0 and wlan0\n");
    });
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        write_config(sb, 0);
        auto host = far_host(sb);
        ipwatchd_garp_discover(nullptr);
        EXPECT_FALSE(host->wait(from_terminal, nullptr, 500));
    });
}

// The capture opens on all interfaces and hands ARP frames, and only those, to the
// analysis; without the right to capture it says so and the thread ends.
TEST(ipwatchd, Capture)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        write_config(sb, 0);
        pcap_t* p = ipwd_capture_open();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(pcap_datalink(p), DLT_LINUX_SLL);
        EXPECT_EQ(pcap_snapshot(p), IPWD_SNAPLEN);
        auto host = far_host(sb, "192.168.1.50");
        std::vector<uint8_t> ipv4 = arp::encode(frame(kHostMac, "192.168.1.50", "192.168.1.100"));
        arp::put_be16(&ipv4[arp::ETH_TYPE], 0x0800);
        ASSERT_TRUE(host->send_raw(ipv4));
        ASSERT_TRUE(host->claim(ip("192.168.1.100")));
        // Handed over at once, not when a block of the capture's buffer is full.
        pollfd ready = {pcap_get_selectable_fd(p), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, kWaitMs), 1);
        struct pcap_pkthdr* h = nullptr;
        const u_char* data = nullptr;
        ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
        std::vector<uint8_t> got(data, data + h->caplen);
        std::vector<uint8_t> want = cooked(frame(kHostMac, "192.168.1.100", "192.168.1.100"));
        // The packet type and the address are the capture's own; the rest is the frame.
        EXPECT_EQ(vsim::hex(std::vector<uint8_t>(got.begin() + 14, got.end()), 64),
                  vsim::hex(std::vector<uint8_t>(want.begin() + 14, want.end()), 64));
        pcap_close(p);

        // Without CAP_NET_RAW no packet socket opens.
        pid_t child = fork();
        if (child == 0) {
            __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data3[2] = {};
            syscall(SYS_capget, &hdr, data3);
            data3[0].effective &= ~(1u << CAP_NET_RAW);
            if (syscall(SYS_capset, &hdr, data3) != 0)
                _exit(2);
            testing::internal::CaptureStderr();
            pcap_t* none = ipwd_capture_open();
            std::string err = testing::internal::GetCapturedStderr();
            _exit(none == nullptr && err.rfind("Unable to create packet capture object - ", 0) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
}
