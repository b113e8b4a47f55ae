// eth0's MAC in process, on the sandbox's eth0 with the MCU emulated: where it comes
// from, in which order, what is kept where, and what the kernel's eth0 carries after.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "McuTest.h"
#include "NetTest.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_uart.h"
#include "vesko_text.h"
#include "vsim_test.h"

using nettest::joined;
using vsim::McuEmu;
using Lines = std::vector<std::string>;
namespace wire = vsim::mcu;

namespace {

const char kNetXml[] = "/vesko/cfg/sys_net.xml";

// The standard variant's MCU on an RK3288, its EEPROM holding mac when given.
std::unique_ptr<McuEmu> start_mcu(vsim::Sandbox& sb, const std::vector<uint8_t>& mac = {})
{
    // The MCU is set up in normal mode, and the mode is set before uart.start() so the link comes
    // up already in that mode.
    sys_mode = SYS_NORMAL;
    // The emulated MCU answers on the sandbox's /dev/ttyS3 line. The returned unique_ptr keeps it
    // alive for the rest of the caller's test.
    std::unique_ptr<McuEmu> mcu(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", false));
    // The EEPROM block is the marker byte followed by the six MAC bytes. With no MAC given, a
    // single 0xFF is written instead, so the EEPROM holds no marked MAC.
    std::vector<uint8_t> block = {wire::EEPROM_MAC_MARKER};
    block.insert(block.end(), mac.begin(), mac.end());
    mcu->set_eeprom(wire::EEPROM_MAC_AT, mac.empty() ? std::vector<uint8_t>{0xFF} : block);
    EXPECT_EQ(uart.start(), 0);
    // The wait lasts up to 3000 ms for the link's state to reach 2, so no test step talks to a
    // link that is still starting.
    EXPECT_TRUE(vsim::wait_until([] { return uart.mcu_state() == 2; }, 3000));
    // The link's own probe of the EEPROM at start.
    McuEmu* m = mcu.get();
    // This waits for exactly one EEPROM read. reads() subtracts that one, so a test that began
    // before the probe arrived would count the probe as its own read.
    EXPECT_TRUE(vsim::wait_until([m] { return m->received_count(wire::MCU_EE_RD) == 1; }, 3000));
    return mcu;
}

// EEPROM reads after the link's own probe.
size_t reads(const McuEmu& mcu)
{
    // For example, a received_count of 2 means one read by the code under test. This holds only
    // after start_mcu has seen the probe, since the count is unsigned.
    return mcu.received_count(wire::MCU_EE_RD) - 1;
}

// These are the three commands expected for applying a MAC: eth0 down, set the hardware address,
// then up. The MAC text goes into the middle one exactly as given, case kept.
Lines applied(const std::string& mac)
{
    return {"busybox ifconfig eth0 down", "busybox ifconfig eth0 hw ether " + mac, "busybox ifconfig eth0 up"};
}

// The result is the text between the first <mac> and the first </mac>, or empty when either tag is
// missing; 5 is the length of "<mac>". For "<net><mac>02:AA:BB:CC:DD:0E</mac></net>", from is 5
// and to is 27, so substr(10, 17) yields the MAC.
std::string configured(vsim::Sandbox& sb)
{
    std::string text = sb.read(kNetXml);
    size_t from = text.find("<mac>");
    size_t to = text.find("</mac>");
    return from == std::string::npos || to == std::string::npos ? "" : text.substr(from + 5, to - from - 5);
}

// This checks both views of an applied MAC. The recorded commands carry the MAC as given, while
// the kernel's eth0 and get_mac_address() report it upper-cased.
void expect_applied(vsim::Sandbox& sb, const std::string& mac)
{
    EXPECT_EQ(joined(nettest::commands(sb)), joined(applied(mac)));
    std::string upper = mac;
    // The text is upper-cased one char at a time. The unsigned char cast keeps toupper's argument
    // in range for any char value.
    for (char& c : upper)
        c = char(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(nettest::mac_of(sb, "eth0"), upper);
    EXPECT_EQ(get_mac_address(), upper);
    // After any setup, sys_eth0_reset is 1 and sys_talk_net is -1. The rule tests treat these
    // values as a pending recovery and no talk network.
    EXPECT_EQ(sys_eth0_reset, 1);
    EXPECT_EQ(sys_talk_net, -1);
}

}  // namespace

// A valid MAC in the settings file wins over the MCU's. It is applied and kept, and the EEPROM is
// neither read nor written.
TEST(sys_net_mac, ConfiguredMacIsApplied)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        auto mcu = start_mcu(sb, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
        ASSERT_TRUE(sb.write(kNetXml, "<net><mac>02:AA:BB:CC:DD:0E</mac></net>"));
        // Commands recorded while start_mcu ran are dropped here, so expect_applied compares only
        // the setup's own commands.
        sb.clear_commands();
        sys_eth0_setup();
        expect_applied(sb, "02:AA:BB:CC:DD:0E");
        EXPECT_EQ(configured(sb), "02:AA:BB:CC:DD:0E");
        EXPECT_EQ(reads(*mcu), 0u);
        EXPECT_EQ(mcu->received_count(wire::MCU_EE_WR), 0u);
    });
}

