/*
 * Tests vsim::Emulation, which works out several things from an executable's ELF header alone. It
 * decides whether the program is foreign to this host and finds the interposition library built
 * for the same machine. It also builds the qemu-user command that runs such a daemon with that
 * library preloaded, and an empty command when no library or emulator fits. The fixture makes a
 * temporary tree with src and sim directories and writes bare 64-byte ELF headers into it, so no
 * cross-built binaries are needed.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Emulation.h"
#include "Posix.h"

// Programs and libraries of a build tree for another machine, as far as their ELF
// headers tell: the sandbox decides by the header alone.
class EmulationTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/vsim-emulation-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ASSERT_EQ(mkdir((m_dir + "/src").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_dir + "/sim").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        for (const char* f : {"/src/vesko-hwd", "/sim/libvesko_preload.so", "/src/script"})
            unlink((m_dir + f).c_str());
        rmdir((m_dir + "/src").c_str());
        rmdir((m_dir + "/sim").c_str());
        rmdir(m_dir.c_str());
    }
    // An ELF header of the given class and machine, little-endian.
    void elf(const std::string& file, int machine, int cls = ELFCLASS32)
    {
        // 64 bytes cover the larger, 64-bit ELF header. e_type sits at offset 16 and e_machine at
        // 18, written low byte first to match ELFDATA2LSB.
        std::string head(64, '\0');
        head[0] = ELFMAG0, head[1] = ELFMAG1, head[2] = ELFMAG2, head[3] = ELFMAG3;
        head[EI_CLASS] = char(cls);
        head[EI_DATA] = ELFDATA2LSB;
        head[EI_VERSION] = EV_CURRENT;
        head[16] = ET_DYN;
        head[18] = char(machine & 0xff);
        head[19] = char(machine >> 8);
        ASSERT_TRUE(vsim::write_file(m_dir + file, head, 0755));
    }
    std::string m_dir;
};

TEST_F(EmulationTree, AnArmDaemonRunsUnderQemuWithTheLibraryOfItsBuild)
{
#if defined(__arm__)
    GTEST_SKIP() << "this test program is itself a 32-bit ARM build: an ARM daemon is not foreign to it";
#endif
    elf("/src/vesko-hwd", EM_ARM);
    elf("/sim/libvesko_preload.so", EM_ARM);
    std::string daemon = m_dir + "/src/vesko-hwd";
    EXPECT_EQ(vsim::Emulation::machine(daemon), EM_ARM);
    EXPECT_TRUE(vsim::Emulation::foreign(daemon));
    // The library is found in the sim directory beside the daemon's src directory of the same
    // tree.
    EXPECT_EQ(vsim::Emulation::preload(daemon), m_dir + "/sim/libvesko_preload.so");
    if (access("/usr/bin/qemu-arm", X_OK) != 0)
        GTEST_SKIP() << "no qemu-arm on this machine (scripts/setup installs it)";
    // qemu-arm gets the process name through -0, / as the root for the guest's libraries through
    // -L, and LD_PRELOAD through -E, so only the emulated program gets the library. The daemon's
    // own arguments follow the daemon's path.
    std::vector<std::string> want = {"/usr/bin/qemu-arm", "-0", "vesko-hwd", "-L", "/", "-E",
                                     "LD_PRELOAD=" + m_dir + "/sim/libvesko_preload.so", daemon, "--x", "y"};
    EXPECT_EQ(vsim::Emulation::command({daemon, "--x", "y"}, "vesko-hwd"), want);
}

TEST_F(EmulationTree, NoCommandWithoutTheInterpositionLibraryOfThatMachine)
{
    std::string daemon = m_dir + "/src/vesko-hwd";
    // A 64-bit AArch64 daemon, first with no library and then with an ARM one: a library of
    // another machine counts as none.
    elf("/src/vesko-hwd", EM_AARCH64, ELFCLASS64);
    EXPECT_EQ(vsim::Emulation::preload(daemon), "") << "no library at all";
    EXPECT_TRUE(vsim::Emulation::command({daemon}, "vesko-hwd").empty());
    elf("/sim/libvesko_preload.so", EM_ARM);
    EXPECT_EQ(vsim::Emulation::preload(daemon), "") << "a library of another machine";
    EXPECT_TRUE(vsim::Emulation::command({daemon}, "vesko-hwd").empty());
    // A machine without a qemu-user here cannot be run either.
    elf("/src/vesko-hwd", EM_MIPS);
    elf("/sim/libvesko_preload.so", EM_MIPS);
    EXPECT_TRUE(vsim::Emulation::foreign(daemon));
    EXPECT_EQ(vsim::Emulation::emulator(daemon), "");
    EXPECT_TRUE(vsim::Emulation::command({daemon}, "vesko-hwd").empty());
}

TEST_F(EmulationTree, NativeProgramsAndOtherFilesRunAsThemselves)
{
    // The running test program is native, so it is not foreign.
    EXPECT_FALSE(vsim::Emulation::foreign("/proc/self/exe"));
    ASSERT_TRUE(vsim::write_file(m_dir + "/src/script", "#!/bin/sh\nexit 0\n", 0755));
    // A script has no ELF header, so machine is -1 and it is not foreign; a missing file also
    // gives -1.
    EXPECT_EQ(vsim::Emulation::machine(m_dir + "/src/script"), -1);
    EXPECT_FALSE(vsim::Emulation::foreign(m_dir + "/src/script"));
    EXPECT_EQ(vsim::Emulation::machine(m_dir + "/no/such/file"), -1);
}
