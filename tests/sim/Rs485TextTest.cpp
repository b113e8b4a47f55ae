// The RS485 bus's bytes as the trace shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EacProto.h"
#include "ExioProto.h"
#include "Rs485Proto.h"
#include "Rs485Text.h"

using namespace vsim::rs485;
using vsim::Rs485Text;

// Each case hands Rs485Text::describe one frame and the side that sent it. The text names the
// command and board and decodes a payload it knows. It adds a note for a wrong checksum or for a
// direction byte that does not match the sender. Input too short to be a frame is shown as its
// byte count and hex.
TEST(Rs485Text, FramesAndWhatIsWrongWithThem)
{
    typedef std::vector<uint8_t> Bytes;
    Bytes bad_sum = frame(CMD_IO, 1, REPLY, {0, 1, 0, 0});
    // Inverting every bit of the final byte makes sure it differs from what frame() built, so
    // describe still decodes the inputs but adds the bad-checksum note.
    bad_sum.back() ^= 0xFF;
    // In the interrupt cases, 0x1D has bits 0, 2, 3 and 4 set and yields four names in bit order.
    // (1 << 40) | 2 gives bit 1's name and shows the unnamed bit 40 by its number.
    struct Case {
        bool from_terminal;
        Bytes bytes;
        const char* text;
    } cases[] = {
        {true, {0xAF, 0xD0, 0x07, 0x20, 0x01, 0x00, 0xA7}, "CMD_IO board 1"},
        {false, {0xAF, 0xD0, 0x0B, 0x20, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0xAD}, "CMD_IO board 1: inputs 0 1 0 0"},
        {false, frame(CMD_INT, 0, REPLY, le64_bytes(0)), "CMD_INT board 0: nothing"},
        {false, frame(CMD_INT, 2, REPLY, le64_bytes(0x1D)),
         "CMD_INT board 2: handset up, unlock button, call button, input changed"},
        {false, frame(CMD_INT, 3, REPLY, le64_bytes(uint64_t(1) << 40 | 2)), "CMD_INT board 3: handset down, bit 40"},
        {false, frame(CMD_RING, 0, REPLY, {1}), "CMD_RING board 0: done"},
        {true, frame(CMD_HOOTER, 1, REQUEST, {1}), "CMD_HOOTER board 1: on"},
        {true, frame(CMD_HOOTER, 1, REQUEST, {0}), "CMD_HOOTER board 1: off"},
        {true, frame(CMD_HOOTER, 1, REQUEST, {7}), "CMD_HOOTER board 1: on (7)"},
        {false, frame(CMD_IO, 1, REPLY, {1, 2}), "CMD_IO board 1: 01 02"},
        {true, frame(99, 5, REQUEST, {}), "command 99 board 5"},
        {false, bad_sum, "CMD_IO board 1: inputs 0 1 0 0 (bad checksum)"},
        {false, frame(CMD_IO, 1, REQUEST, {}), "CMD_IO board 1 (a request's direction byte: an echo?)"},
        {true, frame(CMD_IO, 1, REPLY, {}), "CMD_IO board 1 (a reply's direction byte)"},
        {true, {0x55}, "not a frame: 1 byte 55"},
        {false, {0xAF, 0xD0, 0x0B, 0x20}, "not a frame: 4 bytes AF D0 0B 20"},
        {false, {}, "not a frame: 0 bytes"},
    };
    // A two-byte CMD_IO reply, where the inputs case has four bytes, falls back to hex. A hooter
    // value other than 0 or 1 reads as on, with the raw value in brackets.
    for (const Case& c : cases)
        EXPECT_EQ(Rs485Text::describe(c.from_terminal, c.bytes), c.text);
}

// The extended-IO units' and the lock board's frames on the same bus.
TEST(Rs485Text, ExtendedIoAndLockBoardFrames)
{
    typedef std::vector<uint8_t> Bytes;
    namespace exio = vsim::exio;
    namespace eac = vsim::eac;
    // The last zone is 255, and the report prints it in decimal like the rest.
    uint8_t zones[exio::ZONES] = {0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255};
    Bytes bad_sum = exio::query();
    bad_sum.back() ^= 1;
    Bytes bad_check = eac::frame(eac::LOCK, {0, 1});
    // The same one-bit corruption on a lock-board frame is reported as a bad check byte rather
    // than a bad checksum.
    bad_check.back() ^= 1;
    struct Case {
        Bytes bytes;
        const char* text;
    } cases[] = {
        {exio::query(), "extended-IO query, bus 1 address 2"},
        {exio::alarm(2, zones),
         "extended-IO alarm report, main unit (address 2): zones 0 1 2 0 0 0 0 0 0 0 0 0 0 0 0 255"},
        {exio::alarm(3, zones),
         "extended-IO alarm report, extension unit (address 3): zones 0 1 2 0 0 0 0 0 0 0 0 0 0 0 0 255"},
        {bad_sum, "extended-IO query, bus 1 address 2 (bad checksum)"},
        {eac::frame(eac::LOCK, {0, 1}), "lock board EACC_LOCK channel 0 on"},
        {eac::frame(eac::LOCK, {1, 0}), "lock board EACC_LOCK channel 1 off"},
        {eac::frame(eac::LOCK, {1, 9}), "lock board EACC_LOCK channel 1 on (9)"},
        {eac::frame(eac::QUERY, {}), "lock board EACC_QUERY"},
        {eac::frame(eac::QUERY, {1, 0}), "lock board EACC_QUERY: channel 0 on, channel 1 off"},
        {eac::frame(9, {7}), "lock board command 9: 07"},
        {bad_check, "lock board EACC_LOCK channel 0 on (bad check byte)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rs485Text::describe(true, c.bytes), c.text);
}