// A factory value of twelve hex digits without separators is applied as colon-separated text:
// "0A1B2C3D4E5F" becomes "0A:1B:2C:3D:4E:5F". It is used ahead of the MCU's EEPROM.
TEST(sys_net_mac, FactoryValueBeforeTheMcu)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        auto mcu = start_mcu(sb, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
        strcpy(board_private_mac, "0A1B2C3D4E5F");
        sb.clear_commands();
        sys_eth0_setup();
        expect_applied(sb, "0A:1B:2C:3D:4E:5F");
        EXPECT_EQ(configured(sb), "0A:1B:2C:3D:4E:5F");
        // The settings file written from the factory value is left with mode 0777.
        EXPECT_EQ(sb.mode(kNetXml), 0777);
        // Neither asked nor written back.
        EXPECT_EQ(reads(*mcu), 0u);
        EXPECT_EQ(mcu->received_count(wire::MCU_EE_WR), 0u);
        // board_private_mac is process-wide state. Emptying it keeps the factory value out of
        // later tests.
        board_private_mac[0] = 0;
    });
}

// A factory value that cannot be read is said, and the MCU's MAC taken instead.
TEST(sys_net_mac, UnreadableFactoryValueIsSaid)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        auto mcu = start_mcu(sb, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
        // Eleven digits, one short of a MAC, make the factory value unreadable.
        strcpy(board_private_mac, "0A1B2C3D4E5");
        sb.clear_commands();
        testing::internal::CaptureStderr();
        sys_eth0_setup();
        std::string err = testing::internal::GetCapturedStderr();
        // Only the presence of this line anywhere in stderr is checked, with the unreadable value
        // quoted in brackets.
        EXPECT_NE(err.find("sys_eth0_setup factory mac [0A1B2C3D4E5] cannot be read\n"), std::string::npos) << err;
        expect_applied(sb, "02:11:22:33:44:55");
        EXPECT_EQ(mcu->received_count(wire::MCU_EE_WR), 0u);
        board_private_mac[0] = 0;
    });
}

