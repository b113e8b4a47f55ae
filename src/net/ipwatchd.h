#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "vesko_text.h"

// libpcap's header is kept out of the daemon's other units: it brings netdb.h, whose
// h_addr macro would rename their fields.
struct pcap;
struct pcap_pkthdr;

// IP conflict watch: every ARP frame the terminal sees, on any interface, is checked
// for another device that uses one of its addresses (reported to the user interface;
// the terminal stays passive and does not defend the address) or eth0's MAC (eth0 then
// takes a new MAC). After start and after each clash eth0's address is announced with
// gratuitous ARP for about 30 s and the clash then reported as cleared. Terminals also
// signal each other through ARP: a discovery request with an identifier and the
// sender's address behind the ARP fields, and on /16 networks a number in the high
// four bits of the target address's third octet. Both go to the talk application.

enum {
    IPWD_IP_TEXT = VESKO_IPV4_TEXT,     // dotted address and terminator
    IPWD_MAC_TEXT = VESKO_MAC_TEXT + 1, // "xx:xx:xx:xx:xx:xx" and terminator
    IPWD_SNAPLEN = 1024,
    // Frames captured on all interfaces carry the 16-byte Linux cooked header; the ARP
    // fields follow it.
    IPWD_COOKED_HEADER = 16,
    IPWD_COOKED_TYPE = 0,       // the packet type, big-endian
    IPWD_COOKED_OUTGOING = 4,   // a frame this host sent
    IPWD_COOKED_PROTOCOL = 14,
    IPWD_ARP_HLEN = IPWD_COOKED_HEADER + 4,
    IPWD_ARP_PLEN = IPWD_COOKED_HEADER + 5,
    // The copied address block: sender MAC 6, sender address 4, target MAC 6, target
    // address 4 bytes.
    IPWD_S_ARP_HEADER = 24,
    IPWD_S_ARP_HEADER_SIZE = 20,
    IPWD_SPA = IPWD_S_ARP_HEADER + 6,
    IPWD_THA = IPWD_S_ARP_HEADER + 10,
    IPWD_TPA = IPWD_S_ARP_HEADER + 16,
    IPWD_DISCOVER_AT = IPWD_S_ARP_HEADER + IPWD_S_ARP_HEADER_SIZE,
    IPWD_MAC_LEN = 6,
    IPWD_IP_LEN = 4,
    IPWD_DISCOVER_SIZE = 14,
    IPWD_DISCOVER_HEADER = 0x4351,  // 'Q' then 'C' in little-endian order
    // Announcements: at least this long apart, and the clash is cleared with the third.
    IPWD_ANNOUNCE_GAP_S = 9,
    IPWD_ANNOUNCE_COUNT = 2,
    // The capture waits for eth0's MAC before it opens: up to four waits of 10 s, and
    // 5 s more once the MAC is set. Measured on the wall clock.
    IPWD_START_WAITS = 4,
    IPWD_START_WAIT_MS = 10000,
    IPWD_START_SETTLE_MS = 5000,
    IPWD_START_POLL_MS = 100,
    // eth0's MAC is changed for a clash at most once in this many seconds: spoofed
    // frames in a stream would otherwise wear out the EEPROM and the flash.
    IPWD_MAC_CHANGE_GAP_S = 60,
};

enum {
    IPWD_OP_REQUEST = 1,
    IPWD_OP_REPLY = 2,
};

#define IPWD_UI_PATH "/ui/ipwatchd"
#define IPWD_QUERY_PATH "/talk/arp/query"
#define IPWD_QUERY2_PATH "/talk/arp/query2"
#define IPWD_BROADCAST_MAC "ff:ff:ff:ff:ff:ff"

// One frame to send.
struct arp_args_t {
    const char* sip;
    const char* smac;
    const char* dip;
    const char* dmac;
    int op;
    const uint8_t* payload;
    uint32_t payload_s;
};

// The discovery payload as it stands on the wire; multi-byte fields little-endian but
// the address, which is in network order.
#pragma pack(push, 1)
struct arp_discover_t {
    uint16_t header;
    int64_t id;
    uint8_t ip[4];
};
#pragma pack(pop)
static_assert(sizeof(arp_discover_t) == IPWD_DISCOVER_SIZE, "discovery payload size");
static_assert(offsetof(arp_discover_t, id) == 2 && offsetof(arp_discover_t, ip) == 10, "discovery payload layout");

// Shared by the capture thread, the server loop and the bus thread; single values, no
// order between them.
extern std::atomic<int> ipwd_conflict;
extern std::atomic<int> ipwd_error;
extern std::atomic<time_t> ipwd_ts;
extern struct pcap* h_pcap;

int ipwatchd_start();
void ipwd_process();
void ipwatchd_garp_discover(const char* id);
int ipwatchd_garp();
int ipwd_genarp(const char* dev, arp_args_t* args);
int __ipwd_devinfo(const char* p_dev, char* p_ip, char* p_mac);
void ipwd_analyse(u_char* args, const struct pcap_pkthdr* header, const u_char* packet);
int ipwd_notify(int result, const char* ip, const char* mac);

// The capture on all interfaces with the "arp" filter; null after the message.
struct pcap* ipwd_capture_open();
// The capture thread's wait for eth0's MAC before the capture opens.
void ipwd_start_wait();
// The discovery payload of id and the sender's address (four octets as written).
void ipwd_discover_payload(const char* id, const uint8_t ip[4], uint8_t out[IPWD_DISCOVER_SIZE]);
// The target address of a discovery request from ip under mask: ip's network .254, or
// with onu set on a /16 (or wider) network the number of id's fourth and third
// characters from its end in the high four bits of the third octet.
void ipwd_discover_target(const char* id, const uint8_t ip[4], const uint8_t mask[4], int onu, uint8_t target[4]);
