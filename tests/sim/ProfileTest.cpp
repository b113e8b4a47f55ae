/*
 * Tests the loading of a terminal profile: a directory with a `profile` key file, a `cpuinfo`
 * text, an `interfaces` list and a tree of terminal files beside them. The fixture makes a fresh
 * temporary directory for each test holding a minimal profile that loads cleanly. Each test then
 * overwrites or adds files with `put` and checks the loaded fields, the warnings, or the error
 * text of a refused load. Some tests load the same `Profile` twice to show that `load` resets what
 * an earlier load left. The last test loads the shipped profiles by name rather than by path.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Profile.h"

using vsim::Profile;

namespace {

// A profile directory of its own for each test, removed afterwards.
class ProfileDir : public ::testing::Test {
protected:
    // `mkdtemp` replaces the trailing XXXXXX in place, so `templ` holds the created directory's
    // path once it returns. `TMPDIR` is used only when it is set and non-empty.
    void SetUp() override
    {
        const char* tmp = getenv("TMPDIR");
        char templ[256];
        snprintf(templ, sizeof(templ), "%s/ProfileTest.XXXXXX", tmp && tmp[0] ? tmp : "/tmp");
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        // The key's value runs from after the whitespace to the end of the line or to a `#`. So
        // the title keeps its inner spaces, and `mcu` loads as just "/dev/ttyS3".
        put("profile", "title  A test terminal\nmcu /dev/ttyS3   # the MCU\n");
        put("cpuinfo", "Hardware\t: Rockchip RK3288\n");
        // Name, own address, peer. The peer matches the server in the `sys.xml` the first test
        // writes, so that server lies on the LAN and raises no warning.
        put("interfaces", "eth0 192.168.12.100/24 192.168.12.40/24\n");
    }

    void TearDown() override
    {
        // The path is quoted because `system` hands the command to a shell.
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Creates each missing parent directory below `m_dir`. For "vesko/cfg/sys.xml" that is
    // `m_dir`/vesko, then `m_dir`/vesko/cfg. A `mkdir` on a directory that already exists fails
    // harmlessly and is ignored.
    void put(const std::string& rel, const std::string& text, int mode = 0644)
    {
        std::string path = m_dir + "/" + rel;
        for (size_t i = m_dir.size() + 1; i < path.size(); i++)
            if (path[i] == '/')
                mkdir(path.substr(0, i).c_str(), 0755);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
        // `chmod` sets the mode exactly after the file exists, so the umask cannot change what the
        // file-mode checks below see.
        chmod(path.c_str(), mode);
    }

    std::string m_dir;
};

}  // namespace

TEST_F(ProfileDir, ReadsTheTerminalDescriptionAndItsFiles)
{
    put("vesko/bin/limit", "975\n");
    put("vesko/bin/mme", "#!/bin/sh\n", 0755);
    put("vesko/cfg/sys.xml", "<sys><talk><server>192.168.12.40</server></talk></sys>");
    put("README.md", "notes for people\n");
    // Neither this backup nor `README.md` appears among the three files the load lists below.
    put("vesko/cfg/sys.xml~", "an editor's backup\n");
    Profile p;
    std::string error;
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    EXPECT_EQ(p.title, "A test terminal");
    EXPECT_EQ(p.mcu_port, "/dev/ttyS3");
    EXPECT_EQ(p.limit, 975);
    // 975 lies inside the 970 to 989 range that marks this variant (see the limit-file test).
    EXPECT_TRUE(p.w350);
    EXPECT_EQ(p.cpuinfo, "Hardware\t: Rockchip RK3288\n");
    ASSERT_EQ(p.interfaces.size(), 1u);
    EXPECT_EQ(p.interfaces[0].name, "eth0");
    EXPECT_EQ(p.interfaces[0].address, "192.168.12.100/24");
    EXPECT_EQ(p.interfaces[0].peer, "192.168.12.40/24");
    // With no `nocarrier` option, an interface has its carrier.
    EXPECT_TRUE(p.interfaces[0].carrier);
    ASSERT_EQ(p.files.size(), 3u);  // sorted walk; the profile's own files stay out
    EXPECT_EQ(p.files[0].path, "/vesko/bin/limit");
    EXPECT_EQ(p.files[0].mode, 0644);
    EXPECT_EQ(p.files[1].path, "/vesko/bin/mme");
    EXPECT_EQ(p.files[1].mode, 0755);
    EXPECT_EQ(p.files[2].path, "/vesko/cfg/sys.xml");
    EXPECT_TRUE(p.warnings.empty());
    EXPECT_EQ(p.options().interfaces.size(), 1u);
    EXPECT_EQ(p.options().cpuinfo, p.cpuinfo);
}

TEST_F(ProfileDir, SensorsAndSettings)
{
    Profile p;
    std::string error;
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    // Sensors absent from the profile load as -1.
    EXPECT_EQ(p.touch_event, -1);
    EXPECT_EQ(p.stk3x3x_bus, -1);
    EXPECT_EQ(p.ble_bus, -1);
    EXPECT_TRUE(p.settings.empty());
    // The number after `/dev/input/event` or `/dev/i2c-` becomes the event or bus number, so 3 and
    // 4 here.
    put("profile", "title  A test terminal\nmcu none\ntouch /dev/input/event3 ADS7846\nstk3x3x /dev/i2c-4\nble /dev/i2c-4\n"
                   "setting system screen_brightness_mode 1\nsetting global wifi.on 0\n");
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    EXPECT_EQ(p.touch_event, 3);
    EXPECT_EQ(p.touch_name, "ADS7846");
    EXPECT_EQ(p.stk3x3x_bus, 4);
    EXPECT_EQ(p.ble_bus, 4);
    ASSERT_EQ(p.settings.size(), 2u);
    EXPECT_EQ(p.settings[0].ns + " " + p.settings[0].key + " " + p.settings[0].value, "system screen_brightness_mode 1");
    EXPECT_EQ(p.settings[1].ns + " " + p.settings[1].key + " " + p.settings[1].value, "global wifi.on 0");
    // A profile loaded again starts from nothing.
    put("profile", "title  A test terminal\nmcu none\n");
    // Fields from the previous load must not survive into this one.
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    EXPECT_EQ(p.touch_event, -1);
    EXPECT_TRUE(p.touch_name.empty());
    EXPECT_EQ(p.stk3x3x_bus, -1);
    EXPECT_EQ(p.ble_bus, -1);
    EXPECT_TRUE(p.settings.empty());
}

// The range is inclusive at both ends: 970 and 989 match, 969 and 990 do not. Leading blanks are
// skipped and text after the number is ignored. 4294968266 is 2^32 + 970; wrapped into 32 bits it
// would read as 970, so the expected false shows overflow is refused. The 300 spaces push the
// number past the head that is read.
TEST_F(ProfileDir, TheVariantFollowsTheLimitFileLikeTheTerminal)
{
    // The terminal reads the first number of the file's head, and none beyond an int.
    struct Case {
        std::string limit;
        bool w350;
    } cases[] = {{"970\n", true},       {"989", true},         {"969", false},
                 {"990", false},        {"0", false},          {"junk", false},
                 {" \t970 junk", true}, {"4294968266", false}, {std::string(300, ' ') + "970", false}};
    for (const Case& c : cases) {
        put("vesko/bin/limit", c.limit);
        Profile p;
        std::string error;
        ASSERT_TRUE(p.load(m_dir, &error)) << error;
        EXPECT_EQ(p.w350, c.w350) << c.limit;
    }
    // With no limit file at all, the variant flag stays false.
    unlink((m_dir + "/vesko/bin/limit").c_str());
    Profile p;
    std::string error;
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    EXPECT_FALSE(p.w350);
}

TEST_F(ProfileDir, InterfaceOptionsAndAbsentAddresses)
{
    // Comment lines and blank lines are skipped. A `-` leaves an address empty. Extra tokens are a
    // MAC or the `nocarrier` and `dhcp` options.
    put("interfaces", "# comment\n\neth0 192.168.12.100/24 192.168.12.40/24 02:11:22:33:44:55\n"
                      "wlan0 - 10.0.0.1/24 nocarrier\n");
    Profile p;
    std::string error;
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    ASSERT_EQ(p.interfaces.size(), 2u);
    EXPECT_EQ(p.interfaces[0].mac, "02:11:22:33:44:55");
    EXPECT_EQ(p.interfaces[1].address, "");
    EXPECT_EQ(p.interfaces[1].peer, "10.0.0.1/24");
    EXPECT_FALSE(p.interfaces[1].carrier);
    EXPECT_TRUE(p.dhcp.empty());
    EXPECT_FALSE(p.usb_ethernet);

    put("interfaces", "eth0 192.168.12.100/24 192.168.12.40/24 dhcp\n");
    put("profile", "title  A test terminal\nmcu /dev/ttyS3\nethernet usb\n");
    Profile d;
    ASSERT_TRUE(d.load(m_dir, &error)) << error;
    EXPECT_EQ(d.dhcp, std::vector<std::string>({"eth0"}));
    EXPECT_TRUE(d.usb_ethernet);
    // `options()` drops the address of an interface on DHCP but keeps its peer.
    EXPECT_EQ(d.options().interfaces[0].address, "");
    EXPECT_EQ(d.options().interfaces[0].peer, "192.168.12.40/24");
}

// Each case writes one bad file on top of the valid base and expects `load` to fail with an error
// containing the given text. A two-token interface line is reported by file and line, as
// "interfaces:1". A stray plain file at the top of the profile is refused too.
TEST_F(ProfileDir, RefusesWhatCannotBeUsedWithAClearReason)
{
    struct Case {
        const char* file;
        const char* text;
        const char* reason;
    } cases[] = {
        {"interfaces", "eth0 192.168.12.100/24\n", "interfaces:1"},
        {"interfaces", "eth0 192.168.12.300/24 -\n", "192.168.12.300/24"},
        {"interfaces", "eth0 192.168.12.100 -\n", "prefix length"},
        {"interfaces", "eth0 - - 02:11:22:33:44\n", "MAC"},
        {"interfaces", "eth0;rm - -\n", "interface name"},
        {"interfaces", "eth0 - -\neth0 - -\n", "twice"},
        {"interfaces", "eth0 - 192.168.12.40/24 dhcp\n", "dhcp"},
        {"profile", "ethernet usb2\n", "ethernet"},
        {"profile", "colour blue\n", "unknown key"},
        {"profile", "mcu ttyS3\n", "mcu"},
        {"profile", "mcu /dev/../etc/passwd\n", "mcu"},
        {"profile", "boards 0 4\n", "boards"},
        {"profile", "boards 1 1\n", "boards"},
        {"profile", "boards 01\n", "boards"},
        {"profile", "mcu_kind 256\n", "mcu_kind"},
        {"profile", "mcu_kind 2 3\n", "mcu_kind"},
        {"profile", "touch /dev/input/event2\n", "touch"},
        {"profile", "touch /dev/input/event2 NS2009 extra\n", "touch"},
        {"profile", "touch /dev/input/eventX NS2009\n", "touch"},
        {"profile", "touch /dev/input/event100 NS2009\n", "touch"},
        {"profile", "touch /dev/input/event2 NS/2009\n", "touch"},
        {"profile", "stk3x3x /dev/i2c-\n", "stk3x3x"},
        {"profile", "stk3x3x /dev/i2c-1x\n", "stk3x3x"},
        {"profile", "stk3x3x /dev/spi-1\n", "stk3x3x"},
        {"profile", "ble 1\n", "ble"},
        {"profile", "ble /dev/i2c-x\n", "ble"},
        {"profile", "setting system screen_brightness_mode\n", "setting"},
        {"profile", "setting system/x key 1\n", "setting"},
        {"profile", "setting system key 1 2\n", "setting"},
        {"stray.txt", "x", "directories"},
    };
    // A fresh directory for each case; the last one goes with the fixture's own tear-down.
    for (const Case& c : cases) {
        // `put` overwrites a whole file, so a profile case replaces the base profile entirely. The
        // directory is rebuilt so that no earlier case's bad file remains.
        TearDown();
        SetUp();
        put(c.file, c.text);
        Profile p;
        std::string error;
        // EXPECT rather than ASSERT lets the remaining cases run after one fails.
        EXPECT_FALSE(p.load(m_dir, &error)) << c.file << ": " << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Slave IO boards hang on the MCU's RS485 bus, and are found only with an MCU of kind 2.
TEST_F(ProfileDir, SlaveBoardsOnTheMcuBus)
{
    // The board list keeps the profile's order, as in 1 0 3. `mcu_kind` is 0 when the profile
    // gives none.
    struct Case {
        const char* profile;
        std::vector<int> boards;
        int kind;
        const char* warning;  // null: none
    } cases[] = {
        {"mcu /dev/ttyS3\nmcu_kind 2\nboards 1 0 3\n", {1, 0, 3}, 2, nullptr},
        {"mcu /dev/ttyS3\nmcu_kind 7\n", {}, 7, nullptr},
        {"mcu /dev/ttyS3\nboards 0\n", {0}, 0, "kind 2"},
        {"mcu none\nmcu_kind 2\nboards 0\n", {0}, 2, "never reaches them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        put("profile", c.profile);
        Profile p;
        std::string error;
        ASSERT_TRUE(p.load(m_dir, &error)) << error;
        EXPECT_EQ(p.boards, c.boards);
        EXPECT_EQ(p.mcu_kind, c.kind);
        // A null warning means the load must give no warnings at all.
        if (c.warning) {
            ASSERT_EQ(p.warnings.size(), 1u);
            EXPECT_NE(p.warnings[0].find(c.warning), std::string::npos) << p.warnings[0];
        } else {
            EXPECT_TRUE(p.warnings.empty());
        }
    }
}

// The same `Profile` is loaded after each failure, each time against a different defect.
TEST_F(ProfileDir, MissingPiecesAndOddFilesAreRefused)
{
    Profile p;
    std::string error;
    EXPECT_FALSE(p.load(m_dir + "/nowhere", &error));
    EXPECT_NE(error.find("no profile"), std::string::npos) << error;

    // The tree walk refuses a symbolic link in place of a directory, whatever it points to.
    ASSERT_EQ(symlink("/etc/passwd", (m_dir + "/vesko").c_str()), 0);
    EXPECT_FALSE(p.load(m_dir, &error));
    EXPECT_NE(error.find("plain files"), std::string::npos) << error;
    // `unlink` removes the link itself, not its target.
    unlink((m_dir + "/vesko").c_str());

    unlink((m_dir + "/cpuinfo").c_str());
    EXPECT_FALSE(p.load(m_dir, &error));
    EXPECT_NE(error.find("cpuinfo"), std::string::npos) << error;
}

TEST_F(ProfileDir, WarnsWhenTheServerIsNotOnTheLan)
{
    put("vesko/cfg/sys.xml", "<sys><talk><server>10.1.1.1</server></talk></sys>");
    Profile p;
    std::string error;
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    EXPECT_EQ(p.server, "10.1.1.1");
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_NE(p.warnings[0].find("10.1.1.1"), std::string::npos);
}

// A sys.xml that is not XML whole is no configuration to the terminal, which keeps its
// own server address: the server emulator stays there, whatever the file's head says.
TEST_F(ProfileDir, TheServerOfASysXmlThatIsNotXmlIsTheTerminalsOwn)
{
    // The stray `</lcd>` makes the document not well-formed, so the server falls back to the
    // address taken from the base profile.
    put("vesko/cfg/sys.xml", "<sys><talk><server>10.1.1.1</server></talk></lcd></sys>");
    Profile p;
    std::string error;
    ASSERT_TRUE(p.load(m_dir, &error)) << error;
    EXPECT_EQ(p.server, "192.168.12.40");
    // gtest evaluates a streamed message only when the check fails, so `warnings[0]` is read only
    // when the vector is not empty.
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
}

// The shipped profiles are what a newcomer gets: a door station and an indoor unit on
// a family with an MCU link, an indoor unit on one without, the server on the LAN.
TEST(ShippedProfiles, DoorAndIndoorAreThereAndConsistent)
{
    struct Case {
        const char* name;
        bool w350;
        int limit;
        const char* mcu;
        const char* family;
    } cases[] = {{"door", true, 970, "/dev/ttyS3", "RK3288"},
                 {"indoor", false, 0, "/dev/ttyS3", "RK3288"},
                 {"indoor-rk3368", false, 0, "", "RK3368"},
                 {"indoor-rk3368-10", false, 0, "", "RK3368"},
                 {"indoor-dhcp", false, 0, "/dev/ttyS3", "RK3288"}};
    for (const Case& c : cases) {
        Profile p;
        std::string error;
        // A bare name, not a path, selects one of the shipped profiles.
        ASSERT_TRUE(p.load(c.name, &error)) << c.name << ": " << error;
        EXPECT_EQ(p.w350, c.w350) << c.name;
        EXPECT_EQ(p.limit, c.limit) << c.name;
        EXPECT_EQ(p.mcu_port, c.mcu) << c.name;
        EXPECT_NE(p.cpuinfo.find(c.family), std::string::npos) << c.name;
        EXPECT_TRUE(p.warnings.empty()) << c.name << ": " << p.warnings[0];
        EXPECT_FALSE(p.title.empty()) << c.name;
    }
    // The indoor unit's MCU carries two slave IO boards.
    Profile indoor;
    std::string error;
    ASSERT_TRUE(indoor.load("indoor", &error)) << error;
    EXPECT_EQ(indoor.mcu_kind, 2);
    EXPECT_EQ(indoor.boards, std::vector<int>({0, 1}));
    EXPECT_TRUE(indoor.dhcp.empty());
    EXPECT_FALSE(indoor.usb_ethernet);
    // eth0 on DHCP starts without its address; the DHCP server leases the profile's.
    Profile dhcp;
    ASSERT_TRUE(dhcp.load("indoor-dhcp", &error)) << error;
    EXPECT_EQ(dhcp.dhcp, std::vector<std::string>({"eth0"}));
    ASSERT_EQ(dhcp.interfaces.size(), 1u);
    // The loaded interface keeps its address; only `options()` empties it for DHCP, as the next
    // line shows.
    EXPECT_EQ(dhcp.interfaces[0].address, "192.168.12.100/24");
    EXPECT_EQ(dhcp.options().interfaces[0].address, "");
    // `shipped()` must list at least the two profiles every newcomer relies on.
    std::vector<std::string> names = Profile::shipped();
    EXPECT_NE(std::find(names.begin(), names.end(), "door"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "indoor"), names.end());
}
