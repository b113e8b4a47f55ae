#include "GpioBoard.h"

#include <ctype.h>

#include <algorithm>

namespace vsim {

const char GpioBoard::REGULATORS[] = "AXP";

namespace {

struct Line {
    const char* group;
    const char* name;
    std::vector<int> families;
};

std::vector<int> all_but(int family)
{
    std::vector<int> out;
    for (int f : GpioBoard::families())
        if (f != family)
            out.push_back(f);
    return out;
}

// Every line and regulator the daemon switches, on the families where it does. The
// group "rk" is wired on every family, the Allwinner ones included: the control
// requests (lock, camera light, USB host, hooter) and the input scanner use it
// whatever the processor, and every family's standard or door-station variant runs
// the scanner.
const std::vector<Line>& table()
{
    static const std::vector<int> ALL = GpioBoard::families();
    static const std::vector<int> A33 = {4, 601};
    static const std::vector<int> RK3288_FAMILY = {3288, 3368, 3369};
    static const std::vector<Line> lines = {
        // Bring-up of the A20 and its Ethernet power switch.
        {"usbc1", "usb_drv_vbus_gpio", {2}},
        // Bring-up of the A33 door station; the card reader's power on family 4, whose
        // reset also drives the reader's I2C lines by hand.
        {"gsensor_para", "gsensor_int1", A33},
        {"twi1", "twi_scl", {4}},
        {"twi1", "twi_sda", {4}},
        {"aw", "ir_led", A33},
        {"aw", "ir_pwr", A33},
        {"aw", "lock", {4, 601, 10}},
        {"aw", "usb_host1", {4, 601, 10}},
        // Bring-up of family 10.
        {"aw", "cam_led", {10}},
        {"aw", "rfid", {10}},
        {"aw", "usb_hub_rst", {10}},
        {"aw", "usb_hub0", {10}},
        {"aw", "usb_hub1", {10}},
        {"aw", "usb_hub2", {10}},
        {"aw", "usb_hub3", {10}},
        {"aw", "usb_4g_reset", {10}},
        // Control requests on every family, brought up on the Rockchip ones.
        {"rk", "lock", ALL},
        {"rk", "cam_led", ALL},
        {"rk", "usb_host1", ALL},
        {"rk", "hooter", ALL},
        {"rk", "monitor_lock", ALL},
        // Card reader power: brought up on the Rockchip families, reset on every family
        // but 4.
        {"rk", "rfid", all_but(4)},
        // USB and Ethernet power of the Rockchip bring-up.
        {"rk", "usb_eth", RK3288_FAMILY},
        {"rk", "usb_hub_reset", RK3288_FAMILY},
        {"rk", "usb_asr_power", RK3288_FAMILY},
        {"rk", "usb_eth2_power", RK3288_FAMILY},
        // Input scanner: the zone multiplexer, the digital inputs and the LEDs.
        {"rk", "4051_out0", ALL},
        {"rk", "4051_out1", ALL},
        {"rk", "4051_out2", ALL},
        {"rk", "4051_in0", ALL},
        {"rk", "4051_in1", ALL},
        {"rk", "din0", ALL},
        {"rk", "din1", ALL},
        {"rk", "din2", ALL},
        {"rk", "led_0", ALL},
        {"rk", "led_1", ALL},
        {"rk", "led_2", ALL},
        {"rk", "led_3", ALL},
        // Family 10 drives a fifth LED from the LED request.
        {"rk", "led_4", {10}},
        // The RS485 transceiver's driver enable, where the processor has its own port.
        {"rk", "rs485-de", {10, 3368, 3369, 3566, 3568}},
        // Regulators: the A33's reader and Ethernet power, the older Allwinner boards'
        // Ethernet power.
        {GpioBoard::REGULATORS, "axp22_dldo1", A33},
        {GpioBoard::REGULATORS, "LDO3", {1, 3}},
    };
    return lines;
}

bool contains_nocase(const std::string& text, const char* word)
{
    std::string lower = text;
    for (char& c : lower)
        c = char(tolower((unsigned char)c));
    return lower.find(word) != std::string::npos;
}

}  // namespace

const std::vector<int>& GpioBoard::families()
{
    // Built on first use: boards are made during static initialisation too.
    static const std::vector<int> all = {1, 2, 3, 4, 10, 601, 3288, 3368, 3369, 3399, 3566, 3568, 3588};
    return all;
}

GpioBoard::GpioBoard(int family) : GpioBoard("family " + std::to_string(family), {family})
{
}

GpioBoard::GpioBoard(const std::string& name, const std::vector<int>& families) : m_name(name), m_families(families)
{
    for (const Line& l : table())
        for (int f : families)
            if (std::find(l.families.begin(), l.families.end(), f) != l.families.end())
                m_lines.insert({l.group, l.name});
}

GpioBoard GpioBoard::of_cpuinfo(const std::string& cpuinfo)
{
    struct Processor {
        const char* word;
        std::vector<int> families;
    };
    static const Processor processors[] = {
        {"sun4i", {1}},         {"sun5i", {3}},          {"sun8i", {4, 601}}, {"sun50iw10p1", {10}},
        {"rk3368", {3368, 3369}}, {"rk3288", {3288}},    {"rk3399", {3399}},  {"rk3588", {3588}},
        {"rk3568", {3568}},     {"rk3566", {3566}},
    };
    const Processor* found = nullptr;
    size_t at = 0;
    while (at < cpuinfo.size()) {
        size_t end = cpuinfo.find('\n', at);
        if (end == std::string::npos)
            end = cpuinfo.size();
        std::string line = cpuinfo.substr(at, end - at);
        for (const Processor& p : processors)
            if (contains_nocase(line, p.word)) {
                found = &p;
                break;
            }
        at = end + 1;
    }
    if (!found)
        return GpioBoard("a20", {2});
    return GpioBoard(found->word, found->families);
}

bool GpioBoard::has_line(const std::string& group, const std::string& line) const
{
    return group != REGULATORS && m_lines.count({group, line}) > 0;
}

bool GpioBoard::has_regulator(const std::string& name) const
{
    return m_lines.count({REGULATORS, name}) > 0;
}

void GpioBoard::fit(const std::string& group, const std::string& line)
{
    m_lines.insert({group, line});
}

}  // namespace vsim
