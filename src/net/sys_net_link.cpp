#include "sys_net_link.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <libusb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "__sys.h"
#include "__sys_at.h"
#include "dxml.h"
#include "StatusFile.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_net_rule.h"
#include "sys_uart.h"
#include "vesko_command.h"
#include "vesko_text.h"

namespace {

// Remounting the system partition waits for its writes.
const int MOUNT_LIMIT_MS = 10000;
// Copying the modem's PPP script.
const int COPY_LIMIT_MS = 3000;

// A time of last use, taken on its first use; due when more than limit seconds lie
// between it and now either way, so that a clock set back lets it expire as well.
struct net_timer {
    bool set = false;
    time_t at = 0;

    bool due(time_t now, long limit)
    {
        if (!set) {
            set = true;
            at = now;
        }
        return labs(long(now - at)) > limit;
    }
};

int eth1_ip = 0;
int eth0_ip = 0;
int eth_wifi = 0;
int wifi = 0;
time_t eth0_wait = 0;
net_timer w_ts;
net_timer detect_ts;
net_timer modem_ts;
net_timer usb0_ts;
// eth0's error counters' sum at the last alarm; 0 before it, as the kernel counts
// from the interface's start.
long errors_at_alarm = 0;

std::mutex modem_port_lock;
char modem_port[SYS_NET_AT_PORT];

bool has_ip(const char* dev)
{
    char ip[VESKO_IPV4_TEXT];
    return get_net_ip(dev, ip) == 0;
}

bool exists(const char* path)
{
    return access(path, F_OK) == 0;
}

void reset_request()
{
    sys_eth0_reset = 1;
    sys_talk_net = -1;
}

void wifi_rule_rebuild()
{
    sys_wifi_rule_stop();
    sys_msleep(SYS_NET_BOUNCE_MS);
    sys_wifi_rule_start();
}

// Reads a small file whole into buf (size bytes with the terminator); false when it
// cannot be opened.
bool read_small(const char* path, char* buf, size_t size)
{
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return false;
    size_t n = fread(buf, 1, size - 1, f);
    buf[n] = 0;
    fclose(f);
    return true;
}

// A kernel counter of eth0; def when it cannot be read.
long eth0_counter(const char* name, long def)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/class/net/eth0/statistics/%s", name);
    char text[32];
    if (!read_small(path, text, sizeof(text)))
        return def;
    char* end;
    long value = strtol(text, &end, 10);
    return end == text ? def : value;
}

void eth1_write_address(const char* ip)
{
    StatusFile::write(SYS_NET_ETH1_FILE, ip, SYS_STATUS_FILE_MODE);
}

void mac_check()
{
    if (!exists("/sys/class/net/eth0")) {
        if (sys_mode == SYS_PANEL)
            sys_eth0_reset = 1;
        return;
    }
    dxml doc;
    doc.loadFile(SYS_NET_XML);
    const char* mac = doc.getText("/net/mac");
    if (mac == nullptr) {
        sys_eth0_setup();
        sys_net_eth0 = 1;
        fprintf(stderr, "Warning: /net/mac not found in sys_net.xml\n");
        return;
    }
    if (strcmp(mac, get_mac_address().c_str()) != 0)
        sys_eth0_setup();
    // eth0 carries its configured MAC either way now, and the IP conflict watch may
    // announce it.
    sys_net_eth0 = 1;
}

