/*
 * Builds the fuzz jail in one pass. enter leaves the host's user, mount and network namespaces and
 * maps the caller's ids to root inside. It then mounts a tmpfs over /tmp and fills it with binds
 * of the host's top-level directories and links, fresh terminal directories, a small /dev, and a
 * /proc whose cpuinfo is a written fixture. Finally it pivots into that tmpfs, detaches the old
 * root and returns to the starting directory. Every host object needed is opened with O_PATH
 * before the tmpfs covers /tmp, because the binds are made from those descriptors; any failing
 * step ends the process through fail.
 */
#include "FuzzJail.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "LanNamespace.h"
#include "Mounts.h"
#include "Posix.h"

namespace {

// Where the new root is assembled; the host's /tmp is opened before the tmpfs covers it.
const char STAGE[] = "/tmp";
const char JAIL_DIR[] = "/.fuzz-jail";
// The jail's only search path; it is created empty and nothing is ever put in it.
const char EMPTY_PATH[] = "/.fuzz-jail/bin";

// Trees of the terminal that the daemon's code reads and writes: fresh in the jail.
const char* const OWN_TREES[] = {"var", "vesko", "system", "data", "dev", "tmp", "proc"};
// Made under the jail's root with mkdir_p, so missing parents such as /vesko are created too.
const char* const TERMINAL_DIRS[] = {"/var/etc", "/vesko/cfg", "/vesko/bin", "/vesko/data",
                                     "/system/bin", "/system/etc", "/data"};
// The order matters: make_dev pairs each name with the descriptor at the same index in the list
// that enter opens from this array.
const char* const DEV_NODES[] = {"null", "zero", "full", "random", "urandom"};

// One top-level entry of the host's root: a directory is bound from its descriptor, and a link is
// recreated from its target text.
struct HostEntry {
    std::string name;
    int fd;              // O_PATH of a directory, or -1 for a link
    std::string target;  // of a link
};

// errno is saved before fprintf can change it; the message reads "cannot <step> <what>: <error>".
[[noreturn]] void fail(const char* step, const std::string& what = std::string())
{
    int err = errno;
    fprintf(stderr, "fuzz jail: cannot %s%s%s: %s\n", step, what.empty() ? "" : " ", what.c_str(), strerror(err));
    exit(1);
}

bool own_tree(const char* name)
{
    for (const char* t : OWN_TREES)
        if (strcmp(name, t) == 0)
            return true;
    return false;
}

// O_PATH names the object without opening it for reading, which is enough to bind it later, even
// after its path has been covered.
int open_path(const std::string& path)
{
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        fail("open", path);
    return fd;
}

// The host's top-level directories and links, but the terminal's own trees.
std::vector<HostEntry> host_entries()
{
    std::vector<HostEntry> entries;
    DIR* root = opendir("/");
    if (root == nullptr)
        fail("read", "/");
    // Entries whose lstat fails, and anything that is neither a link nor a directory (a top-level
    // file, for example), are left out.
    while (struct dirent* e = readdir(root)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || own_tree(e->d_name))
            continue;
        std::string path = std::string("/") + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) < 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // Reads one byte less than the buffer; the returned length n, not a terminator, bounds
            // the stored target.
            ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n < 0)
                fail("read the link", path);
            entries.push_back({e->d_name, -1, std::string(target, size_t(n))});
        } else if (S_ISDIR(st.st_mode)) {
            entries.push_back({e->d_name, open_path(path), std::string()});
        }
    }
    closedir(root);
    return entries;
}

