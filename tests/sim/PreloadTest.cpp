// The interposition library as the daemon meets it inside the sandbox: device nodes
// that reach the emulators, and a wall clock that moves without touching the host's.

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GpioProto.h"
#include "vsim_test.h"

namespace {

using vsim::gpio::record;
using vsim::gpio::Record;

// The SET and GET codes as passed through gpio::sized. The version cases show a version 1 driver
// taking the sized SET and refusing the plain one, and a version 0 driver doing the reverse.
const unsigned long k_set_v1 = vsim::gpio::sized(vsim::gpio::SET);
const unsigned long k_get_v1 = vsim::gpio::sized(vsim::gpio::GET);

// Reads CLOCK_REALTIME through syscall() rather than the clock_gettime function. The clock test
// relies on the result being the host's clock and not the moved one, since it expects it to stay
// past the moved window.
int64_t host_us()
{
    struct timespec ts = {};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    // Seconds are widened to 64 bits before the multiplication, so a 32-bit time_t cannot
    // overflow.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Read through the ordinary libc call; the gpio test checks the recorded call stamps against it,
// so both must count on the same monotonic clock.
int64_t monotonic_us()
{
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// From here on, a call that would set the real-time clock in the kernel fails with
// ENOSYS instead, so a test can tell an intercepted setting from one that reached the
// kernel, and the kernel's clock cannot be set even by mistake.
bool block_clock_setting()
{
    // Instruction 0 loads the system call number. settimeofday, adjtimex and clock_adjtime jump 5,
    // 4 and 3 ahead, all landing on the ENOSYS return at index 7, whatever their arguments.
    // clock_settime falls through to load its clock id; any other call jumps 3 ahead to the allow
    // at index 8. The clock id then goes to index 7 only for CLOCK_REALTIME, and otherwise to
    // index 8.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_settimeofday, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_adjtimex, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_adjtime, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_settime, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_REALTIME, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The program length is the number of instructions, 9.
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // An unprivileged process may install a filter only after setting no_new_privs, so that call
    // comes first; the && skips the install if it fails. The filter cannot be removed, and threads
    // and child processes started afterwards inherit it.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs a program inside as the sandbox runs the daemon (the interposition library
// preloaded); returns its standard output, and its exit code in *status.
std::string run_preloaded(vsim::Sandbox& sb, const std::vector<std::string>& argv, int* status)
{
    *status = -1;
    // On a failed start, status stays -1 and the output is empty.
    if (sb.start_process(argv) <= 0)
        return "";
    *status = sb.wait_daemon(30000);
    // The output is taken before the process is stopped.
    std::string out = sb.daemon_stdout();
    sb.stop_daemon();
    return out;
}

int64_t date_now(vsim::Sandbox& sb, int* status)
{
    std::string out = run_preloaded(sb, {"/bin/date", "-u", "+%s"}, status);
    // date prints whole seconds since the epoch; no output yields -1, and output that is not a
    // number makes stoll throw.
    return out.empty() ? -1 : std::stoll(out);
}

struct VersionCase {
    int version;
    bool answers;            // the driver answers the version query
    unsigned long accepted;  // the code a set must use
    // The other code, which the driver must refuse with ENOTTY and without changing the line.
    unsigned long refused;
};

TEST(Preload, GpioRequestsReachTheDriverOfEitherVersion)
{
    // A version 0 driver takes plain SET whether or not it answers the version query; only version
    // 1 requires the sized code.
    const VersionCase cases[] = {
        {0, false, vsim::gpio::SET, k_set_v1},
        {0, true, vsim::gpio::SET, k_set_v1},
        {1, true, k_set_v1, vsim::gpio::SET},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << (c.answers ? " answers" : " refuses"));
        vsim::Options options;
        options.gpio_version = c.version;
        options.gpio_answers_query = c.answers;
        vsim_run(options, [&](vsim::Sandbox& sb) {
            int fd = open("/dev/gpio", O_RDWR);
            ASSERT_GE(fd, 0) << strerror(errno);
            int version = -1;
            // version starts at -1, so a refused query can be seen to leave it untouched.
            int rc = ioctl(fd, vsim::gpio::VERSION_QUERY, &version);
            if (!c.answers) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(errno, ENOTTY);
                EXPECT_EQ(version, -1);
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(version, c.version);
            }
            Record r = record("rk", "lock", 1);
            EXPECT_EQ(ioctl(fd, c.accepted, &r), 0);
            EXPECT_EQ(sb.gpio().value("rk", "lock"), 1);
            // The refused set carries 0, so the line still reading 1 shows that the refused call
            // changed nothing.
            r = record("rk", "lock", 0);
            errno = 0;
            EXPECT_EQ(ioctl(fd, c.refused, &r), -1);
            EXPECT_EQ(errno, ENOTTY);
            EXPECT_EQ(sb.gpio().value("rk", "lock"), 1);

            // Exactly three calls are recorded in every case: the version query, even when
            // refused, then the accepted set, then the refused set.
            auto calls = sb.gpio().calls();
            ASSERT_EQ(calls.size(), 3u);
            EXPECT_EQ(calls[0].cmd, 0x80);
            EXPECT_EQ(calls[1].request, c.accepted);
            EXPECT_EQ(calls[1].main, "rk");
            EXPECT_EQ(calls[1].sub, "lock");
            EXPECT_EQ(calls[1].data, 1);
            EXPECT_EQ(calls[2].request, c.refused);
            // The calls carry the caller's monotonic time, in order.
            EXPECT_LE(calls[0].t_us, calls[1].t_us);
            EXPECT_LE(calls[1].t_us, calls[2].t_us);
            // No stamp lies after the moment the test reads them.
            EXPECT_LE(calls[2].t_us, monotonic_us());
            EXPECT_EQ(close(fd), 0);
        });
    }
}

TEST(Preload, GpioGetReadsInputsAndFailsWithoutTouchingTheRecord)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        int fd = open("/dev/gpio", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        // The record asks with data 0; the GET must overwrite it with the input's value, 1.
        sb.gpio().set_input("rk", "din1", 1);
        Record r = record("rk", "din1", 0);
        EXPECT_EQ(ioctl(fd, k_get_v1, &r), 0);
        EXPECT_EQ(r.data, 1);

        // A failing input gives EIO. The record, set to 77 beforehand, must come back byte for
        // byte as it went in, which memcmp checks against the copy.
        sb.gpio().fail("rk", "din1", true);
        r = record("rk", "din1", 77);
        Record before = r;
        errno = 0;
        EXPECT_EQ(ioctl(fd, k_get_v1, &r), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0);
        close(fd);
    });
}

