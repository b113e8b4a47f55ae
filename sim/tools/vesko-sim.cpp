// vesko-sim: a simulated terminal on a machine without its hardware. The real daemon
// runs inside a sandbox; the MCU, the building server and the bus applications are
// emulated; a live trace shows what crosses each boundary, and commands (typed or from
// a script) act as the peers do.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Building.h"
#include "BuildingPlan.h"
#include "BusProto.h"
#include "BusRelay.h"
#include "CommandLine.h"
#include "Emulation.h"
#include "PanelLink.h"
#include "PanelServer.h"
#include "QuitWatch.h"
#include "Profile.h"
#include "Replay.h"
#include "Sandbox.h"
#include "SimJoin.h"
#include "Simulator.h"
#include "Trace.h"

namespace {

// Signal plumbing. The simulator runs in a child of the first process, which only
// waits: it takes the quit signals through a signalfd and passes each on to the
// sandbox, whose pid arrives through a pipe. (A handler in a process that sits in the
// sandbox's wait may not run at once: a sanitizer's runtime delays it.) Inside the
// sandbox the signals are unblocked again, and the handler wakes the command loop
// through the other pipe.
int g_quit = -1;  // QuitWatch::signal_pipe
// Pipe from the sandboxed child to the waiting parent: [1] is written once with the pid the parent
// is to signal, and [0] is read by supervise and closed after that one read. install_signals makes
// it close-on-exec.
int g_pid[2] = {-1, -1};

// The three quit signals; supervise and install_signals each add SIGCHLD to this set.
sigset_t quit_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Waits for the child that runs the simulator; returns its exit code.
int supervise(pid_t child)
{
    // SIGCHLD is in the set so that the child's end makes sfd readable and the loop reaps it at
    // once rather than at the next 1000 ms timeout. install_signals blocked these signals before
    // the fork, which a signalfd needs in order to receive them.
    sigset_t set = quit_signals();
    sigaddset(&set, SIGCHLD);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    pid_t inner = -1;
    for (;;) {
        int status;
        // WNOHANG: the child's end is checked on every pass, after a timeout as well, so an exit
        // is noticed within a second even without a SIGCHLD read.
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pollfd p[2] = {{sfd, POLLIN, 0}, {g_pid[0], POLLIN, 0}};
        // The pid pipe is polled only until the inner pid is known or the pipe is closed, then
        // only the signalfd; a timeout or an interrupted poll just loops back to waitpid.
        if (poll(p, inner > 0 || g_pid[0] < 0 ? 1 : 2, 1000) <= 0)
            continue;
        if (p[1].revents) {
            // A short read, such as end of file when the child ended before writing, leaves no
            // pid, so a later quit signal kills the child outright.
            if (read(g_pid[0], &inner, sizeof(inner)) != ssize_t(sizeof(inner)))
                inner = -1;
            close(g_pid[0]);
            g_pid[0] = -1;
        }
        signalfd_siginfo si;
        // SIGCHLD only wakes the loop for waitpid; every quit signal is passed on.
        if ((p[0].revents & POLLIN) && read(sfd, &si, sizeof(si)) == ssize_t(sizeof(si)) && si.ssi_signo != SIGCHLD) {
            // Once the sandbox's pid is known it gets SIGTERM, so the simulator can end in order
            // and the child then exits through waitpid.
            if (inner > 0)
                kill(inner, SIGTERM);
            else
                kill(child, SIGKILL);  // nothing inside to tell yet; the sandbox dies with it
        }
    }
}

// Goes to stdout for --help and to stderr after an unknown option; the pid file's default is
// filled in from SimJoin.
void usage(FILE* out)
{
    fprintf(out,
            "usage: vesko-sim [--profile NAME|DIR] [--script FILE] [--log FILE] [--pcap FILE]\n"
            "                 [--replay FILE] [--free ENDPOINT]... [--relay ENDPOINT]... [--panel PORT]\n"
            "                 [--pid-file PATH] [--daemon PATH] [--list] [--help]\n"
            "       vesko-sim --building NAME|FILE [--only NAME,...] [--server-at HOST:PORT]\n"
            "                 [--script FILE] [--log FILE]\n"
            "\n"
            "Runs the real vesko-hwd in a simulated terminal and shows what it does.\n"
            "  --profile NAME|DIR  the terminal to simulate: a shipped profile (door, the default,\n"
            "                      or indoor) or a profile directory of your own\n"
            "  --script FILE       run the commands of FILE, then end (exit status 0 when all of\n"
            "                      them succeeded and every expect was met)\n"
            "  --log FILE          write the trace to FILE as well\n"
            "  --pcap FILE         write everything the simulator sees to FILE, a capture for\n"
            "                      tshark and Wireshark with the dissectors in tools/wireshark\n"
            "  --replay FILE       a capture of a terminal's server and bus traffic (tcpdump) for\n"
            "                      the replay command to play into the simulated terminal\n"
            "  --free ENDPOINT     no emulated application at ENDPOINT (/ui, /talk ...), so that\n"
            "                      a real one can listen there (see vkbus --sim listen)\n"
            "  --relay ENDPOINT    ENDPOINT (/ui, /talk ...) is an application on this machine: the\n"
            "                      daemon's requests to it go to 127.0.0.1 and its port here, and\n"
            "                      the answers come back; with any --relay (or --relay /control)\n"
            "                      the terminal's /control takes requests at 127.0.0.1:9804 here\n"
            "  --panel PORT        serve the front panel at http://127.0.0.1:PORT/ on this machine (0: a\n"
            "                      free port, shown at the start): the terminal's keys, buttons,\n"
            "                      inputs, outputs, a card, the status files and the live trace\n"
            "  --pid-file PATH     where the tools find this simulator (default %s)\n"
            "  --daemon PATH       run this vesko-hwd (inside the source or build tree) in place of the\n"
            "                      build's own; one built for ARM (build-armhf/src/vesko-hwd) runs\n"
            "                      under qemu-user with the interposition library of its build\n"
            "  --building NAME|FILE  a building of terminals on one LAN with one building server: a\n"
            "                      shipped building (example, complex) or a description file (see README)\n"
            "  --only NAME,...     a building's trace shows only these terminals (NAME or PREFIX*,\n"
            "                      e.g. door-*,flat-101) and the server's lines about them; the\n"
            "                      --log file keeps every line\n"
            "  --server-at HOST:PORT  a building-management server listening at HOST:PORT on this\n"
            "                      machine (HOST one of its own addresses) serves the building in\n"
            "                      place of the emulated one: each terminal's datagrams reach it from\n"
            "                      a port of its own, and the trace still shows every datagram\n"
            "  --list              the shipped profiles\n"
            "\n"
            "Type help in the simulator for its commands.\n",
            vsim::SimJoin::default_pid_file().c_str());
}

// Splits the file at each newline, keeping empty lines so that an index plus one is the file's
// line number in scripted's messages. A last line without a newline is kept, and a trailing
// newline adds no empty line. A carriage return stays part of its line. False when the file cannot
// be opened or a read error occurred.
bool read_script(const std::string& path, std::vector<std::string>* lines)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    std::string line;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            lines->push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    if (!line.empty())
        lines->push_back(line);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The longest unterminated input interactive keeps; past it the partial line is dropped.
enum { MAX_LINE = 4096 };

// Reads commands from standard input until quit, end of input or a signal.
// What the command loops drive: a terminal's Simulator or a Building.
struct Runner {
    // Returns a status that the loops compare with vsim::Simulator's QUIT, OK and BAD codes, for a
    // Building as well.
    std::function<int(const std::string&)> execute;
    std::function<bool()> quit_requested;
};

// Polls standard input and the quit pipe together, so a signal ends the loop even while nothing is
// typed. Input collects in pending and runs one whole line at a time; several lines from one read
// all run in order unless one returns QUIT.
int interactive(const Runner& sim, vsim::Trace& trace)
{
    std::string pending;
    for (;;) {
        pollfd p[2] = {{0, POLLIN, 0}, {g_quit, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        // quit_requested is checked on each wake-up, so a quit asked for by the simulated side
        // ends the loop at the next input or signal.
        if (p[1].revents || sim.quit_requested()) {
            trace.line("sim", "asked to end");
            return 0;
        }
        if (!p[0].revents)
            continue;
        char buf[1024];
        ssize_t n = read(0, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // End of input (Ctrl-D or a closed pipe) or a read error first runs a last line that had
        // no newline, then ends with 0.
        if (n <= 0) {
            if (!pending.empty())
                sim.execute(pending);
            trace.line("sim", "end of input");
            return 0;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (sim.execute(line) == vsim::Simulator::QUIT)
                return 0;
        }
        // Checked after the whole lines are taken out, so only a partial line longer than 4096
        // characters is dropped; the rest of it, up to its newline, then arrives as a line of its
        // own.
        if (pending.size() > MAX_LINE) {
            trace.plain("error: a line of more than " + std::to_string(MAX_LINE) + " characters is dropped");
            pending.clear();
        }
    }
}

// Runs the lines in order and stops at the first that fails: 2 for a BAD command, 1 for any other
// failure or an interruption, 0 when the script ends or runs quit or exit.
int scripted(const Runner& sim, vsim::Trace& trace, const std::string& name, const std::vector<std::string>& lines)
{
    for (size_t i = 0; i < lines.size(); i++) {
        if (sim.quit_requested()) {
            trace.line("sim", "interrupted at " + name + ":" + std::to_string(i + 1));
            return 1;
        }
        std::string shown = lines[i];
        // Leading spaces and tabs are trimmed only to find blank lines and # comments and for the
        // trace; execute gets the line as written. An all-blank line becomes empty, because
        // find_first_not_of gives npos and erase(0, npos) clears the string.
        shown.erase(0, shown.find_first_not_of(" \t"));
        if (shown.empty() || shown[0] == '#')
            continue;
        trace.line("script", shown);
        int rc = sim.execute(lines[i]);
        // A QUIT from a line whose first word is quit or exit ends the script with success; a QUIT
        // after any other line is reported as an interruption at that line.
        if (rc == vsim::Simulator::QUIT) {
            std::vector<std::string> w;
            std::string error;
            vsim::CommandLine::split(lines[i], &w, &error);
            if (!w.empty() && (w[0] == "quit" || w[0] == "exit"))
                return 0;
            trace.line("sim", "interrupted at " + name + ":" + std::to_string(i + 1));
            return 1;
        }
        if (rc != vsim::Simulator::OK) {
            trace.plain("script " + name + ":" + std::to_string(i + 1) + " failed: " + shown);
            return rc == vsim::Simulator::BAD ? 2 : 1;
        }
    }
    trace.line("sim", "end of script");
    return 0;
}

// What the command line asks for.
struct Invocation {
    std::string profile = "door";
    std::string building;
    std::vector<std::string> only;  // a building's terminals whose lines are shown
    std::string server_at;          // a real building server on this machine, HOST:PORT
    std::string script;
    std::string log;
    std::string pcap;
    std::string replay;
    // Filled with SimJoin's default at construction, so --pid-file only overrides it.
    std::string pid_file = vsim::SimJoin::default_pid_file();
    // Empty unless --daemon gave a path that daemon_path checked and made absolute.
    std::string daemon;
    std::vector<std::string> free;
    // Endpoints relayed to applications on this machine; /control never goes in here but sets
    // relay_control.
    std::vector<std::string> relay;
    bool relay_control = false;  // the terminal's /control reachable from this machine
    int panel = -1;              // the front panel's port; -1: none
    bool list = false;
};

// The daemon named on the command line, made absolute; it must be where the sandbox
// shows this machine's files: the source or the build tree.
bool daemon_path(const std::string& given, std::string* out)
{
    // realpath resolves links and relative parts first, so the tree check compares the real
    // location; a path that does not exist fails here with errno's reason.
    char* real = realpath(given.c_str(), nullptr);
    if (!real) {
        fprintf(stderr, "vesko-sim: --daemon %s: %s\n", given.c_str(), strerror(errno));
        return false;
    }
    std::string path = real;
    free(real);
    bool inside = false;
    // The tree's name plus a slash is compared, so a sibling whose name only begins with the
    // tree's does not count: with a tree /src, /src/a passes and /src2/a fails.
    for (const std::string& tree : {std::string(VSIM_SOURCE_DIR), std::string(VSIM_BINARY_DIR)})
        inside = inside || path.compare(0, tree.size() + 1, tree + "/") == 0;
    if (!inside) {
        fprintf(stderr, "vesko-sim: --daemon takes a program inside %s or %s\n", VSIM_SOURCE_DIR, VSIM_BINARY_DIR);
        return false;
    }
    // A daemon built for another machine is accepted only when both an emulator and its build's
    // preload library are found for it.
    if (vsim::Emulation::foreign(path) &&
        (vsim::Emulation::emulator(path).empty() || vsim::Emulation::preload(path).empty())) {
        fprintf(stderr, "vesko-sim: %s is built for another machine: it needs qemu-user for that machine and "
                        "the interposition library of its build (%s)\n", path.c_str(), "<tree>/sim/libvesko_preload.so");
        return false;
    }
    *out = path;
    return true;
}

// Returns -1 to go on, or the exit status when the invocation ends here (help, a bad
// option).
int parse_options(int argc, char** argv, Invocation* inv)
{
    // Options are taken in order: a later one overrides an earlier single value, while --only,
    // --free and --relay collect. The cross-checks run after every option is read, so their order
    // on the line does not matter.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the value is never
        // read as an option; at the end of argv it reports and fails.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "vesko-sim: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--list") {
            inv->list = true;
        } else if (a == "--profile" || a == "-p") {
            if (!value(&inv->profile))
                return 2;
        } else if (a == "--building") {
            if (!value(&inv->building))
                return 2;
        } else if (a == "--server-at") {
            if (!value(&inv->server_at))
                return 2;
        } else if (a == "--only") {
            std::string names;
            if (!value(&names))
                return 2;
            // Splits at commas and skips empty pieces: "a,,b," gives a and b. start <= size lets
            // the piece after the last comma be taken; start then passes size and the loop ends.
            for (size_t start = 0; start <= names.size();) {
                size_t comma = names.find(',', start);
                if (comma == std::string::npos)
                    comma = names.size();
                if (comma > start)
                    inv->only.push_back(names.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a == "--script" || a == "-s") {
            if (!value(&inv->script))
                return 2;
        } else if (a == "--log") {
            if (!value(&inv->log))
                return 2;
        } else if (a == "--replay") {
            if (!value(&inv->replay))
                return 2;
        } else if (a == "--pcap") {
            if (!value(&inv->pcap))
                return 2;
        } else if (a == "--pid-file") {
            if (!value(&inv->pid_file))
                return 2;
        } else if (a == "--daemon") {
            if (!value(&v))
                return 2;
            // Checked while parsing, so a bad --daemon ends the run before anything is loaded.
            if (!daemon_path(v, &inv->daemon))
                return 2;
        } else if (a == "--free") {
            if (!value(&v))
                return 2;
            inv->free.push_back(v);
        } else if (a == "--panel") {
            long long port;
            if (!value(&v))
                return 2;
            // 0 is allowed: the panel then takes a free port, shown in the banner.
            if (!vsim::CommandLine::integer(v, 0, 65535, &port)) {
                fprintf(stderr, "vesko-sim: --panel takes a port, 0 to 65535\n");
                return 2;
            }
            inv->panel = int(port);
        } else if (a == "--relay") {
            if (!value(&v))
                return 2;
            if (!vsim::bus::endpoint_named(v)) {
                fprintf(stderr, "vesko-sim: --relay takes an endpoint, such as /ui\n");
                return 2;
            }
            // /control goes to relay_control, not the list, because this machine's half always
            // serves /control whenever anything is relayed.
            if (v != vsim::bus::CONTROL)
                inv->relay.push_back(v);
            else
                inv->relay_control = true;
        } else {
            fprintf(stderr, "vesko-sim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // --free is checked against the bus's endpoint table only after parsing; /control cannot be
    // freed.
    for (const std::string& f : inv->free) {
        bool known = false;
        for (const vsim::bus::Endpoint& e : vsim::bus::ENDPOINTS)
            known = known || (f == e.path && f != vsim::bus::CONTROL);
        if (!known) {
            fprintf(stderr, "vesko-sim: --free takes an endpoint other than /control, such as /ui\n");
            return 2;
        }
    }
    for (const std::string& r : inv->relay)
        for (const std::string& f : inv->free)
            if (r == f) {
                fprintf(stderr, "vesko-sim: %s cannot be both free and relayed\n", r.c_str());
                return 2;
            }
    // Any relayed endpoint also makes /control reachable from this machine.
    inv->relay_control = inv->relay_control || !inv->relay.empty();
    if (inv->building.empty() && (!inv->only.empty() || !inv->server_at.empty())) {
        fprintf(stderr, "vesko-sim: --only and --server-at are a building's\n");
        return 2;
    }
    // Each option checked here belongs to a single terminal and is refused together with a
    // building.
    if (!inv->building.empty() && (inv->relay_control || !inv->free.empty() || inv->panel >= 0 || !inv->pcap.empty() ||
                                   !inv->replay.empty() || !inv->daemon.empty())) {
        fprintf(stderr, "vesko-sim: a building takes --script and --log; start a single terminal for the others\n");
        return 2;
    }
    return -1;
}

// Each shipped profile is loaded to show its title; one that fails to load shows its error in the
// title's place and the list goes on.
void list_profiles()
{
    for (const std::string& name : vsim::Profile::shipped()) {
        vsim::Profile p;
        std::string error;
        printf("%-10s %s\n", name.c_str(), p.load(name, &error) ? p.title.c_str() : error.c_str());
    }
}

// The quit signals wake the command loop through a pipe; they are blocked here, so that
// the waiting parent takes them through its signalfd and the sandbox unblocks them.
bool install_signals(sigset_t* blocked)
{
    // Blocking is per process and inherited across fork, so the child enters the sandbox with
    // these signals blocked until start's callback unblocks them, and the parent's signalfd
    // receives them instead of their default actions.
    g_quit = vsim::QuitWatch::signal_pipe();
    if (g_quit < 0 || pipe2(g_pid, O_CLOEXEC) < 0) {
        perror("vesko-sim: pipe");
        return false;
    }
    *blocked = quit_signals();
    sigaddset(blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, blocked, nullptr);
    return true;
}

void print_banner(const vsim::Profile& profile, const Invocation& inv, const vsim::PanelServer* panel)
{
    // A script needs no prompt, so the help line is shown only when running interactively.
    bool interactive = inv.script.empty();
    printf("vesko-sim: %s\n", profile.title.c_str());
    // The MCU entry names its variant from profile.w350, or says none for an empty mcu_port.
    printf("  profile %s: MCU %s, building server %s", profile.dir.c_str(),
           profile.mcu_port.empty() ? "none" : (profile.mcu_port + (profile.w350 ? " (w350 variant)" : " (standard variant)")).c_str(),
           profile.server.c_str());
    for (const vsim::Interface& i : profile.interfaces)
        printf(", %s %s", i.name.c_str(), i.address.empty() ? "-" : i.address.c_str());
    printf("\n");
    for (const std::string& w : profile.warnings)
        printf("  warning: %s\n", w.c_str());
    if (!inv.daemon.empty())
        printf("  daemon %s%s\n", inv.daemon.c_str(), vsim::Emulation::foreign(inv.daemon) ? " (under qemu-user)" : "");
    if (inv.relay_control) {
        printf("  bus relay: /control takes requests at 127.0.0.1:%d on this machine",
               int(vsim::bus::endpoint_named(vsim::bus::CONTROL)->port));
        for (const std::string& r : inv.relay)
            printf("; %s is the application at 127.0.0.1:%d here", r.c_str(), int(vsim::bus::endpoint_named(r)->port));
        printf("\n");
    }
    if (panel)
        printf("  front panel: http://127.0.0.1:%d/\n", panel->port());
    if (interactive)
        printf("  Type help for the commands and quit (or Ctrl-D) to leave. '->' leaves the daemon, '<-' reaches it.\n");
    fflush(stdout);
}

// The simulator in the sandbox, in a child of this process, which only waits for it and
// passes signals on. Returns the exit status.
// relay: this machine's half of the bus relay, its ports bound, or null; link: the
// other half's end of its link. panel: the front panel's web server, bound, or null;
// panel_link: the simulator's end of its link.
int start(const Invocation& inv, const vsim::Profile& profile, const std::vector<std::string>& script, FILE* log,
          FILE* pcap, const vsim::Replay* replay, int pid_fd, const sigset_t& blocked, vsim::BusRelay* relay,
          int link, vsim::PanelServer* panel, int panel_link)
{
    // host is taken before the fork so the child can tell that its parent died before prctl took
    // effect: getppid then no longer gives host and the child exits.
    pid_t host = getpid();
    pid_t child = fork();
    if (child < 0) {
        perror("vesko-sim: fork");
        return 2;
    }
    // The parent closes its copies of the child's ends (the pid pipe's write end and the relay and
    // panel links), starts the relay and the panel and waits. A relay or panel that fails to start
    // is reported but does not stop the simulator.
    if (child > 0) {
        close(g_pid[1]);
        if (link >= 0)
            close(link);
        if (relay && !relay->start())
            fprintf(stderr, "vesko-sim: the bus relay could not start\n");
        if (panel_link >= 0)
            close(panel_link);
        if (panel && !panel->start())
            fprintf(stderr, "vesko-sim: the front panel could not start\n");
        int rc = supervise(child);
        if (relay)
            relay->stop();
        if (panel)
            panel->stop();
        // The pid file is removed only when this run claimed it (pid_fd >= 0) and SimJoin::running
        // gives below zero for it.
        if (pid_fd >= 0 && vsim::SimJoin::running(inv.pid_file) < 0)
            unlink(inv.pid_file.c_str());
        if (rc == VSIM_SANDBOX_FAILED)
            fprintf(stderr, "vesko-sim: the sandbox could not be made (see above)\n");
        return rc;
    }
    // PR_SET_PDEATHSIG kills this child when the waiting parent dies, so a lost parent does not
    // leave the sandbox running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != host)
        _exit(2);
    close(g_pid[0]);
    vsim::Options options = profile.options();
    options.daemon = inv.daemon;
    // Everything in the callback runs in the sandbox: the signals are unblocked so the handler can
    // wake the loop through g_quit, and the sandbox's host pid is sent once to the parent for
    // supervise to signal.
    int rc = vsim::Sandbox::run(options, [&](vsim::Sandbox& sb) {
        sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        pid_t inner = sb.host_pid();
        (void)!write(g_pid[1], &inner, sizeof(inner));
        // The same inner pid goes into the pid file claimed before the fork.
        if (pid_fd >= 0)
            vsim::SimJoin::publish(pid_fd, inner);
        vsim::Trace trace(stdout, log);
        std::unique_ptr<vsim::PanelLink> panel_end;
        if (panel_link >= 0) {
            panel_end.reset(new vsim::PanelLink(panel_link, trace));
            if (!panel_end->start())
                trace.line("sim", "the front panel's link could not start");
        }
        // The inner scope ends the Simulator before the last trace line and the flush, so its
        // shutdown output comes first; the panel is detached before shutdown so it never reaches a
        // simulator being torn down.
        int result;
        {
            vsim::Simulator sim(sb, profile, trace, g_quit);
            sim.set_replay(replay);
            if (link >= 0)
                sim.relay(link, inv.relay);
            // A capture or a simulator that cannot start gives 3 and skips the command loop, but
            // shutdown still runs.
            if ((pcap && !sim.capture(pcap)) || !sim.start(inv.free)) {
                result = 3;
            } else {
                if (panel_end)
                    panel_end->attach(&sim);
                Runner runner{[&sim](const std::string& line) { return sim.execute(line); },
                              [&sim]() { return sim.quit_requested(); }};
                // One pair of command loops drives both a single terminal and a building through
                // Runner.
                if (inv.script.empty())
                    result = interactive(runner, trace);
                else
                    result = scripted(runner, trace, inv.script, script);
            }
            if (panel_end)
                panel_end->attach(nullptr);
            sim.shutdown();
        }
        trace.line("sim", "the simulated terminal has ended");
        trace.flush(true);
        panel_end.reset();
        return result;
    });
    fflush(stdout);
    // _exit leaves without running destructors or flushing stdio buffers copied at the fork, which
    // the parent still owns; stdout is flushed by hand just before.
    _exit(rc);
}

// One UDP socket a terminal, connected to a building server at host:port on this
// machine. The host must be one of this machine's own addresses, so that nothing the
// building sends leaves it. False, with the reason on standard error.
bool outside_sockets(const std::string& where, size_t count, std::vector<int>* out)
{
    // Split at the last colon: the port must be 1 to 65535 and the host a dotted IPv4 address, as
    // in HOST:5000, and the host must equal an IPv4 address on one of this machine's interfaces.
    size_t colon = where.rfind(':');
    long long port;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos || !vsim::CommandLine::integer(where.substr(colon + 1), 1, 65535, &port) ||
        inet_pton(AF_INET, where.substr(0, colon).c_str(), &to.sin_addr) != 1) {
        fprintf(stderr, "vesko-sim: --server-at HOST:PORT, HOST an IPv4 address of this machine\n");
        return false;
    }
    to.sin_port = htons(uint16_t(port));
    bool own = false;
    ifaddrs* list = nullptr;
    // When getifaddrs fails, no address counts as this machine's and the option is refused.
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == to.sin_addr.s_addr)
                own = true;
        freeifaddrs(list);
    }
    if (!own) {
        fprintf(stderr, "vesko-sim: --server-at: %s is not an address of this machine; the building's traffic "
                        "stays on it\n", where.c_str());
        return false;
    }
    // One connected socket per terminal, so each terminal's datagrams reach the server from a port
    // of its own. On any failure every socket made so far is closed and out is left empty.
    for (size_t i = 0; i < count; i++) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            fprintf(stderr, "vesko-sim: --server-at %s: %s\n", where.c_str(), strerror(errno));
            if (s >= 0)
                close(s);
            for (int fd : *out)
                close(fd);
            out->clear();
            return false;
        }
        out->push_back(s);
    }
    return true;
}

// The building in a child of this process, which waits for it and passes signals on,
// as start does for one terminal. Returns the exit status.
int start_building(const Invocation& inv, const vsim::BuildingPlan& plan, const std::vector<std::string>& script,
                   FILE* log, const sigset_t& blocked)
{
    // Made here, in this machine's network namespace, before the building leaves it.
    std::vector<int> outside;
    if (!inv.server_at.empty() && !outside_sockets(inv.server_at, plan.terminals.size(), &outside))
        return 2;
    pid_t host = getpid();
    pid_t child = fork();
    if (child < 0) {
        perror("vesko-sim: fork");
        return 2;
    }
    // The same supervision as start, with no relay, panel or pid file to tidy afterwards.
    if (child > 0) {
        close(g_pid[1]);
        int rc = supervise(child);
        if (rc == VSIM_SANDBOX_FAILED)
            fprintf(stderr, "vesko-sim: the building could not be made (see above)\n");
        return rc;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != host)
        _exit(2);
    close(g_pid[0]);
    // The building sends its own getpid to the parent as the pid to signal.
    int rc = vsim::Sandbox::building([&]() {
        sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        pid_t inner = getpid();
        (void)!write(g_pid[1], &inner, sizeof(inner));
        vsim::Trace trace(stdout, log);
        int result;
        {
            vsim::Building building(plan, trace, g_quit);
            building.only(inv.only);
            if (!outside.empty())
                building.serve_through(inv.server_at, outside);
            if (!building.start()) {
                result = 3;
            } else {
                Runner runner{[&building](const std::string& line) { return building.execute(line); },
                              [&building]() { return building.quit_requested(); }};
                if (inv.script.empty())
                    result = interactive(runner, trace);
                else
                    result = scripted(runner, trace, inv.script, script);
            }
            // A building whose shutdown fails turns an otherwise successful run into 1; an earlier
            // failure keeps its own status.
            if (building.shutdown() != 0 && result == 0)
                result = 1;
        }
        trace.line("sim", "the building has ended");
        trace.flush(true);
        return result;
    });
    fflush(stdout);
    _exit(rc);
}

void print_building(const vsim::BuildingPlan& plan, const Invocation& inv)
{
    printf("vesko-sim: the building %s, its server at %s\n", plan.path.c_str(), plan.server.c_str());
    for (const std::string& line : plan.describe(false))
        printf("  %s\n", line.c_str());
    if (inv.script.empty())
        printf("  Type help for the building's commands, NAME help for a terminal's, and quit (or Ctrl-D) to leave.\n");
    fflush(stdout);
}

}  // namespace

// Everything that can fail is loaded or opened before any fork, so a bad profile, building,
// script, log, replay or capture ends with status 2 and nothing started. A building branches off
// before the relay, the panel and the pid file, none of which it uses.
int main(int argc, char** argv)
{
    Invocation inv;
    int rc = parse_options(argc, argv, &inv);
    if (rc >= 0)
        return rc;
    if (inv.list) {
        list_profiles();
        return 0;
    }
    vsim::Profile profile;
    vsim::BuildingPlan plan;
    std::string error;
    if (!inv.building.empty() && !plan.load(inv.building, &error)) {
        fprintf(stderr, "vesko-sim: %s\n", error.c_str());
        return 2;
    }
    // A name ending in * is a pattern and is not looked up; any other must be a terminal of the
    // plan. Without a building the list is empty, because parse_options refuses --only alone.
    for (const std::string& n : inv.only)
        if (n.back() != '*' && !plan.find(n)) {
            fprintf(stderr, "vesko-sim: --only: the building has no terminal named %s\n", n.c_str());
            return 2;
        }
    if (inv.building.empty() && !profile.load(inv.profile, &error)) {
        fprintf(stderr, "vesko-sim: %s\n", error.c_str());
        return 2;
    }
    std::vector<std::string> script;
    if (!inv.script.empty() && !read_script(inv.script, &script)) {
        fprintf(stderr, "vesko-sim: cannot read the script %s: %s\n", inv.script.c_str(), strerror(errno));
        return 2;
    }
    FILE* log = nullptr;
    // The e flag (a glibc extension) opens the file close-on-exec, so it is not inherited across
    // an exec.
    if (!inv.log.empty() && !(log = fopen(inv.log.c_str(), "we"))) {
        fprintf(stderr, "vesko-sim: cannot write %s: %s\n", inv.log.c_str(), strerror(errno));
        return 2;
    }
    vsim::Replay replay;
    if (!inv.replay.empty()) {
        FILE* f = fopen(inv.replay.c_str(), "rbe");
        if (!f) {
            fprintf(stderr, "vesko-sim: cannot read %s: %s\n", inv.replay.c_str(), strerror(errno));
            return 2;
        }
        if (!replay.load(f, &error)) {
            fprintf(stderr, "vesko-sim: cannot replay %s: %s\n", inv.replay.c_str(), error.c_str());
            return 2;
        }
    }
    // Opened here, like the log: the simulator itself runs in the terminal's root.
    FILE* pcap = nullptr;
    if (!inv.pcap.empty() && !(pcap = fopen(inv.pcap.c_str(), "wbe"))) {
        fprintf(stderr, "vesko-sim: cannot write %s: %s\n", inv.pcap.c_str(), strerror(errno));
        return 2;
    }
    // Signals are blocked only now, just before the paths that fork; a run that ends earlier
    // leaves them at their defaults.
    if (!inv.building.empty()) {
        sigset_t blocked;
        if (!install_signals(&blocked))
            return 2;
        print_building(plan, inv);
        return start_building(inv, plan, script, log, blocked);
    }
    sigset_t blocked;
    if (!install_signals(&blocked))
        return 2;
    // This machine's half of the relay binds its port before the terminal is made, so
    // that a port another program holds ends the start with a clear reason.
    std::unique_ptr<vsim::BusRelay> relay;
    int link[2] = {-1, -1};
    // The socketpair links this machine's relay half to the simulator: link[0] stays with BusRelay
    // in the parent and link[1] goes to the child.
    if (inv.relay_control) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) < 0) {
            perror("vesko-sim: socketpair");
            return 2;
        }
        relay.reset(new vsim::BusRelay(link[0]));
        if (!relay->listen(vsim::bus::endpoint_named(vsim::bus::CONTROL)->port, &error)) {
            fprintf(stderr, "vesko-sim: cannot relay %s from this machine: %s\n", vsim::bus::CONTROL, error.c_str());
            return 2;
        }
    }
    // The panel's server binds this machine's port before the terminal is made, as the
    // relay does.
    std::unique_ptr<vsim::PanelServer> panel;
    int panel_link[2] = {-1, -1};
    if (inv.panel >= 0) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, panel_link) < 0) {
            perror("vesko-sim: socketpair");
            return 2;
        }
        panel.reset(new vsim::PanelServer(panel_link[0], VSIM_PANEL_WWW));
        if (!panel->listen(inv.panel, &error)) {
            fprintf(stderr, "vesko-sim: cannot serve the front panel: %s\n", error.c_str());
            return 2;
        }
    }
    // Claimed only once nothing can refuse the start, so that a refused start leaves no
    // pid file behind.
    int pid_fd = vsim::SimJoin::claim(inv.pid_file, &error);
    // A pid file that cannot be claimed is only a warning: the simulator still starts, but the
    // tools cannot find it.
    if (pid_fd < 0)
        fprintf(stderr, "vesko-sim: %s; the tools' --sim will not reach this simulator\n", error.c_str());
    print_banner(profile, inv, panel.get());
    // A null replay tells start there is nothing to replay; link[1] and panel_link[1] stay -1 when
    // their feature is off, and start then skips them.
    return start(inv, profile, script, log, pcap, inv.replay.empty() ? nullptr : &replay, pid_fd, blocked, relay.get(),
                 link[1], panel.get(), panel_link[1]);
}
