/*
 * Watches ARP traffic for address conflicts and announces this terminal. A detached thread waits
 * for eth0, opens a pcap capture filtered to ARP and passes each frame to ipwd_analyse. That
 * function compares the sender with the addresses of eth0, eth1, wlan0 and usb0, which are read
 * again for every frame. A foreign MAC using one of the terminal's own IPs is reported to the UI
 * and restarts announcing. eth0's MAC seen with a foreign IP triggers sys_mac_reset at most once
 * per IPWD_MAC_CHANGE_GAP_S. A discovery payload behind the ARP body is posted as a query, and
 * otherwise an ONU-encoded target may be signalled. ipwd_process sends gratuitous ARP while
 * ipwd_conflict is 1.
 */
#include "ipwatchd.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <libnet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VeskoMisc.h"
#include "__sys.h"
#include "dmsg.h"
#include "dxml.h"
#include "sys_net.h"

// ipwd_conflict is 1 while announcements continue, ipwd_error counts the announcements sent, and
// ipwd_ts is the time of the last one; starting at 1 begins announcing at startup.
std::atomic<int> ipwd_conflict{1};
std::atomic<int> ipwd_error{0};
std::atomic<time_t> ipwd_ts{0};
// The capture handle is set by the capture thread once the capture opens.
pcap_t* h_pcap = nullptr;

