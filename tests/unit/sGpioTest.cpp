// GPIO lines against the emulated GPIO driver of a sandbox, in both driver versions.

#include <string>
#include <vector>

#include "sGpio.h"
#include "vsim_test.h"

namespace {

// A door station's A33 board: it has lines in several groups and a regulator.
vsim::Options with_gpio(int version, bool present = true, bool answers_query = true)
{
    // Starts from the sandbox's sun8i board and changes only the three GPIO settings, so every
    // test here meets the same lines. A test passes present false to leave the device out, and
    // answers_query false to make the version query fail.
    vsim::Options o = vsim_board("sun8i");
    o.gpio_version = version;
    o.gpio_present = present;
    o.gpio_answers_query = answers_query;
    return o;
}

// Gives the request code the tests expect an sGpio call to carry. From version 1 on, the command
// number is added to 0xC0444400; below that the bare command number is sent. Example: command 4
// gives 0xC0444404 for versions 1 and 2, and 4 for version 0.
unsigned long plain_or_sized(int version, int cmd)
{
    return version >= 1 ? 0xC0444400ul + cmd : static_cast<unsigned long>(cmd);
}

} // namespace

// Drivers of version 0 come in two kinds: the first ones fail the version query, later
// ones answer it with 0; either keeps the plain codes.
TEST(sGpio, requestCodesFollowTheDriverVersion)
{
    // Both kinds of version-0 driver are listed, so either way of reporting version 0 must keep
    // the plain codes. Versions 1 and 2 must both give the sized codes.
    struct Driver {
        int version;
        bool answers_query;
    } drivers[] = {{0, false}, {0, true}, {1, true}, {2, true}};
    for (const Driver& d : drivers) {
        int version = d.version;
        SCOPED_TRACE(testing::Message() << "version " << version << (d.answers_query ? "" : ", query refused"));
        vsim_run(with_gpio(version, true, d.answers_query), [version](vsim::Sandbox& sb) {
            // Building the handle alone must send exactly one request, the version query. It
            // carries 0xC0044480 whatever the driver's version is.
            sGpio gpio;
            std::vector<vsim::GpioCall> calls = sb.gpio().calls();
            ASSERT_EQ(calls.size(), 1u) << "version query expected";
            EXPECT_EQ(calls[0].request, 0xC0044480ul);
            EXPECT_EQ(calls[0].data, 0) << "the query starts from 0";
            // Cleared so that the list read below holds only the eight commands.
            sb.gpio().clear();

            // Each case's rc is that call's return value, taken while the array is built. A braced
            // initialiser is evaluated in order, so the calls reach the driver in list order, and
            // the index loop below relies on that order.
            struct Case {
                int cmd;
                int rc;
                const char* main;
                const char* sub;
                int data;
            } cases[] = {
                {SUNXI_CTRL_START, gpio.start("rk", "lock"), "rk", "lock", 0},
                {SUNXI_CTRL_DIR, gpio.dir("rk", "lock", 1), "rk", "lock", 1},
                {SUNXI_CTRL_SET, gpio.set("rk", "lock", 1), "rk", "lock", 1},
                {SUNXI_CTRL_PULL, gpio.pull("rk", "din0", 2), "rk", "din0", 2},
                {SUNXI_CTRL_GET, gpio.get("rk", "din0"), "rk", "din0", 0},
                {SUNXI_CTRL_LDO, gpio.ldo("axp22_dldo1", 3300), "AXP", "axp22_dldo1", 3300},
                {SUNXI_CTRL_STOP, gpio.stop("aw", "usb_host1"), "aw", "usb_host1", 0},
                {SUNXI_CTRL_SET, gpio.set("gsensor_para", "gsensor_int1", 1), "gsensor_para", "gsensor_int1", 1},
            };
            // The ldo case takes no main name from the caller. The driver must still see "AXP" as
            // the main name and the regulator as the sub name.
            calls = sb.gpio().calls();
            ASSERT_EQ(calls.size(), sizeof(cases) / sizeof(cases[0]));
            for (size_t i = 0; i < calls.size(); i++) {
                const Case& c = cases[i];
                EXPECT_EQ(c.rc, 0) << "command " << c.cmd;
                EXPECT_EQ(calls[i].request, plain_or_sized(version, c.cmd)) << "command " << c.cmd;
                EXPECT_EQ(calls[i].cmd, c.cmd);
                EXPECT_EQ(calls[i].main, c.main);
                EXPECT_EQ(calls[i].sub, c.sub);
                EXPECT_EQ(calls[i].data, c.data) << "command " << c.cmd;
                EXPECT_EQ(calls[i].result, 0);
            }
            // The emulated driver keeps line state: the set leaves lock at 1 and the ldo call
            // leaves the regulator at 3300.
            EXPECT_EQ(sb.gpio().value("rk", "lock"), 1);
            EXPECT_EQ(sb.gpio().value("AXP", "axp22_dldo1"), 3300);
            EXPECT_TRUE(vsim_nothing_rejected(sb.gpio().rejects()));
        });
    }
}