TEST(sys_net_mac, McuEepromWhenNoFactoryValue)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        auto mcu = start_mcu(sb, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
        // A configured text that is not a MAC counts as none.
        ASSERT_TRUE(sb.write(kNetXml, "<net><mac>02:AA:BB:CC:DD:EE;reboot</mac></net>"));
        sb.clear_commands();
        sys_eth0_setup();
        // The configured text is a valid MAC followed by shell text. It is rejected as a whole, so
        // the EEPROM's MAC is applied and written into the file.
        expect_applied(sb, "02:11:22:33:44:55");
        EXPECT_EQ(configured(sb), "02:11:22:33:44:55");
        // Exactly one read is expected beyond the probe. Nothing is written back, since the value
        // came from the EEPROM itself.
        EXPECT_EQ(reads(*mcu), 1u);
        EXPECT_EQ(mcu->received_count(wire::MCU_EE_WR), 0u);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

TEST(sys_net_mac, GeneratedWhenTheMcuHasNone)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        // With no MAC given, the EEPROM block holds only 0xFF.
        auto mcu = start_mcu(sb);
        sb.clear_commands();
        sys_eth0_setup();
        std::string mac = configured(sb);
        ASSERT_TRUE(vesko_text_is_mac(mac.c_str())) << mac;
        // A generated MAC starts with the fixed three octets checked here. Its fourth octet, at
        // text offset 9, is at most 0x0E.
        EXPECT_EQ(mac.compare(0, 9, "7A:3E:91:"), 0) << mac;
        EXPECT_LE(strtoul(mac.substr(9, 2).c_str(), nullptr, 16), 0x0Eul) << mac;
        expect_applied(sb, mac);
        // Asked three times, then the new MAC kept in the EEPROM.
        EXPECT_EQ(reads(*mcu), 3u);
        // The EEPROM write arrives asynchronously, so the test waits up to 2000 ms for its frame
        // before reading the block back.
        ASSERT_TRUE(mcu->wait_frame(wire::MCU_EE_WR, 2000));
        // Seven bytes come back: the marker at [0] and the six MAC bytes. They are formatted
        // upper-case with colons so they can be compared with the file's text.
        std::vector<uint8_t> block = mcu->eeprom(wire::EEPROM_MAC_AT, 7);
        char text[VESKO_MAC_TEXT + 1];
        snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", block[1], block[2], block[3], block[4], block[5],
                 block[6]);
        EXPECT_EQ(block[0], wire::EEPROM_MAC_MARKER);
        EXPECT_EQ(text, mac);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// The force flag is read once: an edit of mac.xml later changes nothing until restart.
TEST(sys_net_mac, ForcedMacIsNeverRegenerated)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        auto mcu = start_mcu(sb);
        // Both flags are set to 1 before the first sys_mac_reset. That reset is where they are
        // read.
        ASSERT_TRUE(sb.write("/vesko/bin/mac.xml", "<sys><force>1</force><ip>1</ip></sys>"));
        ASSERT_TRUE(sb.write(kNetXml, "<net><mac>02:AA:BB:CC:DD:0E</mac></net>"));
        std::string before = nettest::mac_of(sb, "eth0");
        sb.clear_commands();
        // With force set, sys_mac_reset runs no command, keeps eth0's address and leaves the
        // configured MAC in place.
        sys_mac_reset();
        EXPECT_EQ(sys_mac_force(), 1);
        EXPECT_EQ(sys_ip_force(), 1);
        // The flags are rewritten to 0, but a second reset still reports 1 for both.
        ASSERT_TRUE(sb.write("/vesko/bin/mac.xml", "<sys><force>0</force><ip>0</ip></sys>"));
        sys_mac_reset();
        EXPECT_EQ(sys_mac_force(), 1);
        EXPECT_EQ(sys_ip_force(), 1);
        EXPECT_TRUE(nettest::commands(sb).empty()) << joined(nettest::commands(sb));
        EXPECT_EQ(nettest::mac_of(sb, "eth0"), before);
        EXPECT_EQ(configured(sb), "02:AA:BB:CC:DD:0E");
        EXPECT_EQ(mcu->received_count(wire::MCU_EE_WR), 0u);
    });
}

// Without force, sys_mac_reset replaces the configured MAC with a generated one. It applies that
// MAC and writes it to the EEPROM exactly once.
TEST(sys_net_mac, ConflictGivesANewMac)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        auto mcu = start_mcu(sb);
        // The file is created with mode 0644 so the test can check that the rewrite keeps it.
        ASSERT_TRUE(sb.write(kNetXml, "<net><mac>02:AA:BB:CC:DD:0E</mac></net>", 0644));
        sb.clear_commands();
        EXPECT_EQ(sys_mac_force(), 0);
        sys_mac_reset();
        std::string mac = configured(sb);
        ASSERT_NE(mac, "02:AA:BB:CC:DD:0E");
        EXPECT_EQ(mac.compare(0, 9, "7A:3E:91:"), 0) << mac;
        expect_applied(sb, mac);
        EXPECT_EQ(mcu->received_count(wire::MCU_EE_WR), 1u);
        // Kept without opening the file to everyone.
        EXPECT_EQ(sb.mode(kNetXml), 0644);
    });
}

