// Extended-IO units, alarm zones wired to the processor and the UART bridge through the
// real daemon: units on the RS485 bus the indoor unit's MCU carries, the zone
// multiplexer and analogue input of a door station, local applications on the bridge's
// ports of a door station whose MCU carries the lock board's bus.
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BridgeClient.h"
#include "BusPeer.h"
#include "EacProto.h"
#include "ExioProto.h"
#include "McuTest.h"
#include "Rs485Bus.h"
#include "ZoneInputsEmu.h"
#include "vsim_test.h"

using mcutest::Bytes;
using mcutest::Fields;
using vsim::BusMessage;
using vsim::BusPeer;
using vsim::McuEmu;
using vsim::McuFrame;
using vsim::Rs485Bus;
namespace mcu = vsim::mcu;

namespace {

const int kUi = 9801, kSecurity = 9830;
const int kWaitMs = 8000;

Fields zones(int count, std::vector<std::pair<int, int>> changed, bool extension = false)
{
    Fields f = {{"mcu", "1"}};
    if (extension)
        f.push_back({"ex", "1"});
    for (int i = 0; i < count; i++) {
        std::string v = "16";
        for (const auto& c : changed)
            if (c.first == i)
                v = std::to_string(c.second);
        f.push_back({"io" + std::to_string(i), v});
    }
    return f;
}

bool wait_post(BusPeer& peer, const std::string& path, size_t from, Fields* out)
{
    BusMessage m;
    if (!peer.wait(path, &m, kWaitMs, from))
        return false;
    *out = mcutest::fields(m.body);
    return true;
}

}  // namespace

// The standard link asks the units once it is up; the main unit's answer only primes,
// every later report of a unit goes to the security application, the extension's
// marked as such.
TEST(ExtendedIo, UnitsReportTheirZones)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        BusPeer security(kSecurity);
        ASSERT_TRUE(security.ok());
        Rs485Bus bus;
        ASSERT_TRUE(bus.add_exio(vsim::exio::QUERY_ADDRESS));
        ASSERT_TRUE(bus.add_exio(vsim::exio::EXTENSION));
        McuEmu m(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false);
        m.join(&bus);
        ASSERT_GT(sb.start_daemon(), 0);
        McuFrame sys_frame;
        McuFrame query;
        ASSERT_TRUE(m.wait_frame(mcu::MCU_SYS, kWaitMs, &sys_frame));
        ASSERT_TRUE(m.wait_frame(mcu::MCU_RS485_RW, kWaitMs, &query));
        EXPECT_EQ(query.payload, vsim::exio::query());
        // The emulator stamps a frame when it reads it: one read late shortens the gap, so
        // half the 40 ms is margin; a query without the pause shows as next to none.
        EXPECT_GE(query.t_us - sys_frame.t_us, 20000) << "the query follows the system query by 40 ms";
        // The main unit's answer reaches the daemon, which takes it as the first report.
        ASSERT_TRUE(bus.wait_event(
            [](const vsim::Rs485Event& e) { return !e.from_terminal && e.kind == vsim::RS485_EXIO; }, kWaitMs));
        ASSERT_TRUE(sb.wait_stderr("<-- 55 AA 1B ", kWaitMs));

        ASSERT_TRUE(bus.set_exio_zone(vsim::exio::QUERY_ADDRESS, 4, 1));
        Fields f;
        ASSERT_TRUE(wait_post(security, "/security/io", 0, &f));
        EXPECT_EQ(f, zones(16, {{4, 1}}));
        // The extension's first report primes its own states only.
        ASSERT_TRUE(bus.set_exio_zone(vsim::exio::EXTENSION, 9, 1));
        ASSERT_TRUE(sb.wait_stderr("<-- 55 AA 1B 00 01 03 ", kWaitMs));
        ASSERT_TRUE(bus.set_exio_zone(vsim::exio::EXTENSION, 15, 2));
        ASSERT_TRUE(wait_post(security, "/security/io", 1, &f));
        EXPECT_EQ(f, zones(16, {{15, 2}}, true));
        ASSERT_TRUE(bus.set_exio_zone(vsim::exio::QUERY_ADDRESS, 4, 0));
        ASSERT_TRUE(wait_post(security, "/security/io", 2, &f));
        EXPECT_EQ(f, zones(16, {{4, 0}}));
        EXPECT_EQ(security.messages().size(), 3u);
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(m.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(security.rejects()));
        m.join(nullptr);
    });
}

