// vesko-soak: the simulated terminal run for a long while with random events from every
// emulator, to show that the daemon keeps working and that nothing in it grows. Each
// sample reads the daemon's resident memory, open descriptors and threads; a request
// on the local bus, sent every second, must be answered within 400 ms throughout.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusClient.h"
#include "CommandLine.h"
#include "Posix.h"
#include "Profile.h"
#include "QuitWatch.h"
#include "Sandbox.h"
#include "Simulator.h"
#include "SoakEvents.h"
#include "Trace.h"

namespace {

// The bus request every probe sends: the daemon answers it at once and does nothing else
// with an empty body.
const char PROBE_PATH[] = "/control/debug";
enum {
    PROBE_INTERVAL_MS = 1000,
    BUS_LIMIT_MS = 400,      // the longest round trip allowed, unless --bus-limit-ms says
    PROBE_WAIT_MS = 3000,    // how long a probe waits to see how late an answer is
    LIST_SHOWN = 10,  // the most entries of a list printed
    SET_UP_WAIT_MS = 30000,  // for the Bluetooth module's set-up
};
// The module's answer to the last step of its set-up: before it, a phone's message is
// not listened to.
const char BLE_SET_UP[] = "<- REC BROAD_CAST OK";
// Growth allowed after warm-up: resident memory by a tenth of the first sample, at least
// RSS_SLACK_KB; descriptors and threads not at all. The level compared is the lowest of
// the last LEVEL_SAMPLES samples, so that a descriptor or thread that lives for one
// command does not count.
enum { RSS_SLACK_KB = 2048, LEVEL_SAMPLES = 3 };
// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB before it reuses
// them, so the daemon's resident memory climbs with every allocation whether it leaks or
// not; there the growth is shown but not judged (LeakSanitizer looks for leaks instead).
#if defined(__SANITIZE_ADDRESS__)
const bool RSS_JUDGED = false;
#else
const bool RSS_JUDGED = true;
#endif

int g_quit = -1;  // QuitWatch::signal_pipe

struct Invocation {
    std::string profile = "door";
    long long minutes = 30;
    long long sample_seconds = 60;
    long long warmup_seconds = 60;
    long long gap_ms = 500;  // the mean pause between two events
    long long bus_limit_ms = BUS_LIMIT_MS;
    unsigned long long seed = 0;
    bool seeded = false;
    std::string log;
};

void usage(FILE* out)
{
    fprintf(out,
            "usage: vesko-soak [--profile NAME|DIR] [--minutes N] [--sample-seconds N]\n"
            "                  [--warmup-seconds N] [--gap-ms N] [--bus-limit-ms N] [--seed N] [--log FILE]\n"
            "\n"
            "Runs the real vesko-hwd in the simulated terminal with random events from every\n"
            "emulator (default: the door profile for 30 minutes, after 60 s of warm-up with\n"
            "events). Samples the daemon's resident memory, descriptors and threads after the\n"
            "warm-up and every --sample-seconds (60); asks it %s on the local bus every\n"
            "second; host load is this machine's load average over the last minute. Fails\n"
            "(exit status 1) when after the warm-up the memory grows by more than\n"
            "a tenth (at least %d KiB), descriptors or threads grow at all, a bus answer takes\n"
            "over %d ms or does not come, an emulator rejects what the daemon sent, or an event\n"
            "fails or is not understood (a phone's dialogue cut by the daemon's own send to\n"
            "the Bluetooth module, and a collision on the RS485 line, are listed apart). The\n"
            "seed is printed, so that a run can be repeated.\n"
            "  --log FILE   the simulator's trace (otherwise dropped)\n"
            "  --gap-ms N   the mean pause between events (500)\n"
            "  --bus-limit-ms N  the longest bus round trip allowed (%d; the daemon's own\n"
            "               limit: a larger one only looks for a bus that stops answering)\n",
            PROBE_PATH, int(RSS_SLACK_KB), int(BUS_LIMIT_MS), int(BUS_LIMIT_MS));
}

// Returns -1 to go on, or the exit status.
int parse_options(int argc, char** argv, Invocation* inv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "vesko-soak: unknown option or missing value: %s\n", a.c_str());
            return 2;
        }
        std::string v = argv[++i];
        long long n = 0;
        auto number = [&](long long lo, long long hi, long long* out) {
            if (!vsim::CommandLine::integer(v, lo, hi, &n)) {
                fprintf(stderr, "vesko-soak: %s takes a number from %lld to %lld\n", a.c_str(), lo, hi);
                return false;
            }
            *out = n;
            return true;
        };
        if (a == "--profile") {
            inv->profile = v;
        } else if (a == "--log") {
            inv->log = v;
        } else if (a == "--minutes") {
            if (!number(1, 24 * 60, &inv->minutes))
                return 2;
        } else if (a == "--sample-seconds") {
            if (!number(5, 3600, &inv->sample_seconds))
                return 2;
        } else if (a == "--warmup-seconds") {
            if (!number(0, 3600, &inv->warmup_seconds))
                return 2;
        } else if (a == "--gap-ms") {
            if (!number(10, 60000, &inv->gap_ms))
                return 2;
        } else if (a == "--bus-limit-ms") {
            if (!number(1, PROBE_WAIT_MS, &inv->bus_limit_ms))
                return 2;
        } else if (a == "--seed") {
            long long s;
            if (!number(0, 0x7fffffffffffffffLL, &s))
                return 2;
            inv->seed = static_cast<unsigned long long>(s);
            inv->seeded = true;
        } else {
            fprintf(stderr, "vesko-soak: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    return -1;
}

// The daemon as /proc shows it.
struct Sample {
    bool ok = false;
    long rss_kb = 0;
    int fds = 0;
    int threads = 0;
    std::vector<std::string> fd_links;  // what each descriptor is open on, sorted
};

long status_field(const std::string& status, const char* name)
{
    size_t at = status.find(std::string("\n") + name + ":");
    if (at == std::string::npos)
        return -1;
    return strtol(status.c_str() + at + strlen(name) + 2, nullptr, 10);
}

Sample sample_of(pid_t pid)
{
    Sample s;
    std::string status;
    if (pid <= 0 || !vsim::read_file("/proc/" + std::to_string(pid) + "/status", &status))
        return s;
    s.rss_kb = status_field(status, "VmRSS");
    s.threads = int(status_field(status, "Threads"));
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return s;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        s.fds++;
        char target[256];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof(target) - 1);
        s.fd_links.push_back(n > 0 ? std::string(target, size_t(n)) : std::string("?"));
    }
    closedir(d);
    std::sort(s.fd_links.begin(), s.fd_links.end());
    s.ok = s.rss_kb > 0 && s.threads > 0;
    return s;
}

