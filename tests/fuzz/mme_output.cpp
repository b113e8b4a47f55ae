// What the power-line bridge tool prints for "version", as the daemon reads it for the
// bridge's MAC: a MAC read is a text of the output without blanks or line ends, and
// fits its buffer; the set commands that follow run only with a MAC
// text from the tool, and no command line they form can carry anything of the output
// but that MAC.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "vesko_mme.h"
#include "vesko_text.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char NEW_MAC[] = "02:11:22:33:44:55";
const char NEW_NMK[] = "00112233445566778899AABBCCDDEEFF";

void check_set(const char* op, const char* value, const char* mac, int got)
{
    std::vector<std::string> commands = FuzzPlatform::commands();
    // The version query, then the set command when the tool gave a MAC text.
    size_t expected = got == 0 ? (vesko_text_is_mac(mac) ? 2 : 1) : 1;
    if (commands.size() != expected)
        FuzzPlatform::fail("mme_output: %s ran %zu commands for mac [%s]\n", op, commands.size(), got == 0 ? mac : "");
    if (expected == 2) {
        std::string want = std::string(MME_TOOL " eth0 ") + mac + " " + op + " " + value;
        if (commands[1] != want)
            FuzzPlatform::fail("mme_output: ran [%s]\n", commands[1].c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string output(reinterpret_cast<const char*>(data), size);
    FuzzPlatform::set_tool_output(output);
    char mac[MME_MAC_SIZE];
    int got;
    {
        FuzzPlatform::Input input;
        memset(mac, 0x5A, sizeof(mac));
        got = mme_get_mac(mac);
        if (got != 0 && got != -1)
            FuzzPlatform::fail("mme_output: mme_get_mac gave %d\n", got);
        if (got == 0) {
            size_t n = strnlen(mac, sizeof(mac));
            if (n == 0 || n == sizeof(mac) || strpbrk(mac, " \r\n") != nullptr)
                FuzzPlatform::fail("mme_output: MAC text [%.*s]\n", int(n), mac);
            if (output.find("Get") == std::string::npos || output.find(mac) == std::string::npos)
                FuzzPlatform::fail("mme_output: [%s] is not in the output\n", mac);
        }
    }
    const std::pair<const char*, const char*> sets[] = {{"set_mac", NEW_MAC}, {"set_nmk", NEW_NMK}};
    for (const auto& s : sets) {
        FuzzPlatform::Input input;
        int rc = mme_set(s.first, s.second);
        int want = got != 0 ? -2 : (vesko_text_is_mac(mac) ? 0 : -3);
        if (rc != want)
            FuzzPlatform::fail("mme_output: mme_set %s gave %d where %d was due\n", s.first, rc, want);
        check_set(s.first, s.second, mac, got);
    }
    return 0;
}
