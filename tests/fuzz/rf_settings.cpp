// The card settings file "/vesko/cfg/sys_secret.xml" as the manager loads it on a
// reload, and its site key as the Mifare paths convert it: any text, safely; the key
// is held within its buffer and converts to 16 bytes or fails.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "rf_hex.h"
#include "sys_rfic.h"

namespace {
const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzPlatform::Input input;
    if (!FuzzJail::write("/vesko/cfg/sys_secret.xml", std::string(reinterpret_cast<const char*>(data), size)))
        FuzzPlatform::fail("rf_settings: cannot write the settings file\n");
    sys_rfic r;
    r.load();
    rfic_settings_t s = r.settings();
    size_t key_len = strnlen(s.key, sizeof(s.key));
    if (key_len == sizeof(s.key))
        FuzzPlatform::fail("rf_settings: the key has no terminator\n");
    uint8_t key[16];
    int n = 0;
    if (string_to_hex(s.key, key, &n, sizeof(key)) == 0 && size_t(n) != key_len / 2)
        FuzzPlatform::fail("rf_settings: %d key bytes from %zu characters\n", n, key_len);
    return 0;
}
