// The proximity and light sensor's emulator on its own adapter: a test plays the
// terminal with the adapter's I2C_RDWR messages.
#include "Stk3x3xEmu.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using vsim::Stk3x3xEmu;
using namespace vsim::stk3x3x;

namespace {

typedef std::vector<uint8_t> Bytes;

class Stk3x3xBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.attach(ADDRESS, chip);
        chip->set_clock([this]() { return int64_t(clock_us.load()); });
    }

    // One message; false when it was not acknowledged.
    bool message(uint16_t flags, Bytes* buf)
    {
        i2c_msg m{ADDRESS, flags, uint16_t(buf->size()), buf->data()};
        i2c_rdwr_ioctl_data data = {&m, 1};
        int err = 0;
        return bus.handle(I2C_RDWR, &data, &err) == 1;
    }
    bool put(uint8_t reg, const Bytes& values)
    {
        Bytes b = {reg};
        b.insert(b.end(), values.begin(), values.end());
        return message(0, &b);
    }
    // The register, then a read of n bytes, as the terminal reads (two transfers).
    Bytes get(uint8_t reg, size_t n)
    {
        Bytes at = {reg};
        Bytes out(n, 0xEE);
        if (!message(0, &at) || !message(I2C_M_RD, &out))
            return Bytes();
        return out;
    }
    // As the terminal does it: the reset, its time, the settings; then both conversions'
    // time.
    void configure()
    {
        ASSERT_TRUE(put(SOFT_RESET, {RESET_VALUE}));
        clock_us += Stk3x3xEmu::RESET_US;
        for (const Setting& s : TERMINAL_CONFIG)
            ASSERT_TRUE(put(s.reg, {s.value}));
        clock_us += Stk3x3xEmu::ALS_CONVERSION_US;
    }

    std::atomic<int64_t> clock_us{1000000};
    vsim::I2cEmu bus{1};
    std::shared_ptr<Stk3x3xEmu> chip = std::make_shared<Stk3x3xEmu>();
};

}  // namespace

TEST_F(Stk3x3xBus, IdentityAndNothingReadyBeforeConfiguration)
{
    EXPECT_EQ(get(PRODUCT_ID, 1), Bytes({PRODUCT}));
    EXPECT_EQ(get(FLAG, 1), Bytes({0}));
    EXPECT_FALSE(chip->measuring());
    chip->set_identity(0x5E);
    EXPECT_EQ(get(PRODUCT_ID, 1), Bytes({0x5E}));
    EXPECT_TRUE(chip->rejects().entries().empty());
}

TEST_F(Stk3x3xBus, MeasuresTheSceneOnceConfigured)
{
    chip->set_proximity(0x1234);
    chip->set_light(20000);
    configure();
    EXPECT_TRUE(chip->measuring());
    EXPECT_EQ(chip->resets(), 1);
    for (const Setting& s : TERMINAL_CONFIG)
        EXPECT_EQ(chip->reg(s.reg), s.value);
    EXPECT_EQ(get(FLAG, 1), Bytes({FLAG_PS_READY | FLAG_ALS_READY}));
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({0x12, 0x34}));
    EXPECT_EQ(get(ALS_HIGH, 2), Bytes({20000 >> 8, 20000 & 0xFF}));
    // A block read runs on through the value registers.
    EXPECT_EQ(get(FLAG, 5), Bytes({FLAG_PS_READY | FLAG_ALS_READY, 0x12, 0x34, 20000 >> 8, 20000 & 0xFF}));
    // The queue gives one value a reading, then the scene holds again.
    chip->queue_proximity({100, 101});
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({0, 100}));
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({0, 101}));
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({0x12, 0x34}));
    // Out of range values are the nearest the chip can give.
    chip->set_light(70000);
    EXPECT_EQ(get(ALS_HIGH, 2), Bytes({0xFF, 0xFF}));
    EXPECT_TRUE(chip->rejects().entries().empty());
}

TEST_F(Stk3x3xBus, ResetForgetsTheConfigurationAndTheValues)
{
    chip->set_proximity(500);
    configure();
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({500 >> 8, 500 & 0xFF}));
    ASSERT_TRUE(put(SOFT_RESET, {RESET_VALUE}));
    clock_us += Stk3x3xEmu::RESET_US;
    EXPECT_FALSE(chip->measuring());
    EXPECT_EQ(chip->reg(STATE), 0);
    EXPECT_EQ(get(FLAG, 1), Bytes({0}));
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({0, 0}));
    EXPECT_EQ(chip->resets(), 2);
}

