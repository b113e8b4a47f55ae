/*
 * Makes bind mounts for a process that builds its own namespaces. bind() mounts, with its
 * submounts, what a descriptor names through its /proc/self/fd link, and for a read-only bind
 * remounts the target with MS_RDONLY plus the flags that mount already carries. bind_path() opens
 * the source with O_PATH, binds it and closes the descriptor.
 */
#include "Mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vsim {

namespace {

// The flags a bind mount inherits from its source and that a user namespace may not
// drop when it remounts the bind read-only.
unsigned long locked_flags(const char* target)
{
    struct statvfs st;
    // When the target cannot be examined no extra flags are added, and the remount is tried with
    // read-only alone.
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

bool bind(int source_fd, const std::string& target, bool read_only)
{
    std::string source = "/proc/self/fd/" + std::to_string(source_fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        return false;
    if (!read_only)
        return true;
    // A read-only remount of a bind must restate the flags locked on it; inside a user namespace
    // the kernel refuses with EPERM a remount that would clear them.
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

}  // namespace vsim
