// A building of N terminals (four door stations, the rest indoor units) on this
// machine, every peer emulated: how long until all are ready, the CPU and memory each
// terminal costs at rest (its daemon, its simulator and sandbox, its share of the
// building's), the heartbeats whose answer came after the terminal's wait or not at
// all, and the round trip of a bus request to one terminal while the building runs.
//
//   bench_BuildingScale [--terminals N]... [--seconds S]
//
// The figures are the whole process tree's, read from /proc: resident memory as the
// proportional set size, so that pages shared between terminals count once.

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Building.h"
#include "BuildingPlan.h"
#include "CommandLine.h"
#include "Posix.h"
#include "Sandbox.h"
#include "Simulator.h"
#include "Trace.h"

namespace {

struct TreeStat {
    long long ticks = 0;  // utime + stime of every thread
    long long pss_kb = 0;
    int processes = 0;
    int threads = 0;
};

std::string text_of(const std::string& path)
{
    std::string t;
    vsim::read_file(path, &t);
    return t;
}

// The number after the first occurrence of name, or 0 when name is absent. Searching for "\nPss:"
// matches only a line that starts with "Pss:", so a line such as "SwapPss:" is never taken; in
// "\nPss:    5120 kB", strtoll skips the spaces and gives 5120.
long long after(const std::string& text, const std::string& name)
{
    size_t at = text.find(name);
    return at == std::string::npos ? 0 : strtoll(text.c_str() + at + name.size(), nullptr, 10);
}

// Walks the tree from pid down through every thread's children file and adds each process's PSS
// and each thread's CPU ticks. A task that exits between reads yields empty text, so it adds 0 PSS
// and no ticks or thread.
void add_tree(pid_t pid, TreeStat* s)
{
    std::string base = "/proc/" + std::to_string(pid);
    s->processes++;
    s->pss_kb += after(text_of(base + "/smaps_rollup"), "\nPss:");
    std::vector<pid_t> children;
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(d)) {
            // Skips "." and "..", whose atoi is 0.
            if (atoi(e->d_name) <= 0)
                continue;
            std::string task = base + "/task/" + e->d_name;
            std::string stat = text_of(task + "/stat");
            // The last ')' ends the command, which may itself hold spaces or parentheses; close +
            // 2 skips ") ".
            size_t close = stat.rfind(')');
            if (close != std::string::npos) {
                // utime and stime: the 12th and 13th fields after the command.
                const char* p = stat.c_str() + close + 2;
                // Skips the 11 fields before utime and stops at the end of the text if it is
                // short.
                for (int f = 0; f < 11 && *p; f++)
                    p = strchr(p, ' ') ? strchr(p, ' ') + 1 : p + strlen(p);
                char* end;
                long long u = strtoll(p, &end, 10);
                // strtoll skips the space before stime.
                s->ticks += u + strtoll(end, nullptr, 10);
                s->threads++;
            }
            std::string kids = text_of(task + "/children");
            const char* k = kids.c_str();
            char* end;
            // The children file holds space-separated pids; parsing stops at its end, where strtol
            // returns 0.
            for (long v; (v = strtol(k, &end, 10)) > 0; k = end)
                children.push_back(pid_t(v));
        }
        closedir(d);
    }
    for (pid_t c : children)
        add_tree(c, s);
}

// The n - 4 indoor units are spread over floors: per_floor rises from 4 until it divides them
// evenly into at most 99 floors. With n = 16, 12 units give 3 floors of 4 ("1..3-1..4"). With n =
// 23, 19 units go on one floor of 19. The loop always ends, since per_floor equal to the count
// qualifies.
std::string plan_text(int n)
{
    int flats = n - 4;
    int per_floor = 4;
    while (flats % per_floor != 0 || flats / per_floor > 99)
        per_floor++;
    return "server 10.12.0.1/16\n"
           "door-* door   10.12.0.10/16 7A:3E:91:01:00:01 1-1..4-0-0\n"
           "flat-* indoor 10.12.1.1/16  7A:3E:91:02:00:01 1-1-1.." +
           std::to_string(flats / per_floor) + "-1.." + std::to_string(per_floor) + "\n";
}