TEST(Preload, MissingGpioDeviceFailsToOpen)
{
    vsim::Options options;
    options.gpio_present = false;
    vsim_run(options, [](vsim::Sandbox&) {
        errno = 0;
        EXPECT_EQ(open("/dev/gpio", O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
        // openat is a separate entry point from open, so the missing device is checked through
        // both.
        EXPECT_EQ(openat(AT_FDCWD, "/dev/gpio", O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
    });
}

// A descriptor number that no longer names the device (closed, or replaced behind
// the library's back) goes to the kernel again.
TEST(Preload, ReusedDescriptorsPassThrough)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        int p[2];
        int fd = open("/dev/gpio", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(close(fd), 0);
        ASSERT_EQ(pipe(p), 0);
        // POSIX hands out the lowest free number, so the pipe's read end takes the number the
        // closed device had; FIONREAD on it must reach the kernel and report the 3 queued bytes.
        ASSERT_EQ(p[0], fd);  // the lowest free number comes back
        ASSERT_EQ(write(p[1], "abc", 3), 3);
        int n = 0;
        EXPECT_EQ(ioctl(p[0], FIONREAD, &n), 0);
        EXPECT_EQ(n, 3);

        int g = open("/dev/gpio", O_RDWR);
        ASSERT_GE(g, 0);
        // dup2 closes the device behind g and makes g a copy of the pipe, without any close call
        // on g itself.
        ASSERT_EQ(dup2(p[0], g), g);
        n = 0;
        EXPECT_EQ(ioctl(g, FIONREAD, &n), 0);
        EXPECT_EQ(n, 3);
        close(g);
        close(p[0]);
        close(p[1]);
        // No call reached the emulator, so neither ioctl was taken for the device.
        EXPECT_TRUE(sb.gpio().calls().empty());
    });
}

TEST(Preload, GpioFromManyThreads)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const int threads = 4;
        const int rounds = 100;
        int shared = open("/dev/gpio", O_RDWR);
        ASSERT_GE(shared, 0);
        // One counter per thread, so no two threads write the same counter.
        std::vector<int> failures(threads, 0);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value so each thread keeps its own index; the rest is shared by
            // reference.
            pool.emplace_back([&, t] {
                int own = open("/dev/gpio", O_RDWR);
                std::string line = "led_" + std::to_string(t);
                for (int i = 0; i < rounds; ++i) {
                    Record r = record("rk", line.c_str(), i);
                    if (ioctl(own, k_set_v1, &r) != 0)
                        ++failures[t];
                    r = record("rk", "din0", t);
                    if (ioctl(shared, k_get_v1, &r) != 0)
                        ++failures[t];
                }
                close(own);
            });
        }
        for (auto& th : pool)
            th.join();
        close(shared);
        for (int t = 0; t < threads; ++t) {
            EXPECT_EQ(failures[t], 0);
            // Each thread writes only its own line, so its last set, rounds - 1 = 99, must be the
            // value left.
            EXPECT_EQ(sb.gpio().value("rk", "led_" + std::to_string(t)), rounds - 1);
        }
        // 4 threads × 100 rounds × 2 ioctls = 800 recorded calls.
        EXPECT_EQ(sb.gpio().calls().size(), static_cast<size_t>(threads * rounds * 2));
    });
}

