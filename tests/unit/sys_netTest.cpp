// The network code's pure parts: the checks of texts bound for command lines, subnet
// and netmask arithmetic, the gateway test, and the parsers of what ip, the DHCP
// client and the ARP table print.
#include <arpa/inet.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "sys_net.h"
#include "sys_net_rule.h"
#include "vesko_text.h"

namespace {

// Texts as they could arrive in a bus body, a property or a settings file, each with
// the shell's syntax in it somewhere.
const char* const kShell[] = {
    "eth0;reboot", "eth0 && reboot", "$(reboot)", "`reboot`", "eth0|sh", "eth0>x", "eth0\nreboot",
    "'eth0'", "\"eth0\"", "eth0&", "e\\th0", "eth*", "~", "{a,b}",
};

// Both texts go through inet_addr. The returned count must equal the length of the text written,
// and the text comes back as a string for comparison.
std::string sub_of(const char* ip, const char* mask)
{
    char sub[SYS_NET_SUB_TEXT];
    int n = ip_mask_sub(inet_addr(ip), inet_addr(mask), sub);
    EXPECT_EQ(n, int(std::string(sub).size()));
    return sub;
}

}  // namespace

TEST(sys_net_text, InterfaceNames)
{
    // Letters, digits, dot, dash and underscore are accepted, up to 15 characters; the
    // 16-character name is refused. Empty names, a leading dash, "." and "..", blanks and slashes
    // are refused.
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"eth0", true},      {"wlan0", true},       {"usb0", true},       {"ppp0", true},
        {"rmnet_data0", true}, {"eth0.100", true},  {"v-lan", true},      {"abcdefghijklmno", true},
        {"abcdefghijklmnop", false}, {"", false},   {"-i", false},        {".", false},
        {"..", false},       {"eth 0", false},      {"eth0/x", false},    {"../eth0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vesko_text_is_ifname(c.text), c.ok) << c.text;
    // No shell text may pass, and neither may a null pointer.
    for (const char* t : kShell)
        EXPECT_FALSE(vesko_text_is_ifname(t)) << t;
    EXPECT_FALSE(vesko_text_is_ifname(nullptr));
}

TEST(sys_net_text, Addresses)
{
    // Exactly four decimal parts from 0 to 255 are allowed. Leading zeros, signs, hex, blanks at
    // either end, empty parts and any suffix are refused.
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"192.168.1.100", true}, {"0.0.0.0", true},     {"255.255.255.255", true}, {"10.64.0.1", true},
        {"256.1.1.1", false},    {"1.2.3", false},      {"1.2.3.4.5", false},      {"01.2.3.4", false},
        {"1.2.3.04", false},     {"1.2.3.4 ", false},   {" 1.2.3.4", false},       {"1..3.4", false},
        {"1.2.3.", false},       {"+1.2.3.4", false},   {"1.2.3.-4", false},       {"0x1.2.3.4", false},
        {"1234.1.1.1", false},   {"", false},           {"1.2.3.4/24", false},     {"1.2.3.4;reboot", false},
        {"1.2.3.4$(reboot)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vesko_text_is_ipv4(c.text), c.ok) << c.text;
    for (const char* t : kShell)
        EXPECT_FALSE(vesko_text_is_ipv4(t)) << t;
    EXPECT_FALSE(vesko_text_is_ipv4(nullptr));
}

TEST(sys_net, SubnetOfAddressAndMask)
{
    EXPECT_EQ(sub_of("192.168.1.100", "255.255.255.0"), "192.168.1.0/24");
    EXPECT_EQ(sub_of("10.1.2.3", "255.255.0.0"), "10.1.0.0/16");
    // A mask with a hole: the network part keeps it, the length stops at the hole.
    EXPECT_EQ(sub_of("10.1.2.3", "255.0.255.0"), "10.0.2.0/8");
    EXPECT_EQ(sub_of("172.20.37.9", "255.255.240.0"), "172.20.32.0/20");
    // A /32 mask keeps the address whole; a /0 mask zeroes it.
    EXPECT_EQ(sub_of("10.64.1.2", "255.255.255.255"), "10.64.1.2/32");
    EXPECT_EQ(sub_of("10.64.1.2", "0.0.0.0"), "0.0.0.0/0");
}

TEST(sys_net, PrefixMasks)
{
    struct {
        int len;
        const char* mask;
    } cases[] = {{24, "255.255.255.0"}, {20, "255.255.240.0"}, {16, "255.255.0.0"}, {8, "255.0.0.0"},
                 {32, "255.255.255.255"}, {0, "0.0.0.0"}, {1, "128.0.0.0"}};
    for (const auto& c : cases) {
        char mask[VESKO_IPV4_TEXT];
        ASSERT_EQ(sys_net_prefix_mask(c.len, mask), 0) << c.len;
        EXPECT_STREQ(mask, c.mask);
    }
    // A length outside 0 to 32 returns -1 and leaves the buffer as it was.
    char mask[VESKO_IPV4_TEXT] = "kept";
    EXPECT_EQ(sys_net_prefix_mask(33, mask), -1);
    EXPECT_EQ(sys_net_prefix_mask(-1, mask), -1);
    EXPECT_STREQ(mask, "kept");
}