namespace {

// Stands in the place of an address that cannot be read, so that comparisons against it never
// match a formatted address.
const char k_err[] = "err";

void ip_text(const uint8_t* p, char* out)
{
    snprintf(out, IPWD_IP_TEXT, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
}

void mac_text(const uint8_t* p, char* out)
{
    snprintf(out, IPWD_MAC_TEXT, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
}

// An interface's address and MAC, each "err" when it cannot be read.
struct ipwd_dev {
    char ip[IPWD_IP_TEXT];
    char mac[IPWD_MAC_TEXT];
};

void devinfo_or_err(const char* dev, ipwd_dev* out)
{
    // The IP and the MAC are read separately, so that a failure on one still fills the other.
    if (__ipwd_devinfo(dev, out->ip, nullptr) != 0)
        snprintf(out->ip, sizeof(out->ip), "%s", k_err);
    if (__ipwd_devinfo(dev, nullptr, out->mac) != 0)
        snprintf(out->mac, sizeof(out->mac), "%s", k_err);
}

// Address and MAC of eth0, else of wlan0; the interface used, or null.
const char* own_address(char* ip, char* mac)
{
    // eth0 is tried first.
    static const char* const devs[] = {"eth0", "wlan0"};
    for (const char* dev : devs)
        if (__ipwd_devinfo(dev, ip, mac) == 0)
            return dev;
    return nullptr;
}

void post_query(const char* ip, const char* id)
{
    dxml body;
    body.setText("/params/ip", ip);
    body.setText("/params/id", id);
    dmsg msg;
    msg.request(IPWD_QUERY_PATH, body.data());
}

void post_query2(const char* ip, int data)
{
    dxml body;
    body.setText("/params/ip", ip);
    body.setInt("/params/data", data);
    dmsg msg;
    msg.request(IPWD_QUERY2_PATH, body.data());
}

// Only frames of ARP for IPv4 over Ethernet hold the address block where it is read;
// anything shorter than the block, or laid out otherwise, is not looked at.
bool frame_usable(const struct pcap_pkthdr* header, const u_char* packet)
{
    // The frame must reach IPWD_DISCOVER_AT, the end of the ARP body, before any field is read.
    if (header == nullptr || packet == nullptr || header->caplen < IPWD_DISCOVER_AT)
        return false;
    uint16_t protocol = uint16_t(packet[IPWD_COOKED_PROTOCOL] << 8 | packet[IPWD_COOKED_PROTOCOL + 1]);
    return protocol == ETHERTYPE_ARP && packet[IPWD_ARP_HLEN] == IPWD_MAC_LEN && packet[IPWD_ARP_PLEN] == IPWD_IP_LEN;
}

// The capture sees the terminal's own frames leave as well: they are no evidence of
// another device, and no signal of another terminal.
bool frame_outgoing(const u_char* packet)
{
    // The cooked header's packet type field marks frames that this host sent.
    return uint16_t(packet[IPWD_COOKED_TYPE] << 8 | packet[IPWD_COOKED_TYPE + 1]) == IPWD_COOKED_OUTGOING;
}

// The capture thread's last MAC change for a clash, and whether a clash in its window
// has been logged.
bool mac_changed = false;
// These are used only on the capture thread: the time of the last reset, and whether a repeat
// within the window has been logged.
time_t mac_changed_at = 0;
bool mac_clash_logged = false;

// Another device with eth0's MAC: a new MAC, unless one was taken within the window.
void mac_clash(const char* sip, const char* smac, const char* dip, const char* dmac)
{
    time_t now = time(nullptr);
    // labs makes a clock step backwards also count as inside the window. A second clash inside it
    // keeps the MAC and is logged once.
    if (mac_changed && labs(long(now - mac_changed_at)) < IPWD_MAC_CHANGE_GAP_S) {
        if (!mac_clash_logged)
            fprintf(stderr, "MAC Conflict: S:%s-%s D:%s-%s again within %d s, MAC kept\n", sip, smac, dip, dmac,
                    int(IPWD_MAC_CHANGE_GAP_S));
        mac_clash_logged = true;
        return;
    }
    fprintf(stderr, "MAC Conflict: S:%s-%s D:%s-%s\n", sip, smac, dip, dmac);
    mac_changed = true;
    mac_changed_at = now;
    mac_clash_logged = false;
    sys_mac_reset();
}

void onu_signal(const uint8_t* tpa)
{
    if (sys.getTalkOnuArp() == 0)
        return;
    uint8_t mac[6];
    uint8_t mask[4];
    // This needs an eth0 mask whose last two bytes are zero and a target third byte of at least
    // 16, meaning a nonzero high nibble as ipwd_discover_target always writes. For example, tpa[2]
    // = 0x35 posts third byte 5 with data 3.
    if (local_if_mac("eth0", mac, mask) != 0 || mask[2] != 0 || mask[3] != 0 || tpa[2] < 16)
        return;
    uint8_t addr[4] = {tpa[0], tpa[1], uint8_t(tpa[2] & 0x0F), tpa[3]};
    char ip[IPWD_IP_TEXT];
    ip_text(addr, ip);
    post_query2(ip, tpa[2] >> 4);
}

void* ipwd_thread(void*)
{
    ipwd_start_wait();
    h_pcap = ipwd_capture_open();
    if (h_pcap == nullptr)
        return nullptr;
    // A count of -1 loops until an error or a break.
    if (pcap_loop(h_pcap, -1, ipwd_analyse, nullptr) == -1)
        fprintf(stderr, "ipwatchd pcap_loop %s\n", pcap_geterr(h_pcap));
    return nullptr;
}

} // namespace

int __ipwd_devinfo(const char* p_dev, char* p_ip, char* p_mac)
{
    struct ifreq ifr;
    // The name must fit with its NUL in ifr_name, so the strcpy calls below stay in bounds.
    if (p_dev == nullptr || strlen(p_dev) >= sizeof(ifr.ifr_name))
        return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "Could not open socket\n");
        return -1;
    }
    // -1 if either requested value fails, though the other may still have been filled.
    int rc = 0;
    if (p_ip) {
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, p_dev);
        if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
            struct sockaddr_in a;
            memcpy(&a, &ifr.ifr_addr, sizeof(a));
            uint8_t o[4];
            memcpy(o, &a.sin_addr.s_addr, 4);
            ip_text(o, p_ip);
        } else {
            rc = -1;
        }
    }
    if (p_mac) {
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, p_dev);
        if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0) {
            uint8_t m[6];
            memcpy(m, ifr.ifr_hwaddr.sa_data, IPWD_MAC_LEN);
            mac_text(m, p_mac);
        } else {
            rc = -1;
        }
    }
    close(s);
    return rc;
}

int ipwd_notify(int result, const char* ip, const char* mac)
{
    // With a forced IP nothing is reported or reset, and 0 is returned.
    if (sys_ip_force() != 0)
        return 0;
    // A conflict turns announcing back on, with the count starting again from 0.
    if (result != 0) {
        ipwd_conflict = 1;
        ipwd_error = 0;
    }
    dxml body;
    body.setInt("/params/result", result);
    if (ip)
        body.setText("/params/ip", ip);
    if (mac)
        body.setText("/params/mac", mac);
    dmsg msg;
    return msg.request(IPWD_UI_PATH, body.data());
}

