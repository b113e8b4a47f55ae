// What the daemon costs at rest with every thread running: the real vesko-hwd in the
// simulated terminal (door station and indoor unit, every peer emulated), left alone
// to settle, then watched over a window: the CPU of all its threads together and of the
// platform tools it ran, its resident memory, and each thread's wake-ups per second
// (voluntary and involuntary context switches) against what its own period makes.
//
// In the sandbox every GPIO and I2C ioctl is a round trip to the device server, so the
// threads that drive those devices wake more often here than their period alone says.

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Posix.h"
#include "Profile.h"
#include "Sandbox.h"
#include "Simulator.h"
#include "Trace.h"

namespace {

// Each thread's own period, from its loop: the sleeps of one pass over its length.
struct Period {
    const char* thread;
    const char* what;
    double wakeups_per_s;
};
const Period kPeriods[] = {
    {"vesko-hwd", "server loop: 20 ms wait + 40 ms pause", 2 * 1000.0 / 60},
    {"dmsg", "none: waits for a request", 0},
    {"sys_misc", "1 s: link supervision", 1},
    {"ipwatchd", "none: waits for ARP frames", 0},
    {"sys_rfic", "100 ms: reader and BLE pass", 10},
    {"sys_ntp", "2 s", 0.5},
    {"slaves", "80 ms", 12.5},
    {"sys_tp", "none: waits for touch events", 0},
    {"ps_stk3x3x", "100 ms", 10},
    {"sys_rs485", "20 ms: silence on the bus", 50},
    {"vt_uart", "none: waits for a datagram", 0},
    {"sys_gpio", "40 ms pause + a pass", 25},
    {"sys_uart", "200 ms wait on the line", 5},
};

struct ThreadStat {
    std::string name;
    long long ticks = 0;     // utime + stime
    long long switches = 0;  // voluntary + involuntary
    long long preempted = 0;  // involuntary: they grow with the machine's load
};

struct ProcessStat {
    bool ok = false;
    std::map<int, ThreadStat> threads;  // by tid
    long long children_ticks = 0;       // the tools it ran and waited for
    long rss_kb = 0;
};

std::string text_of(const std::string& path)
{
    std::string t;
    vsim::read_file(path, &t);
    return t;
}

long long field_after(const std::string& text, const std::string& name)
{
    size_t at = text.find(name);
    return at == std::string::npos ? -1 : strtoll(text.c_str() + at + name.size(), nullptr, 10);
}

// The fields of a stat line after the command's closing parenthesis, from field 3 (the
// state, a letter, read as 0) on.
std::vector<long long> stat_fields(const std::string& stat)
{
    std::vector<long long> f;
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return f;
    size_t at = stat.find_first_not_of(' ', close + 1);
    while (at != std::string::npos && at < stat.size()) {
        size_t end = stat.find(' ', at);
        f.push_back(strtoll(stat.substr(at, end - at).c_str(), nullptr, 10));
        at = end == std::string::npos ? end : stat.find_first_not_of(' ', end);
    }
    return f;
}

ProcessStat read_process(pid_t pid)
{
    ProcessStat s;
    std::string base = "/proc/" + std::to_string(pid);
    std::vector<long long> f = stat_fields(text_of(base + "/stat"));
    // cutime and cstime are fields 16 and 17.
    if (f.size() < 15)
        return s;
    s.children_ticks = f[13] + f[14];
    s.rss_kb = long(field_after(text_of(base + "/status"), "VmRSS:"));
    DIR* d = opendir((base + "/task").c_str());
    if (!d)
        return s;
    while (dirent* e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0)
            continue;
        std::string task = base + "/task/" + e->d_name;
        std::vector<long long> tf = stat_fields(text_of(task + "/stat"));
        std::string status = text_of(task + "/status");
        if (tf.size() < 13 || status.empty())
            continue;
        ThreadStat t;
        t.name = text_of(task + "/comm");
        if (!t.name.empty() && t.name.back() == '\n')
            t.name.pop_back();
        // utime and stime are fields 14 and 15.
        t.ticks = tf[11] + tf[12];
        t.preempted = field_after(status, "nonvoluntary_ctxt_switches:");
        t.switches = field_after(status, "\nvoluntary_ctxt_switches:") + t.preempted;
        s.threads[tid] = t;
    }
    closedir(d);
    s.ok = !s.threads.empty() && s.rss_kb > 0;
    return s;
}

