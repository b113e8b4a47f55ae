#pragma once

#include <string>

// A fuzz program's own view of the machine, entered once before the first input:
//
// - its own user, mount and network namespaces: no rights over the host's clock,
//   devices or interfaces, and a network of one loopback interface, so whatever the
//   daemon's code sends reaches only sockets of this process;
// - the daemon's trees (/var, /vesko, /system, /data) and /dev as fresh tmpfs, and a
//   /proc/cpuinfo that chooses the processor family;
// - every other top-level directory of the host bound at its own path, so that the
//   corpus, artifact and dictionary paths given to libFuzzer keep working;
// - a search path that finds no program.
//
// It must be entered while the process has one thread.
class FuzzJail {
public:
    // The exit status of a seed run that cannot have its jail under qemu-user (the cross
    // builds' test runs set VSIM_QEMU_USER): CTest counts it as skipped.
    enum { SKIPPED_EXIT = 77 };

    // Ends the process with a message when the jail cannot be made: a target never runs
    // against the host's files and network.
    static void enter(const char* cpuinfo);

    // Writes a file inside the jail (a terminal path such as "/vesko/cfg/sys.xml").
    static bool write(const char* path, const std::string& text);
};
