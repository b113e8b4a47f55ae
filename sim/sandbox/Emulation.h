#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace vsim {

// How a program built for another machine (the terminal's ARM) runs here: through
// qemu-user, its libraries taken from this machine's multiarch directories, with the
// interposition library built for that machine preloaded into it and not into qemu.
class Emulation {
public:
    // The daemon built for another machine that runs in place of this build's: the
    // environment's VESKO_TARGET_DAEMON, or the one the build was configured with;
    // empty when none.
    static std::string target_daemon();
    // Its interposition library (VESKO_TARGET_PRELOAD, likewise); empty: the one in the
    // daemon's own build tree.
    static std::string target_preload();
    // The ELF machine of the program (EM_ARM, EM_AARCH64 ...), -1 when it is not ELF.
    static int machine(const std::string& path);
    // The size of a C long in the program's ABI (4 for 32-bit ELF, 8 for 64-bit), which
    // sets the layout of records the kernel shows it (input events); this machine's
    // when the program is not ELF.
    static size_t long_size(const std::string& path);
    // True when path is an ELF program for a machine other than this one.
    static bool foreign(const std::string& path);
    // The qemu-user program that runs it ("/usr/bin/qemu-arm"); empty for a machine
    // without one here.
    static std::string emulator(const std::string& path);
    // The interposition library of its machine: the one configured with the target
    // daemon when path is that daemon, otherwise the one in the
    // program's own build tree (<tree>/src/vesko-hwd: <tree>/sim/libvesko_preload.so).
    // Empty when there is none for that machine.
    static std::string preload(const std::string& path);
    // The command line that runs argv (argv[0] an absolute path to a foreign program)
    // under qemu-user as argv0, with preload in its environment only; empty when the
    // program's machine has no emulator or no interposition library here.
    static std::vector<std::string> command(const std::vector<std::string>& argv, const std::string& argv0);
};

}  // namespace vsim
