// The bytes of the MCU's serial line, fed to a fresh link object in the chunks a port
// read could give (1 to 256 bytes, split where the input says) through the reader's
// own pass: buffer, resynchronisation and one decoder run per chunk, then passes
// without new bytes while a frame waits, as the reader loop makes them.
//
// Input: byte 0 bit 0 chooses the variant (0 standard, 1 door station); byte 1 is the
// largest chunk (0 for 256); byte 2 seeds the chunk sizes (0: all of the largest size);
// the rest is the line. Every request the decoders post goes to a known path of their
// variant with a params document.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "FuzzBus.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "dxml.h"
#include "sys_board.h"
#include "sys_uart.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const int READ_MAX = 256;
// A full buffer of the shortest frames, and then some.
const int IDLE_PASSES_MAX = MCU_RX_FIFO / MCU_FRAME_EXTRA + 16;

const char* const STANDARD_PATHS[] = {"/ui/key/mcu", "/ui/mcu/adc", "/ui/mcu/eio", "/security/io",
                                      "/ui/security/io", "/exApp/io"};
const char* const W350_PATHS[] = {"/ui/w350/key", "/ui/w350/btn", "/ui/w350/keyCall", "/ui/w350/ekey",
                                  "/ui/w350/adc", "/ui/w350/eio", "/ui/ir/detect", "/ui/w350/card"};

template <size_t N> bool known(const std::string& path, const char* const (&paths)[N])
{
    for (const char* p : paths)
        if (path == p)
            return true;
    return false;
}

void check_post(const vsim::BusMessage& m, bool w350)
{
    bool ok = w350 ? known(m.path, W350_PATHS) : known(m.path, STANDARD_PATHS);
    if (m.method != "POST" || !ok)
        FuzzPlatform::fail("mcu_stream: %s %s from the %s decoder\n", m.method.c_str(), m.path.c_str(),
                           w350 ? "door-station" : "standard");
    if (m.path == "/ui/ir/detect")
        return;
    dxml doc(m.body.c_str());
    if (doc.getText("/params") == nullptr)
        FuzzPlatform::fail("mcu_stream: %s without a params document: [%s]\n", m.path.c_str(), m.body.c_str());
    if (m.path == "/ui/w350/key") {
        const char* key = doc.getText("/params/data", "");
        if (strlen(key) != 1 || strchr(sys_uart::key_table, key[0]) == nullptr)
            FuzzPlatform::fail("mcu_stream: key [%s] is not on the keypad\n", key);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzBus::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return -1;
    FuzzPlatform::Input input;
    bool w350 = data[0] & 1;
    sys_mode = w350 ? SYS_PANEL : SYS_NORMAL;
    int largest = data[1] == 0 ? READ_MAX : data[1];
    uint32_t state = data[2];

    sys_uart link;
    for (size_t at = 3; at < size;) {
        int chunk = largest;
        if (state != 0) {
            // xorshift: a steady, input-chosen sequence of sizes.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            chunk = 1 + int(state % uint32_t(largest));
        }
        if (size_t(chunk) > size - at)
            chunk = int(size - at);
        link.receive(data + at, chunk);
        at += size_t(chunk);
    }
    for (int i = 0; i < IDLE_PASSES_MAX && link.frame_pending(); i++)
        link.receive(nullptr, 0);
    if (link.frame_pending())
        FuzzPlatform::fail("mcu_stream: a frame still waits after %d passes without input\n", IDLE_PASSES_MAX);

    for (const vsim::BusMessage& m : FuzzBus::take())
        check_post(m, w350);
    return 0;
}