int run(int n, int seconds)
{
    vsim::BuildingPlan plan;
    std::string error;
    // The || stops plan_text from being called with n below 5.
    if (n < 5 || !plan.parse(plan_text(n), "bench", &error)) {
        fprintf(stderr, "bench_BuildingScale: %d terminals: %s\n", n, n < 5 ? "at least 5" : error.c_str());
        return 2;
    }
    FILE* quiet = fopen("/dev/null", "we");
    int rc = vsim::Sandbox::building([&]() {
        vsim::Trace trace(quiet);
        vsim::Building building(plan, trace, -1);
        int64_t t0 = vsim::monotonic_us();
        int result = 1;
        if (!building.start()) {
            printf("%d terminals: the building could not be made\n", n);
        } else if (!trace.expect("terminals are ready", 300000)) {
            printf("%d terminals: not all ready within 300 s\n", n);
        } else {
            double ready_s = double(vsim::monotonic_us() - t0) / 1e6;
            building.execute("heartbeats 120000");
            sleep(5);
            // These counts are subtracted from the later ones, so only heartbeats within the
            // measured window are reported.
            int heard0, answered0, late0;
            building.heartbeat_counts(&heard0, &answered0, &late0);
            TreeStat a;
            // Only this snapshot's ticks are used; memory and task counts come from b alone.
            add_tree(getpid(), &a);
            int64_t w0 = vsim::monotonic_us();
            // Bus requests to one indoor unit while the building runs, one every 100 ms.
            std::vector<double> trips;
            while (vsim::monotonic_us() - w0 < int64_t(seconds) * 1000000) {
                int64_t s0 = vsim::monotonic_us();
                // Only requests that return OK add a time, so failed requests are left out of p50
                // and p99.
                if (building.execute("flat-101 post /control/eth_wifi/read") == vsim::Simulator::OK)
                    trips.push_back(double(vsim::monotonic_us() - s0) / 1000);
                usleep(100000);
            }
            TreeStat b;
            add_tree(getpid(), &b);
            double window = double(vsim::monotonic_us() - w0) / 1e6;
            int heard, answered, late;
            building.heartbeat_counts(&heard, &answered, &late);
            std::sort(trips.begin(), trips.end());
            // With 600 trips, p50 is trips[300] and p99 is trips[min(599, 594)]. A single trip
            // serves as both, and -1 marks no trips.
            double p50 = trips.empty() ? -1 : trips[trips.size() / 2];
            double p99 = trips.empty() ? -1 : trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
            // Ticks divided by clock ticks per second give CPU seconds. For example, 650 ticks at
            // 100 Hz over 65 s give 6500 ms / 65 s = 100 ms/s, and since one core gives 1000 ms/s,
            // dividing by 10 gives the percent of a core, here 10%.
            double cpu_ms_s = double(b.ticks - a.ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK)) / window;
            printf("%d terminals (4 door stations, %d indoor units), %d cores, load %s", n, n - 4,
                   int(sysconf(_SC_NPROCESSORS_ONLN)), text_of("/proc/loadavg").c_str());
            printf("  all ready after            %8.1f s\n", ready_s);
            printf("  CPU, whole building        %8.1f ms/s (%.1f%% of one core)\n", cpu_ms_s, cpu_ms_s / 10);
            printf("  CPU per terminal           %8.2f ms/s (%.2f%% of one core)\n", cpu_ms_s / n, cpu_ms_s / n / 10);
            printf("  memory per terminal (PSS)  %8.1f MiB (%lld MiB in all)\n", double(b.pss_kb) / 1024 / n,
                   b.pss_kb / 1024);
            printf("  tasks per terminal         %8.1f (%d processes, %d threads in all)\n", double(b.threads) / n,
                   b.processes, b.threads);
            // Unanswered is the heartbeats heard in the window minus those answered.
            printf("  heartbeats in %.0f s        %8d, unanswered %d, answered late %d\n", window, heard - heard0,
                   (heard - heard0) - (answered - answered0), late - late0);
            printf("  bus round trip, flat-101   %8.2f ms p50, %.2f ms p99 (%zu requests)\n", p50, p99, trips.size());
            fflush(stdout);
            result = 0;
        }
        // Runs on every path, including when start or readiness failed.
        building.shutdown();
        return result;
    });
    if (quiet)
        fclose(quiet);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    long long seconds = 65;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long long v;
        // A size outside 5 to 100000, or a flag with no value after it, falls through to the usage
        // text.
        if (i + 1 < argc && a == "--terminals" && vsim::CommandLine::integer(argv[i + 1], 5, 100000, &v)) {
            sizes.push_back(int(v));
            i++;
        } else if (i + 1 < argc && a == "--seconds" && vsim::CommandLine::integer(argv[i + 1], 1, 3600, &seconds)) {
            i++;
        } else {
            fprintf(stderr,
                    "usage: bench_BuildingScale [--terminals N]... [--seconds S]\n"
                    "  a building of N terminals (16 unless given): time to all ready, CPU and memory\n"
                    "  per terminal, late heartbeat answers and a bus round trip over S seconds (65)\n");
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {16};
    int failed = 0;
    for (int n : sizes)
        failed += run(n, int(seconds)) != 0;
    return failed ? 1 : 0;
}
