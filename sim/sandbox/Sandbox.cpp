#include "Sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "DeviceServer.h"
#include "Emulation.h"
#include "SandboxClock.h"
#include "TerminalRoot.h"

namespace vsim {

namespace {

// The product's platform gives every thread a 1 MiB stack; glibc sizes its threads'
// stacks from RLIMIT_STACK, so the same limit lets a fault that needs a deep stack
// show here as it would on the terminal.
const rlim_t kStackBytes = 1024 * 1024;

bool write_proc(pid_t pid, const char* file, const std::string& text)
{
    return write_existing("/proc/" + std::to_string(pid) + "/" + file, text);
}

// Everything started inside inherits the limit; threads that this process starts from
// now on (the daemon's own code run by an in-process test) get stacks of that size too.
bool limit_stack()
{
    rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) < 0)
        return false;
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > kStackBytes ? kStackBytes : rl.rlim_max;
    if (setrlimit(RLIMIT_STACK, &rl) < 0)
        return false;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0)
        return false;
    bool ok = pthread_attr_setstacksize(&attr, size_t(rl.rlim_cur)) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// Test harness only: enters a throwaway user namespace that may not make any further
// one, so that the sandbox meets a kernel refusing user namespaces.
bool refuse_user_namespaces_now()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) < 0)
        return false;
    pid_t self = getpid();
    return write_proc(self, "setgroups", "deny") && write_proc(self, "uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write_proc(self, "gid_map", "0 " + std::to_string(gid) + " 1\n") &&
           write_existing("/proc/sys/user/max_user_namespaces", "0\n");
}

bool write_maps(pid_t child)
{
    bool root = geteuid() == 0;
    // As root outside, the sandbox becomes nobody there, so nothing inside can use
    // root's rights on the host's files.
    unsigned uid = root ? 65534 : unsigned(geteuid());
    unsigned gid = root ? 65534 : unsigned(getegid());
    if (!write_proc(child, "setgroups", "deny") && errno != ENOENT) {
        report("deny setgroups in the user namespace");
        return false;
    }
    if (!write_proc(child, "uid_map", "0 " + std::to_string(uid) + " 1\n")) {
        report("write the uid map of the user namespace");
        return false;
    }
    if (!write_proc(child, "gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        report("write the gid map of the user namespace");
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Set in a building's process for the terminals it starts.
bool g_in_building = false;
bool g_building_exposed = false;
int g_building_lan = -1;  // the building's network namespace

}  // namespace

const char* const Sandbox::BUILDING_BRIDGE = "building";

int Sandbox::run(const Options& options, const std::function<int(Sandbox&)>& fn)
{
    return as_root([&](bool exposed) { return terminal(options, fn, exposed); }, options.refuse_user_namespaces);
}

int Sandbox::building(const std::function<int()>& fn)
{
    return as_root(
        [&](bool exposed) {
            if (unshare(CLONE_NEWNET) < 0) {
                report("create the building's network namespace");
                return VSIM_SANDBOX_FAILED;
            }
            g_building_lan = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
            if (g_building_lan < 0 || !LanNamespace::interface_up("lo") ||
                !LanNamespace::make_bridge(BUILDING_BRIDGE)) {
                report("make the building's LAN");
                return VSIM_SANDBOX_FAILED;
            }
            g_in_building = true;
            g_building_exposed = exposed;
            return fn();
        },
        false);
}

pid_t Sandbox::start(const Options& options, const std::function<int(Sandbox&)>& fn)
{
    if (!g_in_building) {
        fprintf(stderr, "vsim: a terminal of a building starts inside Sandbox::building\n");
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    // As in as_root: no sanitizer thread in the child, which makes namespaces.
    pid_t child = _Fork();
    if (child < 0) {
        report("fork a terminal of the building");
        return -1;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(terminal(options, fn, g_building_exposed));
    }
    return child;
}

// Forks a child that enters a user namespace of its own as root and runs body there;
// returns body's result.
int Sandbox::as_root(const std::function<int(bool exposed)>& body, bool refuse_user_namespaces)
{
    fflush(stdout);
    fflush(stderr);
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) < 0) {
        report("create a pipe");
        return VSIM_SANDBOX_FAILED;
    }
    if (pipe2(down, O_CLOEXEC) < 0) {
        report("create a pipe");
        close(up[0]);
        close(up[1]);
        return VSIM_SANDBOX_FAILED;
    }
    pid_t parent = getpid();
    // _Fork skips the fork hooks: under ThreadSanitizer the hooks start the runtime's
    // own thread in the child at once, and a process with two threads may not make a
    // user namespace.
    pid_t child = _Fork();
    if (child < 0) {
        report("fork the sandbox");
        for (int fd : {up[0], up[1], down[0], down[1]})
            close(fd);
        return VSIM_SANDBOX_FAILED;
    }
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        _exit(outside(body, refuse_user_namespaces, parent, up[1], down[0]));
    }
    close(up[1]);
    close(down[0]);
    char c = 0;
    ssize_t n;
    do
        n = ::read(up[0], &c, 1);
    while (n < 0 && errno == EINTR);
    int rc = VSIM_SANDBOX_FAILED;
    if (n == 1) {
        bool mapped = write_maps(child);
        c = mapped ? 'g' : 'x';
        write_all(down[1], &c, 1);
        int status = wait_child(child);
        rc = mapped ? exit_code(status) : VSIM_SANDBOX_FAILED;
    } else {
        rc = exit_code(wait_child(child));
    }
    close(up[0]);
    close(down[1]);
    return rc;
}

