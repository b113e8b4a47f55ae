/*
 * Small helpers for building namespaces: writing files whole, making chains of directories, bind
 * mounts by descriptor and bringing up an interface. bind remounts read-only in a second step.
 * That remount adds the flags the source mount already carries, so it is accepted in a user
 * namespace.
 */
#include "NamespaceTools.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vsim {

namespace {

// The flags a bind mount inherits from its source and that a user namespace may not
// drop when it remounts the bind read-only.
unsigned long locked_flags(const char* target)
{
    // When statvfs fails, no flags are added, and the remount is tried without the locked ones.
    struct statvfs st;
    if (statvfs(target, &st) < 0)
        return 0;
    unsigned long flags = 0;
    if (st.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME)
        flags |= MS_NOATIME;
    if (st.f_flag & ST_NODIRATIME)
        flags |= MS_NODIRATIME;
    if (st.f_flag & ST_RELATIME)
        flags |= MS_RELATIME;
    return flags;
}

}  // namespace

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        // A short write continues from where it stopped; a write of zero bytes counts as failure,
        // so the loop cannot spin.
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool write_file(const std::string& path, const std::string& text, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // fchmod sets mode exactly, since open's mode is reduced by the umask and ignored when the
    // file already exists.
    bool ok = write_all(fd, text.data(), text.size()) && fchmod(fd, mode) == 0;
    // close runs even after a failed write, and a failed close also counts as failure.
    return close(fd) == 0 && ok;
}

bool mkdir_p(const std::string& path, int mode)
{
    // Each prefix that ends before a slash is made in turn, and then the whole path: "/a/b" makes
    // "/a", then "/a/b". The loop starts at 1, so the root alone is never tried, and EEXIST is not
    // an error.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), mode) < 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool write_existing(const std::string& path, const std::string& text)
{
    // There is no O_CREAT or O_TRUNC, so a missing file fails and the text is written from offset
    // 0.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    return close(fd) == 0 && ok;
}

bool bind(int source_fd, const std::string& target, bool read_only)
{
    // Binding through /proc/self/fd mounts exactly what the caller opened, whatever its path names
    // by now.
    std::string source = "/proc/self/fd/" + std::to_string(source_fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        return false;
    if (!read_only)
        return true;
    // The first bind mount cannot set MS_RDONLY, so read-only takes this remount.
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | locked_flags(target.c_str());
    return mount(nullptr, target.c_str(), nullptr, flags, nullptr) == 0;
}

bool bind_path(const std::string& source, const std::string& target, bool read_only)
{
    int fd = open(source.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = bind(fd, target, read_only);
    close(fd);
    return ok;
}

bool interface_up(const char* name)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

}  // namespace vsim