// The reset takes its time, with nothing acknowledged meanwhile; a value is ready only
// once its conversion has run since measuring began.
TEST_F(Stk3x3xBus, ResetAndConversionsTakeTheirTime)
{
    chip->set_proximity(0x0102);
    ASSERT_TRUE(put(SOFT_RESET, {RESET_VALUE}));
    clock_us += Stk3x3xEmu::RESET_US - 1000;
    EXPECT_FALSE(put(STATE, {0x07}));
    std::vector<std::string> r = chip->rejects().entries();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("49000 us after the reset, which takes 50 ms"), std::string::npos) << r[0];
    chip->rejects().clear();
    clock_us += 1000;
    for (const Setting& s : TERMINAL_CONFIG)
        ASSERT_TRUE(put(s.reg, {s.value}));
    EXPECT_EQ(get(FLAG, 1), Bytes({0}));
    clock_us += Stk3x3xEmu::PS_CONVERSION_US;
    EXPECT_EQ(get(FLAG, 1), Bytes({FLAG_PS_READY}));
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({0x01, 0x02}));
    clock_us += Stk3x3xEmu::ALS_CONVERSION_US - Stk3x3xEmu::PS_CONVERSION_US;
    EXPECT_EQ(get(FLAG, 1), Bytes({FLAG_PS_READY | FLAG_ALS_READY}));
    // Measuring stopped and started again starts the conversions again.
    ASSERT_TRUE(put(STATE, {0}));
    ASSERT_TRUE(put(STATE, {0x07}));
    EXPECT_EQ(get(FLAG, 1), Bytes({0}));
    EXPECT_TRUE(chip->rejects().entries().empty());
}

TEST_F(Stk3x3xBus, ConversionsHeldBackAreNeverReady)
{
    configure();
    chip->set_ready(false, true);
    EXPECT_EQ(get(FLAG, 1), Bytes({FLAG_ALS_READY}));
    chip->set_ready(true, false);
    EXPECT_EQ(get(FLAG, 1), Bytes({FLAG_PS_READY}));
}

TEST_F(Stk3x3xBus, FailuresAreNotAcknowledged)
{
    configure();
    chip->fail_next(3);
    Bytes one = {FLAG};
    EXPECT_FALSE(message(0, &one));
    EXPECT_FALSE(message(0, &one));
    EXPECT_FALSE(message(0, &one));
    EXPECT_EQ(get(FLAG, 1), Bytes({FLAG_PS_READY | FLAG_ALS_READY}));
    chip->set_present(false);
    EXPECT_EQ(get(PRODUCT_ID, 1), Bytes());
    EXPECT_FALSE(put(STATE, {0x07}));
    chip->set_present(true);
    EXPECT_EQ(get(PRODUCT_ID, 1), Bytes({PRODUCT}));
    // The configuration, three dropped, a read, a refused read and write, a read.
    EXPECT_EQ(chip->transfers(), 6 + 3 + 2 + 1 + 1 + 2);
    EXPECT_TRUE(chip->rejects().entries().empty());
}

// Writes the terminal has no business making are refused, and acknowledged as the chip
// would; they change nothing.
TEST_F(Stk3x3xBus, RefusesWhatTheTerminalDoesNotDo)
{
    configure();
    chip->set_proximity(7);
    struct {
        const char* name;
        uint8_t reg;
        Bytes values;
        std::string refusal;
    } cases[] = {
        {"status", FLAG, {0}, "write of 0 to FLAG, which the terminal does not write"},
        {"value", PS_LOW, {1}, "write of 1 to PS_LOW, which the terminal does not write"},
        {"identity", PRODUCT_ID, {0x5F}, "write of 95 to PRODUCT_ID, which the terminal does not write"},
        {"unknown", 0x04, {1}, "write of 1 to 0x04, which the terminal does not write"},
        {"reset value", SOFT_RESET, {0x01}, "reset written 1, not 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip->rejects().clear();
        EXPECT_TRUE(put(c.reg, c.values));
        EXPECT_EQ(chip->rejects().entries(), std::vector<std::string>({c.refusal}));
    }
    EXPECT_EQ(chip->resets(), 1);
    EXPECT_EQ(get(PRODUCT_ID, 1), Bytes({PRODUCT}));
    EXPECT_EQ(get(PS_HIGH, 2), Bytes({0, 7}));
    chip->rejects().clear();
    EXPECT_EQ(get(PRODUCT_ID, 2), Bytes({PRODUCT, 0}));
    EXPECT_EQ(chip->rejects().entries(), std::vector<std::string>({"read of 0x3F, which the chip does not have"}));
}

TEST_F(Stk3x3xBus, EveryMessageIsLoggedAndTold)
{
    std::vector<vsim::Stk3x3xAccess> told;
    chip->set_callback([&](const vsim::Stk3x3xAccess& a) { told.push_back(a); });
    configure();
    get(PS_HIGH, 2);
    std::vector<vsim::Stk3x3xAccess> log = chip->accesses();
    ASSERT_EQ(log.size(), 1 + 5 + 2u);
    ASSERT_EQ(told.size(), log.size());
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].reg, SOFT_RESET);
    EXPECT_EQ(log[0].data, Bytes({RESET_VALUE}));
    EXPECT_EQ(log[1].reg, STATE);
    EXPECT_EQ(log[5].reg, WAIT);
    EXPECT_FALSE(log[7].write);
    EXPECT_EQ(log[7].reg, PS_HIGH);
    EXPECT_EQ(log[7].data, Bytes({0, 0}));
    chip->set_callback(nullptr);
    chip->clear();
    EXPECT_TRUE(chip->accesses().empty());
}
