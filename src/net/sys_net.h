#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include "vesko_text.h"

// Interface addressing, eth0's MAC and the DHCP events of the uplink adapters, and the
// network state that the addressing, the policy routing and the link supervision
// share. The flags are single values that one thread writes and another polls, so
// each is an atomic int; nothing orders them against each other.

#define SYS_NET_XML "/vesko/cfg/sys_net.xml"
#define SYS_LAN_XML "/vesko/cfg/sys_lan.xml"
#define SYS_MAC_XML "/vesko/bin/mac.xml"
#define SYS_NET_BUSYBOX "/system/bin/busybox"
#define SYS_NET_DHCP_CALLBACK "/vesko/bin/udhcpc_callback.script"
// Prefix of the MACs the daemon makes up for eth0 (locally administered).
#define SYS_NET_MAC_PREFIX "7A:3E:91"

enum {
    SYS_NET_TEXT = 64,       // an address or gateway text with its terminator
    SYS_NET_LINE = 256,      // one line of a tool's output with its terminator
    SYS_NET_SUB_TEXT = 19,   // "255.255.255.255/32" and its terminator
    SYS_NET_MAC_TRIES = 3,   // asks of the MCU for the MAC kept in its EEPROM
    // The MAC change takes the Ethernet controller through a reset; it needs this long
    // before its link is back.
    SYS_NET_MAC_SETTLE_MS = 4000,
    // One run of ip or ifconfig.
    SYS_NET_TOOL_LIMIT_MS = 3000,
    // The DHCP client's run on eth0 until it reports a lease or goes to the background
    // (three discovers three seconds apart, then its own time-outs).
    SYS_NET_DHCP_LIMIT_MS = 20000,
};

// 1 once eth0 carries its configured MAC; the IP conflict watch waits for it.
extern std::atomic<int> sys_net_eth0;
// 1 once an "eth1" interface has been seen.
extern std::atomic<int> sys_net_eth1;
// Set to ask the link supervision for an Ethernet recovery cycle; it clears the flag.
extern std::atomic<int> sys_eth0_reset;
// The recovery cycle also power-cycles the Ethernet hardware; never cleared.
extern std::atomic<int> sys_eth0_reset_power;
// The talk network the routing last applied: 0 Ethernet, 1 Wi-Fi, -1 none.
extern std::atomic<int> sys_talk_net;
// 0 only while a rule set for a new talk network is being built.
extern std::atomic<int> sys_talk_net_done;
// Non-zero while the Ethernet/Wi-Fi rule set is being built.
extern std::atomic<int> wifi_rule_executing;
// A routing change was asked for during another; the supervision applies it later.
extern std::atomic<int> rule_change_waitting;
// The Wi-Fi state last reported with a talk-network request.
extern std::atomic<int> wlan0_connected;
// The last "connected" value of the platform's connectivity report.
extern std::atomic<int> eth0_connected;
// Ethernet gateway learnt from the DHCP client; read and written under its lock.
extern char eth0_gateway[SYS_NET_TEXT];
extern std::mutex eth0_gateway_lock;
// Consecutive failed builds of the Ethernet/Wi-Fi rule set, and their limit.
extern std::atomic<int> sys_wifi_rule_start_retry_count;
extern const int sys_wifi_rule_start_max_retries;
// Time of the last talk-network request taken; only the bus thread uses it.
extern time_t last_call_time;

// MAC address of eth0.
void sys_eth0_setup();
void sys_mac_setup(const char* mac);
void sys_mac_reset();
int sys_mac_force();
int sys_ip_force();
std::string get_mac_address();
void sys_eth0_mac(const char* mac);

// The MAC the daemon makes up: the fixed prefix and three octets from the secure
// generator. mac needs VESKO_MAC_TEXT + 1 bytes.
void sys_net_mac_generate(char* mac);
// "%c%c:%c%c:..." of the factory's twelve characters (alone, or in pairs joined by
// colons or by dashes) into mac (VESKO_MAC_TEXT + 1 bytes); false when the result is
// not a MAC text.
bool sys_net_mac_factory(const char* factory, char* mac);

// Address queries. Address and netmask buffers hold VESKO_IPV4_TEXT bytes, subnets
// SYS_NET_SUB_TEXT, gateways SYS_NET_TEXT.
int get_net_ip(const char* dev, char* ip);
int get_netmask(const char* dev, char* mask);
// The netmask the interface itself carries (the kernel keeps it with the address, so
// it stays while the routes are flushed); 0 with VESKO_IPV4_TEXT bytes written, or -1.
int sys_net_if_netmask(const char* dev, char* mask);
int get_dhcp_ip_gateway();
int get_net_gateway(const char* dev, char* gateway);
bool isGateway(const char* ip1, const char* ip2);
bool parseIP(const char* ip, int& a, int& b, int& c, int& d);
int ip_mask_sub(uint32_t ip, uint32_t mask, char* sub);
int sys_net_carrier(const char* dev, int def);
int sys_eth1_running();
int sys_usb0_running();
int sys_modem_running();

// The parsers behind the queries, for output already read: the netmask of the first
// route line that is not a default route; the router of the DHCP client's report; the
// first neighbour of the ARP table that isGateway takes for own's gateway. Each
// returns 0 with the text written (SYS_NET_TEXT bytes), or -1.
int sys_net_route_netmask(const char* output, char* mask);
int sys_net_dhcp_router(const char* output, char* router);
int sys_net_neigh_gateway(const char* output, const char* own, char* gateway);
// The netmask of a route line's first token, "address/len"; 0, or -1 without a length.
int sys_net_line_netmask(const char* line, char* mask);
// The dotted netmask of a prefix length "len" (0 to 32) into mask; -1 otherwise.
int sys_net_prefix_mask(int len, char* mask);

// Power of the Ethernet hardware and the DHCP client's events.
void sys_eth0_power(int on);
void sys_dhcpcd(const char* dev, const char* reason);

// Calls fn(line) for each line of a tool's output (the first SYS_NET_LINE - 1 bytes
// of each) until fn returns true; returns whether it did.
template <typename Fn>
bool sys_net_each_line(const char* text, Fn fn)
{
    while (text != nullptr && *text) {
        const char* end = strchr(text, '\n');
        size_t n = end ? size_t(end - text) : strlen(text);
        char line[SYS_NET_LINE];
        size_t take = n < sizeof(line) - 1 ? n : sizeof(line) - 1;
        memcpy(line, text, take);
        line[take] = 0;
        if (fn(line))
            return true;
        text = end ? end + 1 : text + n;
    }
    return false;
}

// Runs one platform command built from checked texts; its result as vesko_system's.
int sys_net_run(const char* cmd);