const Period* period_of(const std::string& thread)
{
    for (const Period& p : kPeriods)
        if (thread == p.thread)
            return &p;
    return nullptr;
}

// Returns 0 when the window was measured.
int measure(vsim::Sandbox& sb, const vsim::Profile& profile, int settle_s, int window_s)
{
    FILE* quiet = fopen("/dev/null", "we");
    if (!quiet)
        return 1;
    int rc = 1;
    {
        vsim::Trace trace(quiet);
        vsim::Simulator sim(sb, profile, trace, -1);
        if (!sim.start({})) {
            printf("%s: the simulated terminal could not start\n", profile.title.c_str());
        } else {
            sleep(unsigned(settle_s));
            pid_t pid = sim.daemon_pid();
            ProcessStat a = read_process(pid);
            int64_t t0 = vsim::monotonic_us();
            sleep(unsigned(window_s));
            ProcessStat b = read_process(pid);
            double seconds = double(vsim::monotonic_us() - t0) / 1e6;
            double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
            if (!a.ok || !b.ok) {
                printf("%s: the daemon could not be read (it ended?)\n", profile.title.c_str());
            } else {
                printf("\n%s, at rest for %d s, measured over %.1f s\n", profile.title.c_str(), settle_s, seconds);
                printf("  %-11s %6s  %-40s %10s %10s %12s %9s\n", "thread", "tid", "period", "expected/s", "measured/s",
                       "involuntary", "CPU ms/s");
                long long all_ticks = 0;
                for (const auto& kv : b.threads) {
                    auto before = a.threads.find(kv.first);
                    if (before == a.threads.end())
                        continue;
                    const ThreadStat& t = kv.second;
                    long long ticks = t.ticks - before->second.ticks;
                    all_ticks += ticks;
                    const Period* p = period_of(t.name);
                    char expected[16] = "?";
                    if (p)
                        snprintf(expected, sizeof(expected), "%.1f", p->wakeups_per_s);
                    printf("  %-11s %6d  %-40s %10s %10.1f %12.1f %9.2f\n", t.name.c_str(), kv.first,
                           p ? p->what : "(not known)", expected, double(t.switches - before->second.switches) / seconds,
                           double(t.preempted - before->second.preempted) / seconds, double(ticks) * tick_ms / seconds);
                }
                printf("  all threads: %.2f ms of CPU a second (%.2f%% of one core); the tools it ran: %.2f ms/s\n",
                       double(all_ticks) * tick_ms / seconds, double(all_ticks) * tick_ms / seconds / 10.0,
                       double(b.children_ticks - a.children_ticks) * tick_ms / seconds);
                printf("  resident memory: %ld KiB; threads: %zu\n", b.rss_kb, b.threads.size());
                rc = 0;
            }
        }
        sim.shutdown();
        trace.flush(true);
    }
    fclose(quiet);
    fflush(stdout);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> profiles;
    long long settle_s = 15, window_s = 20;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 < argc && a == "--profile") {
            profiles.push_back(argv[++i]);
        } else if (i + 1 < argc && a == "--seconds" && vsim::CommandLine::integer(argv[i + 1], 1, 3600, &window_s)) {
            i++;
        } else if (i + 1 < argc && a == "--settle-seconds" &&
                   vsim::CommandLine::integer(argv[i + 1], 0, 3600, &settle_s)) {
            i++;
        } else {
            fprintf(stderr,
                    "usage: bench_IdleCost [--profile NAME]... [--seconds N] [--settle-seconds N]\n"
                    "  the daemon at rest in each profile (door and indoor unless given): CPU, memory\n"
                    "  and each thread's wake-ups over N seconds (20) after settling (15)\n");
            return 2;
        }
    }
    if (profiles.empty())
        profiles = {"door", "indoor"};
    int failed = 0;
    for (const std::string& name : profiles) {
        vsim::Profile profile;
        std::string error;
        if (!profile.load(name, &error)) {
            fprintf(stderr, "bench_IdleCost: %s\n", error.c_str());
            return 2;
        }
        int rc = vsim::Sandbox::run(profile.options(), [&](vsim::Sandbox& sb) {
            return measure(sb, profile, int(settle_s), int(window_s));
        });
        failed += rc != 0;
    }
    return failed ? 1 : 0;
}