TEST(Preload, I2cTransfersReachTheChips)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        auto chip = std::make_shared<vsim::RegisterChip>();
        sb.i2c(1).attach(0x51, chip);
        int fd = open("/dev/i2c-1", O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        // The emulated bus stores retries and timeout as given, and reads them back below.
        EXPECT_EQ(ioctl(fd, I2C_RETRIES, 1), 0);
        EXPECT_EQ(ioctl(fd, I2C_TIMEOUT, 10), 0);
        EXPECT_EQ(sb.i2c(1).retries(), 1);
        EXPECT_EQ(sb.i2c(1).timeout(), 10);

        // The first byte is the register pointer and the rest go to consecutive registers: 0x30
        // into register 2 and 0x45 into register 3.
        uint8_t w[] = {0x02, 0x30, 0x45};
        struct i2c_msg m1 = {0x51, 0, sizeof(w), w};
        struct i2c_rdwr_ioctl_data d1 = {&m1, 1};
        // I2C_RDWR returns the number of messages carried out.
        EXPECT_EQ(ioctl(fd, I2C_RDWR, &d1), 1);
        EXPECT_EQ(chip->reg(0x03), 0x45);

        uint8_t ptr = 0x02;
        uint8_t in[2] = {0xee, 0xee};
        // Writes the pointer 0x02 and then reads two bytes from it, getting back what the first
        // transfer stored.
        struct i2c_msg m2[] = {{0x51, 0, 1, &ptr}, {0x51, I2C_M_RD, 2, in}};
        struct i2c_rdwr_ioctl_data d2 = {m2, 2};
        EXPECT_EQ(ioctl(fd, I2C_RDWR, &d2), 2);
        EXPECT_EQ(in[0], 0x30);
        EXPECT_EQ(in[1], 0x45);

        // Nobody at 0x52: a NACK, and the read buffer as it was.
        uint8_t none[2] = {0xee, 0xee};
        struct i2c_msg m3 = {0x52, I2C_M_RD, 2, none};
        struct i2c_rdwr_ioctl_data d3 = {&m3, 1};
        errno = 0;
        EXPECT_EQ(ioctl(fd, I2C_RDWR, &d3), -1);
        EXPECT_EQ(errno, EREMOTEIO);
        EXPECT_EQ(none[0], 0xee);

        // More messages than the kernel takes are refused here already.
        std::vector<struct i2c_msg> many(43, m1);
        struct i2c_rdwr_ioctl_data d4 = {many.data(), 43};
        errno = 0;
        EXPECT_EQ(ioctl(fd, I2C_RDWR, &d4), -1);
        EXPECT_EQ(errno, EINVAL);

        unsigned long funcs = 0;
        EXPECT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
        EXPECT_TRUE(funcs & I2C_FUNC_I2C);

        // Four entries: m1's write, m2's pointer write and read, and the NACKed read at 0x52; the
        // refused 43-message call adds none. Entry 2 holds the bytes the chip returned.
        auto t = sb.i2c(1).transfers();
        ASSERT_EQ(t.size(), 4u);
        EXPECT_EQ(t[0].data, std::vector<uint8_t>(w, w + 3));
        EXPECT_EQ(t[2].data, (std::vector<uint8_t>{0x30, 0x45}));
        EXPECT_EQ(t[3].addr, 0x52);
        EXPECT_FALSE(t[3].acked);
        close(fd);

        errno = 0;
        EXPECT_EQ(open("/dev/i2c-9", O_RDWR), -1);  // no such adapter on this board
        EXPECT_EQ(errno, ENOENT);
    });
}

