// The Bluetooth module's text messages as the driver takes them: the first chunk is a
// message from a phone, and every later read of the module hands over the input's
// next bytes, 20 at a time (the continuation of a key answer), so the key answer's
// fields, room, key and lengths all come from the input, none of them terminated.
//
// Input: byte 0 is the first chunk's length (mod 128), then that chunk, then the bytes
// of the later reads. The only posts a message may cause are unlock requests.

#include <linux/i2c.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzBus.h"
#include "FuzzI2c.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "sys_rf_ble.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char DEVICE[] = "/dev/i2c-1";
const size_t CHUNK = 20;
const uint8_t FIRST_MAX = 128;

const uint8_t* g_reads = nullptr;
size_t g_left = 0;
uint8_t g_reg = 0;

// The module: its count register tells up to 20 of the bytes left, its read register
// hands them over.
int module(i2c_rdwr_ioctl_data* rdwr)
{
    for (unsigned i = 0; i < rdwr->nmsgs; i++) {
        i2c_msg& m = rdwr->msgs[i];
        if (!(m.flags & I2C_M_RD)) {
            if (m.len > 0)
                g_reg = m.buf[0];
            continue;
        }
        memset(m.buf, 0, m.len);
        if (g_reg == BLE_REG_ID) {
            m.buf[0] = BLE_ID;
        } else if (g_reg == BLE_REG_COUNT) {
            m.buf[0] = uint8_t(g_left < CHUNK ? g_left : CHUNK);
        } else if (g_reg == BLE_REG_READ) {
            size_t n = m.len < g_left ? m.len : g_left;
            memcpy(m.buf, g_reads, n);
            g_reads += n;
            g_left -= n;
        }
    }
    return int(rdwr->nmsgs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzBus::start();
    FuzzI2c::attach(DEVICE, module, "ble_texts");
    std::string keys;
    for (int j = 0; j < BLE_KEYS; j++)
        keys += std::string(BLE_KEY_LEN, char('a' + j)) + "\n";
    if (!FuzzJail::write(BLE_KEYS_FILE, keys))
        FuzzPlatform::fail("ble_texts: cannot write %s\n", BLE_KEYS_FILE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return -1;
    size_t first = data[0] % FIRST_MAX;
    if (first > size - 1)
        first = size - 1;
    FuzzPlatform::Input input;
    static sys_rf_ble ble;
    static bool loaded = ble.load_keys(BLE_KEYS_FILE) == BLE_KEYS;
    if (!loaded)
        FuzzPlatform::fail("ble_texts: the key table was not taken\n");
    ble.m_i2c.open(DEVICE);
    ble.m_i2c.addr(BLE_I2C_ADDR);
    ble.new_challenge();
    g_reads = data + 1 + first;
    g_left = size - 1 - first;
    ble.do_cmd(data + 1, int(first));
    g_left = 0;

    for (const vsim::BusMessage& m : FuzzBus::take())
        if (m.method != "POST" || m.path != "/ui/w350/unlock")
            FuzzPlatform::fail("ble_texts: %s %s [%s]\n", m.method.c_str(), m.path.c_str(), m.body.c_str());
    return 0;
}