TEST(sys_net, NetmaskOfRouteListing)
{
    struct {
        const char* output;
        int rc;
        const char* mask;
    } cases[] = {
        {"default via 192.168.1.1 dev eth0\n192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.100\n", 0,
         "255.255.255.0"},
        {"default via 192.168.1.1 dev eth0\n10.0.0.0/8 dev eth0 scope link\n192.168.1.0/24 dev eth0\n", 0,
         "255.0.0.0"},
        {"172.20.32.0/20 proto kernel scope link src 172.20.37.9", 0, "255.255.240.0"},
        {"default via 192.168.1.1 dev eth0\n", -1, ""},
        {"", -1, ""},
        // The first line that is not a default route decides, even without a length.
        {"10.0.0.1 via 192.168.1.1 dev eth0\n192.168.1.0/24 dev eth0\n", -1, ""},
        {"192.168.1.0/33 dev eth0\n", -1, ""},
        {"192.168.1.0/ dev eth0\n", -1, ""},
        {"192.168.1.0/x dev eth0\n", -1, ""},
    };
    for (const auto& c : cases) {
        // The mask is checked only on success; failed cases compare just the return.
        char mask[VESKO_IPV4_TEXT] = "";
        EXPECT_EQ(sys_net_route_netmask(c.output, mask), c.rc) << c.output;
        if (c.rc == 0) {
            EXPECT_STREQ(mask, c.mask) << c.output;
        }
    }
}

TEST(sys_net, RouterOfDhcpReport)
{
    char router[SYS_NET_TEXT] = "kept";
    // Without an "Adding router" line the call returns -1 and leaves the buffer untouched.
    EXPECT_EQ(sys_net_dhcp_router("udhcpc: started\nudhcpc: lease of 192.168.1.50 obtained\n", router), -1);
    EXPECT_STREQ(router, "kept");
    // Of two router lines, the first is taken.
    EXPECT_EQ(sys_net_dhcp_router("udhcpc: lease obtained\nAdding router 192.168.1.1\nAdding router 192.168.1.2\n",
                                  router),
              0);
    EXPECT_STREQ(router, "192.168.1.1");
    // One blank-free token of at most 63 characters.
    std::string long_token(80, 'x');
    // An 80-character token comes back as its first 63 characters.
    ASSERT_EQ(sys_net_dhcp_router(("Adding router " + long_token).c_str(), router), 0);
    EXPECT_EQ(std::string(router), long_token.substr(0, 63));
}

TEST(sys_net, GatewayTest)
{
    // A gateway must share the first three octets with the own address. Here .254, .1 and .0 pass,
    // .2 and another subnet fail, and an octet above 255, a three-part own address or null gives
    // false.
    EXPECT_TRUE(isGateway("192.168.1.254", "192.168.1.20"));
    EXPECT_TRUE(isGateway("192.168.1.1", "192.168.1.20"));
    EXPECT_TRUE(isGateway("192.168.1.0", "192.168.1.20"));
    EXPECT_FALSE(isGateway("192.168.1.2", "192.168.1.20"));
    EXPECT_FALSE(isGateway("192.168.2.1", "192.168.1.20"));
    EXPECT_FALSE(isGateway("192.168.1.300", "192.168.1.20"));
    EXPECT_FALSE(isGateway("192.168.1.1", "192.168.1"));
    EXPECT_FALSE(isGateway(nullptr, "192.168.1.20"));
    int a, b, c, d;
    EXPECT_TRUE(parseIP("10.0.255.0", a, b, c, d));
    EXPECT_EQ(a * 1000000 + b * 10000 + c * 10 + d, 10002550);
    EXPECT_FALSE(parseIP("10.0.-1.0", a, b, c, d));
}

TEST(sys_net, GatewayAmongNeighbours)
{
    const char* table =
        "192.168.1.7 lladdr 02:00:00:00:00:07 REACHABLE\n"
        "192.168.1.1 FAILED\n"
        "10.0.0.1 lladdr 02:00:00:00:00:01 STALE\n"
        "192.168.1.254 lladdr 02:00:00:00:00:fe REACHABLE\n"
        "192.168.1.1 lladdr 02:00:00:00:00:01 REACHABLE\n";
    char gateway[SYS_NET_TEXT] = "kept";
    EXPECT_EQ(sys_net_neigh_gateway(table, "192.168.1.20", gateway), 0);
    EXPECT_STREQ(gateway, "192.168.1.254");
    strcpy(gateway, "kept");
    // With no usable neighbour the call returns -1 and leaves the buffer untouched.
    EXPECT_EQ(sys_net_neigh_gateway("192.168.1.1 FAILED\n", "192.168.1.20", gateway), -1);
    EXPECT_STREQ(gateway, "kept");
}