void eth1_handle()
{
    char ip[VESKO_IPV4_TEXT];
    if (get_net_ip("eth1", ip) < 0) {
        if (!sys_eth1_running()) {
            if (sys_net_carrier("eth1", 1) != 0) {
                sys_net_run("ifconfig eth1 up");
                sys_net_run("start dhcpcd_eth1");
            }
            eth1_ip = 0;
        }
        unlink(SYS_NET_ETH1_FILE);
    } else if (eth1_ip == 0) {
        if (sys_sdk > 22) {
            ip_rule_start("eth1");
        } else {
            sys_net_run("stop dhcpcd_eth1");
            sys_msleep(SYS_NET_ETH1_STOP_MS);
            sys_net_run(SYS_NET_BUSYBOX " ip route del 2> /dev/null");
            sys_net_run(SYS_NET_BUSYBOX " ip route del 2> /dev/null");
            sys_net_run("start dhcpcd_eth1");
            eth1_write_address(ip);
        }
        eth1_ip = 1;
    }
    if (has_ip("eth0") && sys_net_carrier("eth0", 0) != 0) {
        if (eth0_ip == 0)
            reset_request();
        eth0_ip = 1;
    } else {
        eth0_ip = 0;
    }
}

void eth0_bounce()
{
    sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 down");
    sys_msleep(SYS_NET_BOUNCE_MS);
    sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 up");
    sys_msleep(SYS_NET_BOUNCE_MS);
}

// The Ethernet/Wi-Fi mode was switched off: eth0 gets its own address back.
void mode_off()
{
    dxml lan;
    lan.loadFile(SYS_LAN_XML);
    int dhcp = lan.getInt("/sys/lan/dhcp", 0);
    const char* configured = lan.getText("/sys/lan/ip");
    char ip[VESKO_IPV4_TEXT];
    bool read = get_net_ip("eth0", ip) == 0;
    bool bounce = (dhcp == 1 && read && configured != nullptr && strcmp(ip, configured) == 0) || !read ||
                  strcmp(ip, "0.0.0.0") == 0;
    if (bounce) {
        if (sys_sdk >= 23)
            sys_wifi_rule_stop();
        eth0_bounce();
        // The platform gives eth0 its address back once the link has come up again,
        // seconds after the bounce: until then a missing address is no fault, as after
        // a recovery cycle.
        eth0_wait = time(nullptr);
        return;
    }
    wifi_rule_rebuild();
    if (sys_sdk <= 23) {
        sys_msleep(SYS_NET_BOUNCE_MS);
        reset_request();
    }
}

// Wi-Fi has an address on a platform before SDK 23: eth0 is taken off the LAN's
// address and Wi-Fi carries the routing.
void wifi_up_old()
{
    if (wifi == 0) {
        sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 down");
        sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 0.0.0.0");
        sys_msleep(1000);
    }
    if (!has_ip("eth0")) {
        sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 up");
        dxml lan;
        lan.loadFile(SYS_LAN_XML);
        if (lan.getInt("/sys/lan/dhcp", 0) == 1) {
            vesko_system("mount -o remount,rw /system", MOUNT_LIMIT_MS);
            if (get_dhcp_ip_gateway() == 0)
                sys_msleep(SYS_NET_DHCP_SETTLE_MS);
            vesko_system("mount -o remount,r /system", MOUNT_LIMIT_MS);
        } else {
            const char* ip = lan.getText("/sys/lan/ip");
            // The settings application's text goes into a command line.
            if (ip != nullptr && vesko_text_is_ipv4(ip)) {
                char cmd[64];
                snprintf(cmd, sizeof(cmd), SYS_NET_BUSYBOX " ifconfig eth0 %s", ip);
                sys_net_run(cmd);
            } else if (ip != nullptr) {
                fprintf(stderr, "sys_net_process /sys/lan/ip [%s] is not an address\n", ip);
            }
        }
    }
    if (wifi == 0) {
        if (wifi_rule_executing != 0) {
            rule_change_waitting = 1;
        } else {
            rule_change_waitting = 0;
            wifi_rule_rebuild();
        }
    }
    wifi = 1;
}