// The analogue input answers each read with the value it holds now, as the device
// does, and refuses a read too short for it; it takes no ioctl.
TEST(Preload, AdcReadsTheValueOfTheMoment)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        int fd = open("/dev/adc", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        // Zero, a negative value and 65535 show the whole int passing through in both signs.
        for (int v : {0, 512, -7, 65535}) {
            sb.adc().set(v);
            // Prefilled, so a read that stored nothing or too little would show.
            int got = 12345;
            ASSERT_EQ(read(fd, &got, sizeof(got)), ssize_t(sizeof(got)));
            EXPECT_EQ(got, v);
        }
        uint8_t wide[16] = {};
        // One value per read: a 16-byte buffer still gets 4 bytes. The count of 5 is the four loop
        // reads plus this one.
        EXPECT_EQ(read(fd, wide, sizeof(wide)), 4);
        EXPECT_EQ(sb.adc().reads(), 5u);
        uint16_t half = 0;
        errno = 0;
        // A 2-byte read is too short for the value; it fails with EINVAL and is counted among the
        // rejects.
        EXPECT_EQ(read(fd, &half, sizeof(half)), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(sb.adc().rejects().count(), 1u);
        int arg = 0;
        EXPECT_EQ(ioctl(fd, 0x1234, &arg), -1);
        EXPECT_EQ(errno, ENOTTY);
        close(fd);
        // Another descriptor that takes the number reads as a file again.
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        ASSERT_EQ(write(pipefd[1], "ab", 2), 2);
        char text[2];
        EXPECT_EQ(read(pipefd[0], text, 2), 2);
        close(pipefd[0]);
        close(pipefd[1]);
    });
}

