/*
 * Checks that property reads agree whether they go through the platform's `__system_property_get`
 * or straight to the sandbox's store. Inside `vsim_run`, the first test resolves that call, checks
 * which library supplies it, and reads values it seeded, checking limits and terminators. The
 * second test runs `VSIM_PROPERTY_PROBE` twice per case: once plain and once with `VSIM_PRELOAD`.
 * Both runs must print the same length and value; only the source tag differs.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "sys_property.h"
#include "vsim_test.h"

// In the sandbox the interposition library gives every process the platform's property
// call, reading the sandbox's store; a process without it reads the store itself.

extern "C" int __system_property_get(const char* name, char* value) __attribute__((weak));

namespace {

// Runs the command through the shell and returns its whole standard output. The exit status is
// ignored, and a failed `popen` yields an empty string.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(PlatformProperty, TheInterpositionLibraryHasThePlatformsCall)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // The declaration is weak, so the address is null when nothing loaded defines it; calling
        // it then would crash.
        ASSERT_NE(__system_property_get, nullptr);
        Dl_info info;
        ASSERT_NE(dladdr(reinterpret_cast<void*>(__system_property_get), &info), 0);
        // `dladdr` names the object that defines the symbol, proving the call comes from the
        // interposition library.
        EXPECT_NE(strstr(info.dli_fname, "vesko_preload"), nullptr) << info.dli_fname;

        std::string longest(SYS_PROPERTY_VALUE_MAX - 1, 'v');
        ASSERT_TRUE(sb.set_property("dhcp.eth1.gateway", "192.168.60.1"));
        ASSERT_TRUE(sb.set_property("just.fits", longest));
        ASSERT_TRUE(sb.write(SYS_PROPERTY_DIR "/with.newline", "running\r\n"));
        ASSERT_TRUE(sb.write("/dev/outside", "secret"));
        struct Case {
            const char* name;
            std::string want;
        };
        const Case cases[] = {
            {"dhcp.eth1.gateway", "192.168.60.1"},
            {"just.fits", longest},
            {"with.newline", "running"},
            {"not.set", ""},
            {"../outside", ""},
            {"", ""},
        };
        for (const Case& c : cases) {
            // Four spare bytes prefilled with `#` expose any write past `SYS_PROPERTY_VALUE_MAX`.
            char value[SYS_PROPERTY_VALUE_MAX + 4];
            memset(value, '#', sizeof(value));
            // The return is the value's length, and unset, escaping and empty names all give 0 and
            // an empty string.
            EXPECT_EQ(__system_property_get(c.name, value), int(c.want.size())) << c.name;
            EXPECT_EQ(std::string(value), c.want) << c.name;
            EXPECT_EQ(value[SYS_PROPERTY_VALUE_MAX], '#') << c.name;
        }
        // A value longer than the platform holds comes cut to the platform's limit.
        ASSERT_TRUE(sb.write(SYS_PROPERTY_DIR "/too.long", longest + "xyz"));
        char value[SYS_PROPERTY_VALUE_MAX + 4];
        memset(value, '#', sizeof(value));
        // The stored value is 3 bytes too long, so only `SYS_PROPERTY_VALUE_MAX - 1` bytes come
        // back, leaving room for the terminator.
        EXPECT_EQ(__system_property_get("too.long", value), SYS_PROPERTY_VALUE_MAX - 1);
        EXPECT_EQ(std::string(value), longest);
    });
}

TEST(PlatformProperty, APropertyReadsTheSameWithAndWithoutThePlatformsCall)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.set_property("init.svc.pppd_modem", "running"));
        ASSERT_TRUE(sb.set_property("net.dns1", ""));
        // Files that no setprop writes: longer than the platform holds, a zero inside, a
        // line feed inside the platform's length and more after it.
        const std::string longest(SYS_PROPERTY_VALUE_MAX - 1, 'v');
        ASSERT_TRUE(sb.write(SYS_PROPERTY_DIR "/too.long", longest + "xyz"));
        ASSERT_TRUE(sb.write(SYS_PROPERTY_DIR "/with.zero", std::string("ab\0cd\n", 6)));
        ASSERT_TRUE(sb.write(SYS_PROPERTY_DIR "/cut.line", longest.substr(1) + "\nxyz"));
        std::string probe = VSIM_PROPERTY_PROBE;
        // Built with AddressSanitizer, the probe would refuse a library loaded before its runtime.
        std::string preload =
            std::string("ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=") + VSIM_PRELOAD + " ";
        struct Case {
            std::string args;
            std::string want;
        };
        const Case cases[] = {
            {" init.svc.pppd_modem stopped", " 7 [running]\n"},
            {" net.dns1 8.8.8.8", " 7 [8.8.8.8]\n"},
            {" dhcp.usb0.mask none", " 4 [none]\n"},
            {" ../../etc/hostname none", " 4 [none]\n"},
            {" too.long none", " 91 [" + longest + "]\n"},
            {" with.zero none", " 2 [ab]\n"},
            {" cut.line none", " 90 [" + longest.substr(1) + "]\n"},
        };
        for (const Case& c : cases) {
            // Each case is expected to print tag `store` when read from the store and `call` when
            // read through the preloaded call.
            EXPECT_EQ(run(probe + c.args), std::string("store") + c.want) << c.args;
            EXPECT_EQ(run(preload + probe + c.args), std::string("call") + c.want) << c.args;
        }
    });
}
