// eth0's MAC: where it comes from, how it is kept and applied.
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dxml.h"
#include "StatusFile.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_uart.h"
#include "vesko_command.h"
#include "vesko_random.h"
#include "vesko_text.h"

namespace {

// Writing the file system's caches out takes a while on the boards' flash.
const int SYNC_LIMIT_MS = 10000;

struct mac_flags {
    int force;
    int ip;
};

// mac.xml is read once, on the first question; later edits are seen after a restart.
const mac_flags& net_mac_flags()
{
    static const mac_flags flags = [] {
        dxml doc;
        mac_flags f = {0, 0};
        if (doc.loadFile(SYS_MAC_XML)) {
            f.force = doc.getInt("/sys/force", 0);
            f.ip = doc.getInt("/sys/ip", 0);
        }
        return f;
    }();
    return flags;
}

// Stores mac as "/net/mac"; with keep, also opens the file to everyone and writes it
// out. Returns whether the file was saved.
bool net_mac_store(const char* mac, bool keep)
{
    dxml doc;
    doc.loadFile(SYS_NET_XML);
    doc.setText("/net/mac", mac);
    if (!(keep ? doc.saveFile(SYS_NET_XML, SYS_STATUS_FILE_MODE) : doc.saveFile(SYS_NET_XML))) {
        fprintf(stderr, "sys_net mac save %s failed\n", SYS_NET_XML);
        return false;
    }
    if (keep)
        vesko_system("sync", SYNC_LIMIT_MS);
    return true;
}

} // namespace

int sys_mac_force()
{
    return net_mac_flags().force;
}

int sys_ip_force()
{
    return net_mac_flags().ip;
}

void sys_net_mac_generate(char* mac)
{
    unsigned a = vesko_random_below(15);
    unsigned b = vesko_random_below(255);
    unsigned c = vesko_random_below(255);
    snprintf(mac, VESKO_MAC_TEXT + 1, SYS_NET_MAC_PREFIX ":%02X:%02X:%02X", a, b, c);
}

bool sys_net_mac_factory(const char* factory, char* mac)
{
    if (factory == nullptr)
        return false;
    // Twelve digits, or six pairs joined by one kind of separator (colons or dashes),
    // as factory labels and tools write them.
    char f[12];
    size_t len = strlen(factory);
    if (len == 12) {
        memcpy(f, factory, sizeof(f));
    } else if (len == 17 && (factory[2] == ':' || factory[2] == '-')) {
        for (int i = 0; i < 6; i++) {
            if (i < 5 && factory[3 * i + 2] != factory[2])
                return false;
            f[2 * i] = factory[3 * i];
            f[2 * i + 1] = factory[3 * i + 1];
        }
    } else {
        return false;
    }
    snprintf(mac, VESKO_MAC_TEXT + 1, "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
             f[8], f[9], f[10], f[11]);
    return vesko_text_is_mac(mac);
}

std::string get_mac_address()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::string();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "eth0");
    int rc = ioctl(s, SIOCGIFHWADDR, &ifr);
    close(s);
    if (rc < 0)
        return std::string();
    const unsigned char* a = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    char text[VESKO_MAC_TEXT + 1];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

void sys_eth0_mac(const char* mac)
{
    // The text goes into a command line: nothing but a MAC passes.
    if (!vesko_text_is_mac(mac)) {
        fprintf(stderr, "sys_eth0_mac refused mac [%s]\n", mac ? mac : "");
        return;
    }
    char cmd[96];
    sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 down");
    snprintf(cmd, sizeof(cmd), SYS_NET_BUSYBOX " ifconfig eth0 hw ether %s", mac);
    sys_net_run(cmd);
    sys_net_run(SYS_NET_BUSYBOX " ifconfig eth0 up");
    sys_msleep(SYS_NET_MAC_SETTLE_MS);
    sys_eth0_reset = 1;
    sys_talk_net = -1;
}

void sys_eth0_setup()
{
    char mac[VESKO_MAC_TEXT + 1] = "";
    {
        dxml doc;
        doc.loadFile(SYS_NET_XML);
        const char* configured = doc.getText("/net/mac");
        // A text that is not a MAC could never be applied: it counts as none.
        if (configured != nullptr && !vesko_text_is_mac(configured))
            fprintf(stderr, "sys_eth0_setup ignores mac [%s] of %s\n", configured, SYS_NET_XML);
        else if (configured != nullptr)
            memcpy(mac, configured, sizeof(mac));
    }
    if (mac[0] == 0) {
        bool factory = sys_net_mac_factory(board_private_mac, mac);
        if (!factory && board_private_mac[0] != 0)
            fprintf(stderr, "sys_eth0_setup factory mac [%s] cannot be read\n",
                    board_private_mac);
        if (!factory) {
            char kept[MCU_MAC_TEXT];
            bool found = false;
            for (int i = 0; i < SYS_NET_MAC_TRIES && !found; i++)
                found = uart.mac_r(kept, sizeof(kept)) > 0 && vesko_text_is_mac(kept);
            if (found) {
                memcpy(mac, kept, sizeof(mac));
            } else {
                sys_net_mac_generate(mac);
                uart.mac_w(mac);
            }
        }
        net_mac_store(mac, true);
    }
    sys_eth0_mac(mac);
}

void sys_mac_setup(const char* mac)
{
    if (mac == nullptr)
        return;
    if (!vesko_text_is_mac(mac)) {
        fprintf(stderr, "sys_mac_setup refused mac [%s]\n", mac);
        return;
    }
    uart.mac_w(mac);
    net_mac_store(mac, true);
    sys_eth0_mac(mac);
}

void sys_mac_reset()
{
    if (sys_mac_force() != 0)
        return;
    char mac[VESKO_MAC_TEXT + 1];
    sys_net_mac_generate(mac);
    uart.mac_w(mac);
    net_mac_store(mac, false);
    sys_eth0_mac(mac);
}
