/*
 * Answers interface questions for the rest of the daemon and holds the network state flags it
 * shares. An interface's IPv4 address and netmask come from socket ioctls, or the netmask comes
 * from the route listing. The gateway comes from the DHCP client's report or from eth0's neighbour
 * table. The carrier is read from sysfs and service state from system properties. It also switches
 * the Ethernet hardware's supply per board and starts policy routing on DHCP events of USB
 * adapters.
 */
#include "sys_net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sGpio.h"
#include "sys_board.h"
#include "sys_net_rule.h"
#include "sys_property.h"
#include "vesko_command.h"
#include "vesko_text.h"

std::atomic<int> sys_net_eth0{0};
std::atomic<int> sys_net_eth1{0};
std::atomic<int> sys_eth0_reset{0};
std::atomic<int> sys_eth0_reset_power{0};
std::atomic<int> sys_talk_net{-1};
std::atomic<int> sys_talk_net_done{1};
std::atomic<int> wifi_rule_executing{0};
std::atomic<int> rule_change_waitting{0};
std::atomic<int> wlan0_connected{0};
std::atomic<int> eth0_connected{0};
char eth0_gateway[SYS_NET_TEXT];
std::mutex eth0_gateway_lock;
std::atomic<int> sys_wifi_rule_start_retry_count{0};
const int sys_wifi_rule_start_max_retries = 2;
time_t last_call_time = 0;

namespace {

// What a route listing or a neighbour table holds is read whole: a few lines.
const size_t NET_OUTPUT_SIZE = 8192;

// A property that is not set reads as the empty default, so an absent service counts as not
// running.
bool net_service_running(const char* name)
{
    char value[SYS_PROPERTY_VALUE_MAX];
    sys_property_get(name, value, sizeof(value), "");
    return strcmp(value, "running") == 0;
}

// The token holds at most 63 characters, and all SYS_NET_TEXT bytes are copied, so ctx must have
// that room; returning true ends the line walk at the first router line.
bool net_dhcp_router_line(const char* text, void* ctx)
{
    char token[SYS_NET_TEXT];
    if (sscanf(text, "Adding router %63s", token) != 1)
        return false;
    memcpy(ctx, token, sizeof(token));
    return true;
}

// One IPv4 address of an interface as text: SIOCGIFADDR and SIOCGIFNETMASK both
// answer in the ifreq's one address field.
int if_address_query(const char* dev, unsigned long request, char* text, bool say_failure)
{
    if (dev == nullptr || text == nullptr)
        return -1;
    struct ifreq ifr;
    // Checking the length first keeps the name and its terminator inside ifr_name for the strcpy
    // below.
    if (strlen(dev) >= sizeof(ifr.ifr_name))
        return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, dev);
    int rc = ioctl(s, request, &ifr);
    close(s);
    if (rc < 0) {
        if (say_failure)
            perror("ioctl failed");
        return -1;
    }
    struct sockaddr_in addr;
    // Copied out rather than cast, as ifr_addr is a generic sockaddr; text must hold
    // VESKO_IPV4_TEXT bytes.
    memcpy(&addr, &ifr.ifr_addr, sizeof(addr));
    return inet_ntop(AF_INET, &addr.sin_addr, text, VESKO_IPV4_TEXT) ? 0 : -1;
}

} // namespace

int sys_net_run(const char* cmd)
{
    return vesko_system(cmd, SYS_NET_TOOL_LIMIT_MS);
}

int get_net_ip(const char* dev, char* ip)
{
    return if_address_query(dev, SIOCGIFADDR, ip, true);
}

int sys_net_if_netmask(const char* dev, char* mask)
{
    return if_address_query(dev, SIOCGIFNETMASK, mask, false);
}

int sys_net_prefix_mask(int len, char* mask)
{
    if (len < 0 || len > 32 || mask == nullptr)
        return -1;
    // A shift by 32 is undefined, so length 0 is set apart; for example, 24 gives 0xFFFFFF00,
    // written as 255.255.255.0.
    uint32_t bits = len == 0 ? 0u : 0xFFFFFFFFu << (32 - len);
    snprintf(mask, VESKO_IPV4_TEXT, "%u.%u.%u.%u", bits >> 24, (bits >> 16) & 0xFF, (bits >> 8) & 0xFF,
             bits & 0xFF);
    return 0;
}

