#pragma once

#include <stddef.h>

// Platform tools run through the shell as system() and popen() run them, the same
// command text with "/bin/sh -c", but waited for at most a bound: a tool still running
// when its time is up is ended together with everything in its process group, and
// one line on standard error names it.

// The platform's settings tool starts a virtual machine for every call: seconds on
// the older boards.
enum { VESKO_SETTINGS_LIMIT_MS = 5000 };

enum {
    VESKO_COMMAND_FAILED = -1,  // the shell could not be started
    VESKO_COMMAND_ENDED = -2,   // the tool ran out of its time and was ended
};

// Runs cmd and waits for it at most limit_ms. Returns its wait status as system()
// does, or one of the codes above.
int vesko_system(const char* cmd, int limit_ms);

// Runs cmd with its standard output on a pipe, as popen(cmd, "r") does, and reads
// that output into out until the tool ends, at most limit_ms. out keeps the first
// size - 1 bytes and a terminator (the rest is read and dropped). Returns the number
// of bytes kept, or one of the codes above; after VESKO_COMMAND_ENDED out holds what
// the tool wrote before.
int vesko_popen_read(const char* cmd, int limit_ms, char* out, size_t size);
