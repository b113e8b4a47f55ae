#include "SysfsCover.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include "Posix.h"
#include "SandboxPaths.h"

namespace vsim {

namespace {

// Where the text of a covered kernel file lives: its path with '/' as '_'.
std::string backing_of(const std::string& path)
{
    std::string name = path;
    for (char& c : name)
        if (c == '/')
            c = '_';
    return std::string(VSIM_RUN_DIR) + "/cover/" + name;
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool SysfsCover::covered(const std::string& path)
{
    return same_file(path, backing_of(path));
}

bool SysfsCover::cover(const std::string& path, const std::string& text)
{
    std::string backing = backing_of(path);
    if (!mkdir_p(parent_of(backing), 0755))
        return false;
    // Rewritten in place, so that the bound file shows the new text.
    bool bound = covered(path);
    if (!write_file(backing, text, 0644))
        return false;
    if (bound)
        return true;
    if (mount(backing.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) < 0) {
        report("cover", path);
        return false;
    }
    return true;
}

bool SysfsCover::uncover(const std::string& path)
{
    return covered(path) && umount2(path.c_str(), MNT_DETACH) == 0;
}

}  // namespace vsim
