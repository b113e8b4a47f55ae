/*
 * Builds the sandbox's root file system and pivots into it. enter() first opens every host path to
 * be bound as an O_PATH descriptor. build_root then mounts a tmpfs over the stage and fills it
 * with directories, symlinks and binds, a /dev with a private devpts, and fresh /proc and /sys,
 * and finally pivots into it. Only after the pivot do install_stubs and name_tables run, so their
 * paths are the new root's. expose_trees runs earlier in a namespace of its own, so that enter(…,
 * true) can open the trees from under the stage.
 */
#include "TerminalRoot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "Mounts.h"
#include "Posix.h"
#include "SandboxPaths.h"

namespace vsim {

namespace {

// Where the terminal root is assembled before it becomes "/". The host's directory
// is only covered inside our own mount namespace; everything that is bound into the
// new root is opened beforehand, so it does not matter what the tmpfs hides.
const char* const kStage = "/tmp";

// Where expose_trees shows the source and build trees, under a tmpfs on the stage: PID 1
// opens them there before the terminal root covers it.
const char* const kExposedSource = "/tmp/source";
const char* const kExposedBuild = "/tmp/build";

// One host object opened ahead of time. target is its path inside the new root. dir chooses
// whether a directory or an empty file is made as the mount point.
struct Bind {
    std::string target;
    int fd;
    bool read_only;
    bool dir;
};

// chmod after mkdir_p makes the mode exact whatever the umask is, so 01777 keeps its sticky bit.
// Only the last component is chmod'ed.
bool make_dirs(const std::string& root, const std::vector<std::pair<const char*, int>>& dirs)
{
    for (const auto& d : dirs) {
        std::string path = root + d.first;
        if (!mkdir_p(path, 0755) || chmod(path.c_str(), d.second) < 0) {
            report("create", d.first);
            return false;
        }
    }
    return true;
}

bool make_dev(const std::string& root, const std::vector<Bind>& binds)
{
    std::string dev = root + "/dev";
    if (mkdir(dev.c_str(), 0755) < 0 && errno != EEXIST) {
        report("create", "/dev");
        return false;
    }
    if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") < 0) {
        report("mount a tmpfs on", "/dev");
        return false;
    }
    // Binds under /dev are only made here, after the /dev tmpfs exists, because that tmpfs would
    // hide any made before; build_root skips them for this reason.
    for (const Bind& b : binds) {
        if (b.target.compare(0, 5, "/dev/") != 0)
            continue;
        std::string node = root + b.target;
        // An empty file serves as the mount point for each device node. Device binds are always
        // writable.
        int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || close(fd) < 0 || !bind(b.fd, node, false)) {
            report("bind", b.target);
            return false;
        }
    }
    std::string pts = dev + "/pts";
    if (mkdir(pts.c_str(), 0755) < 0 ||
        mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") < 0) {
        report("mount a private devpts on", "/dev/pts");
        return false;
    }
    const std::pair<const char*, const char*> links[] = {{"ptmx", "pts/ptmx"},     {"fd", "/proc/self/fd"},
                                                         {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
                                                         {"stderr", "/proc/self/fd/2"}};
    for (const auto& l : links)
        if (symlink(l.second, (dev + "/" + l.first).c_str()) < 0) {
            report("link", std::string("/dev/") + l.first);
            return false;
        }
    return make_dirs(root, {{"/dev/shm", 01777}, {VSIM_PROPERTY_DIR, 0755}});
}

bool make_proc_sys(const std::string& root, const std::string& cpuinfo)
{
    std::string proc = root + "/proc";
    if (mkdir(proc.c_str(), 0555) < 0 || mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        report("mount a fresh", "/proc");
        return false;
    }
    std::string fixture = root + VSIM_RUN_DIR "/cpuinfo";
    // The cpuinfo text is written under the new root's run directory and bound read-only over
    // /proc/cpuinfo.
    if (!write_file(fixture, cpuinfo, 0444) || !bind_path(fixture, proc + "/cpuinfo", true)) {
        report("put the fixture over", "/proc/cpuinfo");
        return false;
    }
    std::string sys = root + "/sys";
    if (mkdir(sys.c_str(), 0555) < 0 ||
        mount("sysfs", sys.c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) < 0) {
        report("mount a fresh", "/sys");
        return false;
    }
    // The host's input devices are not the terminal's: an empty class of its own, where
    // the emulated ones put their names. A kernel without input devices has no such
    // directory, and the terminal then has none.
    std::string input = sys + "/class/input";
    struct stat st;
    // A missing /sys/class/input is not an error: the stat fails and nothing is mounted.
    if (stat(input.c_str(), &st) == 0 &&
        mount("tmpfs", input.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") < 0) {
        report("mount a tmpfs on", "/sys/class/input");
        return false;
    }
    return true;
}

// Builds the terminal root on a tmpfs over the stage and makes it "/".
bool build_root(const std::vector<Bind>& binds, const std::vector<std::pair<std::string, std::string>>& links,
                const std::string& cpuinfo)
{
    const std::string root = kStage;
    if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755") < 0) {
        report("mount the tmpfs of the terminal root on", root);
        return false;
    }
    bool ok = make_dirs(root, {{"/vesko/cfg", 0755},
                               {"/vesko/bin", 0755},
                               {"/vesko/data", 0755},
                               {"/var/etc", 0755},
                               {"/data", 0755},
                               {"/system/bin", 0755},
                               {"/system/etc", 0755},
                               {"/tmp", 01777},
                               {"/run", 0755},
                               {"/root", 0700},
                               {VSIM_RUN_DIR, 0755},
                               {VSIM_LOG_DIR, 0755},
                               {VSIM_BIN_DIR, 0755},
                               {VSIM_SETTINGS_DIR, 0755}});
    if (!ok)
        return false;
    // Host top-level directories that are symlinks (such as /bin pointing into usr) are recreated
    // as the same links, so they resolve into the bound /usr.
    for (const auto& l : links)
        if (symlink(l.second.c_str(), (root + l.first).c_str()) < 0) {
            report("link", l.first);
            return false;
        }
    for (const Bind& b : binds) {
        if (b.target.compare(0, 5, "/dev/") == 0)
            continue;
        std::string target = root + b.target;
        // The build tree may lie inside the source tree, whose read-only bind already
        // shows the directory.
        struct stat st;
        // A target that already exists is bound over as it is.
        bool present = stat(target.c_str(), &st) == 0;
        if (!present && !(b.dir ? mkdir_p(target, 0755) : write_file(target, "", 0644))) {
            report("create", b.target);
            return false;
        }
        if (!bind(b.fd, target, b.read_only)) {
            report("bind", b.target);
            return false;
        }
    }
    if (!make_dev(root, binds) || !make_proc_sys(root, cpuinfo))
        return false;
    if (!write_file(root + VSIM_COMMAND_LOG, "", 0666)) {
        report("create", VSIM_COMMAND_LOG);
        return false;
    }
    // pivot_root(".", ".") stacks the old root on the new one at the same place; the lazy unmount
    // of "." then drops the old root, leaving the new one as "/".
    if (chdir(root.c_str()) < 0 || syscall(SYS_pivot_root, ".", ".") < 0) {
        report("enter the terminal root (pivot_root)");
        return false;
    }
    if (umount2(".", MNT_DETACH) < 0 || chdir("/") < 0) {
        report("detach the host's root");
        return false;
    }
    return true;
}

// The whole file is read into memory and written out with the given mode.
bool copy_file(const std::string& from, const std::string& to, int mode)
{
    std::string text;
    return read_file(from, &text) && write_file(to, text, mode);
}

}  // namespace