void ipwd_analyse(u_char*, const struct pcap_pkthdr* header, const u_char* packet)
{
    if (!frame_usable(header, packet) || frame_outgoing(packet))
        return;
    char sip[IPWD_IP_TEXT], smac[IPWD_MAC_TEXT], dip[IPWD_IP_TEXT], dmac[IPWD_MAC_TEXT];
    mac_text(packet + IPWD_S_ARP_HEADER, smac);
    ip_text(packet + IPWD_SPA, sip);
    mac_text(packet + IPWD_THA, dmac);
    ip_text(packet + IPWD_TPA, dip);

    ipwd_dev eth0, eth1, wlan0, usb0;
    devinfo_or_err("eth0", &eth0);
    devinfo_or_err("eth1", &eth1);
    devinfo_or_err("wlan0", &wlan0);
    devinfo_or_err("usb0", &usb0);

    // Frames sent from the terminal's other interfaces are ignored.
    if (strcmp(smac, eth1.mac) == 0 || strcmp(smac, wlan0.mac) == 0 || strcmp(smac, usb0.mac) == 0)
        return;
    // Probes with an unset address are skipped.
    if (strcmp(sip, "0.0.0.0") == 0 || strcmp(dip, "0.0.0.0") == 0)
        return;

    if (strcmp(sip, eth0.ip) == 0 && strcmp(smac, eth0.mac) != 0) {
        fprintf(stderr,
                "MAC address %s causes IP conflict with address %s set on interface %s - passive mode - reply "
                "not sent\n",
                smac, eth0.ip, "eth0");
        ipwd_notify(1, eth0.ip, smac);
        return;
    }
    if (strcmp(sip, wlan0.ip) == 0 && strcmp(smac, eth0.mac) != 0) {
        fprintf(stderr,
                "MAC address %s causes IP conflict with address %s set on interface %s - passive mode - reply "
                "not sent\n",
                smac, wlan0.ip, "wlan0");
        ipwd_notify(1, wlan0.ip, smac);
        return;
    }
    // eth0's MAC carrying an IP that none of the interfaces hold means another device shares the
    // MAC.
    if (strcmp(smac, eth0.mac) == 0 && strcmp(sip, eth0.ip) != 0 && strcmp(sip, eth1.ip) != 0 &&
        strcmp(sip, wlan0.ip) != 0 && strcmp(sip, usb0.ip) != 0) {
        mac_clash(sip, smac, dip, dmac);
        return;
    }

    if (header->caplen >= IPWD_DISCOVER_AT + IPWD_DISCOVER_SIZE) {
        arp_discover_t d;
        // The payload is copied out before use, so that the fields are read without unaligned
        // access.
        memcpy(&d, packet + IPWD_DISCOVER_AT, sizeof(d));
        // The little-endian header written by ipwd_discover_payload tells a discovery payload
        // apart from padding.
        if (le16toh(d.header) == IPWD_DISCOVER_HEADER) {
            char id[24];
            // The identifier is turned back into the signed decimal text it was parsed from.
            snprintf(id, sizeof(id), "%lld", (long long)int64_t(le64toh(uint64_t(d.id))));
            char ip[IPWD_IP_TEXT];
            ip_text(d.ip, ip);
            post_query(ip, id);
            fprintf(stderr, "arp query for: %s %s %s\n", id, ip, dip);
            return;
        }
    }
    onu_signal(packet + IPWD_TPA);
}