// Round trips of the bus probe since the last take, and over the whole run.
struct BusRecord {
    std::mutex mutex;
    int probes = 0;
    int unanswered = 0;
    int64_t worst_us = 0;  // since the last take
    int64_t worst_run_us = 0;
    int64_t worst_at_us = 0;  // monotonic, of the run's worst
    int over_limit = 0;
    int64_t limit_ms = BUS_LIMIT_MS;

    void add(int64_t us, bool answered)
    {
        std::lock_guard<std::mutex> lock(mutex);
        probes++;
        unanswered += !answered;
        over_limit += !answered || us > limit_ms * 1000;
        worst_us = std::max(worst_us, us);
        if (us > worst_run_us) {
            worst_run_us = us;
            worst_at_us = vsim::monotonic_us();
        }
    }
    int64_t take_worst()
    {
        std::lock_guard<std::mutex> lock(mutex);
        int64_t w = worst_us;
        worst_us = 0;
        return w;
    }
};

void probe_bus(vsim::Simulator& sim, BusRecord& record, const std::atomic<bool>& stop)
{
    while (!stop) {
        for (int waited = 0; waited < PROBE_INTERVAL_MS && !stop; waited += 50)
            usleep(50 * 1000);
        if (stop || sim.daemon_pid() < 0)
            continue;
        vsim::BusClient client(PROBE_WAIT_MS);
        int64_t t0 = vsim::monotonic_us();
        int code = client.request(PROBE_PATH, "");
        int64_t rtt = vsim::monotonic_us() - t0;
        record.add(rtt, code == 200);
    }
}

// Where a trace line's source ("ble", "mcu" ...) and its text begin, after the time.
bool trace_parts(const std::string& line, size_t* source, size_t* text)
{
    size_t space = line.find(' ');
    if (space == std::string::npos)
        return false;
    *source = space + 1;
    *text = line.find_first_not_of(' ', line.find(' ', *source));
    return *text != std::string::npos;
}