bool TerminalRoot::expose_trees()
{
    // Private first, so that nothing mounted here reaches the host's namespace.
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        report("make a mount namespace for the source and build trees");
        return false;
    }
    // The trees are opened before the tmpfs covers the stage, so a tree lying under /tmp is still
    // reached.
    int source = open(VSIM_SOURCE_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int build = open(VSIM_BINARY_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = source >= 0 && build >= 0;
    if (!ok)
        report("open the source and build trees", VSIM_SOURCE_DIR);
    else if (mount("tmpfs", kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0)
        ok = false, report("mount a tmpfs on", kStage);
    else if (mkdir(kExposedSource, 0755) < 0 || mkdir(kExposedBuild, 0755) < 0 ||
             !bind(source, kExposedSource, true) || !bind(build, kExposedBuild, true))
        ok = false, report("show the source and build trees in", kStage);
    // Both descriptors are closed whatever the outcome; the binds keep showing the trees.
    for (int fd : {source, build})
        if (fd >= 0)
            close(fd);
    return ok;
}

bool TerminalRoot::enter(const std::string& cpuinfo, bool exposed)
{
    // Everything bound into the new root is opened before the stage is covered.
    std::vector<Bind> binds;
    std::vector<std::pair<std::string, std::string>> links;
    bool ok = true;
    // A failed open clears ok but does not stop the loop, so every path that fails is reported
    // before the build is skipped.
    auto add = [&](const std::string& host, const std::string& target, bool read_only) {
        int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) < 0) {
            report("open", host);
            ok = false;
            if (fd >= 0)
                close(fd);
            return;
        }
        binds.push_back({target, fd, read_only, S_ISDIR(st.st_mode)});
    };
    // Missing top-level paths are skipped. Symlinks are recorded to be recreated, directories are
    // bound read-only, and other types are ignored.
    for (const char* top : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"}) {
        struct stat st;
        if (lstat(top, &st) < 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char to[4096];
            // readlink does not terminate the text, so n gives the length. A result of 0 or -1
            // adds no link.
            ssize_t n = readlink(top, to, sizeof(to) - 1);
            if (n > 0)
                links.push_back({top, std::string(to, size_t(n))});
        } else if (S_ISDIR(st.st_mode)) {
            add(top, top, true);
        }
    }
    // exposed changes only where the tree is taken from; its target stays at its real path.
    add(exposed ? kExposedSource : VSIM_SOURCE_DIR, VSIM_SOURCE_DIR, true);
    add(exposed ? kExposedBuild : VSIM_BINARY_DIR, VSIM_BINARY_DIR, true);
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"})
        add(std::string("/dev/") + node, std::string("/dev/") + node, false);
    // build_root is skipped if any open failed. The descriptors are closed in every case.
    bool built = ok && build_root(binds, links, cpuinfo);
    for (const Bind& b : binds)
        close(b.fd);
    return built && install_stubs() && name_tables();
}