int ipwd_genarp(const char* dev, arp_args_t* args)
{
    struct in_addr sip, dip;
    if (args->sip == nullptr || inet_pton(AF_INET, args->sip, &sip) != 1) {
        fprintf(stderr, "Unable to convert source IP address %s\n", args->sip ? args->sip : "");
        return -1;
    }
    if (args->dip == nullptr || inet_pton(AF_INET, args->dip, &dip) != 1) {
        fprintf(stderr, "Unable to convert destination IP address %s\n", args->dip ? args->dip : "");
        return -1;
    }
    uint8_t smac[6], dmac[6];
    struct {
        const char* text;
        uint8_t* out;
        const char* what;
    } macs[] = {{args->smac, smac, "source"}, {args->dmac, dmac, "destination"}};
    // libnet_hex_aton allocates, so the result is freed on both the failing and the succeeding
    // path.
    for (auto& m : macs) {
        int len = 0;
        uint8_t* bytes = nullptr;
        if (m.text != nullptr && vesko_text_is_mac(m.text))
            bytes = libnet_hex_aton(m.text, &len);
        if (bytes == nullptr || len != IPWD_MAC_LEN) {
            free(bytes);
            fprintf(stderr, "Unable to convert %s MAC address %s\n", m.what, m.text ? m.text : "");
            return -1;
        }
        memcpy(m.out, bytes, IPWD_MAC_LEN);
        free(bytes);
    }
    // Any op other than a request is sent as a reply.
    if (args->op != IPWD_OP_REQUEST)
        args->op = IPWD_OP_REPLY;

    char err[LIBNET_ERRBUF_SIZE];
    err[0] = 0;
    libnet_t* l = libnet_init(LIBNET_LINK_ADV, dev, err);
    if (l == nullptr) {
        fprintf(stderr, "Unable to initialize libnet1 - %s\n", err);
        return -1;
    }
    uint8_t tha[6];
    memcpy(tha, dmac, IPWD_MAC_LEN);
    // A broadcast request is gratuitous: the ARP target hardware address is zeroed while the
    // Ethernet destination stays broadcast.
    if (args->op == IPWD_OP_REQUEST && strcasecmp(args->dmac, IPWD_BROADCAST_MAC) == 0) {
        int len = 0;
        uint8_t* zero = libnet_hex_aton("00:00:00:00:00:00", &len);
        if (zero == nullptr || len != IPWD_MAC_LEN) {
            free(zero);
            fprintf(stderr, "Unable to convert destination MAC address for gratuitous ARP request\n");
            libnet_destroy(l);
            return -1;
        }
        memcpy(tha, zero, IPWD_MAC_LEN);
        free(zero);
    }
    int rc = -1;
    // libnet builds from the top layer down, so the ARP header comes before Ethernet; a payload
    // follows the ARP body.
    if (libnet_build_arp(ARPHRD_ETHER, ETHERTYPE_IP, IPWD_MAC_LEN, IPWD_IP_LEN, uint16_t(args->op), smac,
                         reinterpret_cast<const uint8_t*>(&sip.s_addr), tha,
                         reinterpret_cast<const uint8_t*>(&dip.s_addr), args->payload,
                         args->payload ? args->payload_s : 0, l, 0) == -1)
        fprintf(stderr, "Unable to build ARP header: %s\n", libnet_geterror(l));
    else if (libnet_build_ethernet(dmac, smac, ETHERTYPE_ARP, nullptr, 0, l, 0) == -1)
        fprintf(stderr, "Unable to build ethernet header: %s\n", libnet_geterror(l));
    else if (libnet_write(l) == -1)
        fprintf(stderr, "Unable to send packet: %s\n", libnet_geterror(l));
    else
        rc = 0;
    // The handle is freed on every path after libnet_init succeeds, and rc is 0 only when the
    // write succeeded.
    libnet_destroy(l);
    return rc;
}

int ipwatchd_garp()
{
    char ip[IPWD_IP_TEXT], mac[IPWD_MAC_TEXT];
    int rc = __ipwd_devinfo("eth0", ip, mac);
    if (rc != 0)
        return rc;
    // Sender and target IP are both this interface's own address.
    arp_args_t args = {ip, mac, ip, IPWD_BROADCAST_MAC, IPWD_OP_REQUEST, nullptr, 0};
    return ipwd_genarp("eth0", &args);
}

void ipwd_discover_payload(const char* id, const uint8_t ip[4], uint8_t out[IPWD_DISCOVER_SIZE])
{
    arp_discover_t d;
    d.header = htole16(IPWD_DISCOVER_HEADER);
    // strtoll gives 0 for text that is not numeric; the value is stored little-endian.
    d.id = int64_t(htole64(uint64_t(strtoll(id ? id : "", nullptr, 10))));
    memcpy(d.ip, ip, sizeof(d.ip));
    memcpy(out, &d, sizeof(d));
}

void ipwd_discover_target(const char* id, const uint8_t ip[4], const uint8_t mask[4], int onu, uint8_t target[4])
{
    memcpy(target, ip, 4);
    // Without ONU mode, or with a mask narrower than /16, the target is .254 in the own subnet.
    if (onu == 0 || mask[2] != 0 || mask[3] != 0) {
        target[3] = 254;
        return;
    }
    // The fourth and third characters from the end; those a short identifier lacks are
    // left out.
    size_t n = id ? strlen(id) : 0;
    char two[3] = {0, 0, 0};
    int k = 0;
    // For "12345678" these are '5' and '6', so v = 56 and 56 % 15 + 1 = 12; with ip[2] = 3,
    // target[2] = 0xC3. For "7", v = 0 and the nibble is 1.
    for (size_t back = 4; back >= 3; back--)
        if (n >= back)
            two[k++] = id[n - back];
    int v = abs(atoi(two));
    target[2] = uint8_t((((v % 15) + 1) << 4) | (ip[2] & 0x0F));
}

