/*
 * Runs one program at a time in the daemon's slot. start prepares the arguments, environment and
 * log descriptors before forking; the child moves into its own session, redirects its standard
 * streams, closes every other descriptor, resets its signals and execs. The parent keeps the pid.
 * running, wait and stop all go through reap, which caches the wait status in m_done and m_status,
 * so the child is waited for only once. stop escalates from SIGTERM to SIGKILL, frees the slot for
 * a new start, and scans the standard error log for a sanitizer summary; the flag it sets is never
 * cleared.
 */
#include "DaemonProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Emulation.h"
#include "Posix.h"
#include "SandboxPaths.h"

namespace vsim {

// Milliseconds stop waits after SIGTERM before it sends SIGKILL.
enum { STOP_GRACE_MS = 5000 };

namespace {

// A sanitizer's report closes with a summary line naming the sanitizer.
bool has_sanitizer_report(const std::string& log)
{
    // A match on any one of the four summary lines is enough; an empty log gives false.
    for (const char* name : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "ThreadSanitizer"})
        if (log.find(std::string("SUMMARY: ") + name) != std::string::npos)
            return true;
    return false;
}

}  // namespace

DaemonProcess::~DaemonProcess()
{
    // Set from start until stop, so destruction stops and reaps any program still held, even one
    // that has already ended.
    if (m_pid > 0)
        stop();
}

std::vector<std::string> DaemonProcess::environment(bool preload)
{
    // The list is built from scratch rather than copied from the host, and only the four sanitizer
    // variables below are passed through, and only when set.
    std::vector<std::string> env = {"PATH=" VSIM_SEARCH_PATH, "HOME=/root", "LANG=C", "TZ=UTC",
                                    VSIM_UDEV_ANY_FS};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* v = getenv(name);
        if (v)
            env.push_back(std::string(name) + "=" + v);
    }
    if (preload) {
        // Only a native program gets this; for a foreign one it would load into qemu itself.
        env.push_back(std::string("LD_PRELOAD=") + VSIM_PRELOAD);
#if defined(__SANITIZE_ADDRESS__)
        // The preloaded library comes before the sanitizer's runtime in the link order.
        bool have = false;
        // ASAN_OPTIONS is appended to wherever it appears; with none, a new entry is added, so the
        // link-order check is off either way.
        for (std::string& e : env)
            if (e.compare(0, 13, "ASAN_OPTIONS=") == 0) {
                e += ":verify_asan_link_order=0";
                have = true;
            }
        if (!have)
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    }
    return env;
}

