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

// Runs the platform's clock tool, which writes the system time to the kernel's
// real-time clock as UTC; returns what vesko_system returns. Inline, so that a program
// that replaces the tool runner (the fuzz targets) replaces it here too.
inline int vesko_hwclock_write()
{
    // The tool waits for the clock chip's next second.
    const int HWCLOCK_LIMIT_MS = 3000;
    return vesko_system("busybox hwclock -u -w", HWCLOCK_LIMIT_MS);
}

// Runs cmd with its standard output on a pipe and hands each line of that output (its
// first size - 1 bytes, without the line end; the rest of a longer line is dropped) to
// line(text, ctx) until that returns true; then the pipe is closed, so the tool is not
// waited on for the rest of its output, and the tool itself is waited for until
// limit_ms from the start. Returns 1 when a line was taken, 0 when the output ended
// without one, or one of the codes above when no line was taken.
int vesko_popen_lines(const char* cmd, int limit_ms, size_t size, bool (*line)(const char* text, void* ctx),
                      void* ctx);