void map_ids(uid_t uid, gid_t gid)
{
    // setgroups must be denied before an unprivileged process may write its gid map; a kernel
    // without that file (ENOENT) is let through.
    if (!vsim::write_existing("/proc/self/setgroups", "deny") && errno != ENOENT)
        fail("deny setgroups");
    // Maps id 0 inside the namespace to the caller's effective id, a range of one: for uid 1000
    // the line is "0 1000 1".
    if (!vsim::write_existing("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n"))
        fail("write the uid map");
    if (!vsim::write_existing("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        fail("write the gid map");
}

// Each listed node is an empty file with the host's node bound over it, since a user namespace
// cannot create device nodes.
void make_dev(const std::string& root, const std::vector<int>& nodes)
{
    std::string dev = root + "/dev";
    if (mkdir(dev.c_str(), 0755) < 0)
        fail("create", dev);
    for (size_t i = 0; i < nodes.size(); i++) {
        std::string node = dev + "/" + DEV_NODES[i];
        if (!vsim::write_file(node, "", 0666) || !vsim::bind(nodes[i], node, false))
            fail("bind", node);
    }
    const std::pair<const char*, const char*> links[] = {
        {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};
    for (const auto& l : links)
        if (symlink(l.second, (dev + "/" + l.first).c_str()) < 0)
            fail("link", dev + "/" + l.first);
    std::string shm = dev + "/shm";
    // chmod after mkdir restores the sticky, world-writable mode that the umask may have narrowed.
    if (mkdir(shm.c_str(), 01777) < 0 || chmod(shm.c_str(), 01777) < 0)
        fail("create", shm);
}

} // namespace

void FuzzJail::enter(const char* cpuinfo)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        fail("read the working directory");
    // The ids are read before unshare, because inside the new user namespace they stay unmapped
    // until map_ids writes the maps.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // Checked before unshare, so a run under qemu-user exits with 77 and changes nothing.
    if (getenv("VSIM_QEMU_USER")) {
        fprintf(stderr, "fuzz jail: no namespaces under qemu-user (its own thread keeps the kernel from "
                        "making them): skipped\n");
        exit(SKIPPED_EXIT);
    }
    // A single call for all three, which the kernel allows only while the process has one thread,
    // because of the new user namespace.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) < 0)
        fail("make user, mount and network namespaces (\"unshare -U -m -n true\" must work)");
    map_ids(uid, gid);
    // Private propagation keeps the mounts made below from reaching the host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        fail("make the mount tree private");

    // Everything from the host is opened now, while / and /tmp are still the host's; after the
    // tmpfs mount, /tmp shows only the jail.
    std::vector<HostEntry> entries = host_entries();
    int proc = open_path("/proc");
    int tmp = open_path(STAGE);
    std::vector<int> nodes;
    for (const char* n : DEV_NODES)
        nodes.push_back(open_path(std::string("/dev/") + n));

    const std::string root = STAGE;
    // From here, root is the tmpfs that becomes the jail's /, mounted over the host's /tmp.
    if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755") < 0)
        fail("mount the jail's root on", root);
    for (const HostEntry& e : entries) {
        std::string target = root + "/" + e.name;
        // A link is recreated with the same target text, so it resolves inside the jail as it did
        // on the host.
        if (e.fd < 0) {
            if (symlink(e.target.c_str(), target.c_str()) < 0)
                fail("link", target);
            continue;
        }
        if (mkdir(target.c_str(), 0755) < 0 || !vsim::bind(e.fd, target, false))
            fail("bind", "/" + e.name);
        close(e.fd);
    }
    // Not recursive: the jail's root is itself mounted on the host's /tmp.
    std::string tmp_target = root + "/tmp";
    // The host's /tmp is reached through the descriptor opened before the tmpfs hid it.
    std::string tmp_source = "/proc/self/fd/" + std::to_string(tmp);
    if (mkdir(tmp_target.c_str(), 01777) < 0 || mount(tmp_source.c_str(), tmp_target.c_str(), nullptr, MS_BIND, nullptr) < 0)
        fail("bind", "/tmp");
    for (const char* d : TERMINAL_DIRS)
        if (!vsim::mkdir_p(root + d, 0755))
            fail("create", d);
    if (!vsim::mkdir_p(root + EMPTY_PATH, 0755))
        fail("create", EMPTY_PATH);
    make_dev(root, nodes);
    std::string proc_target = root + "/proc";
    // The fixture is written under /.fuzz-jail and then bound over /proc/cpuinfo, so reading
    // cpuinfo returns the given text.
    std::string fixture = root + JAIL_DIR + "/cpuinfo";
    if (mkdir(proc_target.c_str(), 0555) < 0 || !vsim::bind(proc, proc_target, false))
        fail("bind", "/proc");
    if (!vsim::write_file(fixture, cpuinfo, 0444) || !vsim::bind_path(fixture, proc_target + "/cpuinfo", false))
        fail("put the fixture over", "/proc/cpuinfo");

    // pivot_root with "." for both places the old root on top of the new one at the same point;
    // the detaching unmount below removes it, leaving the tmpfs as /.
    if (chdir(root.c_str()) < 0 || syscall(SYS_pivot_root, ".", ".") < 0)
        fail("enter the jail's root (pivot_root)");
    if (umount2(".", MNT_DETACH) < 0)
        fail("detach the host's root");
    // The same path is looked up again inside the jail, which works only when it lies in a host
    // tree that was bound in.
    if (chdir(cwd) < 0)
        fail("reach the working directory (it must not lie in /var, /dev or another tree of the terminal)", cwd);
    // A new network namespace starts with its loopback interface down.
    if (!vsim::LanNamespace::interface_up("lo"))
        fail("bring up", "lo");
    // With an empty directory as PATH, any lookup of a program by name finds nothing.
    setenv("PATH", EMPTY_PATH, 1);
    // The O_PATH descriptors are needed only until the binds are made.
    for (int fd : nodes)
        close(fd);
    close(proc);
    close(tmp);
}

// Called after enter, so the path resolves inside the jail.
bool FuzzJail::write(const char* path, const std::string& text)
{
    return vsim::write_file(path, text, 0644);
}