TEST(Preload, SettingTheClockMovesEveryViewButNotTheHost)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // With this filter in place, a setting that reached the kernel would fail with ENOSYS, so
        // the success asserted below shows the library took the call.
        ASSERT_TRUE(block_clock_setting());
        int64_t host_before = host_us();
        int64_t mono_before = monotonic_us();

        struct timeval tv = {1000000000, 250000};
        ASSERT_EQ(settimeofday(&tv, nullptr), 0) << strerror(errno);

        // A 60-second window leaves room for a slow run between setting and reading.
        const int64_t lo = 1000000000;
        const int64_t hi = lo + 60;
        time_t t = time(nullptr);
        EXPECT_GE(t, lo);
        EXPECT_LE(t, hi);
        struct timeval g;
        ASSERT_EQ(gettimeofday(&g, nullptr), 0);
        EXPECT_GE(g.tv_sec, lo);
        EXPECT_LE(g.tv_sec, hi);
        // The coarse clock is allowed to read up to one second lower, since it may lag a tick.
        for (clockid_t id : {CLOCK_REALTIME, CLOCK_REALTIME_COARSE}) {
            struct timespec ts;
            ASSERT_EQ(clock_gettime(id, &ts), 0);
            EXPECT_GE(ts.tv_sec, lo - 1);  // the coarse clock may lag a tick
            EXPECT_LE(ts.tv_sec, hi);
        }
        struct timespec ts;
        ASSERT_EQ(timespec_get(&ts, TIME_UTC), TIME_UTC);
        EXPECT_GE(ts.tv_sec, lo);
        // The C++ system clock must see the moved time too.
        time_t sys = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        EXPECT_GE(sys, lo);
        EXPECT_LE(sys, hi);
        EXPECT_GE(sb.now(), lo);
        EXPECT_LE(sb.now(), hi);

        // Neither the monotonic clock nor the host's clock moved.
        int64_t mono_step = monotonic_us() - mono_before;
        EXPECT_GE(mono_step, 0);
        EXPECT_LT(mono_step, 60 * 1000000LL);
        // The host's clock advanced by about what the monotonic clock did, so it was not moved by
        // the setting.
        EXPECT_LT(std::llabs(host_us() - host_before - mono_step), 60 * 1000000LL);
        // The host's clock is still past the window's end, so it was not set back into it.
        EXPECT_GT(host_us() / 1000000, hi);

        // Exactly one setting is recorded, with its microseconds kept as given.
        auto sets = sb.clock_sets();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].sec, 1000000000);
        EXPECT_EQ(sets[0].usec, 250000);

        EXPECT_EQ(sets[0].call, "settimeofday");

        // Each setting names what made it: the program and the thread.
        struct timespec want = {1600000000, 500000000};
        int rc = -1;
        std::thread setter([&] {
            // The name is 12 characters, within the 15 that a thread name can hold.
            pthread_setname_np(pthread_self(), "clock-setter");
            rc = clock_settime(CLOCK_REALTIME, &want);
        });
        // Joined before rc is read, so rc holds the thread's result.
        setter.join();
        ASSERT_EQ(rc, 0) << strerror(errno);
        EXPECT_GE(time(nullptr), 1600000000);
        EXPECT_LE(time(nullptr), 1600000060);
        sets = sb.clock_sets();
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[1].sec, 1600000000);
        EXPECT_EQ(sets[1].usec, 500000);
        EXPECT_EQ(sets[1].call, "clock_settime");
        EXPECT_NE(sets[1].by.find("PreloadTest"), std::string::npos) << sets[1].by;
        EXPECT_NE(sets[1].by.find("(thread clock-setter)"), std::string::npos) << sets[1].by;
    });
}

TEST(Preload, InvalidClockSettingsAreRefusedAndNotRecorded)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(block_clock_setting());
        int64_t before = sb.clock_offset_us();
        struct Case {
            const char* what;
            time_t sec;
            long usec;
        };
        // Each case goes through both settimeofday and clock_settime. The microseconds are scaled
        // to nanoseconds, so 1000000 µs becomes 1000000000 ns, one past the largest valid value.
        const Case cases[] = {
            {"microseconds of a whole second", 1000000000, 1000000},
            {"negative microseconds", 1000000000, -1},
            {"before the epoch", -5, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            struct timeval tv = {c.sec, c.usec};
            errno = 0;
            EXPECT_EQ(settimeofday(&tv, nullptr), -1);
            EXPECT_EQ(errno, EINVAL);
            struct timespec ts = {c.sec, c.usec * 1000};
            errno = 0;
            EXPECT_EQ(clock_settime(CLOCK_REALTIME, &ts), -1);
            EXPECT_EQ(errno, EINVAL);
        }
        // Only the time zone: nothing to set.
        struct timezone tz = {0, 0};
        // A null time with only a time zone succeeds and records no setting.
        EXPECT_EQ(settimeofday(nullptr, &tz), 0);
        // The monotonic clock cannot be set; the kernel says so.
        struct timespec ts = {5, 0};
        errno = 0;
        // This call is allowed through by the filter because its clock id is not CLOCK_REALTIME,
        // so the EINVAL comes from the kernel.
        EXPECT_EQ(clock_settime(CLOCK_MONOTONIC, &ts), -1);
        EXPECT_EQ(errno, EINVAL);

        EXPECT_TRUE(sb.clock_sets().empty());
        // Refused settings leave the offset exactly as it was.
        EXPECT_EQ(sb.clock_offset_us(), before);
    });
}

