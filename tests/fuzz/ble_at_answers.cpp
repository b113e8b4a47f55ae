// The Bluetooth module's answers to the driver's AT commands at start-up (MAC, version,
// name, features, advertisement), as a module that hands over the input's bytes, 20 a
// read, whatever the driver asked. What the answers may do is narrow: the status files
// hold one MAC text ("xx:xx:xx:xx:xx:xx", lower-case hexadecimal) and at most one
// answer's version text; every command the driver writes is one line of printable text that ends in
// CR LF, and the name it sets is that MAC text or the vendor's fixed form.

#include <ctype.h>
#include <linux/i2c.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FuzzBus.h"
#include "FuzzI2c.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "sys_rf_ble.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char DEVICE[] = "/dev/i2c-1";
const size_t CHUNK = 20;
const size_t INPUT_LIMIT = 4096;

const uint8_t* g_reads = nullptr;
size_t g_left = 0;
uint8_t g_reg = 0;
std::string g_written;

int module(i2c_rdwr_ioctl_data* rdwr)
{
    for (unsigned i = 0; i < rdwr->nmsgs; i++) {
        i2c_msg& m = rdwr->msgs[i];
        if (!(m.flags & I2C_M_RD)) {
            if (m.len > 0) {
                g_reg = m.buf[0];
                if (g_reg == BLE_REG_WRITE)
                    g_written.append(reinterpret_cast<const char*>(m.buf + 1), m.len - 1);
            }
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

// The jail's files are this process's own: read and removed as they are.
std::string read_file(const char* path)
{
    std::string text;
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

bool mac_text(const std::string& t)
{
    if (t.size() != 17)
        return false;
    for (size_t i = 0; i < t.size(); i++) {
        bool colon = i % 3 == 2;
        char c = t[i];
        if (colon ? c != ':' : !(isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzBus::start();
    FuzzI2c::attach(DEVICE, module, "ble_at_answers");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INPUT_LIMIT)
        return -1;
    FuzzPlatform::Input input;
    unlink("/var/etc/bt_mac");
    unlink("/var/etc/bt.txt");
    g_reads = data;
    g_left = size;
    g_written.clear();
    sys_rf_ble ble;
    if (ble.start() != 0)
        FuzzPlatform::fail("ble_at_answers: the module was not found\n");
    g_left = 0;
    ble.stop();

    std::string mac = read_file("/var/etc/bt_mac");
    if (!mac.empty() && !mac_text(mac))
        FuzzPlatform::fail("ble_at_answers: bt_mac holds [%s]\n", mac.c_str());
    std::string version = read_file("/var/etc/bt.txt");
    if (version.size() > 64)
        FuzzPlatform::fail("ble_at_answers: bt.txt holds %zu bytes, more than one answer\n", version.size());
    if (ble.m_vendor != 0 && ble.m_vendor != 1)
        FuzzPlatform::fail("ble_at_answers: vendor %d\n", ble.m_vendor);

    size_t at = 0;
    while (at < g_written.size()) {
        size_t end = g_written.find("\r\n", at);
        if (end == std::string::npos)
            FuzzPlatform::fail("ble_at_answers: a command without its line end\n");
        std::string line = g_written.substr(at, end - at);
        for (char c : line)
            if (!isprint(static_cast<unsigned char>(c)))
                FuzzPlatform::fail("ble_at_answers: a command with byte %02X\n", uint8_t(c));
        if (line.rfind("AT+", 0) != 0)
            FuzzPlatform::fail("ble_at_answers: [%s] is no AT command\n", line.c_str());
        if (line.rfind("AT+SSID=", 0) == 0 && ble.m_vendor == 0 && !mac_text(line.substr(8)))
            FuzzPlatform::fail("ble_at_answers: the name set is [%s]\n", line.c_str());
        at = end + 2;
    }
    for (const vsim::BusMessage& m : FuzzBus::take())
        FuzzPlatform::fail("ble_at_answers: start-up posted %s %s\n", m.method.c_str(), m.path.c_str());
    return 0;
}