// The first child: makes the user namespace, becomes root there and runs body.
int Sandbox::outside(const std::function<int(bool exposed)>& body, bool refuse_user_namespaces, pid_t parent,
                     int up, int down)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        return VSIM_SANDBOX_FAILED;
    // Credentials change through the bare system calls here: glibc's wrappers would
    // signal every thread the parent had, and after _Fork a sanitizer runtime's thread
    // of the parent is still on glibc's list though it is not in this process, so
    // they would wait for it forever.
    // Root's supplementary groups would stay with the sandbox on the host.
    if (geteuid() == 0 && syscall(SYS_setgroups, 0, nullptr) < 0) {
        report("drop the supplementary groups");
        return VSIM_SANDBOX_FAILED;
    }
    bool exposed = geteuid() == 0;
    if (exposed && !TerminalRoot::expose_trees())
        return VSIM_SANDBOX_FAILED;
    if (refuse_user_namespaces && !refuse_user_namespaces_now()) {
        report("limit user namespaces for the test");
        return VSIM_SANDBOX_FAILED;
    }
    if (unshare(CLONE_NEWUSER) < 0) {
        report("create user namespace");
        fprintf(stderr, "vsim: the sandbox needs user, mount, network, UTS and PID namespaces "
                        "(\"unshare -U true\" must work for this user)\n");
        return VSIM_SANDBOX_FAILED;
    }
    char c = 'u';
    if (!write_all(up, &c, 1))
        return VSIM_SANDBOX_FAILED;
    ssize_t n;
    do
        n = ::read(down, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1 || c != 'g')
        return VSIM_SANDBOX_FAILED;
    close(up);
    close(down);
    if (syscall(SYS_setresgid, 0, 0, 0) < 0 || syscall(SYS_setresuid, 0, 0, 0) < 0) {
        report("become root in the user namespace");
        return VSIM_SANDBOX_FAILED;
    }
    // A change of credentials clears both.
    prctl(PR_SET_DUMPABLE, 1);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        return VSIM_SANDBOX_FAILED;
    return body(exposed);
}

// Root in a user namespace: makes the terminal's other namespaces and waits for PID 1
// of the new PID namespace, which builds the terminal and runs the function.
int Sandbox::terminal(const Options& options, const std::function<int(Sandbox&)>& fn, bool exposed)
{
    struct {
        int flag;
        const char* name;
    } spaces[] = {{CLONE_NEWNS, "create mount namespace"},
                  {CLONE_NEWNET, "create network namespace"},
                  {CLONE_NEWUTS, "create UTS namespace"},
                  {CLONE_NEWIPC, "create IPC namespace"},
                  {CLONE_NEWPID, "create PID namespace"}};
    for (const auto& s : spaces)
        if (unshare(s.flag) < 0) {
            report(s.name);
            return VSIM_SANDBOX_FAILED;
        }
    pid_t init = fork();
    if (init < 0) {
        report("fork PID 1 of the sandbox");
        return VSIM_SANDBOX_FAILED;
    }
    if (init == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int rc;
        {
            Sandbox sb(options);
            rc = sb.enter(exposed);
            if (rc == 0)
                rc = fn(sb);
            sb.stop_daemon();
            if (rc == 0 && sb.m_daemon.sanitizer_reported())
                rc = 1;
        }
        fflush(stdout);
        fflush(stderr);
        _exit(rc & 0xff);
    }
    return exit_code(wait_child(init));
}

Sandbox::Sandbox(const Options& options) : m_options(options) {}

Sandbox::~Sandbox() = default;