void wifi_check(time_t now)
{
    if (!has_ip("wlan0")) {
        if (wifi == 1) {
            wifi = 0;
            reset_request();
            if (sys_sdk == 23)
                sys_wifi_rule_stop();
        }
    } else if (sys_sdk <= 22) {
        wifi_up_old();
    } else {
        bool eth0_lost = !has_ip("eth0") && sys_net_carrier("eth0", 1) == 1;
        if ((wifi == 0 || eth0_lost || rule_change_waitting == 1) && wifi_rule_executing == 0) {
            rule_change_waitting = 0;
            wifi_rule_rebuild();
        }
        wifi = 1;
    }
    w_ts.at = now;
}

// The route test: a UDP connect sends nothing and fails only when no route leads to
// the address.
bool route_ok()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return true;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(SYS_NET_ROUTE_TEST_PORT);
    inet_pton(AF_INET, SYS_NET_ROUTE_TEST, &to.sin_addr);
    int rc = connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
    if (rc < 0)
        perror("local_net_detect connect\n");
    close(s);
    return rc == 0;
}

void detect()
{
    // The kernel's counters only grow while the interface lives (a built-in controller
    // keeps them across a power cycle of its PHY): only the errors since the last alarm
    // count, or one alarm would repeat at every look. A count below that reading is a
    // new interface (a USB adapter enumerated again) counting from 0.
    long errors = eth0_counter("tx_errors", SYS_NET_TX_UNREADABLE) + eth0_counter("rx_errors", 0);
    if (errors < errors_at_alarm)
        errors_at_alarm = 0;
    if (errors - errors_at_alarm > SYS_NET_ERROR_LIMIT) {
        errors_at_alarm = errors;
        sys_eth0_reset_power = 1;
        reset_request();
        fprintf(stderr, "sys_eth0_detect rx/tx error detect...\n");
    }
    if (has_ip("eth0") && has_ip("wlan0") && !route_ok()) {
        reset_request();
        fprintf(stderr, "sys_eth0_detect eth0 local_if_detect error, force eth0 reset...\n");
    }
    if (sys.m_eth_wifi == 0 && !has_ip("eth0") && eth0_connected == 0 && sys_net_carrier("eth0", 1) == 1)
        reset_request();
}

// A USB adapter whose supply was cut enumerates again as a new interface with the MAC
// of its own EEPROM: eth0 gets the configured MAC back before it comes up, as the MAC
// check, done once after start-up, would not look again.
void eth0_mac_back()
{
    dxml doc;
    doc.loadFile(SYS_NET_XML);
    const char* mac = doc.getText("/net/mac");
    std::string now = get_mac_address();
    if (mac == nullptr || !vesko_text_is_mac(mac) || now.empty() || strcasecmp(mac, now.c_str()) == 0)
        return;
    fprintf(stderr, "sys_eth0_process eth0 came back with MAC %s, %s is set again\n", now.c_str(), mac);
    char cmd[64];
    snprintf(cmd, sizeof(cmd), SYS_NET_BUSYBOX " ifconfig eth0 hw ether %s", mac);
    sys_net_run(cmd);
}

void recovery()
{
    fprintf(stderr, "sys_eth0_process eth0 reset...\n");
    if (sys_sdk >= 23) {
        fprintf(stderr, "sys_eth0_process eth0 reset...111\n");
        ip_rule_stop();
        if (has_ip("wlan0")) {
            sys_net_run("svc wifi disable");
            sys_msleep(SYS_NET_WIFI_OFF_MS);
            sys_net_run("svc wifi enable");
        }
        sys_net_dual_stop();
    }
    if (sys_net_eth1 == 1) {
        eth1_ip = 0;
        sys_net_run("stop dhcpcd_eth1");
        sys_net_run("busybox ifconfig eth1 down");
    }
    sys_net_run("busybox ifconfig eth0 0.0.0.0 down");
    if (sys_eth0_reset_power == 1) {
        uart.eth_reset();
        sys_eth0_power(0);
        sys_msleep(SYS_NET_POWER_OFF_MS);
        sys_eth0_power(1);
        sys_msleep(SYS_NET_POWER_ON_MS);
        eth0_mac_back();
    } else {
        sys_msleep(SYS_NET_ETH0_OFF_MS);
    }
    if (sys_net_run("busybox ifconfig eth0 up") != 0 && sys_mode == SYS_PANEL) {
        fprintf(stderr, "sys_eth0_process ifconfig eth0 up error, force reboot...\n");
        sys_reboot();
    }
    if (sys_net_eth1 == 1) {
        sys_msleep(SYS_NET_ETH1_RAISE_MS);
        sys_net_run("busybox ifconfig eth1 up");
    }
    eth0_wait = time(nullptr);
    sys_eth0_reset = 0;
    fprintf(stderr, "sys_eth0_process eth0 reset...888...%d\n", 0);
}

