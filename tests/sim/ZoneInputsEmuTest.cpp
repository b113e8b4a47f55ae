// The zone multiplexer and comparators on the emulated GPIO driver, driven as the
// daemon's scanner drives them: select lines, a pause, the two comparators.
#include <gtest/gtest.h>

#include <string>

#include "GpioBoard.h"
#include "GpioEmu.h"
#include "GpioProto.h"
#include "ZoneInputsEmu.h"

using vsim::GpioEmu;
using vsim::ZoneInputsEmu;
namespace gpio = vsim::gpio;

namespace {

// Selects zone z at t_us (bit 0 on 4051_out2 ... bit 2 on 4051_out0, in that order)
// and reads the comparators at read_us; returns 2 * in0 + in1.
int select_and_read(GpioEmu& g, int z, int64_t t_us, int64_t read_us)
{
    const char* lines[3] = {"4051_out2", "4051_out1", "4051_out0"};
    for (int bit = 0; bit < 3; bit++) {
        gpio::Record r = gpio::record("rk", lines[bit], (z >> bit) & 1);
        EXPECT_EQ(g.handle(gpio::SET, &r, t_us), 0);
    }
    gpio::Record in0 = gpio::record("rk", "4051_in0", 0);
    gpio::Record in1 = gpio::record("rk", "4051_in1", 0);
    EXPECT_EQ(g.handle(gpio::GET, &in1, read_us), 0);
    EXPECT_EQ(g.handle(gpio::GET, &in0, read_us), 0);
    return 2 * in0.data + in1.data;
}

}  // namespace

TEST(ZoneInputsEmu, ZonesThroughTheMultiplexer)
{
    GpioEmu g(0, vsim::GpioBoard(3288));
    ZoneInputsEmu zones(g);
    EXPECT_TRUE(zones.set_zone(5, 1));
    EXPECT_TRUE(zones.set_zone(2, 2));
    EXPECT_FALSE(zones.set_zone(8, 1));
    EXPECT_FALSE(zones.set_zone(0, 3));
    // Both comparators for an alarm, neither for a cut loop, one at rest.
    EXPECT_EQ(select_and_read(g, 5, 1000, 4000), 3);
    EXPECT_EQ(zones.selected(), 5);
    EXPECT_EQ(select_and_read(g, 2, 10000, 13000), 0);
    EXPECT_EQ(select_and_read(g, 7, 20000, 23000), 1);
    EXPECT_TRUE(zones.rejects().entries().empty());

    // Read before the multiplexer settled.
    select_and_read(g, 1, 30000, 31000);
    ASSERT_EQ(zones.rejects().count(), 2u);
    EXPECT_NE(zones.rejects().entries()[0].find("4051_in1 read 1000 us after the multiplexer switched to zone 1"),
              std::string::npos);

    // A flicker: the other state at the next selection, its own after.
    zones.rejects().clear();
    EXPECT_TRUE(zones.flicker(5, 1));
    EXPECT_EQ(select_and_read(g, 5, 40000, 43000), 1);
    EXPECT_EQ(select_and_read(g, 2, 45000, 48000), 0);
    EXPECT_EQ(select_and_read(g, 5, 50000, 53000), 3);
    EXPECT_TRUE(zones.rejects().entries().empty());

    // The digital inputs read as set.
    EXPECT_TRUE(zones.set_input(2, 1));
    EXPECT_FALSE(zones.set_input(3, 1));
    gpio::Record din = gpio::record("rk", "din2", 0);
    EXPECT_EQ(g.handle(gpio::GET, &din, 60000), 0);
    EXPECT_EQ(din.data, 1);
    EXPECT_EQ(zones.input(2), 1);
    EXPECT_EQ(zones.input(0), 0);
    EXPECT_EQ(zones.input(3), -1);
}

// A selection is what the select lines' levels choose, whatever order they are written
// in; writing a line its own level neither selects anew nor restarts the settling.
TEST(ZoneInputsEmu, SelectionByLevels)
{
    GpioEmu g(0, vsim::GpioBoard(3288));
    ZoneInputsEmu zones(g);
    ASSERT_TRUE(zones.set_zone(6, 1));
    ASSERT_TRUE(zones.flicker(6, 1));
    // Bit 2 first, then bits 1 and 0: zone 4 on the way, zone 6 at the end.
    const char* lines[3] = {"4051_out0", "4051_out1", "4051_out2"};
    const int levels[3] = {1, 1, 0};
    for (int i = 0; i < 3; i++) {
        gpio::Record r = gpio::record("rk", lines[i], levels[i]);
        ASSERT_EQ(g.handle(gpio::SET, &r, 1000), 0);
    }
    EXPECT_EQ(zones.selected(), 6);
    gpio::Record in0 = gpio::record("rk", "4051_in0", 0);
    gpio::Record in1 = gpio::record("rk", "4051_in1", 0);
    ASSERT_EQ(g.handle(gpio::GET, &in1, 4000), 0);
    ASSERT_EQ(g.handle(gpio::GET, &in0, 4000), 0);
    EXPECT_EQ(2 * in0.data + in1.data, 1) << "the flicker belongs to the zone the levels chose";

    // The same levels again, read at once: still settled, still the same selection.
    EXPECT_EQ(select_and_read(g, 6, 5000, 5100), 1);
    EXPECT_TRUE(zones.rejects().entries().empty());
    EXPECT_EQ(select_and_read(g, 7, 6000, 9000), 1);
    EXPECT_EQ(select_and_read(g, 6, 10000, 13000), 3);
    EXPECT_TRUE(zones.rejects().entries().empty());
}

// The boards whose daemon scans the zones: the standard variant on the newer
// Rockchip families and family 10, the door station on all but three.
TEST(ZoneInputsEmu, BoardsThatScanTheirZones)
{
    struct Case {
        int family;
        bool w350;
        bool scanned;
    };
    const Case cases[] = {
        {3288, false, false}, {3368, false, true}, {3369, false, true}, {10, false, true},  {3588, false, true},
        {3568, false, true},  {3566, false, true}, {3399, false, false}, {4, false, false}, {3288, true, true},
        {3368, true, false},  {3369, true, true},  {10, true, false},    {3588, true, false}, {601, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZoneInputsEmu::scanned(c.family, c.w350), c.scanned) << c.family << (c.w350 ? " door" : " standard");
}