// PID 1: assembles the terminal root, enters it and sets up what runs inside; exposed:
// the source and build trees are where TerminalRoot::expose_trees showed them.
// Returns 0, or VSIM_SANDBOX_FAILED after a message naming the failed step.
int Sandbox::enter(bool exposed)
{
    umask(022);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        report("make the mount tree private");
        return VSIM_SANDBOX_FAILED;
    }
    char self[32] = {0};
    if (readlink("/proc/self", self, sizeof(self) - 1) > 0)
        m_host_pid = atoi(self);
    if (!TerminalRoot::enter(m_options.cpuinfo, exposed))
        return VSIM_SANDBOX_FAILED;
    if (sethostname(m_options.hostname.data(), m_options.hostname.size()) < 0) {
        report("set the host name");
        return VSIM_SANDBOX_FAILED;
    }
    if (!LanNamespace::interface_up("lo")) {
        report("bring up the loopback interface");
        return VSIM_SANDBOX_FAILED;
    }
    for (const std::string& e : DaemonProcess::environment(false)) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("TMPDIR");
    if (!limit_stack()) {
        report("limit the stack size to the terminal's");
        return VSIM_SANDBOX_FAILED;
    }
    if (start_devices() != 0)
        return VSIM_SANDBOX_FAILED;
    if (!m_options.uplink.empty() && !g_in_building) {
        fprintf(stderr, "vsim: an uplink needs a building (Sandbox::building)\n");
        return VSIM_SANDBOX_FAILED;
    }
    m_lan.reset(new LanNamespace());
    if (!m_lan->start(m_options.interfaces))
        return VSIM_SANDBOX_FAILED;
    if (!m_options.uplink.empty() && !m_lan->join_building(g_building_lan, BUILDING_BRIDGE, m_options.uplink))
        return VSIM_SANDBOX_FAILED;
    return 0;
}

int Sandbox::start_devices()
{
    m_clock.reset(new SandboxClock(VSIM_RUN_DIR, VSIM_LOG_DIR));
    if (!m_clock->open()) {
        report("open the sandbox clock");
        return VSIM_SANDBOX_FAILED;
    }
    m_devices.reset(new DeviceServer(VSIM_RUN_DIR));
    m_gpio.reset(new GpioEmu(m_options.gpio_version, GpioBoard::of_cpuinfo(m_options.cpuinfo),
                             m_options.gpio_answers_query));
    if (m_options.gpio_present && !m_devices->add_gpio(*m_gpio)) {
        report("serve", "/dev/gpio");
        return VSIM_SANDBOX_FAILED;
    }
    m_adc.reset(new AdcEmu());
    if (!m_devices->add_adc(*m_adc)) {
        report("serve", "/dev/adc");
        return VSIM_SANDBOX_FAILED;
    }
    for (int bus : {1, 3, 4, 5}) {
        m_i2c.emplace_back(new I2cEmu(bus));
        if (!m_devices->add_i2c(*m_i2c.back())) {
            report("serve", "/dev/i2c-" + std::to_string(bus));
            return VSIM_SANDBOX_FAILED;
        }
    }
    if (!m_devices->start()) {
        report("start the device server");
        return VSIM_SANDBOX_FAILED;
    }
    return 0;
}

bool Sandbox::serial_control(const std::string& dev, std::function<int(uint32_t, int, uint32_t, int64_t, int*)> control)
{
    uint64_t rdev = m_serials.rdev(dev);
    return rdev != 0 && m_devices->set_serial(rdev, std::move(control));
}

I2cEmu& Sandbox::i2c(int bus)
{
    for (const auto& a : m_i2c)
        if (a->bus() == bus)
            return *a;
    m_i2c.emplace_back(new I2cEmu(bus));
    if (!m_devices->add_i2c(*m_i2c.back()))
        report("serve", "/dev/i2c-" + std::to_string(bus));
    return *m_i2c.back();
}

// The wall clock.

int64_t Sandbox::clock_offset_us() const
{
    return m_clock->offset_us();
}

void Sandbox::clock_advance(int64_t usec)
{
    m_clock->advance(usec);
}

void Sandbox::clock_set(int64_t sec)
{
    m_clock->set(sec);
}

int64_t Sandbox::now() const
{
    return m_clock->now();
}

std::vector<ClockSet> Sandbox::clock_sets() const
{
    return m_clock->sets();
}

// Terminal files.

bool Sandbox::write(const std::string& path, const std::string& text, int mode)
{
    return mkdir_p(parent_of(path), 0755) && write_file(path, text, mode);
}

std::string Sandbox::read(const std::string& path) const
{
    std::string text;
    read_file(path, &text);
    return text;
}

bool Sandbox::exists(const std::string& path) const
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool Sandbox::remove(const std::string& path)
{
    return ::remove(path.c_str()) == 0;
}

int Sandbox::mode(const std::string& path) const
{
    struct stat st;
    if (stat(path.c_str(), &st) < 0)
        return -1;
    return int(st.st_mode & 07777);
}

std::string Sandbox::daemon_path() const
{
    if (!m_options.daemon.empty())
        return m_options.daemon;
    std::string target = Emulation::target_daemon();
    return target.empty() ? std::string(VSIM_DAEMON) : target;
}

bool Sandbox::wait_stderr(const std::string& text, int timeout_ms) const
{
    return wait_until([&] { return daemon_stderr().find(text) != std::string::npos; }, timeout_ms);
}

bool Sandbox::wait_stdout(const std::string& text, int timeout_ms) const
{
    return wait_until([&] { return daemon_stdout().find(text) != std::string::npos; }, timeout_ms);
}

}  // namespace vsim
