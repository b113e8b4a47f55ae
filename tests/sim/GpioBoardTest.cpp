// The boards' GPIO lines by processor family, and the board a /proc/cpuinfo names.

#include "GpioBoard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vsim::GpioBoard;

// One line name in one group, with the families whose boards have it; every family returned by
// families() is checked against it.
struct LineCase {
    const char* group;
    const char* line;
    std::vector<int> has;  // the families that have it; every other family lacks it
};

TEST(GpioBoard, LinesPerFamily)
{
    const std::vector<int> all = GpioBoard::families();
    std::vector<int> all_but_4;
    // Family 4 is the only one without the rk rfid line.
    for (int f : all)
        if (f != 4)
            all_but_4.push_back(f);
    const LineCase cases[] = {
        {"usbc1", "usb_drv_vbus_gpio", {2}},
        {"gsensor_para", "gsensor_int1", {4, 601}},
        {"twi1", "twi_scl", {4}},
        {"twi1", "twi_sda", {4}},
        {"aw", "ir_led", {4, 601}},
        {"aw", "ir_pwr", {4, 601}},
        {"aw", "lock", {4, 601, 10}},
        {"aw", "usb_host1", {4, 601, 10}},
        {"aw", "cam_led", {10}},
        {"aw", "rfid", {10}},
        {"aw", "usb_hub_rst", {10}},
        {"aw", "usb_hub3", {10}},
        {"aw", "usb_4g_reset", {10}},
        {"rk", "lock", all},
        {"rk", "cam_led", all},
        {"rk", "usb_host1", all},
        {"rk", "hooter", all},
        {"rk", "monitor_lock", all},
        {"rk", "rfid", all_but_4},
        {"rk", "usb_eth", {3288, 3368, 3369}},
        {"rk", "usb_hub_reset", {3288, 3368, 3369}},
        {"rk", "usb_asr_power", {3288, 3368, 3369}},
        {"rk", "usb_eth2_power", {3288, 3368, 3369}},
        {"rk", "4051_out2", all},
        {"rk", "4051_in1", all},
        {"rk", "din2", all},
        {"rk", "led_3", all},
        {"rk", "led_4", {10}},
        {"rk", "rs485-de", {10, 3368, 3369, 3566, 3568}},
        // Names no board has: misspelt, in the wrong group or case, or a regulator.
        {"rk", "usb_hub_rst", {}},
        {"rk", "led_5", {}},
        {"rk", "din3", {}},
        {"aw", "hooter", {}},
        {"Rk", "lock", {}},
        {"rk", "Lock", {}},
        {"rk", "", {}},
        {"", "lock", {}},
        {"AXP", "axp22_dldo1", {}},
    };
    // Every case is checked on every family, so a line wrongly present on an unlisted family fails
    // as surely as a missing one.
    for (const LineCase& c : cases)
        for (int family : all) {
            bool has = false;
            for (int f : c.has)
                has = has || f == family;
            EXPECT_EQ(GpioBoard(family).has_line(c.group, c.line), has)
                << c.group << "/" << c.line << " on family " << family;
        }
}

TEST(GpioBoard, RegulatorsPerFamily)
{
    for (int family : GpioBoard::families()) {
        GpioBoard b(family);
        // axp22_dldo1 belongs to families 4 and 601 and LDO3 to families 1 and 3; a GPIO line name
        // is never a regulator.
        EXPECT_EQ(b.has_regulator("axp22_dldo1"), family == 4 || family == 601) << family;
        EXPECT_EQ(b.has_regulator("LDO3"), family == 1 || family == 3) << family;
        EXPECT_FALSE(b.has_regulator("lock")) << family;
        EXPECT_FALSE(b.has_regulator("axp22_dldo2")) << family;
    }
}

TEST(GpioBoard, AFamilyOutsideTheTableHasNothing)
{
    // 700 is not in the table, so this board starts with no lines and no regulators.
    GpioBoard b(700);
    EXPECT_FALSE(b.has_line("rk", "lock"));
    EXPECT_FALSE(b.has_regulator("LDO3"));
    // fit adds a name to the board; under group AXP it adds a regulator and not a GPIO line, as
    // the next checks show.
    b.fit("rk", "lock");
    EXPECT_TRUE(b.has_line("rk", "lock"));
    b.fit("AXP", "LDO3");
    EXPECT_TRUE(b.has_regulator("LDO3"));
    EXPECT_FALSE(b.has_line("AXP", "LDO3"));
}

TEST(GpioBoard, TheCpuinfoNamesTheBoard)
{
    struct Case {
        const char* cpuinfo;
        const char* name;
        std::vector<int> families;
    } cases[] = {
        {"processor\t: 0\nHardware\t: Rockchip RK3288\n", "rk3288", {3288}},
        {"Hardware\t: sun4i\n", "sun4i", {1}},
        {"Hardware\t: sun5i\n", "sun5i", {3}},
        {"Hardware\t: SUN8I\n", "sun8i", {4, 601}},
        {"Hardware\t: sun50iw10p1\n", "sun50iw10p1", {10}},
        {"Hardware\t: Rockchip rk3368\n", "rk3368", {3368, 3369}},
        {"Hardware\t: rk3399\n", "rk3399", {3399}},
        {"Hardware\t: rk3566\n", "rk3566", {3566}},
        {"Hardware\t: rk3568\n", "rk3568", {3568}},
        {"Hardware\t: rk3588\n", "rk3588", {3588}},
        // No processor named, or nothing at all: the A20.
        {"processor\t: 0\nHardware\t: Generic\n", "a20", {2}},
        {"", "a20", {2}},
        // The last line that names one decides; within a line, the first in the order.
        {"Hardware\t: rk3368\nRevision\t: rk3288\n", "rk3288", {3288}},
        {"Hardware\t: rk3288\nSerial\t: none\n", "rk3288", {3288}},
        {"Hardware\t: rk3288 rk3368\n", "rk3368", {3368, 3369}},
        {"Hardware\t: sun8i rk3288", "sun8i", {4, 601}},
    };
    for (const Case& c : cases) {
        // The Hardware text is matched regardless of case (SUN8I gives sun8i), and one processor
        // can map to two families, such as rk3368 to 3368 and 3369.
        GpioBoard b = GpioBoard::of_cpuinfo(c.cpuinfo);
        EXPECT_EQ(b.name(), c.name) << c.cpuinfo;
        EXPECT_EQ(b.board_families(), c.families) << c.cpuinfo;
    }
    // Both families of a processor bring their lines.
    GpioBoard rk3368 = GpioBoard::of_cpuinfo("Hardware\t: rk3368\n");
    EXPECT_TRUE(rk3368.has_line("rk", "rs485-de"));
    EXPECT_TRUE(rk3368.has_line("rk", "usb_eth"));
    EXPECT_FALSE(rk3368.has_line("aw", "lock"));
    // sun8i maps to families 4 and 601. twi1 comes from family 4 alone, while rk rfid comes from
    // 601, which family 4 lacks, so the board holds the union of both.
    GpioBoard sun8i = GpioBoard::of_cpuinfo("Hardware\t: sun8i\n");
    EXPECT_TRUE(sun8i.has_line("twi1", "twi_scl"));
    EXPECT_TRUE(sun8i.has_line("rk", "rfid"));
    EXPECT_TRUE(sun8i.has_regulator("axp22_dldo1"));
}

}  // namespace
