/*
 * Queries a network interface through ioctl calls on a short-lived UDP socket and reads Ethernet
 * carrier from sysfs. It also offers two waits: one for a readable descriptor against a monotonic
 * deadline, and one that sleeps in steps until the wall clock has moved far enough.
 */
#include "VeskoMisc.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// A name that does not fit the request would be cut and could name another interface.
static bool fill_ifreq(struct ifreq* ifr, const char* name)
{
    // The name needs room for its terminator, so with the 16-byte ifr_name at most 15 characters
    // are taken.
    if (name == nullptr || strlen(name) >= sizeof(ifr->ifr_name))
        return false;
    memset(ifr, 0, sizeof(*ifr));
    strcpy(ifr->ifr_name, name);
    return true;
}

int __local_if_addr(const char* dev, struct sockaddr_in* addr)
{
    struct ifreq ifr;
    if (!fill_ifreq(&ifr, dev))
        return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "Could not open socket\n");
        return -1;
    }
    int rc = ioctl(s, SIOCGIFADDR, &ifr);
    close(s);
    if (rc < 0)
        return -1;
    if (addr) {
        struct sockaddr_in found;
        // Only sin_addr is written to addr; the family and port stay as the caller set them.
        memcpy(&found, &ifr.ifr_addr, sizeof(found));
        addr->sin_addr = found.sin_addr;
    }
    return 0;
}

int local_if_mac(const char* ifname, uint8_t* mac, uint8_t* mask)
{
    struct ifreq ifr;
    if (!fill_ifreq(&ifr, ifname))
        return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("local_if_mac socket");
        return -1;
    }
    int rc = ioctl(s, SIOCGIFHWADDR, &ifr);
    if (rc == 0 && mac)
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    if (rc == 0) {
        // The first ioctl filled the request's union with the hardware address, so the request is
        // cleared and named again before the netmask is asked for.
        fill_ifreq(&ifr, ifname);
        rc = ioctl(s, SIOCGIFNETMASK, &ifr);
        if (rc == 0 && mask) {
            struct sockaddr_in netmask;
            memcpy(&netmask, &ifr.ifr_netmask, sizeof(netmask));
            memcpy(mask, &netmask.sin_addr.s_addr, 4);
        }
    }
    close(s);
    return rc == 0 ? 0 : -1;
}

int ethtool_get_link()
{
    // A missing or unreadable carrier file counts as no link.
    FILE* f = fopen("/sys/class/net/eth0/carrier", "re");
    if (f == nullptr)
        return 0;
    int link = 0;
    if (fscanf(f, "%d", &link) != 1)
        link = 0;
    fclose(f);
    return link;
}

void local_if_addr(struct sockaddr_in* addr)
{
    // When eth0 has no carrier or no address, wlan0 is asked instead; if that fails too, addr is
    // left unchanged.
    if (ethtool_get_link() == 0 || __local_if_addr("eth0", addr) != 0)
        __local_if_addr("wlan0", addr);
}

int poll_readable(int fd, int wait_ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The deadline is absolute, so after a signal only the rest is waited for: with 400 ms and a
    // signal at 150 ms, the next poll gets about 250.
    int64_t deadline = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + wait_ms;
    struct pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        int64_t left = deadline - (int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
        int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0 || errno != EINTR)
            return ready > 0 ? ((pfd.revents & POLLIN) ? 1 : -1) : ready;
    }
}

void wall_clock_wait_ms(long ms, long poll_ms)
{
    struct timeval begin;
    gettimeofday(&begin, nullptr);
    for (;;) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        long long passed = (long long)(now.tv_sec - begin.tv_sec) * 1000 + (now.tv_usec - begin.tv_usec) / 1000;
        // llabs makes a backward jump end the wait too: with ms 1000, a clock set back 2 s gives
        // passed -2000, which ends it.
        if (llabs(passed) >= ms)
            return;
        usleep(useconds_t(poll_ms * 1000));
    }
}
