/*
 * Tests the pure helpers and the mme tool wrappers. The helpers covered are the MAC and hex text
 * checks, the mme and usb_modeswitch command-line builders, and the card number, time text and bit
 * helpers. The builders write into a caller's buffer and return the line length or -1, and a
 * refusal leaves nothing to run. mme_get_mac and mme_set run inside a vsim sandbox against a stub
 * installed at /vesko/bin/mme. The stub records every command line it is given, so the tests can
 * check both what ran and that a refused request ran nothing. Each sandbox case writes
 * /sim/run/mme.out, if at all, before the call, so the stub prints that text instead of its own
 * report.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "vesko_control.h"
#include "vesko_mme.h"
#include "vesko_text.h"
#include "vsim_test.h"

namespace {

// A text and whether vesko_text_is_mac is expected to accept it.
struct TextCase {
    const char* text;
    bool ok;
};

TEST(VeskoText, MacTextHasItsExactForm)
{
    // The accepted form is exactly six two-digit hex pairs joined by colons, in either letter
    // case. A missing or extra digit, a dash separator, a blank or newline at either end, or any
    // trailing text is refused, as is a non-hex digit such as g.
    const TextCase cases[] = {
        {"00:b0:52:12:34:56", true},
        {"AA:BB:CC:DD:EE:FF", true},
        {"0a:1B:2c:3D:4e:5F", true},
        {"", false},
        {"00:b0:52:12:34", false},
        {"00:b0:52:12:34:5", false},
        {"00:b0:52:12:34:567", false},
        {"00:b0:52:12:34:56 ", false},
        {" 00:b0:52:12:34:56", false},
        {"00:b0:52:12:34:56\n", false},
        {"00-b0-52-12-34-56", false},
        {"00:b0:52:12:34:5g", false},
        {"000:b0:52:12:34:5", false},
        {"00:b0:52:12:34:56;reboot", false},
        {"$(reboot):00:00:00", false},
        {"00:b0:52:12:34:`5`", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vesko_text_is_mac(c.text), c.ok);
    }
    EXPECT_FALSE(vesko_text_is_mac(nullptr));
}

// max_len is an inclusive bound on the digit count: 64 f's pass at 64 and 65 fail, "ab" passes at
// 2 and "abc" fails. Empty text, a sign, a 0x prefix, blanks and newlines are all refused.
TEST(VeskoText, HexKeyIsBoundedDigits)
{
    const std::string max(64, 'f');
    const struct {
        std::string text;
        size_t max_len;
        bool ok;
    } cases[] = {
        {"0", 64, true},
        {"0123456789abcdefABCDEF", 64, true},
        {max, 64, true},
        {max + "f", 64, false},
        {"abc", 2, false},
        {"ab", 2, true},
        {"", 64, false},
        {"12 34", 64, false},
        {"1234;reboot", 64, false},
        {"12\n34", 64, false},
        {"0x1234", 64, false},
        {"$(id)", 64, false},
        {"-1", 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vesko_text_is_hex(c.text.c_str(), c.max_len), c.ok);
    }
    EXPECT_FALSE(vesko_text_is_hex(nullptr, 64));
}

// A line that is built has the form "/vesko/bin/mme eth0 <mac> <op> <value>". Only set_mac with a
// MAC-form value and set_nmk with a hex value of at most 64 digits are built, so key plus "0", at
// 65 digits, is refused. Any other op, such as version or an op with text appended, returns -1.
TEST(MmeCommand, BuildsOnlyFromTextsOfTheirForm)
{
    const std::string key(64, 'A');
    // An empty expected line marks a case that must return -1.
    const std::string refused;
    const struct {
        const char* op;
        const char* mac;
        std::string value;
        std::string line;  // empty: refused
    } cases[] = {
        {"set_mac", "00:b0:52:12:34:56", "02:11:22:33:44:55",
         "/vesko/bin/mme eth0 00:b0:52:12:34:56 set_mac 02:11:22:33:44:55"},
        {"set_nmk", "00:b0:52:12:34:56", "00112233445566778899aabbccddeeff",
         "/vesko/bin/mme eth0 00:b0:52:12:34:56 set_nmk 00112233445566778899aabbccddeeff"},
        {"set_nmk", "00:B0:52:12:34:56", key, "/vesko/bin/mme eth0 00:B0:52:12:34:56 set_nmk " + key},
        {"set_mac", "00:b0:52:12:34:56", "0011223344556677", refused},
        {"set_nmk", "00:b0:52:12:34:56", "02:11:22:33:44:55", refused},
        {"set_mac", "00:b0:52:12:34:56;reboot", "02:11:22:33:44:55", refused},
        {"set_mac", "00:b0:52:12:34:56", "02:11:22:33:44:55 && reboot", refused},
        {"set_nmk", "00:b0:52:12:34:56", key + "0", refused},
        {"version", "00:b0:52:12:34:56", "00", refused},
        {"set_mac;reboot", "00:b0:52:12:34:56", "02:11:22:33:44:55", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.mac + " " + c.value);
        char cmd[MME_CMD_SIZE];
        int n = mme_command(cmd, sizeof(cmd), c.op, c.mac, c.value.c_str());
        if (c.line.empty()) {
            EXPECT_EQ(n, -1);
        } else {
            // The return value is the length of the line without its terminator, which is why it
            // must match the expected string's size exactly.
            ASSERT_EQ(n, int(c.line.size()));
            EXPECT_EQ(std::string(cmd), c.line);
        }
    }
    char cmd[MME_CMD_SIZE];
    // A null buffer, a null op or a null MAC each return -1 before any text is built.
    EXPECT_EQ(mme_command(nullptr, 128, "set_mac", "00:b0:52:12:34:56", "02:11:22:33:44:55"), -1);
    EXPECT_EQ(mme_command(cmd, sizeof(cmd), nullptr, "00:b0:52:12:34:56", "02:11:22:33:44:55"), -1);
    EXPECT_EQ(mme_command(cmd, sizeof(cmd), "set_mac", nullptr, "02:11:22:33:44:55"), -1);

    // A buffer too short refuses instead of leaving a cut line to run.
    char small[40];
    // The set_mac line above is 14+5+18+8+18 = 63 characters, so a 40-byte buffer cannot hold it
    // with its terminator.
    EXPECT_EQ(mme_command(small, sizeof(small), "set_mac", "00:b0:52:12:34:56", "02:11:22:33:44:55"), -1);
}

// Each id is written as four lowercase hex digits of its low 16 bits. So 0x12345 gives 2345,
// 0x7fffffff and -1 give ffff, -2 gives fffe, and 0x80000000 and 0x10000 give 0000.
TEST(UsbModeswitch, FourLowerCaseDigitsEach)
{
    const struct {
        int vendor;
        int product;
        const char* ids;  // "vvvv pppp"
    } cases[] = {
        {0x12d1, 0x1506, "12d1 1506"},
        {0x19D2, 0xFFF1, "19d2 fff1"},
        {0, 0, "0000 0000"},
        {1, 2, "0001 0002"},
        {-1, -2, "ffff fffe"},
        {0x12345, 0x7fffffff, "2345 ffff"},
        {int(0x80000000u), 0x10000, "0000 0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        // The ids field is split at characters 0 to 3 for the vendor and 5 to 8 for the product;
        // the expected line repeats both in the config path as v_p.
        std::string v(c.ids, 4), p(c.ids + 5, 4);
        std::string want = "/system/bin/usb_modeswitch -v " + v + " -p " + p +
                           " -c /system/etc/usb_modeswitch.d/" + v + "_" + p;
        char cmd[128];
        ASSERT_EQ(vesko_usb_modeswitch_cmd(cmd, sizeof(cmd), c.vendor, c.product), int(want.size()));
        EXPECT_EQ(std::string(cmd), want);
    }
    char small[16];
    // The "0001 0002" line is 84 characters, so a 16-byte buffer is refused, as is a null buffer.
    EXPECT_EQ(vesko_usb_modeswitch_cmd(small, sizeof(small), 1, 2), -1);
    EXPECT_EQ(vesko_usb_modeswitch_cmd(nullptr, 128, 1, 2), -1);
}

// The card number is read as a decimal integer reduced modulo 2^32, so -1 becomes 0xffffffff and
// 4294967297 becomes 1. A leading blank or plus sign is accepted and the digits stop at the first
// non-digit. Text with no digits, and a null pointer, give 0.
TEST(ControlHelpers, CardNumberIsUnsigned32Bits)
{
    const struct {
        const char* text;
        uint32_t card;
    } cases[] = {
        {"0", 0},
        {"16909060", 0x01020304u},
        {"2147483647", 0x7fffffffu},
        {"2147483648", 0x80000000u},
        {"4294967295", 0xffffffffu},
        {"4294967296", 0},
        {"4294967297", 1},
        // 10^20 + 5 modulo 2^32
        {"100000000000000000005", 1661992965u},
        {"-1", 0xffffffffu},
        {"-2147483648", 0x80000000u},
        {" 42", 42},
        {"+42", 42},
        {"42abc", 42},
        {"abc", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vesko_control_card(c.text), c.card);
    }
    EXPECT_EQ(vesko_control_card(nullptr), 0u);
}

// The text is year-month-day with optional hour, minute and second, read as local time in the zone
// TZ names. Fields may have one digit, missing time fields count as zero, and second 60 rolls into
// the next minute: 2024-12-31 23:59:60 gives 1735689600, the first second of 2025.
TEST(ControlHelpers, TimeTextAsLocalTimeWithTheZonesSummerTime)
{
    const struct {
        const char* tz;
        const char* text;
        int64_t t;
    } cases[] = {
        {"UTC", "2024-02-29 13:05:09", 1709211909},
        {"UTC", "2024-2-29 13:5:9", 1709211909},
        {"UTC", "2024-02-29", 1709164800},
        {"UTC", "2024-02-29 13", 1709211600},
        {"UTC", "1970-01-01 00:00:00", 0},
        {"UTC", "2024-12-31 23:59:60", 1735689600},
        // The first second past a 32-bit time_t: a platform with one cannot set it.
        {"UTC", "2038-01-19 03:14:08", sizeof(time_t) > 4 ? 2147483648LL : -1},
        // Two hours east of UTC without daylight saving: local 13:05:09 is 11:05:09 UTC.
        {"XXX-2", "2024-02-29 13:05:09", 1709204709},
        // A zone whose summer time is in force in July: the text is the zone's own
        // clock reading, 12:00 EEST being 09:00 UTC; in January 12:00 EET is 10:00 UTC.
        {"EET-2EEST,M3.5.0/3,M10.5.0/4", "2024-07-01 12:00:00", 1719824400},
        {"EET-2EEST,M3.5.0/3,M10.5.0/4", "2024-01-01 12:00:00", 1704103200},
    };
    // TZ is copied into a std::string because setenv may invalidate the pointer getenv returned;
    // the copy restores the caller's zone at the end.
    const char* saved = getenv("TZ");
    std::string old = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.text);
        setenv("TZ", c.tz, 1);
        // tzset must follow each setenv so that the conversion uses the new zone and not the one
        // read earlier.
        tzset();
        EXPECT_EQ(vesko_control_time(c.text), c.t);
    }
    setenv("TZ", "UTC", 1);
    tzset();
    // Unreadable or empty text only has to be negative, while a null pointer must return exactly
    // -1.
    EXPECT_LT(vesko_control_time("not a time"), 0);
    EXPECT_LT(vesko_control_time(""), 0);
    EXPECT_EQ(vesko_control_time(nullptr), -1);
    // Numbers beyond the range of an int, or a year or month that moves out of it once
    // offset, name no time.
    const char* beyond[] = {
        "99999999999-01-01 00:00:00", "2024-4294967297-01", "2024-01-01 00:00:99999999999",
        "-2147483648-01-01 00:00:00", "2024--2147483648-01", "2024-01-01 -9999999999999999999999:00:00",
    };
    // Each of these texts carries a field beyond int range, either as written or after the year or
    // month is offset, and must return -1 instead of a wrapped time.
    for (const char* text : beyond)
        EXPECT_EQ(vesko_control_time(text), -1) << text;
    // The caller's TZ is put back, or removed if there was none, and tzset is called again so that
    // later tests see the original zone.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The bit argument is a mask, not an index. Any nonzero onoff ORs it into the word and zero clears
// it. So 1 with mask 4 and onoff 7 gives 5, 12 with mask 8 and onoff 0 gives 4, and -1 with mask 8
// cleared gives ~8.
TEST(ControlHelpers, BitSetAndCleared)
{
    const struct {
        int word, bit, onoff, result;
    } cases[] = {
        {0, 1, 1, 1},       {1, 1, 1, 1},          {1, 1, 0, 0},
        {5, 4, 0, 1},       {1, 4, 7, 5},          {0, int(0x80000000u), 1, int(0x80000000u)},
        {-1, 8, 0, ~8},     {0, 8, -1, 8},         {12, 8, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.word << " " << c.bit << " " << c.onoff);
        EXPECT_EQ(vesko_control_bit(c.word, c.bit, c.onoff), c.result);
    }
}

// The line the stub records for the version query, using the stub's own bridge MAC; mme_get_mac
// runs only this command.
const char VERSION_CALL[] = "mme eth0 00:b0:52:00:00:01 version";

// The parser takes the first line that begins exactly with "Get mac " and keeps the text up to the
// first blank, tab, carriage return or line end. That text can be at most 31 characters, and it is
// not checked as a MAC here. The trailing x's of a line longer than 300 characters are not treated
// as the start of a new line.
TEST(MmeGetMac, ReadsTheFirstGetMacLine)
{
    const std::string pad(300, 'x');
    const struct {
        const char* name;
        std::string out;  // what the tool prints; "-" for its own report
        int rc;
        const char* mac;
    } cases[] = {
        {"the tool's own report", "-", 0, "00:b0:52:12:34:56"},
        {"first of two", "Get mac 11:11:11:11:11:11\nGet mac 22:22:22:22:22:22\n", 0, "11:11:11:11:11:11"},
        {"cut at the first blank", "Get mac 11:22:33:44:55:66 (bridge)\n", 0, "11:22:33:44:55:66"},
        {"line end is not part of it", "Get mac 11:22:33:44:55:66\r\n", 0, "11:22:33:44:55:66"},
        {"last line without line end", "hello\nGet mac 11:22:33:44:55:66", 0, "11:22:33:44:55:66"},
        {"after other lines", "Interface eth0\nGet MAC no\nGet mac ab:cd:ef:01:23:45\n", 0, "ab:cd:ef:01:23:45"},
        {"any text is a MAC text here", "Get mac not-a-mac\n", 0, "not-a-mac"},
        {"31 characters fit", "Get mac " + std::string(31, 'a') + "\n", 0, nullptr},
        {"32 characters do not", "Get mac " + std::string(32, 'a') + "\n", -1, nullptr},
        {"no such line", "Interface eth0\nDone\n", -1, nullptr},
        {"nothing at all", "", -1, nullptr},
        {"indented line does not match", "  Get mac 11:22:33:44:55:66\n", -1, nullptr},
        {"the rest of a long line is no line", pad + "Get mac 11:22:33:44:55:66\n", -1, nullptr},
        {"a long line before it", pad + "\nGet mac 11:22:33:44:55:66\n", 0, "11:22:33:44:55:66"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            vsim_install_stub(sb, "mme", "/vesko/bin/mme");
            if (c.out != "-") {
                ASSERT_TRUE(sb.write("/sim/run/mme.out", c.out));
            }
            char mac[MME_MAC_SIZE];
            // The buffer is filled with 0x55 first, so a result written without its terminator
            // would not compare equal.
            memset(mac, 0x55, sizeof(mac));
            EXPECT_EQ(mme_get_mac(mac), c.rc);
            if (c.rc == 0) {
                // A null expected MAC stands for the 31-character case, whose text is 31 'a's.
                std::string want = c.mac ? c.mac : std::string(31, 'a');
                EXPECT_EQ(std::string(mac), want);
            }
            // Every case, whether it succeeds or fails, runs the version query once and nothing
            // else.
            EXPECT_EQ(sb.commands(), std::vector<std::string>{VERSION_CALL});
        });
    }
}

TEST(MmeGetMac, NullBufferOrNoTool)
{
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        vsim_install_stub(sb, "mme", "/vesko/bin/mme");
        // A null buffer returns -1 before the tool is run.
        EXPECT_EQ(mme_get_mac(nullptr), -1);
        EXPECT_TRUE(sb.commands().empty());
        // With the stub removed, the query cannot produce a line, so the call returns -1.
        ASSERT_TRUE(sb.remove("/vesko/bin/mme"));
        char mac[MME_MAC_SIZE];
        EXPECT_EQ(mme_get_mac(mac), -1);
    });
}

// mme_set checks the value's form before anything runs. Only on success does it run the version
// query for the bridge MAC and then the set command, which the stub records into mme.mac or
// mme.nmk. Values with shell metacharacters, line breaks or pipes, an empty value and a null value
// must all return -1.
TEST(MmeSet, RunsOnlyTextsOfTheirExactForm)
{
    const struct {
        const char* op;
        const char* value;
        int rc;
    } cases[] = {
        {"set_mac", "02:11:22:33:44:55", 0},
        {"set_nmk", "00112233445566778899AABBCCDDEEFF", 0},
        {"set_mac", "02:11:22:33:44:55;touch /tmp/pwned", -1},
        {"set_mac", "$(touch /tmp/pwned)", -1},
        {"set_mac", "`touch /tmp/pwned`", -1},
        {"set_mac", "02:11:22:33:44:55\ntouch /tmp/pwned", -1},
        {"set_mac", "02:11:22:33:44:55 | touch /tmp/pwned", -1},
        {"set_mac", "", -1},
        {"set_nmk", "0011;touch /tmp/pwned", -1},
        {"set_nmk", "0011 && touch /tmp/pwned", -1},
        {"set_nmk", "'; touch /tmp/pwned; '", -1},
        {"set_nmk", "", -1},
        {"set_mac", nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + (c.value ? c.value : "(null)"));
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            vsim_install_stub(sb, "mme", "/vesko/bin/mme");
            EXPECT_EQ(mme_set(c.op, c.value), c.rc);
            EXPECT_FALSE(sb.exists("/tmp/pwned"));
            if (c.rc != 0) {
                // Refused before anything ran, the version query included.
                EXPECT_TRUE(sb.commands().empty());
                EXPECT_FALSE(sb.exists("/sim/run/mme.mac"));
                EXPECT_FALSE(sb.exists("/sim/run/mme.nmk"));
                return;
            }
            // The expected set command uses the bridge MAC from the stub's own report, followed by
            // the op and the value as given.
            std::string want = std::string("mme eth0 00:b0:52:12:34:56 ") + c.op + " " + c.value;
            EXPECT_EQ(sb.commands(), (std::vector<std::string>{VERSION_CALL, want}));
            if (strcmp(c.op, "set_mac") == 0)
                EXPECT_EQ(sb.read("/sim/run/mme.mac"), c.value);
            else
                EXPECT_EQ(sb.read("/sim/run/mme.nmk"), c.value);
        });
    }
}

// The MAC read back from the tool is checked too. A text that fits but is not MAC-form returns -3.
// A text that cannot be read returns -2, for example the 39-character ";touch" text against the
// 31-character limit, or output with no "Get mac" line. In both cases only the version query runs.
TEST(MmeSet, BridgeMacFromTheToolIsCheckedToo)
{
    const struct {
        const char* out;
        int rc;
    } cases[] = {
        {"Get mac 0:0;touch${IFS}/tmp/pwned\n", -3},
        {"Get mac $(touch${IFS}/tmp/pwned)\n", -3},
        {"Get mac 0:0\t&&touch\t/tmp/pwned\n", -3},
        {"Get mac 00:b0:52:12:34\n", -3},
        // Too long to be held at all.
        {"Get mac 00:b0:52:12:34:56;touch${IFS}/tmp/pwned\n", -2},
        {"no mac here\n", -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            vsim_install_stub(sb, "mme", "/vesko/bin/mme");
            ASSERT_TRUE(sb.write("/sim/run/mme.out", c.out));
            EXPECT_EQ(mme_set("set_mac", "02:11:22:33:44:55"), c.rc);
            EXPECT_EQ(sb.commands(), std::vector<std::string>{VERSION_CALL});
            EXPECT_FALSE(sb.exists("/tmp/pwned"));
            EXPECT_FALSE(sb.exists("/sim/run/mme.mac"));
        });
    }
}

}  // namespace
