#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "sys_property.h"

// This program is the platform: it has the property call, as the terminal's C library
// does, answering from a table. The file store does not exist here, so every value
// seen came through the call.
namespace {

std::map<std::string, std::string> g_platform;
std::vector<std::string> g_asked;
bool g_unterminated = false;  // the call fills every byte and writes no zero

}  // namespace

extern "C" int __system_property_get(const char* name, char* value)
{
    g_asked.push_back(name);
    if (g_unterminated) {
        memset(value, 'z', SYS_PROPERTY_VALUE_MAX);
        return SYS_PROPERTY_VALUE_MAX;
    }
    auto it = g_platform.find(name);
    std::string v = it == g_platform.end() ? std::string() : it->second;
    memcpy(value, v.c_str(), v.size() + 1);
    return int(v.size());
}

class SysPropertyCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_platform = {{"dhcp.eth1.ipaddress", "192.168.60.100"},
                      {"init.svc.pppd_modem", "running"},
                      {"net.dns1", ""},
                      {"long.value", std::string(SYS_PROPERTY_VALUE_MAX - 1, 'v')}};
        g_asked.clear();
        g_unterminated = false;
    }
};

TEST_F(SysPropertyCall, ValuesComeFromThePlatformsCall)
{
    struct Case {
        const char* name;
        int size;
        const char* def;
        std::string want;
    };
    const Case cases[] = {
        {"dhcp.eth1.ipaddress", SYS_PROPERTY_VALUE_MAX, "", "192.168.60.100"},
        {"init.svc.pppd_modem", SYS_PROPERTY_VALUE_MAX, "stopped", "running"},
        // Unset and empty read as unset: the default.
        {"dhcp.usb0.gateway", SYS_PROPERTY_VALUE_MAX, "none", "none"},
        {"net.dns1", SYS_PROPERTY_VALUE_MAX, "8.8.8.8", "8.8.8.8"},
        {"net.dns1", SYS_PROPERTY_VALUE_MAX, nullptr, ""},
        // The longest value the platform holds fits; a smaller buffer gets its start.
        {"long.value", SYS_PROPERTY_VALUE_MAX, "", std::string(SYS_PROPERTY_VALUE_MAX - 1, 'v')},
        {"dhcp.eth1.ipaddress", 8, "", "192.168"},
        {"dhcp.eth1.ipaddress", 1, "", ""},
    };
    for (const Case& c : cases) {
        char value[SYS_PROPERTY_VALUE_MAX + 8];
        memset(value, '#', sizeof(value));
        int n = sys_property_get(c.name, value, c.size, c.def);
        EXPECT_EQ(n, int(c.want.size())) << c.name << " size " << c.size;
        EXPECT_EQ(std::string(value), c.want) << c.name << " size " << c.size;
        EXPECT_EQ(value[c.size], '#') << c.name << ": written past the buffer";
    }
    EXPECT_EQ(g_asked.size(), sizeof(cases) / sizeof(cases[0]));
}

TEST_F(SysPropertyCall, NamesOutsideThePlatformsCharactersAreNeverAsked)
{
    std::string too_long(65, 'a');
    for (const char* name : {"", ".", "..", "../etc/passwd", "a/b", "a b", "a\nb", too_long.c_str()}) {
        char value[SYS_PROPERTY_VALUE_MAX];
        EXPECT_EQ(sys_property_get(name, value, sizeof(value), "def"), 3) << name;
        EXPECT_STREQ(value, "def") << name;
    }
    char value[SYS_PROPERTY_VALUE_MAX];
    EXPECT_EQ(sys_property_get(nullptr, value, sizeof(value), "def"), 3);
    EXPECT_TRUE(g_asked.empty()) << g_asked.front();
}

TEST_F(SysPropertyCall, AnAnswerWithoutItsZeroStaysInTheBuffer)
{
    g_unterminated = true;
    char value[SYS_PROPERTY_VALUE_MAX + 8];
    memset(value, '#', sizeof(value));
    EXPECT_EQ(sys_property_get("any.name", value, SYS_PROPERTY_VALUE_MAX, ""), SYS_PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), std::string(SYS_PROPERTY_VALUE_MAX - 1, 'z'));
    EXPECT_EQ(value[SYS_PROPERTY_VALUE_MAX], '#');
}
