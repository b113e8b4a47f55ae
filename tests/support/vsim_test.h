#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "RejectLog.h"
#include "Sandbox.h"

// The cross builds run their tests under qemu-user and say so in VSIM_QEMU_USER.
inline bool vsim_qemu_user()
{
    return getenv("VSIM_QEMU_USER") != nullptr;
}

// Runs body inside a fresh sandbox (a forked child) and fails the test when the
// sandbox cannot be made or the body failed there. Assertions inside body work as
// usual: their messages are printed by the child.
inline void vsim_run(const vsim::Options& options, const std::function<void(vsim::Sandbox&)>& body)
{
    // qemu-user runs a thread of its own in every process, and the kernel makes user and
    // mount namespaces only for a process with one thread.
    if (vsim_qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user: its own thread keeps the kernel from making namespaces";
    int rc = vsim::Sandbox::run(options, [&](vsim::Sandbox& sb) {
        body(sb);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_NE(rc, VSIM_SANDBOX_FAILED) << "the sandbox could not be made (user, mount, network, UTS and PID "
                          "namespaces are needed; see the message above)";
    ASSERT_EQ(rc, 0) << "the test failed inside the sandbox (see the messages above)";
}

// Passes when the emulator refused nothing; otherwise lists what it refused.
inline ::testing::AssertionResult vsim_nothing_rejected(const vsim::RejectLog& log)
{
    std::vector<std::string> entries = log.entries();
    if (entries.empty())
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << entries.size() << " refused:";
    for (const std::string& e : entries)
        r << "\n  " << e;
    return r;
}

// A terminal whose /proc/cpuinfo names this hardware ("Rockchip RK3288", "sun50iw10p1").
inline vsim::Options vsim_board(const std::string& hardware)
{
    vsim::Options o;
    o.cpuinfo = "processor\t: 0\nHardware\t: " + hardware + "\n";
    return o;
}

// Puts the sandbox's stub of a platform tool where the daemon runs it ("/vesko/bin/mme").
inline void vsim_install_stub(vsim::Sandbox& sb, const std::string& stub, const std::string& path)
{
    std::string text = sb.read(std::string(VSIM_STUBS_DIR) + "/" + stub);
    ASSERT_FALSE(text.empty()) << stub;
    ASSERT_TRUE(sb.write(path, text, 0755)) << path;
}