void ethernet_pass()
{
    if (wifi_rule_executing != 0)
        return;
    if (sys_net_eth0 == 0)
        mac_check();
    if (sys_net_eth1 == 0 && exists("/sys/class/net/eth1")) {
        if (sys_eth1_running())
            reset_request();
        sys_net_eth1 = 1;
    }
    if (sys_net_eth1 == 1)
        eth1_handle();
    int mode = sys.m_eth_wifi;
    if (mode != eth_wifi) {
        eth_wifi = mode;
        if (mode == 0)
            mode_off();
    }
    time_t now = time(nullptr);
    if (mode != 0) {
        if (w_ts.due(now, SYS_NET_WIFI_CHECK_S))
            wifi_check(now);
    } else if (!has_ip("eth0") && sys_net_carrier("eth0", 1) == 1) {
        reset_request();
    }
    now = time(nullptr);
    if (labs(long(now - eth0_wait)) <= SYS_NET_HOLD_OFF_S) {
        sys_eth0_reset = 0;
        return;
    }
    if (detect_ts.due(now, SYS_NET_DETECT_S)) {
        detect_ts.at = now;
        detect();
    }
    if (sys_eth0_reset != 0 && wifi_rule_executing == 0)
        recovery();
}

// The profile of the first USB device that has one: its PPP script is copied for the
// platform's PPP service and its AT port kept.
void modem_profile()
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; i++) {
        struct libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            continue;
        char dir[64];
        snprintf(dir, sizeof(dir), SYS_NET_PPP_DIR "/%04x_%04x", desc.idVendor, desc.idProduct);
        struct stat st;
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        char cmd[128];
        snprintf(cmd, sizeof(cmd), "cp -f %s/4G-ppp-script " SYS_NET_PPP_SCRIPT, dir);
        vesko_system(cmd, COPY_LIMIT_MS);
        char path[96];
        snprintf(path, sizeof(path), "%s/4G-ppp-at", dir);
        char text[SYS_NET_AT_PORT * 2];
        char port[SYS_NET_AT_PORT];
        if (read_small(path, text, sizeof(text)) && sys_net_first_word(text, port, sizeof(port)) == 0) {
            std::lock_guard<std::mutex> lock(modem_port_lock);
            memcpy(modem_port, port, sizeof(modem_port));
        }
        break;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

void modem_check()
{
    if (!exists(SYS_NET_MODEM_TTY)) {
        unlink(SYS_NET_RADIO_FILE);
        return;
    }
    if (!sys_modem_running()) {
        modem_profile();
        sys_net_run("start pppd_modem");
    }
    char port[SYS_NET_AT_PORT];
    sys_net_modem_port(port);
    sys_at.set_device(port);
    sys_at.process();
}

void usb0_mac()
{
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    char text[64];
    if (!read_small("/sys/class/net/usb0/address", text, sizeof(text)) || sys_net_mac_octets(text, mac) < 0)
        memset(mac, 0, sizeof(mac));
    for (uint8_t octet : mac)
        if (octet != 0)
            return;
    dxml doc;
    doc.loadFile(SYS_NET_XML);
    char derived[VESKO_MAC_TEXT + 1];
    const char* eth0_mac = doc.getText("/net/mac");
    if (eth0_mac == nullptr || sys_net_usb0_mac(eth0_mac, derived) < 0) {
        fprintf(stderr, "sys_net_process usb0 has no MAC and /net/mac is not one to derive it from\n");
        return;
    }
    char cmd[96];
    snprintf(cmd, sizeof(cmd), SYS_NET_BUSYBOX " ifconfig usb0 hw ether %s", derived);
    sys_net_run(SYS_NET_BUSYBOX " ifconfig usb0 down");
    sys_net_run(cmd);
    sys_net_run(SYS_NET_BUSYBOX " ifconfig usb0 up");
}

void usb0_check()
{
    if (!exists("/sys/class/net/usb0")) {
        if (sys_usb0_running()) {
            sys_net_run("stop dhcpcd_usb0");
            reset_request();
        }
        return;
    }
    int carrier = sys_net_carrier("usb0", 1);
    if (sys_usb0_running()) {
        if (carrier == 0 || !has_ip("usb0"))
            sys_net_run("stop dhcpcd_usb0");
        return;
    }
    usb0_mac();
    if (carrier != 0)
        sys_net_run("start dhcpcd_usb0");
}

} // namespace