pid_t DaemonProcess::start(const std::vector<std::string>& argv)
{
    // Nothing is started for an empty argv or while a program is held; a program that has ended
    // but not been stopped still holds the slot, because only stop clears m_pid.
    if (argv.empty())
        return -1;
    if (m_pid > 0) {
        fprintf(stderr, "vsim: the daemon already runs (pid %d)\n", int(m_pid));
        return -1;
    }
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls are made.
    size_t slash = argv[0].rfind('/');
    // Compares the basename: for "/opt/bin/vesko-hwd" the comparison starts after the last '/' and
    // matches exactly; a path with no slash is compared whole.
    bool daemon = argv[0].compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "vesko-hwd") == 0;
    std::string argv0 = daemon ? std::string("vesko-hwd") : argv[0];
    std::vector<std::string> args = argv;
    args[0] = argv0;
    // A program built for another machine runs under qemu-user, which takes the
    // interposition library for the program alone: preloaded into qemu it would
    // intercept the emulator's own calls.
    bool foreign = Emulation::foreign(argv[0]);
    if (foreign) {
        args = Emulation::command(argv, argv0);
        if (args.empty()) {
            fprintf(stderr, "vsim: %s is built for another machine, and no qemu-user or no interposition library "
                            "built for that machine is found for it\n", argv[0].c_str());
            return -1;
        }
    }
    std::vector<std::string> env = environment(!foreign);
    std::vector<char*> envp;
    // envp and argp point into the strings of env and args, which stay unchanged and alive until
    // the child's execve.
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<char*> argp;
    for (std::string& a : args)
        argp.push_back(&a[0]);
    argp.push_back(nullptr);
    // A foreign program execs the first word of the emulation command, a native one its own path.
    std::string program_path = foreign ? args[0] : argv[0];
    const char* program = program_path.c_str();
    // Both logs are truncated at each start, so output and errors show only the current program.
    // The child gets them through dup2, which leaves the new descriptors without O_CLOEXEC.
    int out = open(VSIM_DAEMON_STDOUT, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(VSIM_DAEMON_STDERR, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
        report("create the daemon's logs in", VSIM_LOG_DIR);
        if (out >= 0)
            close(out);
        if (err >= 0)
            close(err);
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Gives the daemon its own session and process group, away from the simulator's.
        setsid();
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        // Closes descriptors 3 and up, including any inherited without O_CLOEXEC; out and err
        // survive as 1 and 2.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        sigset_t none;
        sigemptyset(&none);
        // Exec keeps the signal mask and ignored dispositions, so both are reset here to give the
        // daemon defaults.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGALRM})
            sigaction(sig, &dfl, nullptr);
        execve(program, argp.data(), envp.data());
        // Reached only when execve fails; plain write is used because only async-signal-safe calls
        // are allowed after fork.
        static const char msg[] = "vsim: cannot run ";
        (void)!::write(2, msg, sizeof(msg) - 1);
        (void)!::write(2, program, strlen(program));
        (void)!::write(2, "\n", 1);
        _exit(127);
    }
    // The parent closes its copies whether or not fork succeeded.
    close(out);
    close(err);
    if (pid < 0) {
        report("fork the daemon");
        return -1;
    }
    // A fresh program starts with no cached status.
    m_pid = pid;
    m_done = false;
    m_status = 0;
    return pid;
}

// Returns whether the program has ended, blocking only with block. Once a status is cached, later
// calls return true without calling waitpid. ECHILD counts as ended with status -1. Without a
// program the result is false.
bool DaemonProcess::reap(bool block)
{
    if (m_pid <= 0)
        return false;
    if (m_done)
        return true;
    int status = 0;
    pid_t r;
    do
        r = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // With WNOHANG and the child still running, r is 0 and m_done stays false.
    if (r == m_pid || (r < 0 && errno == ECHILD)) {
        m_done = true;
        m_status = r == m_pid ? status : -1;
    }
    return m_done;
}

bool DaemonProcess::running()
{
    return m_pid > 0 && !reap(false);
}

int DaemonProcess::wait(int timeout_ms)
{
    if (m_pid <= 0)
        return -1;
    // Polls reap without blocking; on timeout it returns -1 and the program keeps running.
    if (!wait_until([this] { return reap(false); }, timeout_ms))
        return -1;
    return exit_code(m_status);
}

int DaemonProcess::stop()
{
    if (m_pid <= 0)
        return -1;
    // Signals only a program not yet reaped, because once reaped its pid may belong to another
    // process.
    if (!reap(false)) {
        kill(m_pid, SIGTERM);
        if (!wait_until([this] { return reap(false); }, STOP_GRACE_MS)) {
            kill(m_pid, SIGKILL);
            // After SIGKILL, the blocking reap waits for the child to go.
            reap(true);
        }
    }
    int status = m_status;
    m_pid = -1;
    m_done = false;
    // The log is read after the program has ended, so reports written at its exit are included.
    std::string err = errors();
    if (has_sanitizer_report(err)) {
        fprintf(stderr, "vsim: a sanitizer reported in the daemon; its standard error:\n%s", err.c_str());
        m_sanitizer_report = true;
    }
    return status;
}

std::string DaemonProcess::output()
{
    std::string text;
    // Reads the log file itself, so it still works after stop; the file is truncated only by the
    // next start.
    read_file(VSIM_DAEMON_STDOUT, &text);
    return text;
}

std::string DaemonProcess::errors()
{
    std::string text;
    read_file(VSIM_DAEMON_STDERR, &text);
    return text;
}

}  // namespace vsim
