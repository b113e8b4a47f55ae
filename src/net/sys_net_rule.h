#pragma once

// Policy routing: the uplink rule set (eth0's LAN in table 210, the uplink for
// everything else in table 230) and the Ethernet/Wi-Fi rule set (eth0 in table 230,
// Wi-Fi in table 250, placed before or after eth0 by the talk network).

// Used when the uplink names no DNS server: Quad9's public resolver, reachable
// worldwide over any uplink and answering without filtering by client.
#define SYS_NET_FALLBACK_DNS "9.9.9.9"
// The uplink's address, for the other applications.
#define SYS_NET_ETH1_FILE "/var/etc/eth1"

enum {
    SYS_NET_RULE_GAP_MS = 200,  // between taking a rule set down and building it again
    // Talk-network requests this close (in seconds, or closer) to the last one taken
    // are refused.
    SYS_NET_RULE_SET_MIN_S = 1,
};

void ip_rule_stop();
void ip_rule_start(const char* dev);
void sys_wifi_rule_stop();
void sys_wifi_rule_start();
void sys_net_rule_set(int talk_net, int has_wlan0, int force);

// The netmask and gateway of the platform's Wi-Fi table in its listing: a "default
// via" line gives the gateway, every other line a netmask (the last one wins). Returns
// 0 when both were found, -1 otherwise; mask holds VESKO_IPV4_TEXT bytes and gateway
// SYS_NET_TEXT.
int sys_net_wifi_table(const char* output, char* mask, char* gateway);
