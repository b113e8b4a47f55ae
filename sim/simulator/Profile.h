#pragma once

#include <string>
#include <vector>

#include "Sandbox.h"

namespace vsim {

// A file that a profile puts into the terminal's root.
struct ProfileFile {
    std::string path;  // absolute inside the terminal ("/vesko/cfg/sys.xml")
    std::string text;
    int mode = 0644;
};

// One kind of terminal to simulate, read from a directory that a person can edit:
//
//   profile      "key value" lines: title, mcu (the MCU's serial port, or none),
//                mcu_kind (the kind the MCU reports, 0-255; 2 carries the slave IO
//                boards' RS485 bus), boards (the addresses 0-3 of the slave IO boards
//                on the MCU's RS485 bus), exio (the addresses of extended-IO units on
//                that bus: 2 the main unit, 3 the extension), lockboard (the lock
//                board on that bus)
//                reader (the card reader chip and its I2C bus, "pn512 1", or none)
//                touch (the touch panel's event device and name: "/dev/input/event2
//                NS2009"), stk3x3x (the adapter of a proximity and light sensor:
//                "/dev/i2c-1"), ble (the adapter of the door station's Bluetooth
//                module: "/dev/i2c-1"; the terminal gets a fresh phone key table at
//                vesko/cfg/ble_keys.txt unless the profile holds one), setting (a platform setting the terminal starts with:
//                "system screen_brightness_mode 1"; one line each)
//   cpuinfo      the terminal's /proc/cpuinfo (chooses the processor family)
//                ethernet (eth0's hardware: "builtin", a controller in the processor
//                whose error counters survive a power cycle of its PHY, the default;
//                or "usb", an adapter that enumerates again with counters from 0)
//                ethernet_up (milliseconds from "ifconfig eth0 up" until the platform
//                has eth0's address and its main and default rules back: the PHY's
//                link negotiation and the Ethernet service's configuration; 3000
//                when absent)
//   interfaces   one line per interface: name, terminal address, LAN address, and
//                optionally a MAC, "nocarrier" and "dhcp" (the terminal address is
//                leased by a DHCP server at the LAN address to the platform's DHCP
//                client service; the interface starts without one); "-" for an
//                absent address
//   anything else, e.g. vesko/cfg/sys.xml or vesko/bin/limit: copied to the same path
//                in the terminal
//
// The product variant follows vesko/bin/limit as the terminal itself reads it, and
// the building server is emulated at the address of /sys/talk/server in
// vesko/cfg/sys.xml.
class Profile {
public:
    // name_or_dir: the name of a profile shipped with the simulator ("door") or the
    // path of a profile directory. False, with *error set, when it cannot be used.
    bool load(const std::string& name_or_dir, std::string* error);

    // The directory a name stands for: a shipped profile, or the path itself when it
    // names a directory or holds a '/'.
    static std::string resolve(const std::string& name_or_dir);
    // The shipped profiles' names, sorted.
    static std::vector<std::string> shipped();
    static std::string shipped_dir();

    Options options() const;

    std::string dir;
    std::string title;
    std::string mcu_port;  // empty: the board has no MCU link
    int mcu_kind = 0;
    std::vector<int> boards;  // slave IO boards' addresses, on the MCU's RS485 bus
    std::vector<int> exio;    // extended-IO units' addresses, on the same bus
    bool lock_board = false;  // the lock board, on the same bus
    int reader_bus = -1;   // the PN512's adapter /dev/i2c-N; -1: no card reader
    int touch_event = -1;  // the touch panel's /dev/input/event<N>; -1: none
    std::string touch_name;
    int stk3x3x_bus = -1;  // the proximity and light sensor's /dev/i2c-<N>; -1: none
    int ble_bus = -1;      // the Bluetooth module's /dev/i2c-<N>; -1: none
    struct Setting {
        std::string ns, key, value;
    };
    std::vector<Setting> settings;
    int limit = 0;
    bool w350 = false;
    std::string server = "192.168.12.40";
    std::string cpuinfo;
    std::vector<Interface> interfaces;
    std::vector<std::string> dhcp;  // the interfaces whose address DHCP gives
    bool usb_ethernet = false;      // eth0 is a USB adapter
    int ethernet_up_ms = -1;        // -1: the platform's own delay
    enum { MAX_ETHERNET_UP_MS = 60000 };
    std::vector<ProfileFile> files;
    std::vector<std::string> warnings;  // things that load but will not work as meant

private:
    bool read_profile(const std::string& text, std::string* error);
    bool read_touch(const std::string& value);
    bool read_interfaces(const std::string& text, std::string* error);
    bool collect(const std::string& rel, std::string* error);
    void check();
};

}  // namespace vsim
