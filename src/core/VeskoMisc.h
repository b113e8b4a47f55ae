#pragma once

#include <netinet/in.h>
#include <stdint.h>

// Interface queries: IPv4 address, MAC and netmask of an interface, Ethernet carrier.
int __local_if_addr(const char* dev, struct sockaddr_in* addr);
int local_if_mac(const char* ifname, uint8_t* mac, uint8_t* mask);
int ethtool_get_link();
void local_if_addr(struct sockaddr_in* addr);

// Waits up to wait_ms for fd to become readable: 1 when it is, 0 when the time ran out,
// -1 on an error of the call or of the socket. A signal does not cut the wait short:
// the rest of it is waited for.
int poll_readable(int fd, int wait_ms);

// Waits until ms have passed on the wall clock, looking every poll_ms, so that a clock
// moved forward (or back) by as much also ends the wait.
void wall_clock_wait_ms(long ms, long poll_ms);
