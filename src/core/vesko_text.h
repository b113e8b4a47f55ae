#pragma once

#include <stddef.h>

// Checks of texts that end up in shell command lines. A text passes only in its exact
// form, so nothing that reaches a shell can carry quoting, separators or expansions.

enum { VESKO_MAC_TEXT = 17 };  // "xx:xx:xx:xx:xx:xx"

// Six pairs of hexadecimal digits (either case) joined by colons, nothing else.
bool vesko_text_is_mac(const char* text);

// One to max_len hexadecimal digits (either case), nothing else.
bool vesko_text_is_hex(const char* text, size_t max_len);

enum {
    VESKO_IFNAME_MAX = 15,  // the kernel's interface names, without the terminator
    VESKO_IPV4_TEXT = 16,   // "255.255.255.255" and its terminator
};

// An interface name: 1 to VESKO_IFNAME_MAX letters, digits, '.', '_' or '-', not
// beginning with '-' (which a tool would take for an option).
bool vesko_text_is_ifname(const char* text);

// A dotted IPv4 address: four decimal numbers 0 to 255 of one to three digits, without
// leading zeros (which some tools read as octal), joined by dots, nothing else.
bool vesko_text_is_ipv4(const char* text);