TEST(Preload, TestMovesTheClockForEveryProcessInside)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(block_clock_setting());
        sb.clock_set(1500000000);
        EXPECT_GE(time(nullptr), 1500000000);
        EXPECT_LE(time(nullptr), 1500000060);
        int status = -1;
        // date runs as a separate process, so it sees the set clock only if the setting applies to
        // every process inside.
        int64_t seen = date_now(sb, &status);
        EXPECT_EQ(status, 0);
        EXPECT_GE(seen, 1500000000);
        EXPECT_LE(seen, 1500000060);

        int64_t t0 = time(nullptr);
        // One hour forward: the reading is 3600 to 3660 seconds past t0, the extra allowing for
        // elapsed time.
        sb.clock_advance(3600 * 1000000LL);
        EXPECT_GE(time(nullptr) - t0, 3600);
        EXPECT_LE(time(nullptr) - t0, 3660);
        seen = date_now(sb, &status);
        EXPECT_GE(seen - t0, 3600);
        EXPECT_LE(seen - t0, 3660);

        // Two hours back from the previous +1 hour gives a net -1 hour against t0: between -3600
        // and -3540, the latter allowing 60 seconds to have passed.
        sb.clock_advance(-7200 * 1000000LL);
        EXPECT_LE(time(nullptr) - t0, -3540);
        EXPECT_GE(time(nullptr) - t0, -3600);
        seen = date_now(sb, &status);
        EXPECT_LE(seen - t0, -3540);
        EXPECT_GE(seen - t0, -3600);
        EXPECT_TRUE(sb.clock_sets().empty());  // the test's own moves are not the terminal's
    });
}

TEST(Preload, ChildSettingTheClockMovesOurs)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // date's -s would reach the kernel as a clock_settime on CLOCK_REALTIME; its success shows
        // the library inside the child took it. The clock shared inside then moves for this
        // process too.
        ASSERT_TRUE(block_clock_setting());  // inherited by the child across exec
        int status = -1;
        // date prints its time after setting it, so the output lies within the window just after
        // the set value.
        std::string out = run_preloaded(sb, {"/bin/date", "-u", "-s", "@1234567890", "+%s"}, &status);
        EXPECT_EQ(status, 0);
        ASSERT_FALSE(out.empty());
        EXPECT_GE(std::stoll(out), 1234567890);
        EXPECT_LE(std::stoll(out), 1234567950);
        EXPECT_GE(time(nullptr), 1234567890);
        EXPECT_LE(time(nullptr), 1234567950);
        auto sets = sb.clock_sets();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].sec, 1234567890);
        EXPECT_EQ(sets[0].usec, 0);
    });
}

