// The phone key table as the Bluetooth driver loads it: the input is the file. The
// table is taken whole or not at all (20 entries, or none and no phone can unlock), and
// never from a file with fewer than 20 runs of 16 letters and digits.

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "sys_rf_ble.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char TABLE[] = "/vesko/cfg/ble_keys_fuzz.txt";
const size_t INPUT_LIMIT = 8192;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INPUT_LIMIT)
        return -1;
    FuzzPlatform::Input input;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!FuzzJail::write(TABLE, text))
        FuzzPlatform::fail("ble_key_table: cannot write the table\n");
    static sys_rf_ble ble;
    int n = ble.load_keys(TABLE);
    if (n != -1 && n != BLE_KEYS)
        FuzzPlatform::fail("ble_key_table: %d entries taken\n", n);
    int runs = 0, run = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && isalnum(data[i])) {
            run++;
            continue;
        }
        runs += run == BLE_KEY_LEN;
        run = 0;
    }
    if (n == BLE_KEYS && runs < BLE_KEYS)
        FuzzPlatform::fail("ble_key_table: a table taken from %d entries\n", runs);
    return 0;
}