int sys_net_line_netmask(const char* line, char* mask)
{
    char token[SYS_NET_LINE];
    if (sscanf(line, "%255s", token) != 1)
        return -1;
    const char* slash = strchr(token, '/');
    // Requiring a digit after the slash rejects a bare "net/" and a sign that strtol would accept.
    if (slash == nullptr || slash[1] < '0' || slash[1] > '9')
        return -1;
    char* end;
    long len = strtol(slash + 1, &end, 10);
    return len > 32 ? -1 : sys_net_prefix_mask(int(len), mask);
}

int sys_net_route_netmask(const char* output, char* mask)
{
    int rc = -1;
    // Default routes are skipped. The first other line decides even when it has no length, as the
    // walk stops there with its -1.
    sys_net_each_line(output, [&](const char* line) {
        if (strstr(line, "default via") != nullptr)
            return false;
        rc = sys_net_line_netmask(line, mask);
        return true;
    });
    return rc;
}

int get_netmask(const char* dev, char* mask)
{
    if (dev == nullptr || mask == nullptr)
        return -1;
    const char* cmd;
    if (strcmp(dev, "eth0") == 0)
        cmd = "busybox ip route show dev eth0 2> /dev/null";
    else if (strcmp(dev, "wlan0") == 0)
        cmd = sys_sdk <= 22 ? "busybox ip route show dev wlan0 2> /dev/null"
                            : "busybox ip route show table wlan0 2> /dev/null";
    else
        return -1;
    char* output = new char[NET_OUTPUT_SIZE];
    int rc = vesko_popen_read(cmd, SYS_NET_TOOL_LIMIT_MS, output, NET_OUTPUT_SIZE) < 0
                 ? -1
                 : sys_net_route_netmask(output, mask);
    delete[] output;
    return rc;
}

int sys_net_dhcp_router(const char* output, char* router)
{
    char token[SYS_NET_TEXT];
    // token is written only on a match; without one, router is left as it was.
    if (!sys_net_each_line(output, [&](const char* line) { return net_dhcp_router_line(line, token); }))
        return -1;
    memcpy(router, token, sizeof(token));
    return 0;
}

int get_dhcp_ip_gateway()
{
    char token[SYS_NET_TEXT];
    // With -b the client goes to the background when no lease comes, so the run ends within the
    // limit.
    int rc = vesko_popen_lines(SYS_NET_BUSYBOX " udhcpc -b -s " SYS_NET_DHCP_CALLBACK " -i eth0",
                               SYS_NET_DHCP_LIMIT_MS, SYS_NET_LINE, net_dhcp_router_line, token);
    std::lock_guard<std::mutex> lock(eth0_gateway_lock);
    // Only a failed command clears the stored gateway. Any result other than 1 keeps the one
    // learnt before.
    if (rc == VESKO_COMMAND_FAILED) {
        eth0_gateway[0] = 0;
        return -1;
    }
    if (rc != 1)
        return -1;
    memcpy(eth0_gateway, token, sizeof(eth0_gateway));
    return 0;
}

bool parseIP(const char* ip, int& a, int& b, int& c, int& d)
{
    if (ip == nullptr || sscanf(ip, "%d.%d.%d.%d", &a, &b, &c, &d) != 4)
        return false;
    // sscanf takes any int, so each octet is checked to lie between 0 and 255.
    for (int v : {a, b, c, d})
        if (v < 0 || v > 255)
            return false;
    return true;
}

bool isGateway(const char* ip1, const char* ip2)
{
    int a1, b1, c1, d1, a2, b2, c2, d2;
    if (!parseIP(ip1, a1, b1, c1, d1) || !parseIP(ip2, a2, b2, c2, d2))
        return false;
    return a1 == a2 && b1 == b2 && c1 == c2 && (d1 == 0 || d1 == 1 || d1 == 254);
}

