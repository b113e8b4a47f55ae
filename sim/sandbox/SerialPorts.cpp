/*
 * Makes each serial port a pty. open() checks the path and drops any earlier pty for that port. It
 * then opens master and slave, sets raw mode at 115200 and bind-mounts the slave's node over the
 * port's path. The Port kept in m_ports owns both descriptors until unplug() or the destructor
 * closes them. rdev() and unplug() find ports by their exact path string.
 */
#include "SerialPorts.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "Posix.h"

namespace vsim {

SerialPorts::~SerialPorts()
{
    for (const Port& p : m_ports) {
        close(p.master);
        close(p.slave);
    }
}

// Every part a plain name, so that the pty lands there and nowhere else.
bool SerialPorts::dev_path(const std::string& path)
{
    // Paths longer than 128 characters are rejected as well.
    if (path.compare(0, 5, "/dev/") != 0 || path.size() > 128)
        return false;
    size_t start = 5;
    for (;;) {
        size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part rejects doubled or trailing slashes and "/dev/" itself, as in "/dev//x" or
        // "/dev/x/".
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

uint64_t SerialPorts::rdev(const std::string& dev) const
{
    for (const Port& p : m_ports) {
        struct stat st;
        if (p.path == dev && fstat(p.slave, &st) == 0)
            return uint64_t(st.st_rdev);
    }
    return 0;
}

bool SerialPorts::unplug(const std::string& dev)
{
    for (auto it = m_ports.begin(); it != m_ports.end(); ++it)
        if (it->path == dev) {
            // The bind is detached first, so the unlink below removes the placeholder file under
            // it.
            umount2(dev.c_str(), MNT_DETACH);
            close(it->master);
            close(it->slave);
            m_ports.erase(it);
            // The port is forgotten even if the unlink fails; the result reflects only the unlink.
            return unlink(dev.c_str()) == 0;
        }
    return false;
}

int SerialPorts::open(const std::string& dev)
{
    if (!dev_path(dev)) {
        fprintf(stderr, "vsim: a serial port must be a path under /dev: %s\n", dev.c_str());
        return -1;
    }
    // A fresh pty replaces the old one, as a replugged adapter would.
    unplug(dev);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        report("open a pty for", dev);
        return -1;
    }
    char name[64];
    if (grantpt(master) < 0 || unlockpt(master) < 0 || ptsname_r(master, name, sizeof(name)) != 0) {
        report("unlock the pty for", dev);
        close(master);
        return -1;
    }
    // Holding the slave open keeps the master readable while the terminal side closes
    // and reopens the port.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (slave < 0 || tcgetattr(slave, &tio) < 0) {
        report("open the pty slave for", dev);
        if (slave >= 0)
            close(slave);
        close(master);
        return -1;
    }
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    struct stat st;
    // An existing file at the path is reused as the mount point. Otherwise an empty one is created
    // for the bind to cover.
    bool present = lstat(dev.c_str(), &st) == 0;
    if (tcsetattr(slave, TCSANOW, &tio) < 0 || !mkdir_p(parent_of(dev), 0755) ||
        (!present && !write_file(dev, "", 0666)) || mount(name, dev.c_str(), nullptr, MS_BIND, nullptr) < 0) {
        report("make the serial port", dev);
        close(slave);
        close(master);
        return -1;
    }
    m_ports.push_back({dev, master, slave});
    // The master stays owned by m_ports and is closed by unplug() or the destructor, so the caller
    // must not close it.
    return master;
}

}  // namespace vsim
