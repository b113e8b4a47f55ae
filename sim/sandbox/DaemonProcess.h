#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vsim {

// The daemon's slot in the sandbox: one program at a time (the real vesko-hwd, or
// another program in its place) with the interposition library preloaded, the
// terminal's environment, standard input from /dev/null and its output in log files
// that tests and the simulator read. A program built for another machine (an ARM
// daemon) runs under qemu-user with the interposition library of its machine
// (Emulation), in the same namespaces and with the same limits.
class DaemonProcess {
public:
    DaemonProcess() = default;
    ~DaemonProcess();  // stop()
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // argv[0] is an absolute path; a daemon (a program named vesko-hwd) is named
    // "vesko-hwd" in argv.
    pid_t start(const std::vector<std::string>& argv);
    bool running();
    // SIGTERM, then SIGKILL; returns the wait status, -1 without a program. Looks for a
    // sanitizer's report in its standard error, which stays noticed (see below).
    int stop();
    int wait(int timeout_ms);  // exit code (128 + signal when killed), -1 while it runs
    static std::string output();  // its standard output so far
    static std::string errors();  // its standard error so far
    // A program stopped so far reported through a sanitizer: a report ends the program,
    // or comes only at its exit (leaks, ThreadSanitizer's races) where no test looks.
    bool sanitizer_reported() const { return m_sanitizer_report; }

    // The environment of everything started inside: the terminal's search path, and
    // nothing of the host's but the sanitizers' settings; with preload, the
    // interposition library.
    static std::vector<std::string> environment(bool preload);

private:
    bool reap(bool block);

    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = 0;
    bool m_sanitizer_report = false;
};

}  // namespace vsim