void ipwatchd_garp_discover(const char* id)
{
    // A request without an identifier has nothing to announce.
    if (id == nullptr)
        return;
    char ip[IPWD_IP_TEXT], mac[IPWD_MAC_TEXT];
    const char* dev = own_address(ip, mac);
    if (dev == nullptr) {
        fprintf(stderr, "Unable to get IP and MAC address of eth0 and wlan0\n");
        return;
    }
    uint8_t own[4];
    struct in_addr a;
    if (inet_pton(AF_INET, ip, &a) != 1)
        return;
    memcpy(own, &a.s_addr, 4);
    uint8_t payload[IPWD_DISCOVER_SIZE];
    ipwd_discover_payload(id, own, payload);

    uint8_t hw[6];
    uint8_t mask[4] = {255, 255, 255, 255};
    // An unreadable mask falls back to all ones, which gives the .254 target.
    if (local_if_mac(dev, hw, mask) != 0)
        memset(mask, 255, sizeof(mask));
    uint8_t target[4];
    ipwd_discover_target(id, own, mask, sys.getTalkOnuArp(), target);
    char dip[IPWD_IP_TEXT];
    ip_text(target, dip);

    arp_args_t args = {ip, mac, dip, IPWD_BROADCAST_MAC, IPWD_OP_REQUEST, payload, IPWD_DISCOVER_SIZE};
    ipwd_genarp("eth0", &args);
}

void ipwd_process()
{
    // Runs only while eth0 is up and announcing is on.
    if (sys_net_eth0 != 1 || ipwd_conflict != 1)
        return;
    time_t now = time(nullptr);
    // At most one send per IPWD_ANNOUNCE_GAP_S; llabs makes a clock step backwards allow a send
    // instead of stalling.
    if (llabs((long long)now - (long long)ipwd_ts.load()) <= IPWD_ANNOUNCE_GAP_S)
        return;
    ipwd_ts = now;
    // On the due call after IPWD_ANNOUNCE_COUNT sends, announcing stops and the UI is told result
    // 0, yet this call still sends.
    if (++ipwd_error > IPWD_ANNOUNCE_COUNT) {
        ipwd_conflict = 0;
        ipwd_error = 0;
        ipwd_notify(0, nullptr, nullptr);
    }
    ipwatchd_garp();
}

void ipwd_start_wait()
{
    // If eth0 never comes up, the wait simply ends and the capture starts anyway.
    for (int i = 0; i < IPWD_START_WAITS; i++) {
        wall_clock_wait_ms(IPWD_START_WAIT_MS, IPWD_START_POLL_MS);
        if (sys_net_eth0 == 1) {
            wall_clock_wait_ms(IPWD_START_SETTLE_MS, IPWD_START_POLL_MS);
            return;
        }
    }
}

pcap_t* ipwd_capture_open()
{
    char err[PCAP_ERRBUF_SIZE];
    err[0] = 0;
    // Frames are handed over as they arrive: with a read time-out of 0 alone, newer
    // kernels keep them in the capture ring until a whole block of it is full.
    pcap_t* p = pcap_create(nullptr, err);
    // A null device captures on all interfaces with Linux cooked headers, which frame_usable and
    // frame_outgoing parse; promiscuous mode is off.
    if (p != nullptr && (pcap_set_snaplen(p, IPWD_SNAPLEN) != 0 || pcap_set_promisc(p, 0) != 0 ||
                         pcap_set_timeout(p, 0) != 0 || pcap_set_immediate_mode(p, 1) != 0 ||
                         pcap_activate(p) < 0)) {
        // The error text is copied before pcap_close frees the handle that owns it.
        snprintf(err, sizeof(err), "%s", pcap_geterr(p));
        pcap_close(p);
        p = nullptr;
    }
    if (p == nullptr) {
        fprintf(stderr, "Unable to create packet capture object - %s\n", err);
        return nullptr;
    }
    struct bpf_program prog;
    if (pcap_compile(p, &prog, "arp", 0, 0) == -1) {
        fprintf(stderr, "Unable to compile packet capture filter - %s\n", pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    int rc = pcap_setfilter(p, &prog);
    // The compiled program can be freed once it is set, whether or not setting it succeeded.
    pcap_freecode(&prog);
    if (rc == -1) {
        fprintf(stderr, "Unable to set packet capture filter - %s\n", pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    return p;
}

int ipwatchd_start()
{
    pthread_t t;
    int rc = pthread_create(&t, nullptr, ipwd_thread, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("ipwatchd_start pthread_create");
        return 0;
    }
    pthread_setname_np(t, "ipwatchd");
    // The thread runs detached, and its handle is not kept.
    pthread_detach(t);
    return 0;
}