// sys_mac_setup checks its whole argument before acting. Each rejected text, and null, runs no
// command and changes neither eth0, the file nor the EEPROM.
TEST(sys_net_mac, SetupFromAnotherApplication)
{
    vsim_run(nettest::options({nettest::eth0()}), [](vsim::Sandbox& sb) {
        auto mcu = start_mcu(sb);
        ASSERT_TRUE(sb.write(kNetXml, "<net><mac>02:AA:BB:CC:DD:0E</mac></net>", 0644));
        std::string before = nettest::mac_of(sb, "eth0");
        // The rejected texts are: a trailing command, a substitution, backquotes, five octets,
        // dashes as separators, a trailing space, and the empty string.
        const char* const refused[] = {"02:aa:bb:cc:dd:ee;reboot", "$(reboot)", "02:aa:bb:cc:dd:e`x`",
                                       "02:aa:bb:cc:dd", "02-aa-bb-cc-dd-ee", "02:aa:bb:cc:dd:ee ", ""};
        sb.clear_commands();
        for (const char* mac : refused)
            sys_mac_setup(mac);
        sys_mac_setup(nullptr);
        EXPECT_TRUE(nettest::commands(sb).empty()) << joined(nettest::commands(sb));
        EXPECT_EQ(nettest::mac_of(sb, "eth0"), before);
        EXPECT_EQ(configured(sb), "02:AA:BB:CC:DD:0E");
        EXPECT_EQ(mcu->received_count(wire::MCU_EE_WR), 0u);

        // Kept as given, in the MCU and the file, which is opened to everyone.
        sys_mac_setup("02:aa:bb:cc:dd:ee");
        // The lower-case MAC is applied and stored as given. expect_applied compares the kernel's
        // and get_mac_address()'s upper-cased forms.
        expect_applied(sb, "02:aa:bb:cc:dd:ee");
        EXPECT_EQ(configured(sb), "02:aa:bb:cc:dd:ee");
        EXPECT_EQ(sb.mode(kNetXml), 0777);
        ASSERT_TRUE(mcu->wait_frame(wire::MCU_EE_WR, 2000));
        // The EEPROM holds the marker byte and then the six MAC bytes. mcutest::hex ends every
        // byte with a space.
        EXPECT_EQ(mcutest::hex(mcu->eeprom(wire::EEPROM_MAC_AT, 7)), "6D 02 AA BB CC DD EE ");
    });
}

TEST(sys_net_mac, AddressOfMissingInterfaceIsEmpty)
{
    // With only wlan0 present, get_mac_address() for eth0 returns an empty string rather than
    // failing.
    vsim_run(nettest::options({nettest::wlan0()}), [](vsim::Sandbox&) { EXPECT_EQ(get_mac_address(), ""); });
}

// A generated MAC comes from the system's secure generator, never from the process's
// shared one: the same seed of that generator gives different MACs, all in the form
// and ranges of generated ones.
TEST(sys_net_mac, GeneratedMacDoesNotFollowTheProcessGenerator)
{
    std::vector<std::string> seen;
    for (int i = 0; i < 4; i++) {
        // Each round reseeds drand48 with the same seed. If the generated MAC followed that
        // generator, all four MACs would be equal.
        srand48(7);
        char mac[VESKO_MAC_TEXT + 1] = "";
        sys_net_mac_generate(mac);
        ASSERT_TRUE(vesko_text_is_mac(mac)) << mac;
        // Offsets 9, 12 and 15 are the fourth, fifth and sixth octets. The fourth is at most 0x0E,
        // and the other two stay below 0xFF.
        EXPECT_LE(strtoul(mac + 9, nullptr, 16), 0x0Eul) << mac;
        EXPECT_LT(strtoul(mac + 12, nullptr, 16), 0xFFul) << mac;
        EXPECT_LT(strtoul(mac + 15, nullptr, 16), 0xFFul) << mac;
        seen.push_back(mac);
    }
    // This counts the later rounds whose MAC differs from the first. At least two of the three
    // must differ, which tolerates one chance repeat.
    int distinct = 0;
    for (size_t i = 1; i < seen.size(); i++)
        distinct += seen[i] != seen[0];
    EXPECT_GE(distinct, 2);
}
