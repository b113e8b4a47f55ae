#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {

// The terminal's serial ports: each is a pty whose slave is bound over the port's path
// ("/dev/ttyS3") and whose master side an emulator holds.
class SerialPorts {
public:
    SerialPorts() = default;
    ~SerialPorts();
    SerialPorts(const SerialPorts&) = delete;
    SerialPorts& operator=(const SerialPorts&) = delete;

    // Creates the port as a pty slave in raw mode and returns the master side, which
    // stays owned here. Asking again for the same port replaces its pty; -1 for a path
    // that is not plain names under /dev.
    int open(const std::string& dev);
    // Takes the port away as an unplugged adapter: its pty closes, so the terminal's side
    // hangs up, and its path is gone until open() makes the port again. False for a port
    // not made here.
    bool unplug(const std::string& dev);
    // The device number of the port's pty slave, 0 for a port not made here.
    uint64_t rdev(const std::string& dev) const;

    // A path under /dev whose every part is a plain name.
    static bool dev_path(const std::string& path);

private:
    struct Port {
        std::string path;
        int master;
        int slave;
    };

    std::vector<Port> m_ports;
};

}  // namespace vsim
