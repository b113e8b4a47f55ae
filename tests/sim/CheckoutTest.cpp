// The sandbox, the daemon and the simulator from a checkout that lies under a directory
// only its owner may pass through, as a home directory is. Run as root, the sandbox is
// nobody on the host, who may not pass through it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "vsim_test.h"

namespace {

const std::string kSource = VSIM_SOURCE_DIR;
const std::string kBuild = VSIM_BINARY_DIR;

bool under(const std::string& path, const std::string& dir)
{
    return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// In a mount namespace of this process alone: the directory holding the checkout
// becomes a tmpfs of mode 0700 that shows the checkout (and the build tree) at their
// paths, and nothing else. Returns an empty string or what failed.
std::string close_the_parent()
{
    std::string parent = vsim::parent_of(kSource);
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return std::string("private mount namespace: ") + strerror(errno);
    int source = open(kSource.c_str(), O_PATH | O_CLOEXEC);
    int build = under(kBuild, kSource) ? -1 : open(kBuild.c_str(), O_PATH | O_CLOEXEC);
    if (source < 0 || (!under(kBuild, kSource) && build < 0))
        return "open the trees: " + std::string(strerror(errno));
    if (mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0700") < 0)
        return "tmpfs over " + parent + ": " + strerror(errno);
    struct {
        int fd;
        const std::string& path;
    } trees[] = {{source, kSource}, {build, kBuild}};
    for (const auto& t : trees) {
        if (t.fd < 0)
            continue;
        std::string from = "/proc/self/fd/" + std::to_string(t.fd);
        if (!vsim::mkdir_p(t.path, 0755) || mount(from.c_str(), t.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            return "bind " + t.path + ": " + strerror(errno);
        close(t.fd);
    }
    struct stat st;
    if (stat(parent.c_str(), &st) < 0 || (st.st_mode & 07777) != 0700)
        return parent + " is not 0700";
    return std::string();
}

int run_simulator(const std::string& script)
{
    std::string path = "/tmp/CheckoutTest." + std::to_string(getpid()) + ".script";
    std::string pid_file = "/tmp/CheckoutTest." + std::to_string(getpid()) + ".pid";
    if (!vsim::write_file(path, script, 0644))
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        std::string sim = kBuild + "/sim/vesko-sim";
        execl(sim.c_str(), sim.c_str(), "--script", path.c_str(), "--pid-file", pid_file.c_str(), (char*)nullptr);
        _exit(127);
    }
    int rc = pid < 0 ? -1 : vsim::exit_code(vsim::wait_child(pid));
    unlink(path.c_str());
    return rc;
}

}  // namespace

TEST(Checkout, UnderADirectoryOnlyItsOwnerMayPassThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root outside becomes nobody in the sandbox";
    if (vsim::parent_of(kSource) == "/")
        GTEST_SKIP() << "the checkout lies directly under /";
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string fault = close_the_parent();
        if (!fault.empty()) {
            fprintf(stderr, "cannot set the test up: %s\n", fault.c_str());
            _exit(10);
        }
        int rc = vsim::Sandbox::run(vsim::Options(), [](vsim::Sandbox& sb) {
            if (sb.start_daemon() <= 0)
                return 1;
            // Bring-up switches GPIO lines first thing.
            bool up = vsim::wait_until([&] { return !sb.gpio().calls().empty(); }, 20000);
            return up && sb.daemon_running() ? 0 : 2;
        });
        if (rc != 0) {
            fprintf(stderr, "the sandbox and the daemon: %d\n", rc);
            _exit(11);
        }
        rc = run_simulator("expect \"ready: the daemon talks to the MCU\" 20000\nkey 5\n"
                           "expect \"/ui/w350/key data=5\"\nquit\n");
        if (rc != 0) {
            fprintf(stderr, "the simulator: %d\n", rc);
            _exit(12);
        }
        _exit(0);
    }
    EXPECT_EQ(vsim::exit_code(vsim::wait_child(child)), 0) << "see the messages above";
}