// The emulators' refusals, as the trace shows them: "<stamp> <source> rejected...".
// Collisions on the RS485 line are kept apart: a unit's report comes when its zone
// changes, whenever the daemon happens to be talking, and the two damage each other
// as on copper; the daemon's retries are what answers them.
struct Rejects {
    std::mutex mutex;
    int count = 0;
    int collisions = 0;
    std::vector<std::string> first;

    void tap(const std::string& line)
    {
        size_t source, text;
        if (!trace_parts(line, &source, &text) || line.compare(text, 8, "rejected") != 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (line.compare(text, 21, "rejected: collision: ") == 0) {
            collisions++;
            return;
        }
        count++;
        if (first.size() < LIST_SHOWN)
            first.push_back(line);
    }
    int total()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
};

// When the daemon last sent the Bluetooth module a frame or a command (monotonic): its
// send drops whatever the module holds unread, so a phone's message that arrived just
// before it is lost and the phone's dialogue fails, as the daemon's send is meant to do.
// The scene keeps the soak's own card numbers away from a dialogue; this tells the rest
// (a Wiegand output late under load, the module set up again after "#BOOT").
struct ModuleSends {
    std::atomic<int64_t> last_us{0};

    void tap(const std::string& line)
    {
        size_t source, text;
        if (trace_parts(line, &source, &text) && line.compare(source, 4, "ble ") == 0 &&
            line.compare(text, 3, "-> ") == 0)
            last_us = vsim::monotonic_us();
    }
};

struct Tally {
    long long issued = 0;
    long long failed = 0;
    long long cut = 0;  // phone dialogues cut by a send to the module
    std::vector<std::string> cut_lines;
    long long not_understood = 0;
    std::map<std::string, long long> by_kind;
    std::map<std::string, long long> failed_by_kind;
    std::vector<std::string> bad_lines;
    std::vector<std::string> failed_lines;
};

struct Row {
    int64_t at_s;
    Sample s;
    int64_t worst_us;
    long long events;
    int rejects;
    double load;  // -1 when not known
};

// This machine's load average over the last minute: a slow answer on a machine busy
// with other work is told from a slow daemon by it.
double host_load()
{
    std::string text;
    if (!vsim::read_file("/proc/loadavg", &text) || text.empty())
        return -1;
    return strtod(text.c_str(), nullptr);
}

void print_row(const Row& r)
{
    char load[16] = "-";
    if (r.load >= 0)
        snprintf(load, sizeof(load), "%.1f", r.load);
    printf("%6lld  %8ld  %4d  %7d  %9.1f  %8lld  %7d  %9s\n", (long long)r.at_s, r.s.rss_kb, r.s.fds, r.s.threads,
           double(r.worst_us) / 1000.0, r.events, r.rejects, load);
    fflush(stdout);
}

// The lowest of the last few samples: the level the daemon has settled at.
Sample settled(const std::vector<Row>& rows)
{
    size_t n = std::min<size_t>(LEVEL_SAMPLES, rows.size() - 1);
    Sample level = rows.back().s;
    for (size_t i = rows.size() - n; i < rows.size(); i++) {
        level.rss_kb = std::min(level.rss_kb, rows[i].s.rss_kb);
        level.fds = std::min(level.fds, rows[i].s.fds);
        level.threads = std::min(level.threads, rows[i].s.threads);
    }
    return level;
}

// Prints the verdict; true when all is well.
bool verdict(const std::vector<Row>& rows, bool daemon_lost, BusRecord& bus, Rejects& rejects, const Tally& t)
{
    bool ok = true;
    auto fail = [&](const std::string& why) {
        printf("  FAIL: %s\n", why.c_str());
        ok = false;
    };
    printf("\nevents issued: %lld (", t.issued);
    bool first = true;
    for (const auto& kv : t.by_kind) {
        printf("%s%s %lld", first ? "" : ", ", kv.first.c_str(), kv.second);
        first = false;
    }
    printf(")\n");
    if (t.cut) {
        printf("phone dialogues cut by a send to the Bluetooth module (it drops what it holds unread; "
               "not counted as failures): %lld\n",
               t.cut);
        for (const std::string& l : t.cut_lines)
            printf("  cut: %s\n", l.c_str());
    }
    if (t.failed) {
        printf("events that failed: %lld (", t.failed);
        first = true;
        for (const auto& kv : t.failed_by_kind) {
            printf("%s%s %lld", first ? "" : ", ", kv.first.c_str(), kv.second);
            first = false;
        }
        printf(")\n");
        for (const std::string& l : t.failed_lines)
            printf("  failed: %s\n", l.c_str());
        fail("events failed: a peer could not act, or the daemon did not answer");
    }
    {
        std::lock_guard<std::mutex> lock(bus.mutex);
        printf("bus: %d probes, worst round trip %.1f ms, %d unanswered, %d over %d ms\n", bus.probes,
               double(bus.worst_run_us) / 1000.0, bus.unanswered, bus.over_limit, int(bus.limit_ms));
        if (bus.probes == 0)
            fail("the bus was never probed");
        if (bus.over_limit)
            fail(std::to_string(bus.over_limit) + " bus requests took over " + std::to_string(bus.limit_ms) +
                 " ms or were not answered");
    }
    if (daemon_lost)
        fail("the daemon ended during the soak");
    if (rows.size() < 2) {
        fail("fewer than two samples were taken");
    } else {
        const Sample& b = rows.front().s;
        Sample level = settled(rows);
        long rss_allowed = std::max<long>(RSS_SLACK_KB, b.rss_kb / 10);
        printf("growth after warm-up (settled level against the first sample): RSS %+ld KiB (allowed %ld), "
               "descriptors %+d, threads %+d\n",
               level.rss_kb - b.rss_kb, rss_allowed, level.fds - b.fds, level.threads - b.threads);
        if (!RSS_JUDGED)
            printf("  resident memory not judged: AddressSanitizer's quarantine holds freed memory\n");
        else if (level.rss_kb - b.rss_kb > rss_allowed)
            fail("resident memory grew");
        if (level.fds > b.fds) {
            const std::vector<std::string>& last = rows.back().s.fd_links;
            std::vector<std::string> added;
            std::set_difference(last.begin(), last.end(), b.fd_links.begin(), b.fd_links.end(),
                                std::back_inserter(added));
            for (size_t i = 0; i < added.size() && i < LIST_SHOWN; i++)
                printf("  open at the end, not at the start: %s\n", added[i].c_str());
            if (added.size() > LIST_SHOWN)
                printf("  ... and %zu more\n", added.size() - LIST_SHOWN);
            fail("open descriptors grew");
        }
        if (level.threads > b.threads)
            fail("threads grew");
    }
    int r = rejects.total();
    {
        std::lock_guard<std::mutex> lock(rejects.mutex);
        if (rejects.collisions)
            printf("collisions on the RS485 line (a device and the daemon talking at once; not counted as "
                   "failures): %d\n",
                   rejects.collisions);
    }
    printf("emulator rejects: %d\n", r);
    {
        std::lock_guard<std::mutex> lock(rejects.mutex);
        for (const std::string& l : rejects.first)
            printf("  %s", l.c_str());
    }
    if (r)
        fail("emulators rejected what the daemon sent");
    if (t.not_understood) {
        for (const std::string& l : t.bad_lines)
            printf("  not understood: %s\n", l.c_str());
        fail(std::to_string(t.not_understood) + " events were not understood by the simulator");
    }
    printf("verdict: %s\n", ok ? "PASS" : "FAIL");
    fflush(stdout);
    return ok;
}

// Issues one random event.
void issue(vsim::Simulator& sim, vsim::SoakEvents& events, const ModuleSends& sends, Tally& t)
{
    std::string kind;
    std::string line = events.draw(&kind);
    int64_t begun_us = vsim::monotonic_us();
    int rc = sim.execute(line);
    t.issued++;
    t.by_kind[kind]++;
    if (rc == vsim::Simulator::BAD) {
        t.not_understood++;
        if (t.bad_lines.size() < LIST_SHOWN)
            t.bad_lines.push_back(line);
    } else if (rc != vsim::Simulator::OK && kind == "phone" && sends.last_us >= begun_us) {
        t.cut++;
        if (t.cut_lines.size() < LIST_SHOWN)
            t.cut_lines.push_back(line);
    } else if (rc != vsim::Simulator::OK) {
        t.failed++;
        t.failed_by_kind[kind]++;
        if (t.failed_lines.size() < LIST_SHOWN)
            t.failed_lines.push_back(line);
    }
}

// The soak inside the sandbox; returns the exit status.
int soak(vsim::Sandbox& sb, const vsim::Profile& profile, const Invocation& inv, FILE* log)
{
    vsim::Trace trace(log);
    Rejects rejects;
    ModuleSends sends;
    trace.set_tap([&](const std::string& line) {
        rejects.tap(line);
        sends.tap(line);
    });
    vsim::SoakEvents events(profile, inv.seed);
    Tally tally;
    BusRecord bus;
    bus.limit_ms = inv.bus_limit_ms;
    std::vector<Row> rows;
    bool daemon_lost = false;
    int rc;
    {
        vsim::Simulator sim(sb, profile, trace, g_quit);
        if (!sim.start({})) {
            fprintf(stderr, "vesko-soak: the simulated terminal could not start (see the trace)\n");
            rc = 3;
        } else if (profile.ble_bus >= 0 && !trace.expect(BLE_SET_UP, SET_UP_WAIT_MS)) {
            printf("the daemon did not set the Bluetooth module up within %d ms\nverdict: FAIL\n", int(SET_UP_WAIT_MS));
            sim.shutdown();
            rc = 1;
        } else {
            std::atomic<bool> stop{false};
            std::thread prober(probe_bus, std::ref(sim), std::ref(bus), std::cref(stop));
            int64_t start = vsim::monotonic_us();
            int64_t warm = start + inv.warmup_seconds * 1000000;
            int64_t end = warm + inv.minutes * 60 * 1000000;
            int64_t next_sample = warm;
            printf("warm-up: %lld s\n", inv.warmup_seconds);
            printf("%6s  %8s  %4s  %7s  %9s  %8s  %7s  %9s\n", "s", "RSS KiB", "fds", "threads", "bus ms", "events",
                   "rejects", "host load");
            fflush(stdout);
            for (;;) {
                int64_t now = vsim::monotonic_us();
                if (now >= next_sample) {
                    Sample s = sample_of(sim.daemon_pid());
                    if (!s.ok) {
                        daemon_lost = true;
                        printf("the daemon is gone (pid %d)\n", int(sim.daemon_pid()));
                        break;
                    }
                    Row row = {(now - warm) / 1000000, s, bus.take_worst(), tally.issued, rejects.total(), host_load()};
                    rows.push_back(row);
                    print_row(row);
                    next_sample += inv.sample_seconds * 1000000;
                    if (next_sample > end && now < end)
                        next_sample = end;
                }
                if (now >= end || sim.quit_requested())
                    break;
                issue(sim, events, sends, tally);
                int64_t gap = events.pause_ms(inv.gap_ms / 2, inv.gap_ms * 3 / 2);
                int64_t pause = std::min<int64_t>(gap, (std::min(next_sample, end) - vsim::monotonic_us()) / 1000);
                if (pause > 0)
                    vsim::wait_until([&] { return sim.quit_requested(); }, int(pause));
            }
            bool interrupted = sim.quit_requested();
            stop = true;
            prober.join();
            sim.shutdown();
            if (interrupted)
                printf("interrupted\n");
            rc = verdict(rows, daemon_lost, bus, rejects, tally) && !interrupted ? 0 : 1;
        }
    }
    trace.set_tap(nullptr);
    trace.flush(true);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    Invocation inv;
    int rc = parse_options(argc, argv, &inv);
    if (rc >= 0)
        return rc;
    if (!inv.seeded)
        inv.seed = static_cast<unsigned long long>(vsim::host_realtime_us());
    vsim::Profile profile;
    std::string error;
    if (!profile.load(inv.profile, &error)) {
        fprintf(stderr, "vesko-soak: %s\n", error.c_str());
        return 2;
    }
    FILE* log = fopen(inv.log.empty() ? "/dev/null" : inv.log.c_str(), "we");
    if (!log) {
        fprintf(stderr, "vesko-soak: cannot write %s: %s\n", inv.log.c_str(), strerror(errno));
        return 2;
    }
    // The pipe is shared with the sandbox's processes, so a signal here ends the soak
    // inside as well.
    g_quit = vsim::QuitWatch::signal_pipe();
    if (g_quit < 0) {
        perror("vesko-soak: pipe");
        fclose(log);
        return 2;
    }
    printf("vesko-soak: %s, %lld min after %lld s of warm-up, a sample every %lld s, an event every %lld ms on "
           "average, seed %llu\n",
           profile.title.c_str(), inv.minutes, inv.warmup_seconds, inv.sample_seconds, inv.gap_ms, inv.seed);
    fflush(stdout);
    rc = vsim::Sandbox::run(profile.options(), [&](vsim::Sandbox& sb) { return soak(sb, profile, inv, log); });
    fclose(log);
    if (rc == VSIM_SANDBOX_FAILED)
        fprintf(stderr, "vesko-soak: the sandbox could not be made (see above)\n");
    return rc;
}