TEST(sys_net, WifiTable)
{
    char mask[VESKO_IPV4_TEXT] = "";
    char gateway[SYS_NET_TEXT] = "";
    // Success needs both a default route, which gives the gateway, and another line, which gives
    // the mask.
    EXPECT_EQ(sys_net_wifi_table("default via 10.0.0.1 dev wlan0 proto static\n"
                                 "10.0.0.0/24 dev wlan0 proto static scope link\n",
                                 mask, gateway),
              0);
    EXPECT_STREQ(mask, "255.255.255.0");
    EXPECT_STREQ(gateway, "10.0.0.1");
    // Every line that is not a default route gives a netmask; the last one wins.
    EXPECT_EQ(sys_net_wifi_table("10.0.0.0/24 dev wlan0\ndefault via 10.0.0.1 dev wlan0\n10.0.0.0/16 dev wlan0\n",
                                 mask, gateway),
              0);
    EXPECT_STREQ(mask, "255.255.0.0");
    // Each of the three calls below lacks either the default route or the other line. None may
    // write the mask, not even the first one, which has a mask line.
    strcpy(mask, "kept");
    EXPECT_EQ(sys_net_wifi_table("10.0.0.0/24 dev wlan0\n", mask, gateway), -1);
    EXPECT_EQ(sys_net_wifi_table("default via 10.0.0.1 dev wlan0\n", mask, gateway), -1);
    EXPECT_EQ(sys_net_wifi_table("", mask, gateway), -1);
    EXPECT_STREQ(mask, "kept");
}

TEST(sys_net_mac, GeneratedForm)
{
    srand48(1);
    bool fourth_high = false;
    // In 2000 draws, each result must be a valid MAC text in upper case starting 7A:3E:91:. The
    // fourth octet may go up to 0E and the last two up to FE. 0E must turn up at least once, so
    // the fourth octet's range reaches its top.
    for (int i = 0; i < 2000; i++) {
        char mac[VESKO_MAC_TEXT + 1];
        sys_net_mac_generate(mac);
        ASSERT_TRUE(vesko_text_is_mac(mac)) << mac;
        ASSERT_EQ(std::string(mac, 9), "7A:3E:91:");
        // Offsets 9, 12 and 15 are where the fourth, fifth and sixth octets start, and strtoul
        // stops at the next colon.
        unsigned o4 = unsigned(strtoul(mac + 9, nullptr, 16));
        unsigned o5 = unsigned(strtoul(mac + 12, nullptr, 16));
        unsigned o6 = unsigned(strtoul(mac + 15, nullptr, 16));
        EXPECT_LE(o4, 0x0Eu) << mac;
        EXPECT_LE(o5, 0xFEu) << mac;
        EXPECT_LE(o6, 0xFEu) << mac;
        fourth_high = fourth_high || o4 == 0x0E;
        for (const char* p = mac; *p; p++)
            ASSERT_FALSE(*p >= 'a' && *p <= 'f') << mac;
    }
    EXPECT_TRUE(fourth_high);
}

TEST(sys_net_mac, FactoryValue)
{
    // One byte more than the MAC text, for the terminator.
    char mac[VESKO_MAC_TEXT + 1];
    ASSERT_TRUE(sys_net_mac_factory("0A1B2C3D4E5F", mac));
    EXPECT_STREQ(mac, "0A:1B:2C:3D:4E:5F");
    // Characters are copied as they are.
    ASSERT_TRUE(sys_net_mac_factory("0a1b2c3d4e5f", mac));
    EXPECT_STREQ(mac, "0a:1b:2c:3d:4e:5f");
    // Refused: an empty text, 11 or 13 digits, non-hex characters and a blank.
    for (const char* bad : {"", "0A1B2C3D4E5", "0A1B2C3D4E5F0", "0A1B2C3D4E;Z", "0A1B2C$(x)E5F", "0A1B2C3D4E 5"})
        EXPECT_FALSE(sys_net_mac_factory(bad, mac)) << bad;
    // The forms with separators that labels and tools write.
    struct {
        const char* factory;
        const char* mac;
    } forms[] = {
        {"0A:1B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F"},
        {"0A-1B-2C-3D-4E-5F", "0A:1B:2C:3D:4E:5F"},
        {"0a-1b-2c-3d-4e-5f", "0a:1b:2c:3d:4e:5f"},
        {"0A:1B-2C:3D:4E:5F", nullptr},
        {"0A.1B.2C.3D.4E.5F", nullptr},
        {"0A:1B:2C:3D:4E:5", nullptr},
        {"0A:1B:2C:3D:4E:5G", nullptr},
        {"0A:1B:2C:3D:4E:5F:", nullptr},
        {"0A::1B:2C:3D:4E:5", nullptr},
    };
    // Six pairs with one separator used throughout, either ':' or '-', are accepted and rewritten
    // with ':'. Mixed or other separators, a short pair, a non-hex digit, and a trailing or
    // doubled separator are refused.
    for (const auto& f : forms) {
        // Filling the buffer with x first means STREQ passes only if the function wrote the whole
        // text and its terminator.
        memset(mac, 'x', sizeof(mac));
        EXPECT_EQ(sys_net_mac_factory(f.factory, mac), f.mac != nullptr) << f.factory;
        if (f.mac != nullptr) {
            EXPECT_STREQ(mac, f.mac);
        }
    }
    EXPECT_FALSE(sys_net_mac_factory(nullptr, mac));
}
