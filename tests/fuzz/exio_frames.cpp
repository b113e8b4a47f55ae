// The bytes the RS485 bus delivers to the extended-IO parser, in the blocks that the
// receive thread or the MCU's frames could hand over (split where the input says), to
// a fresh parser. Every report it posts goes to the security application's endpoint
// (or the external application's, with the configuration's switch) with "mcu" 1, for
// the extension unit "orcomm/ex" 1, and sixteen zone values of one byte each; no
// report comes without an alarm frame behind it, and never more reports than frames.
//
// Input: byte 0 bit 0 sets the external-IO switch; byte 1 is the largest block (0 for
// 255); byte 2 seeds the block sizes (0: all of the largest size); the rest is the bus.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "FuzzBus.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__sys.h"
#include "__sys_aio.h"
#include "dxml.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const int BLOCK_MAX = 255;

// Alarm frames that the bytes could hold: a sync followed by the alarm command where a
// frame's command lies. Each report needs one, wherever the blocks cut.
size_t alarm_frames(const uint8_t* p, size_t n)
{
    size_t count = 0;
    for (size_t i = 0; i + EXIO_ALARM_MIN <= n; i++)
        if (p[i] == EXIO_SYNC1 && p[i + 1] == EXIO_SYNC2 && p[i + EXIO_COMMAND_AT] == (EXIO_ALARM >> 8) &&
            p[i + EXIO_COMMAND_AT + 1] == (EXIO_ALARM & 0xFF))
            count++;
    return count;
}

void check_post(const vsim::BusMessage& m, bool eio)
{
    const char* path = eio ? "/exApp/io" : "/security/io";
    if (m.method != "POST" || m.path != path)
        FuzzPlatform::fail("exio_frames: %s %s, not POST %s\n", m.method.c_str(), m.path.c_str(), path);
    dxml doc(m.body.c_str());
    if (doc.getInt("/params/mcu", 0) != 1)
        FuzzPlatform::fail("exio_frames: a report without mcu 1: [%s]\n", m.body.c_str());
    int ex = doc.getInt("/params/orcomm/ex", 0);
    if (ex != 0 && ex != 1)
        FuzzPlatform::fail("exio_frames: orcomm/ex %d\n", ex);
    for (int i = 0; i < EXIO_ZONES; i++) {
        char key[32];
        snprintf(key, sizeof(key), "/params/io%d", i);
        int v = doc.getInt(key, -1);
        if (v < 0 || v > 255)
            FuzzPlatform::fail("exio_frames: io%d is %d: [%s]\n", i, v, m.body.c_str());
    }
}

}  // namespace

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
    bool eio = data[0] & 1;
    sys.m_eIO = eio ? 1 : 0;
    int largest = data[1] == 0 ? BLOCK_MAX : data[1];
    uint32_t state = data[2];
    const uint8_t* bus = data + 3;
    size_t n = size - 3;

    __sys_aio aio;
    for (size_t at = 0; at < n;) {
        int block = largest;
        if (state != 0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            block = 1 + int(state % uint32_t(largest));
        }
        if (size_t(block) > n - at)
            block = int(n - at);
        aio.rx(bus + at, block);
        at += size_t(block);
    }
    std::vector<vsim::BusMessage> posted = FuzzBus::take();
    size_t frames = alarm_frames(bus, n);
    if (posted.size() > frames)
        FuzzPlatform::fail("exio_frames: %zu reports from %zu alarm frames\n", posted.size(), frames);
    for (const vsim::BusMessage& m : posted)
        check_post(m, eio);
    return 0;
}
