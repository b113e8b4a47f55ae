#pragma once

// USB descriptors as a device reports them and as the kernel keeps them in sysfs
// ("descriptors": the device descriptor, then each configuration whole), all fields
// little-endian.

#include <stdint.h>

#include <vector>

namespace vsim {
namespace usb {

enum DescriptorType : uint8_t {
    DEVICE = 1,
    CONFIGURATION = 2,
    INTERFACE = 4,
};

const uint8_t DEVICE_SIZE = 18;
const uint8_t CONFIGURATION_SIZE = 9;
const uint8_t INTERFACE_SIZE = 9;
const uint16_t USB_2_0 = 0x0200;
const uint8_t CLASS_VENDOR = 0xFF;
const uint8_t CONFIG_BUS_POWERED = 0x80;
const uint8_t MAX_PACKET_0 = 64;
const uint8_t MAX_POWER_2MA = 250;  // 500 mA

inline void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t(v >> 8));
}

// A device of one configuration with one vendor-specific interface, as a modem in its
// modem mode shows itself before its driver binds.
inline std::vector<uint8_t> descriptors(uint16_t vendor, uint16_t product, uint16_t release)
{
    std::vector<uint8_t> d;
    d.push_back(DEVICE_SIZE);
    d.push_back(DEVICE);
    put16(d, USB_2_0);
    d.push_back(0);  // class per interface
    d.push_back(0);
    d.push_back(0);
    d.push_back(MAX_PACKET_0);
    put16(d, vendor);
    put16(d, product);
    put16(d, release);
    d.push_back(0);  // no strings
    d.push_back(0);
    d.push_back(0);
    d.push_back(1);  // configurations
    d.push_back(CONFIGURATION_SIZE);
    d.push_back(CONFIGURATION);
    put16(d, CONFIGURATION_SIZE + INTERFACE_SIZE);
    d.push_back(1);  // interfaces
    d.push_back(1);  // its value
    d.push_back(0);
    d.push_back(CONFIG_BUS_POWERED);
    d.push_back(MAX_POWER_2MA);
    d.push_back(INTERFACE_SIZE);
    d.push_back(INTERFACE);
    d.push_back(0);  // number
    d.push_back(0);  // alternate setting
    d.push_back(0);  // endpoints besides the control endpoint
    d.push_back(CLASS_VENDOR);
    d.push_back(0);
    d.push_back(0);
    d.push_back(0);
    return d;
}

}  // namespace usb
}  // namespace vsim
