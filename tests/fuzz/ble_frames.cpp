// What the Bluetooth module delivers as the driver's passes take it: chunks of any
// length (a count register of one byte), binary frames with any length field, code and
// check byte, split or run together, and text among them. Every pass also sends what
// the card numbers queued for the Wiegand output.
//
// Input: a sequence of chunks, each a length byte and that many bytes (cut short by
// the end of the input). The only posts allowed are card numbers and unlock requests.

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
#include "sys_rfic.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char DEVICE[] = "/dev/i2c-1";
const int MAX_PASSES = 64;

const uint8_t* g_in = nullptr;
size_t g_left = 0;
size_t g_chunk = 0;  // bytes of the current chunk still waiting
uint8_t g_reg = 0;

// The module: the count register opens the next chunk of the input when the last one
// has been read, the read register hands over its bytes.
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
            if (g_chunk == 0 && g_left > 0) {
                g_chunk = *g_in++;
                g_left--;
                if (g_chunk > g_left)
                    g_chunk = g_left;
            }
            m.buf[0] = uint8_t(g_chunk);
        } else if (g_reg == BLE_REG_READ) {
            size_t n = m.len < g_chunk ? m.len : g_chunk;
            memcpy(m.buf, g_in, n);
            g_in += n;
            g_left -= n;
            g_chunk -= n;
        }
    }
    return int(rdwr->nmsgs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzBus::start();
    FuzzI2c::attach(DEVICE, module, "ble_frames");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzPlatform::Input input;
    // The driver the manager hands its Wiegand numbers to, a newer module in mode 1.
    rf_reader.mode(CARD_MODE_FULL_CARD_NO);
    rf_reader.wiegand_output_bits(WIEGAND_BITS_34);
    rf_ble.m_i2c.open(DEVICE);
    rf_ble.m_i2c.addr(BLE_I2C_ADDR);
    rf_ble.m_used = 1;
    rf_ble.m_new_version = true;
    rf_ble.m_rx.flush();
    rf_ble.m_tx.flush();
    rf_ble.new_challenge();
    g_in = data;
    g_left = size;
    g_chunk = 0;
    for (int i = 0; i < MAX_PASSES && (g_left > 0 || rf_ble.m_tx.used() > 0); i++)
        rf_ble.process();
    g_left = 0;
    g_chunk = 0;

    for (const vsim::BusMessage& m : FuzzBus::take())
        if (m.method != "POST" || (m.path != "/ui/w350/card" && m.path != "/ui/w350/unlock"))
            FuzzPlatform::fail("ble_frames: %s %s [%s]\n", m.method.c_str(), m.path.c_str(), m.body.c_str());
    return 0;
}
