#pragma once

#include <stddef.h>
#include <stdint.h>

// Link supervision: once a second the terminal's network is examined; a second
// Ethernet, a USB network adapter and a cellular modem are brought up with the
// platform's services, the routing follows the Ethernet/Wi-Fi mode, and a stuck
// Ethernet link is brought back by a reset, a power cycle or a reboot request.

// Reached only through a default route: a connect to it fails when none is left.
#define SYS_NET_ROUTE_TEST "9.9.9.9"
// Modem profiles, one directory per USB vendor and product ("1a2b_0c3d").
#define SYS_NET_PPP_DIR "/system/etc/ppp"
#define SYS_NET_PPP_SCRIPT "/var/etc/ppp"
#define SYS_NET_RADIO_FILE "/var/etc/radio.xml"
// The modem's first serial port; without it there is no modem.
#define SYS_NET_MODEM_TTY "/dev/ttyUSB0"

enum {
    SYS_NET_WIFI_CHECK_S = 9,   // Ethernet/Wi-Fi check when more than this has passed
    SYS_NET_DETECT_S = 10,      // error-counter and route test, likewise
    SYS_NET_HOLD_OFF_S = 9,     // after a recovery cycle, requests this close are dropped
    SYS_NET_MODEM_CHECK_S = 10,
    SYS_NET_USB0_CHECK_S = 10,
    // eth0's transmit and receive errors together above this ask for a power cycle.
    SYS_NET_ERROR_LIMIT = 200,
    // An unreadable transmit counter counts as this many errors.
    SYS_NET_TX_UNREADABLE = 10000,
    SYS_NET_ROUTE_TEST_PORT = 1234,
    SYS_NET_BOUNCE_MS = 200,        // around routing rebuilds and Ethernet bounces
    SYS_NET_ETH1_STOP_MS = 1000,    // after eth1's DHCP client was stopped
    SYS_NET_WIFI_OFF_MS = 1000,     // between Wi-Fi off and on
    SYS_NET_ETH0_OFF_MS = 1000,     // eth0 down in a recovery without power cycle
    SYS_NET_POWER_OFF_MS = 2000,
    SYS_NET_POWER_ON_MS = 4000,     // the controller's start after power comes back
    SYS_NET_ETH1_RAISE_MS = 4000,
    SYS_NET_DHCP_SETTLE_MS = 3000,  // after a DHCP run that found a router
    SYS_NET_AT_PORT = 256,          // the modem's AT port's path and its terminator
};

void sys_net_process();
void sys_net_connectivity(const char* name, int connected);
void sys_net_dual_stop();

// The modem's AT port as the last modem profile named it; empty before one did.
// port holds SYS_NET_AT_PORT bytes.
void sys_net_modem_port(char* port);

// Six octets of one or two hexadecimal digits joined by colons, and nothing after but
// blanks and a line end; 0 with mac filled, or -1.
int sys_net_mac_octets(const char* text, uint8_t mac[6]);
// usb0's MAC from eth0's: the third octet one higher (0xFF wraps to 0x00), upper case,
// into out (VESKO_MAC_TEXT + 1 bytes); 0, or -1 when eth0's text is not a MAC.
int sys_net_usb0_mac(const char* eth0_mac, char* out);
// The first blank-free word of text, at most size - 1 characters of it; 0 or -1 when
// there is none.
int sys_net_first_word(const char* text, char* word, size_t size);
