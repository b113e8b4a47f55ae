// The IP conflict watch of the real daemon, with real frames on the sandbox's LAN: an
// intruder claims the terminal's address, a host probes from 0.0.0.0, another terminal
// sends discovery requests and answers the terminal's, cut, oversized and foreign
// frames arrive, and another device uses eth0's MAC. What the daemon posts is seen by
// applications at "/ui" and "/talk", what it sends by the hosts at eth0's far end.
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ArpHost.h"
#include "ArpTest.h"
#include "BusClient.h"
#include "BusPeer.h"
#include "EmulatedDaemon.h"
#include "NetTest.h"
#include "vsim_test.h"

using vsim::ArpHeard;
using vsim::ArpHost;
using vsim::BusMessage;
using vsim::BusPeer;
namespace arp = vsim::arp;

namespace {

const int kTalk = 9800;
const int kUi = 9801;
const int kWaitMs = 5000;

const arp::Mac kEth0Mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const arp::Mac kIntruderMac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const arp::Mac kTerminalMac = {0x02, 0x00, 0x00, 0x00, 0x03, 0x00};
const arp::Mac kProberMac = {0x02, 0x00, 0x00, 0x00, 0x04, 0x00};

arp::Ip4 ip(const std::string& text)
{
    arp::Ip4 a{};
    EXPECT_TRUE(arp::parse_ip(text, &a)) << text;
    return a;
}

vsim::Options terminal()
{
    vsim::Interface e = nettest::eth0("192.168.12.10/24");
    e.peer = "192.168.12.1/24";
    e.mac = arp::mac_text(kEth0Mac);
    return nettest::options({e});
}

// The daemon up, and its capture taking frames.
void start(vsim::Sandbox& sb, BusPeer& talk)
{
    ASSERT_TRUE(sb.write("/var/etc/boot_end", ""));
    ASSERT_TRUE(sb.write("/var/etc/sdk.txt", "25"));
    ASSERT_TRUE(sb.set_setting("system", "user_rotation", "0"));
    // The link supervision finds eth0 with its configured MAC and leaves it.
    ASSERT_TRUE(sb.write("/vesko/cfg/sys_net.xml", "<net><mac>" + arp::mac_text(kEth0Mac) + "</mac></net>"));
    ASSERT_GT(sb.start_daemon(), 0);
    vsim::BusClient bus(200);
    ASSERT_TRUE(vsim::wait_until([&] { return bus.request("/control/eth_wifi/read", "") == 200; }, kWaitMs));
    EXPECT_FALSE(arptest::capture_open());
    ASSERT_TRUE(arptest::capture_ready(sb, talk, ip("192.168.12.30"), ip("192.168.12.254")));
    talk.clear();
}

std::string field(const BusMessage& m, const std::string& key)
{
    std::string open = "<" + key + ">", close = "</" + key + ">";
    size_t a = m.body.find(open), b = m.body.find(close);
    return a == std::string::npos || b == std::string::npos ? "-" : m.body.substr(a + open.size(), b - a - open.size());
}

// "path key=value ..." of each request to the peer since index from.
std::vector<std::string> posts(const BusPeer& peer, size_t from = 0)
{
    std::vector<std::string> out;
    std::vector<BusMessage> all = peer.messages();
    for (size_t i = from; i < all.size(); i++) {
        const BusMessage& m = all[i];
        std::string line = m.path;
        for (const char* key : {"result", "ip", "mac", "id", "data"})
            if (field(m, key) != "-")
                line += std::string(" ") + key + "=" + field(m, key);
        out.push_back(line);
    }
    return out;
}

// The posts to "/ui" other than the end of the announcements.
std::vector<std::string> clash_posts(const BusPeer& ui)
{
    std::vector<std::string> out;
    for (const std::string& p : posts(ui))
        if (p != "/ui/ipwatchd result=0")
            out.push_back(p);
    return out;
}

std::unique_ptr<ArpHost> host(vsim::Sandbox& sb, const arp::Mac& mac, const std::string& address)
{
    std::unique_ptr<ArpHost> h(new ArpHost(sb.lan(), vsim::LanNamespace::far_end("eth0"), mac, ip(address)));
    EXPECT_TRUE(h->ok());
    return h;
}

}  // namespace