// A door station of family 3288 scans the zones and inputs wired to its processor.
TEST(ExtendedIo, ZonesWiredToTheProcessor)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        mcutest::make_door_station(sb);
        BusPeer security(kSecurity);
        BusPeer ui(kUi);
        ASSERT_TRUE(security.ok() && ui.ok());
        vsim::ZoneInputsEmu inputs(sb.gpio());
        ASSERT_TRUE(inputs.set_zone(1, 2));
        ASSERT_GT(sb.start_daemon(), 0);
        // The first readings report nothing; a zone that changes afterwards is reported.
        ASSERT_TRUE(vsim::wait_until([&] { return inputs.selected() == 7; }, kWaitMs));
        ASSERT_TRUE(inputs.set_zone(6, 1));
        Fields f;
        ASSERT_TRUE(wait_post(security, "/security/io", 0, &f));
        EXPECT_EQ(f, zones(8, {{6, 1}}));
        EXPECT_TRUE(sb.wait_stderr("__sys_gpio::process zone: 6 1\n", kWaitMs));
        ASSERT_TRUE(inputs.set_input(1, 1));
        ASSERT_TRUE(wait_post(ui, "/ui/mcu/eio", 0, &f));
        EXPECT_EQ(f, (Fields{{"io", "1"}, {"data", "1"}}));
        sb.adc().set(700);
        ASSERT_TRUE(wait_post(ui, "/ui/mcu/adc", 0, &f));
        EXPECT_EQ(f, (Fields{{"data", "700"}}));
        EXPECT_EQ(security.messages().size(), 1u);
        EXPECT_TRUE(vsim_nothing_rejected(inputs.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(sb.adc().rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(security.rejects()));
    });
}

// A local application asks the lock board through the bridge of a door station, whose
// MCU carries the bus: its bytes go out in MCU frames of 30 bus bytes at most (their
// spacing is timed on the local port, whose far side stamps bytes as they leave), and
// the board's answer reaches both listener ports.
TEST(ExtendedIo, BridgeThroughTheMcu)
{
    vsim_run(vsim_board("Rockchip RK3288"), [](vsim::Sandbox& sb) {
        mcutest::make_door_station(sb);
        Rs485Bus bus;
        ASSERT_TRUE(bus.add_lock_board());
        McuEmu m(sb.serial("/dev/ttyS3"), "/dev/ttyS3", true);
        m.join(&bus);
        vsim::BridgeClient one(vsim::bridge::LISTENER1);
        vsim::BridgeClient two(vsim::bridge::LISTENER2);
        vsim::BridgeClient app(0);
        ASSERT_TRUE(one.ok() && two.ok() && app.ok());
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(m.wait_frame(mcu::MCU_D_IR2, 15000));

        Bytes query = vsim::eac::frame(vsim::eac::QUERY, {});
        ASSERT_TRUE(app.send(query));
        ASSERT_TRUE(one.wait_received(0, kWaitMs));
        ASSERT_TRUE(two.wait_received(0, kWaitMs));
        Bytes state = vsim::eac::frame(vsim::eac::QUERY, {0, 0});
        EXPECT_EQ(one.received()[0].bytes, state);
        EXPECT_EQ(two.received()[0].bytes, state);
        EXPECT_TRUE(sb.wait_stderr("--> AC 04 02 AA \n", kWaitMs));
        EXPECT_TRUE(vsim_nothing_rejected(bus.rejects()));

        // Seventy bytes: three frames of 30, 30 and 10 bus bytes. The bus is left first,
        // since they are no frame of its devices.
        m.join(nullptr);
        size_t from = m.received().size();
        Bytes big(70);
        for (size_t i = 0; i < big.size(); i++)
            big[i] = uint8_t(0x80 + i);
        ASSERT_TRUE(app.send(big));
        std::vector<McuFrame> pieces;
        ASSERT_TRUE(vsim::wait_until(
            [&] {
                pieces.clear();
                std::vector<McuFrame> all = m.received();
                for (size_t i = from; i < all.size(); i++)
                    if (all[i].code == mcu::MCU_D_RS485_RW)
                        pieces.push_back(all[i]);
                return pieces.size() >= 3;
            },
            kWaitMs));
        ASSERT_EQ(pieces.size(), 3u);
        Bytes joined;
        std::vector<size_t> sizes;
        for (const McuFrame& p : pieces) {
            sizes.push_back(p.payload.size());
            joined.insert(joined.end(), p.payload.begin(), p.payload.end());
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 10}));
        EXPECT_EQ(joined, big);
        EXPECT_TRUE(vsim_nothing_rejected(m.rejects()));
    });
}
