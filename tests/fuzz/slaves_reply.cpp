// A slave board's reply as the RS485 port delivers it: the bytes of the bus collected
// read by read, as the boards' exchange does, until the reply is decided or the reads
// run out. An accepted reply must be the frame that was awaited, checked here on its
// own, after nothing but sound frames of other exchanges, and no more payload than the
// caller's buffer holds may reach it.
//
// Input: byte 0 is the board address awaited, byte 1 the command, byte 2 the caller's
// buffer size, byte 3 seeds the read sizes (0: every read takes what the port offers);
// the rest is the bus.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "__slaves.h"

namespace {

const int HEAD = 4;
const uint8_t SYNC1 = 0xAF, SYNC2 = 0xD0, REPLY = 1;

// The length of the sound frame at the head of the bus, 0 when there is none whole.
size_t sound_frame(const uint8_t* bus, size_t n)
{
    if (n < 7 || bus[0] != SYNC1 || bus[1] != SYNC2)
        return 0;
    size_t length = bus[2];
    if (length < 7 || length > SLAVES_REPLY_MAX || length > n)
        return 0;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < length; i++)
        sum = uint8_t(sum + bus[i]);
    return sum == bus[length - 1] ? length : 0;
}

// What the reply must be when take() accepted it: the first frame of the bus that is
// not a sound frame of another exchange.
void check_accepted(const uint8_t* bus, size_t n, int addr, uint8_t cmd, const uint8_t* buffer, int size, int rc)
{
    for (size_t length; (length = sound_frame(bus, n)) != 0 &&
                        !(bus[3] == cmd && bus[4] == uint8_t(addr) && bus[5] == REPLY);) {
        bus += length;
        n -= length;
    }
    if (n < 7 || bus[0] != SYNC1 || bus[1] != SYNC2 || bus[3] != cmd || bus[4] != uint8_t(addr) || bus[5] != REPLY)
        abort();
    size_t length = bus[2];
    if (length < 7 || length > SLAVES_REPLY_MAX || length > n)
        abort();
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < length; i++)
        sum = uint8_t(sum + bus[i]);
    if (sum != bus[length - 1])
        abort();
    int payload = int(length) - 7;
    if (rc != (payload < size ? payload : size))
        abort();
    if (rc > 0 && memcmp(buffer, bus + 6, size_t(rc)) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HEAD)
        return 0;
    int addr = data[0];
    uint8_t cmd = data[1];
    int want = data[2];
    uint32_t seed = data[3];
    const uint8_t* bus = data + HEAD;
    size_t n = size - HEAD;

    // Exactly as large as the caller says, so that a byte too many is seen.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[want > 0 ? want : 1]);
    slaves_reply_t reply;
    reply.have = 0;
    size_t at = 0;
    int rc = __slaves::RX_MORE;
    for (int read = 0; read < SLAVES_READS && rc == __slaves::RX_MORE; read++) {
        // A read asks for what the reply buffer still holds and gets what came so far.
        size_t ask = size_t(SLAVES_REPLY_MAX - reply.have);
        size_t got = n - at < ask ? n - at : ask;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            got = got == 0 ? 0 : (seed >> 16) % (got + 1);
        }
        rc = __slaves::take(&reply, bus + at, int(got), addr, cmd, want > 0 ? buffer.get() : nullptr,
                            uint8_t(want));
        at += got;
        if (reply.have < 0 || reply.have > SLAVES_REPLY_MAX)
            abort();
    }
    if (rc >= 0)
        check_accepted(bus, at, addr, cmd, buffer.get(), want, rc);
    else if (rc != __slaves::RX_FAILED && rc != __slaves::RX_MORE)
        abort();
    return 0;
}
