#pragma once

// System properties of the platform, read with the platform's own call
// (__system_property_get) whenever the process has one: the C library provides it on
// the terminal, the interposition library in the sandbox. Where neither does they are
// read from a small file-backed store, one file per property under SYS_PROPERTY_DIR,
// that the platform's setprop, start and stop tools write.

#define SYS_PROPERTY_DIR "/dev/__properties__"

// The platform's limit on a value, its terminating zero included.
enum { SYS_PROPERTY_VALUE_MAX = 92 };

// Copies the value (at most size - 1 characters) or the default into value and
// returns its length. A name outside [A-Za-z0-9._-] or empty is never looked up.
int sys_property_get(const char* name, char* value, int size, const char* def);
