// The Bluetooth module emulator on its own: what it takes and what it refuses, its
// chunks, the Wiegand frames it records, and the trace's lines for them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BleEmu.h"
#include "BlePhone.h"
#include "BleProto.h"
#include "BleText.h"

namespace {

using vsim::BleEmu;
namespace ble = vsim::ble;

// What the host does: a write to the write register, and a chunk read.
void host_write(BleEmu& m, const std::vector<uint8_t>& bytes)
{
    // A host write is the write register's number followed by the bytes, given to the emulator as
    // one bus write.
    std::vector<uint8_t> w = {ble::REG_WRITE};
    w.insert(w.end(), bytes.begin(), bytes.end());
    m.write(w.data(), int(w.size()));
}

void host_write(BleEmu& m, const std::string& text)
{
    host_write(m, std::vector<uint8_t>(text.begin(), text.end()));
}

// Selects the count register and reads one byte, then reads exactly that many bytes from the read
// register. A count of 0 skips the second read and returns "". Because the count is one byte, one
// call yields at most 255 bytes.
std::string host_read(BleEmu& m)
{
    uint8_t reg = ble::REG_COUNT;
    uint8_t count = 0;
    m.write(&reg, 1);
    m.read(&count, 1);
    if (count == 0)
        return "";
    reg = ble::REG_READ;
    std::vector<uint8_t> buf(count);
    m.write(&reg, 1);
    m.read(buf.data(), count);
    return std::string(buf.begin(), buf.end());
}

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Wraps a payload in a CARD_OUTPUT frame; written by the host, it makes the emulator record a
// Wiegand frame, as WiegandFrames shows.
std::vector<uint8_t> output(const std::vector<uint8_t>& payload)
{
    return ble::frame(ble::CARD_OUTPUT, payload);
}

}  // namespace

TEST(BleEmu, AnswersTheHost)
{
    BleEmu m;
    // Reading a register takes two steps: a one-byte write selects it, then a read returns its
    // value.
    uint8_t reg = ble::REG_ID, id = 0;
    m.write(&reg, 1);
    m.read(&id, 1);
    EXPECT_EQ(id, ble::ID);
    host_write(m, ble::AT_MAC);
    EXPECT_EQ(host_read(m), "MAC=C8:47:8C:10:2A:5E\r\n");
    // The SSID set here is the one the following query returns, so the emulator keeps state
    // between commands.
    host_write(m, "AT+SSID=door-1\r\n");
    EXPECT_EQ(host_read(m), "OK\r\n");
    host_write(m, ble::AT_SSID_QUERY);
    EXPECT_EQ(host_read(m), "SSID=door-1\r\n");
    host_write(m, "AT+ADV=013D9B41C6A2F84E07955C1E6B08D2A7F400010000B8c8:47:8c:10:2a:5e\r\n");
    EXPECT_EQ(host_read(m), ble::ANSWER_ADV_BROADCAST);
    // With no features, AT_FUN is answered with ANSWER_ERROR yet not counted among rejects: an
    // error answer is a reply, not a refusal.
    m.set_firmware("BLE-1.0", "");
    host_write(m, ble::AT_FUN);
    EXPECT_EQ(host_read(m), ble::ANSWER_ERROR);
    EXPECT_TRUE(m.rejects().entries().empty());

    // A phone's write longer than the count register can tell comes in parts.
    m.from_phone(std::vector<uint8_t>(300, 'x'));
    // The 300 bytes arrive as 255, the most a one-byte count can report, then the remaining 45,
    // then nothing.
    EXPECT_EQ(host_read(m).size(), 255u);
    EXPECT_EQ(host_read(m).size(), 45u);
    EXPECT_EQ(host_read(m), "");
}