int sys_net_neigh_gateway(const char* output, const char* own, char* gateway)
{
    char found[SYS_NET_TEXT];
    bool hit = sys_net_each_line(output, [&](const char* line) {
        char addr[SYS_NET_TEXT];
        char fourth[16];
        // A neighbour line needs at least four fields, and its first field is the candidate.
        if (sscanf(line, "%63s %*s %*s %15s", addr, fourth) != 2 || !isGateway(addr, own))
            return false;
        memcpy(found, addr, sizeof(found));
        return true;
    });
    if (!hit)
        return -1;
    memcpy(gateway, found, sizeof(found));
    return 0;
}

// The device argument is not read: the own address and the neighbour table are always eth0's.
int get_net_gateway(const char*, char* gateway)
{
    if (gateway == nullptr)
        return -1;
    char own[VESKO_IPV4_TEXT];
    if (get_net_ip("eth0", own) < 0)
        return -1;
    char* output = new char[NET_OUTPUT_SIZE];
    int rc = vesko_popen_read("busybox ip neigh show dev eth0", SYS_NET_TOOL_LIMIT_MS, output, NET_OUTPUT_SIZE) < 0
                 ? -1
                 : sys_net_neigh_gateway(output, own, gateway);
    delete[] output;
    return rc;
}

int ip_mask_sub(uint32_t ip, uint32_t mask, char* sub)
{
    uint32_t host_mask = ntohl(mask);
    int len = 0;
    while (len < 32 && (host_mask & (0x80000000u >> len)) != 0)
        len++;
    uint32_t net = ntohl(ip & mask);
    // Returns snprintf's result: the text length, truncated to SYS_NET_SUB_TEXT.
    return snprintf(sub, SYS_NET_SUB_TEXT, "%u.%u.%u.%u/%d", net >> 24, (net >> 16) & 0xFF, (net >> 8) & 0xFF,
                    net & 0xFF, len);
}

int sys_net_carrier(const char* dev, int def)
{
    // The name becomes part of a path.
    if (!vesko_text_is_ifname(dev))
        return def;
    char path[64];
    snprintf(path, sizeof(path), "/sys/class/net/%s/carrier", dev);
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return def;
    int value = def;
    // A down interface cannot tell its carrier: the read fails, and the default holds.
    if (fscanf(f, "%d", &value) != 1)
        value = def;
    fclose(f);
    return value;
}

int sys_eth1_running()
{
    return net_service_running("init.svc.dhcpcd_eth1") ? 1 : 0;
}

int sys_usb0_running()
{
    return net_service_running("init.svc.dhcpcd_usb0") ? 1 : 0;
}

int sys_modem_running()
{
    return net_service_running("init.svc.pppd_modem") ? 1 : 0;
}

void sys_eth0_power(int on)
{
    // Only panel boards switch the supply. Each CPU family has its own control: a GPIO or an LDO
    // output. Any other CPU is left alone.
    if (sys_mode != SYS_PANEL)
        return;
    int cpu = sys_cpu();
    switch (cpu) {
    case SYS_A20: {
        sGpio gpio;
        gpio.set("usbc1", "usb_drv_vbus_gpio", on);
        break;
    }
    case SYS_A33:
    case SYS_A33_6: {
        sGpio gpio;
        gpio.ldo("axp22_dldo1", on ? 3300 : 0);
        break;
    }
    case SYS_RK3288:
    case SYS_RK3368: {
        sGpio gpio;
        gpio.set("rk", "usb_eth", on);
        break;
    }
    case SYS_700:
    case SYS_A10:
    case SYS_A13: {
        sGpio gpio;
        gpio.ldo("LDO3", on);
        break;
    }
    default:
        break;
    }
}

void sys_dhcpcd(const char* dev, const char* reason)
{
    // Only interfaces whose name contains "usb" are handled, and only the listed reasons, in any
    // case, start their routing rules.
    if (dev == nullptr || reason == nullptr || strstr(dev, "usb") == nullptr)
        return;
    static const char* const taken[] = {"BOUND", "INFORM", "REBIND", "REBOOT", "RENEW", "TIMEOUT"};
    for (const char* r : taken) {
        if (strcasecmp(reason, r) == 0) {
            ip_rule_start(dev);
            return;
        }
    }
}