TEST(ipwatchd, ClashesAndDiscoveryOverRealFrames)
{
    if (vsim_daemon_emulated())
        GTEST_SKIP() << VSIM_NO_ARP_CAPTURE_UNDER_QEMU;
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi), talk(kTalk);
        ASSERT_TRUE(ui.ok() && talk.ok());
        start(sb, talk);
        auto intruder = host(sb, kIntruderMac, "192.168.12.66");
        auto prober = host(sb, kProberMac, "192.168.12.67");
        auto other = host(sb, kTerminalMac, "192.168.12.20");

        // The start-up announcements end ("result=0") whenever the daemon's clock has
        // run past them, as it may have while the capture was made ready: here it
        // always has. That post is not a clash's.
        const std::string ended = "/ui/ipwatchd result=0";
        auto announced = [&] {
            std::vector<std::string> p = posts(ui);
            return std::find(p.begin(), p.end(), ended) != p.end();
        };
        for (int i = 0; i < 8 && !announced(); i++) {
            sb.clock_advance(11 * 1000000LL);
            vsim::wait_until(announced, 1000);
        }
        ASSERT_TRUE(announced());
        // A probe for the terminal's address, and a foreign frame with a clash's bytes:
        // neither is reported. The clash that follows shows that the daemon got past them.
        ASSERT_TRUE(prober->probe(ip("192.168.12.10")));
        std::vector<uint8_t> foreign = arp::encode(intruder->frame(arp::OP_REQUEST, ip("192.168.12.10"), ip("192.168.12.10")));
        arp::put_be16(&foreign[arp::ETH_TYPE], 0x0800);
        ASSERT_TRUE(intruder->send_raw(foreign));
        // A clash cut short at byte 41 of the wire (byte 43 of the capture).
        std::vector<uint8_t> cut = arp::encode(intruder->frame(arp::OP_REQUEST, ip("192.168.12.10"), ip("192.168.12.10")));
        cut.resize(arp::FRAME - 1);
        ASSERT_TRUE(intruder->send_raw(cut));
        ASSERT_TRUE(intruder->claim(ip("192.168.12.10")));
        const std::string clash = "/ui/ipwatchd result=1 ip=192.168.12.10 mac=0a:0b:0c:0d:0e:0f";
        EXPECT_TRUE(vsim::wait_until([&] { return !clash_posts(ui).empty(); }, kWaitMs)) << posts(ui).size() << " posts";
        EXPECT_EQ(clash_posts(ui), std::vector<std::string>{clash});
        BusMessage m;
        EXPECT_TRUE(sb.wait_stderr("MAC address 0a:0b:0c:0d:0e:0f causes IP conflict with address 192.168.12.10 set "
                                   "on interface eth0 - passive mode - reply not sent\n",
                                   kWaitMs));

        // Another terminal's discovery request, once whole and once in a frame longer
        // than the capture keeps.
        ASSERT_TRUE(other->discover(4711, ip("192.168.12.254")));
        ASSERT_TRUE(talk.wait("/talk/arp/query", &m, kWaitMs));
        arp::Frame big = other->frame(arp::OP_REQUEST, other->ip(), ip("192.168.12.254"));
        big.payload = arp::discover_payload(-9000000000LL, other->ip());
        big.payload.resize(1400, 0);
        ASSERT_TRUE(other->send(big));
        ASSERT_TRUE(talk.wait("/talk/arp/query", &m, kWaitMs, 1));
        EXPECT_EQ(posts(talk), (std::vector<std::string>{"/talk/arp/query ip=192.168.12.20 id=4711",
                                                         "/talk/arp/query ip=192.168.12.20 id=-9000000000"}));
        EXPECT_TRUE(sb.wait_stderr("arp query for: 4711 192.168.12.20 192.168.12.254\n", kWaitMs));

        // The talk application asks for a discovery; the other terminal answers it with
        // its own. The capture sees the terminal's own request leave as well: that is no
        // other terminal's, and is not passed on.
        other->answer_discovery(true, 815);
        talk.clear();
        vsim::BusClient bus(2000);
        EXPECT_EQ(bus.request("/control/arp/query", "<params><id>1234567</id></params>"), 200);
        ArpHeard h;
        int64_t id = 0;
        arp::Ip4 carried{};
        ASSERT_TRUE(other->wait(
            [&](const ArpHeard& a) { return a.frame.eth_src == kEth0Mac && arp::discover_of(a.frame.payload, &id, &carried); },
            &h, kWaitMs));
        ASSERT_TRUE(arp::discover_of(h.frame.payload, &id, &carried));
        EXPECT_EQ(id, 1234567);
        EXPECT_EQ(arp::ip_text(carried), "192.168.12.10");
        EXPECT_EQ(arp::ip_text(h.frame.tpa), "192.168.12.254");
        ASSERT_TRUE(talk.wait("/talk/arp/query", &m, kWaitMs));
        EXPECT_FALSE(vsim::wait_until([&] { return talk.messages().size() >= 2; }, 1000));
        EXPECT_EQ(posts(talk), (std::vector<std::string>{"/talk/arp/query ip=192.168.12.20 id=815"}));

        // Another device with eth0's MAC: eth0 takes a new one.
        auto twin = host(sb, kEth0Mac, "192.168.12.99");
        ASSERT_TRUE(twin->claim(twin->ip()));
        EXPECT_TRUE(sb.wait_stderr("MAC Conflict: S:192.168.12.99-02:00:00:00:01:00 D:192.168.12.99-00:00:00:00:00:00\n",
                                   kWaitMs));
        // The new MAC goes to eth0 and to sys_net.xml, one after the other.
        EXPECT_TRUE(vsim::wait_until(
            [&] {
                std::string mac = nettest::mac_of(sb, "eth0");
                return mac != "02:00:00:00:01:00" &&
                       sb.read("/vesko/cfg/sys_net.xml").find("<mac>" + mac + "</mac>") != std::string::npos;
            },
            15000))
            << nettest::mac_of(sb, "eth0") << "\n"
            << sb.read("/vesko/cfg/sys_net.xml");

        EXPECT_EQ(clash_posts(ui), std::vector<std::string>{clash});
        for (ArpHost* a : {intruder.get(), prober.get(), other.get(), twin.get()})
            EXPECT_TRUE(vsim_nothing_rejected(a->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(talk.rejects()));
    });
}

// With "/sys/ip" of the MAC file set, a clash is only a line on standard error.
TEST(ipwatchd, ClashNotReportedWhenTheMacFileSaysSo)
{
    if (vsim_daemon_emulated())
        GTEST_SKIP() << VSIM_NO_ARP_CAPTURE_UNDER_QEMU;
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write("/vesko/bin/mac.xml", "<sys><ip>1</ip></sys>"));
        BusPeer ui(kUi), talk(kTalk);
        ASSERT_TRUE(ui.ok() && talk.ok());
        start(sb, talk);
        auto intruder = host(sb, kIntruderMac, "192.168.12.66");
        ASSERT_TRUE(intruder->claim(ip("192.168.12.10")));
        EXPECT_TRUE(sb.wait_stderr("causes IP conflict with address 192.168.12.10", kWaitMs));
        EXPECT_FALSE(ui.wait("/ui/ipwatchd", nullptr, 1000));
    });
}