// Each case uses a fresh emulator with firmware BLE-4.2 and its own features, and must leave
// exactly one reject and no Wiegand frame. Refused writes include a bad check byte, a length field
// that disagrees with the write, a width other than 26 or 34, and a byte count that does not fit
// the width.
TEST(BleEmu, RefusesWhatTheModuleDoesNotTake)
{
    const std::string adv = "013D9B41C6A2F84E07955C1E6B08D2A7F400010000B8c8:47:8c:10:2a:5e";
    struct Case {
        const char* name;
        const char* features;
        std::vector<uint8_t> write;  // to the write register, or whole when raw
        bool raw;
    } cases[] = {
        {"a write to another register", "FUN=ibeacon", {0x20, 1, 2}, true},
        {"an AT line without CR LF", "FUN=ibeacon", {'A', 'T', '+', 'V', '?'}, false},
        {"an unknown AT line", "FUN=ibeacon", {'A', 'T', '+', 'X', '\r', '\n'}, false},
        {"an advertisement without iBeacon", "FUN=wiegand", bytes("AT+ADV=" + adv + "\r\n"), false},
        {"a bad advertisement", "FUN=ibeacon", {'A', 'T', '+', 'A', 'D', 'V', '=', '0', '1', '\r', '\n'}, false},
        {"a bad check byte", "FUN=ibeacon", {0xB0, 0x09, 0x00, 0x03, 0x1A, 0x2C, 0x1B, 0x0A, 0x00}, false},
        {"a length that is not the write's", "FUN=ibeacon", {0xB0, 0x0A, 0x00, 0x03, 0x1A, 0x2C, 0x1B, 0x0A, 0x9D},
         false},
        {"a card frame from the host", "FUN=ibeacon", ble::frame(ble::CARD, {0x1A, 1, 2, 3}), false},
        {"width 30", "FUN=ibeacon", output({30, 1, 2, 3}), false},
        {"34 bits with 3 bytes", "FUN=ibeacon", output({34, 1, 2, 3}), false},
        {"an older module's frame with 5 bytes", "", output({26, 1, 2, 3, 4}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BleEmu m;
        m.set_firmware("BLE-4.2", c.features);
        // Raw writes are sent as they are, register byte included; the others get REG_WRITE put in
        // front by host_write.
        if (c.raw)
            m.write(c.write.data(), int(c.write.size()));
        else
            host_write(m, c.write);
        EXPECT_EQ(m.rejects().count(), 1u);
        EXPECT_TRUE(m.wiegand().empty());
    }
    // No set_firmware call is made here, so an over-long read is refused even without any features
    // set.
    BleEmu m;
    host_write(m, ble::AT_MAC);
    uint8_t reg = ble::REG_READ;
    uint8_t buf[64];
    m.write(&reg, 1);
    m.read(buf, 64);  // more than the 23 bytes waiting
    EXPECT_EQ(m.rejects().count(), 1u);
}

// With FUN=wiegand the first payload byte is the width and the following bytes the card number,
// lowest byte first; for 26 bits a fourth byte is ignored. Without features, four bytes and no
// width byte give 26 bits and drop the top byte. The frame is an even-parity bit over the first
// half, the value's bits from the top, and an odd-parity bit over the second half. For 0x1B2C3D,
// 000110110010 has five ones and gives 1, and 110000111101 has seven ones and gives 0.
TEST(BleEmu, WiegandFrames)
{
    struct Case {
        const char* features;
        std::vector<uint8_t> payload;
        int bits;
        uint64_t value;
        const char* frame;
    } cases[] = {
        {"FUN=wiegand", {26, 0x3D, 0x2C, 0x1B, 0x00}, 26, 0x1B2C3D, "1" "000110110010110000111101" "0"},
        {"FUN=wiegand", {26, 0x2C, 0x1B, 0x0A}, 26, 0x0A1B2C, "1" "000010100001101100101100" "1"},
        {"FUN=wiegand", {34, 0x3D, 0x2C, 0x1B, 0x0A}, 34, 0x0A1B2C3D,
         "0" "00001010000110110010110000111101" "1"},
        {"", {0x3D, 0x2C, 0x1B, 0x0A}, 26, 0x1B2C3D, "1" "000110110010110000111101" "0"},
    };
    for (const Case& c : cases) {
        BleEmu m;
        m.set_firmware("BLE", c.features);
        std::vector<vsim::BleEvent> seen;
        m.set_event_callback([&](const vsim::BleEvent& e) { seen.push_back(e); });
        host_write(m, output(c.payload));
        // Exactly one Wiegand frame per CARD_OUTPUT write, and the callback sees two events for
        // it.
        ASSERT_EQ(m.wiegand().size(), 1u);
        EXPECT_EQ(m.wiegand()[0].bits, c.bits);
        EXPECT_EQ(m.wiegand()[0].value, c.value);
        EXPECT_EQ(m.wiegand()[0].frame, c.frame);
        ASSERT_EQ(seen.size(), 2u);
        // Only the prefix is checked; the rest of the line is not pinned here.
        EXPECT_EQ(vsim::BleText::describe(seen[1]).substr(0, 12), "wiegand out ");
        EXPECT_TRUE(m.rejects().entries().empty());
    }
}

TEST(BleEmu, TraceLines)
{
    // Builds a bare event of one kind and bytes, so describe is tested without an emulator.
    auto event = [](vsim::BleEvent::Kind k, const std::vector<uint8_t>& b) {
        vsim::BleEvent e;
        e.kind = k;
        e.bytes = b;
        return e;
    };
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // The key answer's layout: a 14-byte text prefix, then binary bytes padded with zeros to 20.
    std::vector<uint8_t> answer = text("#20#P#3-2-501#");
    answer.insert(answer.end(), {0x23, 0x41, 0x00, 0xFF});
    // The trace shows the text part as text and the binary part in hex, dropping the zero padding
    // while keeping the 00 inside it.
    answer.resize(20, 0);
    struct Case {
        vsim::BleEvent e;
        const char* line;
    } cases[] = {
        {event(vsim::BleEvent::FROM_HOST, text("AT+MAC?\r\n")), "-> AT+MAC?"},
        {event(vsim::BleEvent::TO_HOST, text("MAC=C8:47:8C:10:2A:5E\r\n")), "<- MAC=C8:47:8C:10:2A:5E"},
        {event(vsim::BleEvent::FROM_HOST, text("#11#123")), ""},
        {event(vsim::BleEvent::TO_PHONE, text("#11#123")), "phone <- #11#123"},
        {event(vsim::BleEvent::TO_PHONE, text("#21#0")), "phone <- #21#0 (unlocked)"},
        {event(vsim::BleEvent::TO_PHONE, text("#21#1")), "phone <- #21#1 (refused)"},
        {event(vsim::BleEvent::FROM_PHONE, answer), "phone -> #20#P#3-2-501# 23 41 00 FF"},
        {event(vsim::BleEvent::FROM_PHONE, ble::frame(ble::CARD, {0x1A, 0x0A})), "phone -> BLE_D_CARD 1A 0A"},
        {event(vsim::BleEvent::FROM_HOST, {0xB0, 0x06, 0x00, 0x03, 0x1A, 0x00}),
         "-> frame B0 06 00 03 1A 00 (bad check byte)"},
        {event(vsim::BleEvent::FROM_PHONE, {0x01, 'a'}), "phone -> 01 61"},
    };
    // Other lines the cases pin: CR LF is stripped, a non-AT host write such as "#11#123" gives an
    // empty line, "#21#" answers get unlocked or refused from their last digit, and a frame with a
    // bad check byte is flagged.
    for (const Case& c : cases)
        EXPECT_EQ(vsim::BleText::describe(c.e), c.line);
}

// The phone's answer is MD5 over the challenge, the key, and the challenge XOR the key.
TEST(BleEmu, PhoneKeyAnswer)
{
    // make_keys gives a new key text on each call, since two calls differ; parse_keys splits it
    // into exactly KEYS entries.
    std::string keys = ble::make_keys();
    std::vector<std::string> table = ble::parse_keys(keys);
    ASSERT_EQ(table.size(), size_t(ble::KEYS));
    EXPECT_NE(ble::make_keys(), keys);
    // MD5 of "1", sixteen 'A' and '1' ^ 'A' ('p'), worked out apart from this code.
    const std::vector<uint8_t> md5 = {0xb2, 0xcf, 0xc7, 0x5e, 0x87, 0xa2, 0xc2, 0x11,
                                      0x3c, 0x2b, 0xe8, 0xf1, 0x0f, 0x41, 0x98, 0xab};
    EXPECT_EQ(ble::key_answer("1", "AAAAAAAAAAAAAAAA"), md5);
    // Only the challenge changes here, so the answer depends on it and not just on the key.
    EXPECT_NE(ble::key_answer("2", "AAAAAAAAAAAAAAAA"), md5);
    BleEmu m;
    vsim::BlePhone phone(m, table);
    // The message is the 14-byte "#20#P#3-2-501#" prefix followed by the 16-byte key_answer, 30
    // bytes in all.
    std::vector<uint8_t> msg = phone.key_answer("12345678", table[3], "3-2-501");
    EXPECT_EQ(msg.size(), 30u) << "not padded to whole chunks";
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + 14), "#20#P#3-2-501#");
    std::vector<uint8_t> want = ble::key_answer("12345678", table[3]);
    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 14, msg.begin() + 30), want);
}
