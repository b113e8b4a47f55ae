#pragma once

#include <string>

namespace vsim {

// Kernel files shown with a text of the sandbox's (a sysfs fixture, such as eth0's
// error counters or usb0's address): the first cover binds a file of the sandbox's over
// the kernel's, later ones change its text in place; uncover shows the kernel's again.
// Called inside the sandbox, whose mount namespace the daemon shares.
class SysfsCover {
public:
    static bool cover(const std::string& path, const std::string& text);
    static bool uncover(const std::string& path);
    static bool covered(const std::string& path);
};

}  // namespace vsim
