#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FailurePrinter.h"
#include "RejectLog.h"
#include "Sandbox.h"

// The cross builds run their tests under qemu-user and say so in VSIM_QEMU_USER.
inline bool vsim_qemu_user()
{
    return getenv("VSIM_QEMU_USER") != nullptr;
}

// Runs body inside a fresh sandbox (a forked child) and fails the test when the
// sandbox cannot be made or the body failed there. Assertions inside body work as
// usual. What the child prints (the daemon's code, its threads, the daemon process
// and the test's own messages) goes to a log file; when the body failed, the child
// ends its output with the log's last lines, the log's path and the failures.
inline void vsim_run(const vsim::Options& options, const std::function<void(vsim::Sandbox&)>& body)
{
    // qemu-user runs a thread of its own in every process, and the kernel makes user and
    // mount namespaces only for a process with one thread.
    if (vsim_qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user: its own thread keeps the kernel from making namespaces";
    // Opened here: inside, the sandbox's mounts hide the host's temporary directory.
    std::string log = FailurePrinter::log_path("log");
    int log_fd = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int rc = vsim::Sandbox::run(options, [&](vsim::Sandbox& sb) {
        int out = -1;
        if (log_fd >= 0) {
            fflush(stdout);
            fflush(stderr);
            out = fcntl(1, F_DUPFD_CLOEXEC, 3);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        body(sb);
        bool failed = ::testing::Test::HasFailure();
        if (failed && out >= 0) {
            fflush(stdout);
            fflush(stderr);
            // Read through the descriptor: inside, the path names the sandbox's own file.
            std::string printed;
            char buf[4096];
            ssize_t n;
            for (off_t at = 0; (n = pread(log_fd, buf, sizeof(buf), at)) > 0; at += n)
                printed.append(buf, size_t(n));
            std::string in_process = FailurePrinter::last_lines(printed, FailurePrinter::TAIL_LINES);
            // The daemon process's own output lives in the sandbox, which ends with
            // the child: it is kept at the end of the log.
            std::string daemon_out = sb.daemon_stdout(), daemon_err = sb.daemon_stderr();
            if (!daemon_out.empty() || !daemon_err.empty()) {
                std::string kept = "\n--- the daemon's standard output ---\n" + daemon_out +
                                   "\n--- the daemon's standard error ---\n" + daemon_err;
                if (write(log_fd, kept.data(), kept.size()) < 0)
                    perror(log.c_str());
            }
            // Written to the saved output: the daemon's threads go on writing to the log.
            std::string text;
            if (!in_process.empty())
                text += "--- the last lines printed in the test's sandbox (all of them: " + log + ") ---\n" +
                        in_process;
            if (!daemon_err.empty())
                text += "--- the last lines of the daemon's standard error (all of it: " + log + ") ---\n" +
                        FailurePrinter::last_lines(daemon_err, FailurePrinter::TAIL_LINES);
            text += "--- failed:\n";
            if (FailurePrinter* p = FailurePrinter::instance())
                for (const std::string& f : p->failures())
                    text += f + "\n";
            for (size_t at = 0; at < text.size();) {
                ssize_t n = write(out, text.data() + at, text.size() - at);
                if (n <= 0)
                    break;
                at += size_t(n);
            }
        }
        return failed ? 1 : 0;
    });
    if (log_fd >= 0)
        close(log_fd);
    ASSERT_NE(rc, VSIM_SANDBOX_FAILED) << "the sandbox could not be made (user, mount, network, UTS and PID "
                          "namespaces are needed; see the message above)";
    ASSERT_EQ(rc, 0) << "the test failed inside the sandbox (see the messages above)";
    unlink(log.c_str());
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
