/*
 * Builds the kernel's policy routing by running busybox ip commands from eth0's, wlan0's and an
 * uplink's addresses. In the Ethernet/Wi-Fi mode, sys_net_rule_set throttles and filters requests,
 * defers them while a build or an eth0 reset is under way, then clears with sys_wifi_rule_stop and
 * rebuilds with sys_wifi_rule_start. That build reads eth0 through rule_eth0 and wlan0 through
 * rule_wifi, then fills tables 230 and 250 in rule_build, or runs rule_no_eth0 and tries once
 * more. ip_rule_start is a separate path: it flushes everything, then puts eth0 in table 210 and
 * the uplink in table 230. The shared flags sys_talk_net, sys_talk_net_done, wifi_rule_executing
 * and the retry count tie these calls together.
 */
#include "sys_net_rule.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dxml.h"
#include "StatusFile.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_property.h"
#include "vesko_command.h"
#include "vesko_text.h"

namespace {

// Remounting the system partition waits for its writes.
const int MOUNT_LIMIT_MS = 10000;
const int WIFI_TABLE_OUTPUT = 4096;
const long WIFI_DOWN_PAUSE_MS = 1000;
const long A33_BOUNCE_MS = 1000;
const long DHCP_SETTLE_MS = 3000;
const long X10_SETTLE_MS = 3000;
const long OLD_SDK_PAUSE_MS = 2000;
const int RULE_CMD_SIZE = 160;
// With the feature flag, the rule for eth0's subnet covers at most this prefix.
const int TSL_PREFIX_MAX = 16;

// Formats and runs one command; the texts in it have been checked by the caller.
__attribute__((format(printf, 1, 2))) void rule_run(const char* fmt, ...)
{
    char cmd[RULE_CMD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cmd, sizeof(cmd), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so n at or above the buffer size means the text was
    // cut; a cut command is dropped rather than run with a partial address.
    if (n < 0 || n >= int(sizeof(cmd)))
        return;
    sys_net_run(cmd);
}

// Whether an address text may go into a command; one that is there but not an
// address is named.
bool rule_ip_ok(const char* what, const char* text)
{
    // An empty text is refused without a message: it stands for a value that could not be read,
    // not a malformed one.
    if (vesko_text_is_ipv4(text))
        return true;
    if (text[0] != 0)
        fprintf(stderr, "sys_net_rule %s [%s] is not an address, its command is left out\n", what, text);
    return false;
}

// address/len of ip under mask (both checked dotted addresses), the length capped.
void rule_subnet(const char* ip, const char* mask, int cap, char* sub)
{
    ip_mask_sub(inet_addr(ip), inet_addr(mask), sub);
    char* slash = strchr(sub, '/');
    if (slash != nullptr && atoi(slash + 1) > cap)
        snprintf(slash + 1, 3, "%d", cap);
}

void rule_property(const char* fmt, const char* dev, char* value)
{
    char name[64];
    // The format takes the device, as in "dhcp.%s.gateway" with eth0. A missing property reads as
    // an empty text.
    snprintf(name, sizeof(name), fmt, dev);
    sys_property_get(name, value, SYS_PROPERTY_VALUE_MAX, "");
}

struct eth0_set {
    char ip[SYS_NET_TEXT];
    char mask[SYS_NET_TEXT];
    char gateway[SYS_NET_TEXT];
    bool dhcp;
};

// eth0's address, netmask and gateway: from the interface and the DHCP client with
// DHCP, from the settings without. An unreadable value is an empty text.
void rule_eth0(eth0_set* e)
{
    // Zeroing leaves every text empty and dhcp false, so the early DHCP return still hands back
    // defined fields.
    memset(e, 0, sizeof(*e));
    dxml doc;
    doc.loadFile(SYS_LAN_XML);
    e->dhcp = doc.getInt("/sys/lan/dhcp", 0) != 0;
    if (e->dhcp) {
        if (get_net_ip("eth0", e->ip) < 0)
            e->ip[0] = 0;
        // The netmask is the interface's own: the connected route that the routing
        // table would show is gone after every flush of the uplink rule set.
        if (sys_net_if_netmask("eth0", e->mask) < 0)
            e->mask[0] = 0;
        {
            // eth0_gateway is shared under eth0_gateway_lock. The copy is forced to end in a
            // terminator even when the shared text fills the buffer.
            std::lock_guard<std::mutex> lock(eth0_gateway_lock);
            memcpy(e->gateway, eth0_gateway, sizeof(e->gateway));
            e->gateway[sizeof(e->gateway) - 1] = 0;
        }
        // Where the daemon never ran the DHCP client itself, the router is the one the
        // platform's client recorded with eth0's lease.
        if (e->gateway[0] == 0) {
            char router[SYS_PROPERTY_VALUE_MAX];
            rule_property("dhcp.%s.gateway", "eth0", router);
            // A property too long for the field leaves the gateway empty rather than cut short.
            if (strlen(router) < sizeof(e->gateway))
                memcpy(e->gateway, router, strlen(router) + 1);
        }
        return;
    }
    // Settings texts are copied unchecked, at most SYS_NET_TEXT - 1 characters; each one is
    // validated where a command uses it.
    snprintf(e->ip, sizeof(e->ip), "%s", doc.getText("/sys/lan/ip", ""));
    snprintf(e->mask, sizeof(e->mask), "%s", doc.getText("/sys/lan/mask", ""));
    snprintf(e->gateway, sizeof(e->gateway), "%s", doc.getText("/sys/lan/gateway", ""));
}


struct wifi_set {
    char ip[SYS_NET_TEXT];
    char mask[SYS_NET_TEXT];
    char gateway[SYS_NET_TEXT];
    bool usable;
};

void rule_wifi(wifi_set* w)
{
    memset(w, 0, sizeof(*w));
    // From SDK 23 on, the netmask and gateway come from wlan0's own routing table; before that,
    // from the interface and the copy of eth0_gateway.
    bool has_ip = get_net_ip("wlan0", w->ip) == 0;
    if (sys_sdk >= 23) {
        char* output = new char[WIFI_TABLE_OUTPUT];
        bool ran = vesko_popen_read("busybox ip route show table wlan0 2> /dev/null", SYS_NET_TOOL_LIMIT_MS, output,
                                    WIFI_TABLE_OUTPUT) >= 0;
        // Usable needs the command to have run, both values found in its output, and an address on
        // wlan0.
        w->usable = ran && sys_net_wifi_table(output, w->mask, w->gateway) == 0 && has_ip;
        delete[] output;
        return;
    }
    bool has_mask = get_netmask("wlan0", w->mask) == 0;
    {
        std::lock_guard<std::mutex> lock(eth0_gateway_lock);
        memcpy(w->gateway, eth0_gateway, sizeof(w->gateway));
        w->gateway[sizeof(w->gateway) - 1] = 0;
    }
    w->usable = has_ip && has_mask;
}

// Steps 2 to 9 of a build with eth0's set; Wi-Fi's joins when usable.
void rule_build(const eth0_set& e, const wifi_set& w)
{
    // Each build starts with no table 230 or 250 routes and none of the prefs 8001 to 10002,
    // whatever an earlier build left.
    sys_wifi_rule_stop();
    bool mask_ok = rule_ip_ok("eth0 netmask", e.mask);
    if (mask_ok)
        rule_run("busybox ifconfig eth0 %s netmask %s up", e.ip, e.mask);
    char sub[SYS_NET_SUB_TEXT] = "";
    if (mask_ok) {
        // A cap of 32 never shortens a prefix.
        rule_subnet(e.ip, e.mask, 32, sub);
        rule_run("busybox ip route add %s dev eth0 src %s table 230", sub, e.ip);
    }
    rule_run("busybox ip rule add from %s table 230 pref 9001", e.ip);
    if (mask_ok)
        rule_run("busybox ip rule add to %s table 230 pref 9002", sub);
    if (rule_ip_ok("eth0 gateway", e.gateway))
        rule_run("busybox ip route add default dev eth0 via %s table 230", e.gateway);

    // sys_talk_net picks the role. At 0, wlan0 gets prefs 10001 and 10002 and no default route, so
    // eth0's 9001 and 9002 are matched first. At 1, a default via wlan0 and prefs 8001 and 8002
    // put Wi-Fi ahead of eth0, since lower prefs are looked up first.
    if (w.usable && rule_ip_ok("wlan0 netmask", w.mask)) {
        rule_run("busybox ifconfig wlan0 %s netmask %s up", w.ip, w.mask);
        char wsub[SYS_NET_SUB_TEXT];
        rule_subnet(w.ip, w.mask, 32, wsub);
        rule_run("busybox ip route add %s dev wlan0 src %s table 250", wsub, w.ip);
        if (sys_talk_net == 0) {
            rule_run("busybox ip rule add from %s table 250 pref 10001", w.ip);
            rule_run("busybox ip rule add to %s table 250 pref 10002", wsub);
        } else if (sys_talk_net == 1) {
            if (rule_ip_ok("wlan0 gateway", w.gateway))
                rule_run("busybox ip route add default dev wlan0 via %s table 250", w.gateway);
            rule_run("busybox ip rule add from %s table 250 pref 8001", w.ip);
            rule_run("busybox ip rule add to %s table 250 pref 8002", wsub);
        }
    } else if (!w.usable && wlan0_connected == 1 && sys_sdk <= 23) {
        sys_wifi_rule_stop();
        sys_msleep(WIFI_DOWN_PAUSE_MS);
    }
}

// What an attempt without eth0's set does before the next one, by platform.
void rule_no_eth0(bool dhcp)
{
    int cpu = sys_cpu();
    // SDK 23 exactly, SDK above 23 on an RK3368_10 or X10, and SDK below 23 each take a branch;
    // other CPUs above SDK 23 do nothing between attempts.
    if (sys_sdk == 23) {
        sys_wifi_rule_stop();
        if (dhcp) {
            // The DHCP query runs with /system writable; the 3 s pause follows only when it found
            // a router.
            vesko_system("mount -o remount,rw /system", MOUNT_LIMIT_MS);
            if (get_dhcp_ip_gateway() == 0)
                sys_msleep(DHCP_SETTLE_MS);
        }
        vesko_system("mount -o remount,r /system", MOUNT_LIMIT_MS);
    } else if (sys_sdk > 23 && cpu == SYS_RK3368_10) {
        sys_wifi_rule_stop();
    } else if (sys_sdk > 23 && cpu == SYS_X10) {
        sys_wifi_rule_stop();
        sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 down");
        sys_msleep(SYS_NET_RULE_GAP_MS);
        sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 up");
        sys_msleep(SYS_NET_RULE_GAP_MS);
        sys_msleep(X10_SETTLE_MS);
    } else if (sys_sdk < 23) {
        sys_wifi_rule_stop();
        sys_msleep(OLD_SDK_PAUSE_MS);
    }
}

void rule_write_eth1(const char* ip)
{
    StatusFile::write(SYS_NET_ETH1_FILE, ip, SYS_STATUS_FILE_MODE);
}

} // namespace

// Each "default via" line sets the gateway (up to 63 characters) and every other line is offered
// to sys_net_line_netmask, so a later line overrides an earlier one.
int sys_net_wifi_table(const char* output, char* mask, char* gateway)
{
    char found_mask[SYS_NET_TEXT] = "";
    char found_gateway[SYS_NET_TEXT] = "";
    sys_net_each_line(output, [&](const char* line) {
        if (strstr(line, "default via") != nullptr) {
            char token[SYS_NET_TEXT];
            if (sscanf(line, "default via %63[^ ]", token) == 1)
                memcpy(found_gateway, token, sizeof(token));
        } else {
            char m[VESKO_IPV4_TEXT];
            if (sys_net_line_netmask(line, m) == 0)
                memcpy(found_mask, m, sizeof(m));
        }
        return false;
    });
    // Both values must be found; on failure mask and gateway are left untouched.
    if (found_mask[0] == 0 || found_gateway[0] == 0)
        return -1;
    // The caller's mask buffer must hold VESKO_IPV4_TEXT bytes, its gateway buffer SYS_NET_TEXT.
    memcpy(mask, found_mask, VESKO_IPV4_TEXT);
    memcpy(gateway, found_gateway, SYS_NET_TEXT);
    return 0;
}

void ip_rule_stop()
{
    // Clears tables 210, 230 and 250, then all routes and the rule list, including the connected
    // routes that rule_eth0 no longer relies on.
    sys_net_run("busybox ip route flush table 210");
    sys_net_run("busybox ip route flush table 230");
    sys_net_run("busybox ip route flush table 250");
    sys_net_run("busybox ip route flush all");
    sys_net_run("busybox ip rule flush");
}

void ip_rule_start(const char* dev)
{
    // The name goes into command lines and property names: nothing but a name passes.
    if (!vesko_text_is_ifname(dev)) {
        fprintf(stderr, "ip_rule_start refused dev [%s]\n", dev ? dev : "");
        return;
    }
    ip_rule_stop();

    eth0_set e;
    rule_eth0(&e);
    bool ip_ok = rule_ip_ok("eth0 address", e.ip);
    bool mask_ok = rule_ip_ok("eth0 netmask", e.mask);
    char sub[SYS_NET_SUB_TEXT];
    if (ip_ok && mask_ok) {
        rule_subnet(e.ip, e.mask, 32, sub);
        rule_run("busybox ip route add %s dev eth0 src %s table 210", sub, e.ip);
    }
    if (ip_ok)
        rule_run("busybox ip rule add from %s table 210 pref 9011", e.ip);
    if (ip_ok && mask_ok) {
        // With sys_tsl, the to-rule for eth0's subnet widens to at most /16, while the table 210
        // route above stays at the interface's own prefix.
        rule_subnet(e.ip, e.mask, sys_tsl ? TSL_PREFIX_MAX : 32, sub);
        rule_run("busybox ip rule add to %s table 210 pref 9012", sub);
    }
    if (rule_ip_ok("eth0 gateway", e.gateway))
        rule_run("busybox ip route add default via %s dev eth0 table 210", e.gateway);

    char local[SYS_PROPERTY_VALUE_MAX];
    char gateway[SYS_PROPERTY_VALUE_MAX];
    char dns[SYS_PROPERTY_VALUE_MAX];
    char usub[SYS_PROPERTY_VALUE_MAX + 4] = "";
    bool local_ok;
    // A ppp uplink is point-to-point: only its peer, as a /32, is routed on the link; other
    // uplinks use the lease the DHCP client recorded.
    if (strstr(dev, "ppp") != nullptr) {
        rule_property("net.%s.local-ip", dev, local);
        rule_property("net.%s.remote-ip", dev, gateway);
        rule_property("net.%s.dns1", dev, dns);
        local_ok = rule_ip_ok("uplink address", local);
        if (rule_ip_ok("uplink peer", gateway))
            snprintf(usub, sizeof(usub), "%s/32", gateway);
    } else {
        char mask[SYS_PROPERTY_VALUE_MAX];
        rule_property("dhcp.%s.ipaddress", dev, local);
        rule_property("dhcp.%s.gateway", dev, gateway);
        rule_property("dhcp.%s.mask", dev, mask);
        rule_property("dhcp.%s.dns1", dev, dns);
        local_ok = rule_ip_ok("uplink address", local);
        if (local_ok && rule_ip_ok("uplink netmask", mask))
            rule_subnet(local, mask, 32, usub);
    }
    if (local_ok && usub[0] != 0)
        rule_run("busybox ip route add %s dev %s src %s table 230", usub, dev, local);
    if (local_ok)
        rule_run("busybox ip rule add from %s table 230 pref 9031", local);
    // This catch-all at pref 9032 comes after eth0's 9011 and 9012, so only traffic not meant for
    // eth0 goes to the uplink's table 230.
    sys_net_run("busybox ip rule add to 0.0.0.0/0 table 230 pref 9032");
    if (rule_ip_ok("uplink gateway", gateway))
        rule_run("busybox ip route add default via %s dev %s table 230", gateway, dev);

    // A missing DNS server or one that is not an address falls back to SYS_NET_FALLBACK_DNS.
    if (dns[0] == 0 || !rule_ip_ok("uplink DNS server", dns))
        snprintf(dns, sizeof(dns), "%s", SYS_NET_FALLBACK_DNS);
    rule_run("ndc resolver setnetdns %s \"\" %s", dev, dns);
    rule_run("setprop net.dns1 %s", dns);
    // The eth1 file holds the uplink's address or is removed; a file that is already absent is not
    // reported.
    if (local_ok)
        rule_write_eth1(local);
    else if (unlink(SYS_NET_ETH1_FILE) != 0 && errno != ENOENT)
        perror("ip_rule_start " SYS_NET_ETH1_FILE);
}

void sys_wifi_rule_stop()
{
    // Takes out only what rule_build adds. Table 210 and prefs 9011 to 9032 from ip_rule_start
    // stay, though table 230's routes, which ip_rule_start also fills, are flushed here.
    sys_net_run("busybox ip route flush table 230");
    sys_net_run("busybox ip rule del pref 9001");
    sys_net_run("busybox ip rule del pref 9002");
    sys_net_run("busybox ip route flush table 250");
    sys_net_run("busybox ip rule del pref 8001");
    sys_net_run("busybox ip rule del pref 8002");
    sys_net_run("busybox ip rule del pref 10001");
    sys_net_run("busybox ip rule del pref 10002");
}

void sys_wifi_rule_start()
{
    // The dropped build still ends its request, as a failed one does: otherwise every
    // later request without force would wait for it for ever.
    if (sys_wifi_rule_start_retry_count >= sys_wifi_rule_start_max_retries) {
        sys_wifi_rule_start_retry_count = 0;
        sys_talk_net_done = 1;
        sys_talk_net = -1;
        return;
    }
    // While this is non-zero, sys_net_rule_set only marks rule_change_waitting and returns.
    wifi_rule_executing++;
    // Two attempts, with rule_no_eth0's platform step after each one that found no usable eth0.
    for (int attempt = 0; attempt < 2; attempt++) {
        eth0_set e;
        rule_eth0(&e);
        // With DHCP the interface's own values are addresses already; from the settings
        // a text that is not one counts as missing.
        bool has_eth0 = e.dhcp ? (e.ip[0] != 0 && e.mask[0] != 0) : rule_ip_ok("eth0 address", e.ip);
        wifi_set w;
        rule_wifi(&w);
        if (has_eth0) {
            rule_build(e, w);
            sys_talk_net_done = 1;
            sys_wifi_rule_start_retry_count = 0;
            wifi_rule_executing = 0;
            return;
        }
        rule_no_eth0(e.dhcp);
    }
    // Both attempts failed. Setting sys_talk_net to -1 makes the next request differ from it, and
    // the retry count grows until the dropped build at the top resets it.
    int cpu = sys_cpu();
    if (cpu == SYS_A33 || cpu == SYS_A33_6) {
        sys_net_run("busybox ifconfig eth0 down");
        sys_msleep(A33_BOUNCE_MS);
        sys_net_run("busybox ifconfig eth0 up");
    }
    sys_talk_net_done = 1;
    sys_talk_net = -1;
    wifi_rule_executing = 0;
    sys_wifi_rule_start_retry_count++;
}

void sys_net_rule_set(int talk_net, int has_wlan0, int force)
{
    time_t now = time(nullptr);
    // labs lets a clock set backwards still be measured. last_call_time moves on for every call
    // that passes, including those dropped as unchanged just below.
    if (labs(long(now - last_call_time)) <= SYS_NET_RULE_SET_MIN_S) {
        printf("Too soon! Please wait before calling this method again.\n");
        return;
    }
    last_call_time = now;
    if (has_wlan0 == wlan0_connected && talk_net == sys_talk_net && force == 0)
        return;
    // wlan0's state is recorded even when the build is then deferred or skipped.
    wlan0_connected = has_wlan0;
    if (wifi_rule_executing != 0 || sys_eth0_reset != 0) {
        rule_change_waitting = 1;
        return;
    }
    // Without force, a build waits for the previous one to end; when wlan0 is gone, it also needs
    // talk_net to change.
    if (force == 0) {
        if (has_wlan0 != 0 && sys_talk_net_done != 1)
            return;
        if (has_wlan0 == 0 && (sys_talk_net_done != 1 || talk_net == sys_talk_net))
            return;
    }
    // Marks a build as running; sys_wifi_rule_start sets it back to 1 on every return.
    sys_talk_net_done = 0;
    rule_change_waitting = 0;
    sys_talk_net = talk_net;
    sys_wifi_rule_stop();
    sys_msleep(SYS_NET_RULE_GAP_MS);
    sys_wifi_rule_start();
}
