#pragma once

#include <stddef.h>
#include <stdint.h>

// The one source of random numbers of the daemon: the kernel's secure generator,
// which any thread may call at any time. The process's lrand48 family is neither
// secure nor safe across threads, and a generator seeded from the clock repeats in
// every second the clock shows again.

// Fills len bytes; 0, or -1 when the kernel gave none (said on standard error).
int vesko_random_bytes(void* buf, size_t len);

// A number in 0 .. n-1 with every value equally likely (0 when n is 0 or the kernel
// gave none).
uint32_t vesko_random_below(uint32_t n);