bool TerminalRoot::name_tables()
{
    const char* dir = "/etc/iproute2/rt_tables.d";
    struct stat st;
    if (stat(dir, &st) < 0 || !S_ISDIR(st.st_mode)) {
        report("find", dir);
        return false;
    }
    // A tmpfs covers the directory bound read-only from the host's /etc, so the file can be
    // written without touching the host.
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") < 0) {
        report("mount a tmpfs on", dir);
        return false;
    }
    std::string text = "# The platform's routing tables, one per interface.\n";
    int n = 1;
    // n starts at 1, so eth0 is table 1001, wlan0 1002, eth1 1003, usb0 1004 and ppp0 1005.
    for (const char* name : {"eth0", "wlan0", "eth1", "usb0", "ppp0"})
        text += std::to_string(TABLE_BASE + n++) + "\t" + name + "\n";
    if (!write_file(std::string(dir) + "/terminal.conf", text, 0644)) {
        report("name the routing tables in", dir);
        return false;
    }
    return true;
}

// The platform's tools: every stub goes to the sandbox's bin directory, and those the
// daemon runs by absolute path to /system/bin as well.
bool TerminalRoot::install_stubs()
{
    const std::string dir = VSIM_STUBS_DIR;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        report("open the stubs in", dir);
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(d)) {
        // Skips ".", ".." and hidden entries.
        if (e->d_name[0] == '.')
            continue;
        std::string name = e->d_name;
        // A failed copy is reported and the loop goes on, so the remaining stubs are still
        // installed.
        if (!copy_file(dir + "/" + name, VSIM_BIN_DIR "/" + name, 0755)) {
            report("install the stub", name);
            ok = false;
        }
    }
    closedir(d);
    // These copies, the callback and the link run only if every earlier step succeeded.
    for (const char* name : {"busybox", "usb_modeswitch"})
        if (ok && !copy_file(dir + "/" + name, std::string("/system/bin/") + name, 0755)) {
            report("install the stub", std::string("/system/bin/") + name);
            ok = false;
        }
    const char* callback = "/vesko/bin/udhcpc_callback.script";
    if (ok && !copy_file(dir + "/udhcpc_callback.script", callback, 0755)) {
        report("install", callback);
        ok = false;
    }
    // The DHCP callback posts to the bus with the bus tool.
    if (ok && symlink(VSIM_VKBUS, VSIM_BIN_DIR "/vkbus") < 0) {
        report("link", VSIM_BIN_DIR "/vkbus");
        ok = false;
    }
    return ok;
}

}  // namespace vsim
