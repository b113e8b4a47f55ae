#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vsim {

// The terminal's USB bus as libusb finds it on Linux: a device tree of its own in
// place of the kernel's buses under /sys/bus (a tmpfs, so the machine's own devices
// stay out), one directory per device with the files libusb and libudev read (uevent with
// DEVTYPE and DEVNAME, busnum, devnum, speed, descriptors, idVendor, idProduct and the
// subsystem link), and its node under /dev/bus/usb. Devices sit on bus 1, port N as
// "1-N", with device number N + 1 (the root hub is 1). libudev takes such a tree on a
// tmpfs only with VSIM_UDEV_ANY_FS in the environment: the daemon's has it, and start()
// puts it into this process's.
class UsbBus {
public:
    // Makes the empty bus; false after a message when the tree cannot be mounted.
    bool start();
    // Plugs a device in at the first free port; its name ("1-2"), or empty on failure.
    std::string plug(uint16_t vendor, uint16_t product);
    // Takes the first device with these identifiers out; false when none is plugged.
    bool unplug(uint16_t vendor, uint16_t product);
    // The plugged devices as "1a2b:0c3d", in port order.
    std::vector<std::string> devices() const;

    // "1a2b:0c3d" into its two numbers; false when the text is not of that form.
    static bool parse_id(const std::string& text, uint16_t* vendor, uint16_t* product);

private:
    struct Port {
        uint16_t vendor = 0;
        uint16_t product = 0;
        bool used = false;
    };
    std::vector<Port> m_ports;
    bool m_started = false;
};

}  // namespace vsim