TEST(sGpio, sizedCodesStayOnceADriverReportedThem)
{
    for (bool answers_query : {false, true}) {
        SCOPED_TRACE(answers_query ? "the later driver answers 0" : "the later driver fails the query");
        vsim_run(with_gpio(1), [answers_query](vsim::Sandbox& sb) {
            // first meets version 1 and switches to the sized codes. second then meets version 0,
            // whether that driver answers 0 or fails the query. A set through second must still
            // carry 0xC0444404.
            sGpio first;
            // A later handle meets a version-0 driver; the table keeps the sized codes.
            sb.gpio().set_version(0, answers_query);
            sGpio second;
            sb.gpio().clear();
            second.set("rk", "lock", 0);
            std::vector<vsim::GpioCall> calls = sb.gpio().calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].request, 0xC0444404ul);
        });
    }
    // Here the order is reversed: first was built on version 0 and second on version 1. A set
    // through the older handle must now carry the sized code, so the switch reaches handles made
    // before it.
    vsim_run(with_gpio(0), [](vsim::Sandbox& sb) {
        sGpio first;
        sb.gpio().set_version(1);
        sGpio second;
        sb.gpio().clear();
        EXPECT_EQ(first.set("rk", "lock", 1), 0);
        std::vector<vsim::GpioCall> calls = sb.gpio().calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request, 0xC0444404ul) << "every handle uses the switched table";
    });
}

TEST(sGpio, getReturnsTheDriversValueAndZeroWhenTheRequestFails)
{
    vsim_run(with_gpio(1), [](vsim::Sandbox& sb) {
        sGpio gpio;
        // The driver's value comes back as it is: din2 reads 7, not just 0 or 1.
        sb.gpio().set_input("rk", "din1", 1);
        sb.gpio().set_input("rk", "din2", 7);
        EXPECT_EQ(gpio.get("rk", "din1"), 1);
        EXPECT_EQ(gpio.get("rk", "din2"), 7);
        ASSERT_EQ(gpio.set("rk", "lock", 1), 0);
        EXPECT_EQ(gpio.get("rk", "lock"), 1);

        // fail makes the driver refuse requests on din1. get then answers 0, while set passes the
        // driver's -1 on, so the two calls report a failed request differently.
        sb.gpio().fail("rk", "din1", true);
        EXPECT_EQ(gpio.get("rk", "din1"), 0);
        EXPECT_EQ(gpio.set("rk", "din1", 1), -1) << "the ioctl result is passed on";
        sb.gpio().fail("rk", "din1", false);
        EXPECT_EQ(gpio.get("rk", "din1"), 1);
        // A line the board does not have reads 0 as well.
        EXPECT_EQ(gpio.get("rk", "din7"), 0);
        // Exactly one reject is recorded across every call in this test.
        EXPECT_EQ(sb.gpio().rejects().count(), 1u);
    });
}

TEST(sGpio, namesLongerThan31CharactersAreRefused)
{
    vsim_run(with_gpio(1), [](vsim::Sandbox& sb) {
        sGpio gpio;
        sb.gpio().clear();
        const std::string n31(31, 'n');
        const std::string n32(32, 'n');
        sb.gpio().fit(n31, n31);
        sb.gpio().fit("AXP", n31);
        // 31 characters is the longest name that passes. It reaches the driver whole, both as a
        // main name and, through ldo, as a regulator name.
        EXPECT_EQ(gpio.set(n31.c_str(), n31.c_str(), 1), 0);
        EXPECT_EQ(gpio.ldo(n31.c_str(), 1800), 0);
        std::vector<vsim::GpioCall> calls = sb.gpio().calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].main, n31);
        EXPECT_EQ(calls[0].sub, n31);
        EXPECT_EQ(calls[1].sub, n31);
        sb.gpio().clear();

        const char* n32c = n32.c_str();
        // Every operation given a 32-character main or sub name, or a null one, must return -1.
        // Each is checked before anything is sent, so the driver's log must stay empty.
        int results[] = {
            gpio.start(n32c, "lock"),  gpio.stop("rk", n32c),     gpio.dir(n32c, "lock", 1),
            gpio.set("rk", n32c, 1),   gpio.pull(n32c, n32c, 1),  gpio.get(n32c, "lock"),
            gpio.get("rk", n32c),      gpio.ldo(n32c, 3300),      gpio.set(nullptr, "lock", 1),
            gpio.set("rk", nullptr, 1), gpio.get(nullptr, nullptr),
        };
        for (int rc : results)
            EXPECT_EQ(rc, -1);
        EXPECT_TRUE(sb.gpio().calls().empty()) << "nothing may reach the driver";
    });
}

TEST(sGpio, withoutTheDeviceEveryOperationFailsQuietly)
{
    // With no device node, building the handle and every operation fail with -1. Nothing may be
    // printed on stdout or stderr.
    vsim_run(with_gpio(1, false), [](vsim::Sandbox& sb) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        {
            sGpio gpio;
            int results[] = {
                gpio.start("rk", "lock"), gpio.stop("rk", "lock"),  gpio.dir("rk", "lock", 1),
                gpio.set("rk", "lock", 1), gpio.pull("rk", "lock", 0), gpio.get("rk", "lock"),
                gpio.ldo("axp22_dldo1", 3300),
            };
            for (int rc : results)
                EXPECT_EQ(rc, -1);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(sb.gpio().calls().empty());
    });
}

TEST(sGpio, closedHandleFails)
{
    vsim_run(with_gpio(1), [](vsim::Sandbox& sb) {
        sGpio gpio;
        ASSERT_EQ(gpio.set("rk", "lock", 1), 0);
        gpio.close();
        sb.gpio().clear();
        // After close, set and get both return -1. For get this differs from the 0 it gives when
        // the driver refuses a request.
        EXPECT_EQ(gpio.set("rk", "lock", 0), -1);
        EXPECT_EQ(gpio.get("rk", "lock"), -1);
        // A second close is allowed and sends nothing. The line keeps the 1 set before the first
        // close.
        gpio.close();
        EXPECT_TRUE(sb.gpio().calls().empty());
        EXPECT_EQ(sb.gpio().value("rk", "lock"), 1);
    });
}
