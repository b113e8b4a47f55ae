/*
 * Decides how a program built for another machine is launched here. elf_head reads the first 20
 * bytes of a file and accepts only little-endian ELF. machine and long_size read e_machine and the
 * class from those bytes, and foreign compares the machine with the host's, which is fixed when
 * this is built. command joins the parts: it asks emulator for the qemu-user program and preload
 * for an interposition library of the same machine, and returns an empty list when either is
 * missing.
 */
#include "Emulation.h"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace vsim {

namespace {

#if defined(__x86_64__)
const int k_host_machine = EM_X86_64;
#elif defined(__aarch64__)
const int k_host_machine = EM_AARCH64;
#elif defined(__arm__)
const int k_host_machine = EM_ARM;
#elif defined(__i386__)
const int k_host_machine = EM_386;
#else
#error "the host's ELF machine is not known here"
#endif

bool is_file(const std::string& path)
{
    // Only readability is checked here; machine() then confirms that the library is ELF of the
    // right machine.
    return access(path.c_str(), R_OK) == 0;
}

// The first bytes of an ELF file's header, little-endian: e_ident and e_type come first
// in both classes, then e_machine. False when the file is not such a file.
bool elf_head(const std::string& path, unsigned char head[20])
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, head, 20);
    close(fd);
    return n == 20 && memcmp(head, ELFMAG, SELFMAG) == 0 && head[EI_DATA] == ELFDATA2LSB;
}

}  // namespace

namespace {

// The environment's choice wins over the build's, so that one host build runs its
// tests against daemons of several machines without being configured again.
std::string chosen(const char* variable, const char* configured)
{
    const char* v = getenv(variable);
    return v && *v ? std::string(v) : std::string(configured);
}

}  // namespace

std::string Emulation::target_daemon()
{
    return chosen("VESKO_TARGET_DAEMON", VSIM_TARGET_DAEMON);
}

std::string Emulation::target_preload()
{
    return chosen("VESKO_TARGET_PRELOAD", VSIM_TARGET_PRELOAD);
}

int Emulation::machine(const std::string& path)
{
    unsigned char head[20];
    if (!elf_head(path, head))
        return -1;
    // e_machine sits at offset 18, after the 16 bytes of e_ident and the two of e_type. It is read
    // little-endian because elf_head accepts nothing else: bytes 0x28, 0x00 give 40, which is
    // EM_ARM.
    return head[18] | (head[19] << 8);
}

size_t Emulation::long_size(const std::string& path)
{
    unsigned char head[20];
    if (!elf_head(path, head))
        return sizeof(long);
    return head[EI_CLASS] == ELFCLASS32 ? 4 : 8;
}

bool Emulation::foreign(const std::string& path)
{
    int m = machine(path);
    // Non-ELF files and big-endian ELF give -1, so they count as native.
    return m >= 0 && m != k_host_machine;
}

std::string Emulation::emulator(const std::string& path)
{
    const char* name = nullptr;
    switch (machine(path)) {
    case EM_ARM: name = "/usr/bin/qemu-arm"; break;
    case EM_AARCH64: name = "/usr/bin/qemu-aarch64"; break;
    // Any other machine, including the host's own and -1 for a non-ELF file, has no emulator.
    default: return std::string();
    }
    return access(name, X_OK) == 0 ? std::string(name) : std::string();
}

std::string Emulation::preload(const std::string& path)
{
    std::string library;
    if (path == target_daemon() && !target_preload().empty())
        library = target_preload();
    else {
        size_t slash = path.rfind('/');
        // up is the slash before the program's directory. For "/t/src/vesko-hwd" the last slash is
        // at 6 and up is 2, so the library is "/t/sim/libvesko_preload.so". A path whose only
        // slash is at 0, or that has no slash, has no tree.
        size_t up = slash == std::string::npos || slash == 0 ? std::string::npos : path.rfind('/', slash - 1);
        if (up == std::string::npos)
            return std::string();
        library = path.substr(0, up) + "/sim/libvesko_preload.so";
    }
    // A library built for another machine than the program is refused, because the preload must be
    // of the program's own machine.
    if (!is_file(library) || machine(library) != machine(path))
        return std::string();
    return library;
}

std::vector<std::string> Emulation::command(const std::vector<std::string>& argv, const std::string& argv0)
{
    if (argv.empty())
        return {};
    std::string qemu = emulator(argv[0]);
    std::string library = preload(argv[0]);
    if (qemu.empty() || library.empty())
        return {};
    // -0 sets the argv[0] the program sees, and -L / takes its libraries from this machine's root.
    // -E puts LD_PRELOAD only into the emulated program's environment, so qemu itself does not
    // load it.
    std::vector<std::string> cmd = {qemu, "-0", argv0, "-L", "/", "-E", "LD_PRELOAD=" + library, argv[0]};
    cmd.insert(cmd.end(), argv.begin() + 1, argv.end());
    return cmd;
}

}  // namespace vsim
