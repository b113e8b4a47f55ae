/*
 * Emulates one USB bus in the sandbox's sysfs. start() covers /sys/bus with a tmpfs and makes the
 * device and node directories. plug() takes the lowest free of at most 15 slots and writes a
 * device directory under /sys/bus/usb/devices plus an empty node under /dev/bus/usb/001. unplug()
 * removes them again. m_ports records which vendor and product each slot holds. Slots are reused
 * and never removed, so a device's name and numbers follow its slot.
 */
#include "UsbBus.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Posix.h"
#include "SandboxPaths.h"
#include "UsbProto.h"

namespace vsim {

namespace {

// The buses of the terminal's sysfs are the sandbox's: only USB is modelled.
const char kBuses[] = "/sys/bus";
const char kBus[] = "/sys/bus/usb";
const char kDevices[] = "/sys/bus/usb/devices";
// Every device is on bus 001, as BUSNUM and busnum also say.
const char kNodes[] = "/dev/bus/usb/001";
// The character devices of USB devices have this major number.
const int USB_DEVICE_MAJOR = 189;
const size_t MAX_PORTS = 15;

std::string hex4(uint16_t v)
{
    char text[8];
    snprintf(text, sizeof(text), "%04x", v);
    return text;
}

// ok is placed last so every name is unlinked even after a failure. The directory is removed only
// if it is empty by then.
bool remove_tree(const std::string& dir, const std::vector<std::string>& names)
{
    bool ok = true;
    for (const std::string& n : names)
        ok = unlink((dir + "/" + n).c_str()) == 0 && ok;
    return rmdir(dir.c_str()) == 0 && ok;
}

// Must list every entry plug() writes into a device directory, or the rmdir in remove_tree fails.
const std::vector<std::string> kFiles = {"uevent",    "busnum",    "devnum",  "speed",
                                         "idVendor",  "idProduct", "bcdDevice", "descriptors",
                                         "bConfigurationValue", "subsystem"};

}  // namespace

bool UsbBus::start()
{
    if (m_started)
        return true;
    if (mount("tmpfs", kBuses, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") < 0) {
        report("mount a tmpfs on", kBuses);
        return false;
    }
    if (!mkdir_p(kDevices, 0755) || !mkdir_p(std::string(kBus) + "/drivers", 0755) || !mkdir_p(kNodes, 0755)) {
        report("make the USB device tree under", kBus);
        return false;
    }
    // Code run in this process (the daemon's, in process) enumerates the bus as well.
    putenv(const_cast<char*>(VSIM_UDEV_ANY_FS));
    m_started = true;
    return true;
}

std::string UsbBus::plug(uint16_t vendor, uint16_t product)
{
    if (!start())
        return "";
    size_t port = 0;
    // Takes the lowest free slot. With slot 0 used and slot 1 free, port is 1.
    while (port < m_ports.size() && m_ports[port].used)
        port++;
    if (port >= MAX_PORTS)
        return "";
    // A new slot is appended only when every existing one is used.
    if (port == m_ports.size())
        m_ports.push_back(Port());
    // Slot 0 gives name "1-1", devnum 2, node "002" and MINOR 1.
    int number = int(port) + 1;
    int devnum = number + 1;
    std::string name = "1-" + std::to_string(number);
    std::string dir = std::string(kDevices) + "/" + name;
    char node[16];
    snprintf(node, sizeof(node), "%03d", devnum);
    // The descriptors are built with bcd 0x0100, which matches bcdDevice "0100" and the "/100" in
    // PRODUCT.
    std::vector<uint8_t> desc = usb::descriptors(vendor, product, 0x0100);
    std::string uevent = "MAJOR=" + std::to_string(USB_DEVICE_MAJOR) + "\nMINOR=" + std::to_string(devnum - 1) +
                         "\nDEVNAME=bus/usb/001/" + node + "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" +
                         hex4(vendor) + "/" + hex4(product) + "/100\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=" + node + "\n";
    bool ok = mkdir(dir.c_str(), 0755) == 0 && write_file(dir + "/uevent", uevent, 0644) &&
              write_file(dir + "/busnum", "1\n", 0444) && write_file(dir + "/devnum", std::to_string(devnum) + "\n", 0444) &&
              write_file(dir + "/speed", "480\n", 0444) && write_file(dir + "/idVendor", hex4(vendor) + "\n", 0444) &&
              write_file(dir + "/idProduct", hex4(product) + "\n", 0444) &&
              write_file(dir + "/bcdDevice", "0100\n", 0444) &&
              write_file(dir + "/descriptors", std::string(desc.begin(), desc.end()), 0444) &&
              write_file(dir + "/bConfigurationValue", "1\n", 0644) &&
              symlink("../../../bus/usb", (dir + "/subsystem").c_str()) == 0 &&
              write_file(std::string(kNodes) + "/" + node, "", 0664);
    if (!ok) {
        report("make the USB device", dir);
        return "";
    }
    // The slot is marked used only after every file was written.
    m_ports[port].vendor = vendor;
    m_ports[port].product = product;
    m_ports[port].used = true;
    return name;
}

bool UsbBus::unplug(uint16_t vendor, uint16_t product)
{
    for (size_t port = 0; port < m_ports.size(); port++) {
        Port& p = m_ports[port];
        if (!p.used || p.vendor != vendor || p.product != product)
            continue;
        int number = int(port) + 1;
        char node[16];
        // The node name is derived from the slot as in plug(), so slot 0 removes "002".
        snprintf(node, sizeof(node), "%03d", number + 1);
        p.used = false;
        unlink((std::string(kNodes) + "/" + node).c_str());
        // Only the first used slot with this vendor and product is removed. The result reflects
        // the tree's removal, not the node's unlink.
        return remove_tree(std::string(kDevices) + "/1-" + std::to_string(number), kFiles);
    }
    return false;
}

std::vector<std::string> UsbBus::devices() const
{
    std::vector<std::string> out;
    for (const Port& p : m_ports)
        if (p.used)
            out.push_back(hex4(p.vendor) + ":" + hex4(p.product));
    return out;
}

bool UsbBus::parse_id(const std::string& text, uint16_t* vendor, uint16_t* product)
{
    // Exactly four hex digits, a colon and four more, in either case. For example, "1a2B:00ff"
    // gives vendor 0x1a2b and product 0x00ff.
    if (text.size() != 9 || text[4] != ':')
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (i != 4 && !isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    *vendor = uint16_t(strtoul(text.substr(0, 4).c_str(), nullptr, 16));
    *product = uint16_t(strtoul(text.substr(5, 4).c_str(), nullptr, 16));
    return true;
}

}  // namespace vsim