int sys_net_mac_octets(const char* text, uint8_t mac[6])
{
    if (text == nullptr)
        return -1;
    uint8_t out[6];
    const char* p = text;
    for (int i = 0; i < 6; i++) {
        if (i > 0 && *p++ != ':')
            return -1;
        int digits = 0;
        unsigned value = 0;
        while (digits < 2 && isxdigit(static_cast<unsigned char>(*p))) {
            char c = *p++;
            value = value * 16 + unsigned(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
            digits++;
        }
        if (digits == 0)
            return -1;
        out[i] = uint8_t(value);
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    if (*p != 0)
        return -1;
    memcpy(mac, out, sizeof(out));
    return 0;
}

int sys_net_usb0_mac(const char* eth0_mac, char* out)
{
    uint8_t m[6];
    if (sys_net_mac_octets(eth0_mac, m) < 0)
        return -1;
    m[2] = uint8_t(m[2] + 1);
    snprintf(out, VESKO_MAC_TEXT + 1, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

int sys_net_first_word(const char* text, char* word, size_t size)
{
    if (text == nullptr || word == nullptr || size == 0)
        return -1;
    while (*text != 0 && isspace(static_cast<unsigned char>(*text)))
        text++;
    size_t n = 0;
    while (text[n] != 0 && !isspace(static_cast<unsigned char>(text[n])) && n < size - 1)
        n++;
    if (n == 0)
        return -1;
    memcpy(word, text, n);
    word[n] = 0;
    return 0;
}

void sys_net_modem_port(char* port)
{
    std::lock_guard<std::mutex> lock(modem_port_lock);
    memcpy(port, modem_port, SYS_NET_AT_PORT);
}

void sys_net_dual_stop()
{
    if (sys_usb0_running())
        sys_net_run("stop dhcpcd_usb0");
    if (sys_modem_running()) {
        sys_at.ATH();
        sys_net_run("stop pppd_modem");
    }
}

void sys_net_connectivity(const char* name, int connected)
{
    fprintf(stderr, "sys_net_connectivity dev: %s  connected: %d\n", name ? name : "", connected);
    eth0_connected = connected;
    if (name != nullptr && strcasecmp(name, "Ethernet") == 0 && connected != 0)
        sys_net_dual_stop();
}

void sys_net_process()
{
    if (wifi_rule_executing != 0)
        return;
    ethernet_pass();
    time_t now = time(nullptr);
    if (!sys_usb0_running() && modem_ts.due(now, SYS_NET_MODEM_CHECK_S)) {
        modem_ts.at = now;
        modem_check();
    }
    now = time(nullptr);
    if (!sys_modem_running() && usb0_ts.due(now, SYS_NET_USB0_CHECK_S)) {
        usb0_ts.at = now;
        usb0_check();
    }
}
