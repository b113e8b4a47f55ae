// The PN512 chip's side of the bus as the driver reads it: every register read of one
// polling pass (interrupt and error flags, FIFO level, last bits, FIFO bytes, Status2,
// VersionReg) takes the next input byte, so the answers of cards (ATQA, anticollision,
// SAK, ATS, SL3 authentication and read answers, ATQB, type B identifiers) and the
// chip's own flags come from the input, and so do levels a real FIFO cannot have.
//
// Input: byte 0 chooses the card settings: bit 0 the site key on (Mifare Classic and
// SL3 paths), bit 1 mode 1, bit 2 decimal display; the rest are the register reads in
// order (0x00 once they run out). Every post goes to "/ui/w350/card" with a number.

#include <fcntl.h>
#include <linux/i2c.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzBus.h"
#include "FuzzI2c.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "dxml.h"
#include "sys_rf_pn512.h"
#include "sys_rfic.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char DEVICE[] = "/dev/i2c-1";

const uint8_t* g_reads = nullptr;
size_t g_left = 0;

int chip(i2c_rdwr_ioctl_data* rdwr)
{
    for (unsigned i = 0; i < rdwr->nmsgs; i++) {
        i2c_msg& m = rdwr->msgs[i];
        if (!(m.flags & I2C_M_RD))
            continue;
        for (unsigned j = 0; j < m.len; j++) {
            m.buf[j] = g_left ? *g_reads : 0x00;
            if (g_left) {
                g_reads++;
                g_left--;
            }
        }
    }
    return int(rdwr->nmsgs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzBus::start();
    FuzzI2c::attach(DEVICE, chip, "pn512_answers");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return -1;
    FuzzPlatform::Input input;
    rf_reader.secret(data[0] & 1 ? SECRET_GENERIC : SECRET_NONE);
    rf_reader.mode(data[0] >> 1 & 1);
    rf_reader.display(data[0] >> 2 & 1);
    rf_reader.sector(2);
    rf_reader.block(1);
    rf_reader.key("A0B1C2D3E4F5061728394A5B6C7D8E9F");
    g_reads = data + 1;
    g_left = size - 1;
    sys_rf_pn512 drv;
    drv.m_i2c.open(DEVICE);
    drv.m_i2c.addr(PN512_I2C_ADDR);
    drv.m_haved = 1;
    drv.process();
    drv.process();
    g_left = 0;

    for (const vsim::BusMessage& m : FuzzBus::take()) {
        dxml doc(m.body.c_str());
        const char* number = doc.getText("/params/data");
        const char* b = doc.getText("/params/datab");
        if (m.method != "POST" || m.path != "/ui/w350/card" || (number == nullptr) == (b == nullptr))
            FuzzPlatform::fail("pn512_answers: %s %s [%s]\n", m.method.c_str(), m.path.c_str(), m.body.c_str());
    }
    return 0;
}