// The kernel stamps a datagram on the host's clock when it arrives; inside, the stamp
// reads on the terminal's clock as it was at that moment, whatever moved the clock
// between the arrival and the read: a test's move, or a setting made inside.
TEST(Preload, ArrivalStampsReadOnTheTerminalsClockOfTheirMoment)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(block_clock_setting());
        // The kernel turns arrival stamping on a while after the first socket asks for
        // it, and stamps what came before that when it is read.
        int first = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // This first socket only starts arrival stamping in the kernel before the cases are
        // measured; it is then closed.
        ASSERT_TRUE(vsim::stamp_arrivals(first));
        close(first);
        struct Case {
            const char* name;
            int option;  // SO_TIMESTAMPNS or SO_TIMESTAMP
            bool set_inside;
            size_t control_at;  // where the control buffer begins in the program's bytes
        };
        const Case cases[] = {
            {"nanoseconds, moved by the test", SO_TIMESTAMPNS, false, 0},
            {"microseconds, moved by the test", SO_TIMESTAMP, false, 0},
            {"nanoseconds, set inside", SO_TIMESTAMPNS, true, 0},
            {"a control buffer at an odd address", SO_TIMESTAMPNS, false, 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case starts from the same clock, undoing the previous case's move.
            sb.clock_set(1500000000);
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            int on = 1;
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, c.option, &on, sizeof(on)), 0);
            sockaddr_in self{};
            self.sin_family = AF_INET;
            self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(self);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)), 0);
            ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);

            // Read back one datagram sent now, after moving the clock by an hour in
            // between: its arrival in seconds of the terminal's clock.
            auto arrival = [&](bool move) -> int64_t {
                if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 1)
                    return -1;
                pollfd pfd = {fd, POLLIN, 0};
                if (poll(&pfd, 1, 10000) != 1)
                    return -1;
                if (move) {
                    if (c.set_inside) {
                        timeval tv = {time(nullptr) + 3600, 0};
                        if (settimeofday(&tv, nullptr) != 0)
                            return -1;
                    } else {
                        sb.clock_advance(3600 * 1000000LL);
                    }
                }
                char byte;
                iovec iov = {&byte, 1};
                // alignas makes offset 0 aligned for a cmsghdr, so offset 1 is not; the 8 spare
                // bytes keep CMSG_SPACE(timespec) in bounds at offset 1. That space also holds the
                // smaller timeval stamp.
                alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(timespec)) + 8];
                unsigned char* control = bytes + c.control_at;
                msghdr m{};
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = CMSG_SPACE(sizeof(timespec));
                if (recvmsg(fd, &m, 0) != 1)
                    return -1;
                // Read where it lies, which need not suit a cmsghdr.
                cmsghdr h;
                // After recvmsg, msg_controllen holds the length of the control data filled in;
                // anything shorter than a header carries no stamp.
                if (m.msg_controllen < sizeof(h))
                    return -2;
                memcpy(&h, control, sizeof(h));
                if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    // The stamp's data begins CMSG_LEN(0) bytes in, just past the header; memcpy
                    // reads it at any alignment.
                    memcpy(&ts, control + CMSG_LEN(0), sizeof(ts));
                    return ts.tv_sec;
                }
                if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_TIMESTAMP) {
                    timeval tv;
                    memcpy(&tv, control + CMSG_LEN(0), sizeof(tv));
                    return tv.tv_sec;
                }
                return -2;
            };
            // Moved by an hour after arrival, the stamp must still read near 1500000000 and not an
            // hour later.
            int64_t first = arrival(true);
            EXPECT_GE(first, 1500000000);
            EXPECT_LE(first, 1500000060) << "stamped with the offset of its read, not of its arrival";
            // No move this time, but the clock is still an hour on from the first read, so this
            // arrival reads near 1500003600.
            int64_t second = arrival(false);
            EXPECT_GE(second, 1500003600) << "a datagram after the move arrives on the moved clock";
            EXPECT_LE(second, 1500003660);
            close(fd);
        }
    });
}

// Outside a sandbox the library passes everything through, except that it never lets
// a test program set the clock of the machine it runs on.
TEST(Preload, OutsideTheSandboxTheClockCannotBeSet)
{
    // The filter would also apply to qemu-user's own system calls, so the test is skipped there.
    if (vsim_qemu_user())
        GTEST_SKIP() << "qemu-user refuses seccomp filters, which would apply to its own system calls";
    // The filter is installed in a forked child, so it does not stay on the test process; each
    // exit code from 2 to 5 names the step that failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!block_clock_setting())
            _exit(2);
        struct timeval tv = {1000000000, 0};
        errno = 0;
        // Under the filter, a setting that reached the kernel would give ENOSYS, so EPERM shows
        // the library refused it itself.
        if (settimeofday(&tv, nullptr) != -1 || errno != EPERM)
            _exit(3);
        struct timespec ts = {1000000000, 0};
        errno = 0;
        if (clock_settime(CLOCK_REALTIME, &ts) != -1 || errno != EPERM)
            _exit(4);
        // The view is the host's clock.
        if (std::llabs(static_cast<int64_t>(time(nullptr)) - host_us() / 1000000) > 5)
            _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here instead of being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
