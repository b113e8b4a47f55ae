/*
 * Turns an MCU frame's code and payload bytes into a short readable text. describe tries the codes
 * both variants share first. It then uses the door-station table or the standard table, chosen by
 * w350. It falls back to hex when neither table takes the code or the payload is too short for
 * what the code carries. The helpers onoff, bits and list format single fields, and key_label and
 * key_index map between door-station key indexes and their one-character labels through D_KEYS. No
 * state is kept between calls.
 */
#include "McuText.h"

#include <stdio.h>
#include <string.h>

#include "Hex.h"
#include "McuProto.h"

namespace vsim {

using namespace mcu;

namespace {

// 0 reads "off" and 1 reads "on". Any other value reads "on" with the raw number, so 2 gives "on
// (2)".
std::string onoff(int v)
{
    if (v == 0)
        return "off";
    if (v == 1)
        return "on";
    return "on (" + std::to_string(v) + ")";
}

// Lists the set bits of the low byte from bit 0 upwards, so 0x05 gives "0 2". Zero, or a value
// with only higher bits set, gives "none".
std::string bits(int state)
{
    std::string out;
    for (int i = 0; i < 8; i++)
        if (state & (1 << i))
            out += (out.empty() ? "" : " ") + std::to_string(i);
    return out.empty() ? "none" : out;
}

// Decimal bytes separated by single spaces, so {1, 0, 3} gives "1 0 3". An empty payload gives an
// empty string.
std::string list(const std::vector<uint8_t>& p)
{
    std::string out;
    for (size_t i = 0; i < p.size(); i++)
        out += (i ? " " : "") + std::to_string(p[i]);
    return out;
}

// Codes that both variants share: heartbeat, version and the RS485 pass-through.
bool common(bool to_mcu, int code, const std::vector<uint8_t>& p, std::string* out)
{
    size_t n = p.size();
    // A false return, for an unknown code or a payload too short, leaves *out untouched so
    // describe can try the variant table or fall back to hex.
    switch (code) {
    case MCU_HEART:
        *out = n ? hex(p) : "";
        return true;
    case MCU_VERSION:
        // Only an answer from the MCU with at least three bytes is read as three dotted numbers
        // from its first three bytes. A request, or a shorter answer, is shown as hex.
        if (to_mcu || n < 3)
            *out = n ? hex(p) : "";
        else
            *out = "version " + std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]);
        return true;
    case MCU_RS485_RW:
        *out = std::to_string(n) + " bytes: " + hex(p);
        return true;
    // Fewer than two bytes return false, so describe shows the payload as plain hex instead.
    case MCU_RS485_C:
        if (n < 2)
            return false;
        *out = "parity " + std::to_string(p[0]) + " speed " + std::to_string(p[1]);
        return true;
    case MCU_RS485_M:
        if (n < 1)
            return false;
        *out = "mode " + std::to_string(p[0]);
        return true;
    }
    return false;
}

// Codes of the door-station variant, used by describe when w350 is set. It returns false for
// unknown codes and for payloads shorter than the code needs.
bool door(bool to_mcu, int code, const std::vector<uint8_t>& p, std::string* out)
{
    size_t n = p.size();
    switch (code) {
    case MCU_D_BOOT:
    case MCU_D_IR:
    case MCU_D_ETH:
        *out = n ? hex(p) : "";
        return true;
    case MCU_D_CARD:
        *out = "wiegand " + hex(p);
        return true;
    case MCU_D_KEY:
        if (n < 1)
            return false;
        // key_label is empty for an index outside D_KEYS, so an unknown index is told apart here
        // from a real key.
        if (McuText::key_label(p[0]).empty())
            *out = "index " + std::to_string(p[0]) + " (no such key)";
        else
            *out = "key " + McuText::key_label(p[0]) + " (index " + std::to_string(p[0]) + ")";
        return true;
    case MCU_D_EXIT:
    case MCU_D_SENSOR:
    case MCU_D_CALL:
    case MCU_D_ECALL:
        if (n < 1)
            return false;
        *out = std::to_string(p[0]);
        return true;
    case MCU_D_LOCK:
    case MCU_D_LOCK2:
        if (n < 1)
            return false;
        *out = onoff(p[0]);
        return true;
    case MCU_D_LIGHT:
        if (n < 2)
            return false;
        *out = "index " + std::to_string(p[0]) + " " + onoff(p[1]);
        return true;
    case MCU_D_RGB:
        if (n < 1)
            return false;
        // Forty bytes hold the longest text: "state 0x", two hex digits, " (bits ", at most the
        // fifteen characters of "0 1 2 3 4 5 6 7", and ")" make 33 characters plus the terminator.
        char buf[40];
        snprintf(buf, sizeof(buf), "state 0x%02X (bits %s)", p[0], bits(p[0]).c_str());
        *out = buf;
        return true;
    case MCU_D_AKEY:
    case MCU_D_EIO:
        if (n < 2)
            return false;
        *out = "io " + std::to_string(p[0]) + " value " + std::to_string(p[1]);
        return true;
    // The first two bytes are combined by le16, and bytes past the second are not shown.
    case MCU_D_ADC:
        if (n < 2)
            return false;
        *out = std::to_string(le16(p.data()));
        return true;
    // The same code carries one byte toward the MCU but two bytes from it. Those two bytes are
    // cast to int16_t, so a reading can be negative: FF FF gives -1.
    case MCU_D_IR2:
        if (to_mcu) {
            if (n < 1)
                return false;
            *out = "period " + std::to_string(p[0]);
        } else {
            if (n < 2)
                return false;
            *out = "reading " + std::to_string(int16_t(le16(p.data())));
        }
        return true;
    }
    return false;
}

// Codes of the standard variant, with the same contract as the door table: false for an unknown
// code or a too-short payload.
bool standard(bool to_mcu, int code, const std::vector<uint8_t>& p, std::string* out)
{
    size_t n = p.size();
    switch (code) {
    // Toward the MCU the bytes are shown as hex, or as nothing. From the MCU each byte is an input
    // value in decimal.
    case MCU_IO:
        *out = to_mcu ? (n ? hex(p) : "") : "inputs " + list(p);
        return true;
    // A p[1] of 0 reads "up" and any other value reads "down". A value above 1 is appended too, so
    // {5, 2} gives "key 5 down (2)".
    case MCU_KEY:
        if (n < 2)
            return false;
        *out = "key " + std::to_string(p[0]) + (p[1] ? " down" : " up");
        if (p[1] > 1)
            *out += " (" + std::to_string(p[1]) + ")";
        return true;
    case MCU_LED:
        if (n < 2)
            return false;
        *out = "led " + std::to_string(p[0]) + " " + onoff(p[1]);
        return true;
    case MCU_HOOTER:
    case MCU_POWER:
        if (n < 1)
            return false;
        *out = onoff(p[0]);
        return true;
    case MCU_AUDIO:
        if (n < 1)
            return false;
        *out = "mode " + std::to_string(p[0]);
        return true;
    case MCU_ADC:
        if (n < 2)
            return false;
        *out = std::to_string(le16(p.data()));
        return true;
    case MCU_EIO:
        if (n < 2)
            return false;
        *out = "io " + std::to_string(p[0]) + " value " + std::to_string(p[1]);
        return true;
    case MCU_MEDICAL:
        if (n < 2)
            return false;
        *out = "index " + std::to_string(p[0]) + " " + onoff(p[1]);
        return true;
    case MCU_I2S_SR:
        if (n < 1)
            return false;
        *out = "rate code " + std::to_string(p[0]);
        return true;
    case MCU_EX_INT:
    case MCU_ETH:
    case MCU_BOOT:
        *out = n ? hex(p) : "";
        return true;
    case MCU_SYS:
        // Only a reply from the MCU names its kind from the first byte. Requests and empty replies
        // show hex.
        if (to_mcu || n < 1)
            *out = n ? hex(p) : "";
        else
            *out = "kind " + std::to_string(p[0]);
        return true;
    case MCU_EE_RD:
        // A request carries an offset and a length. The reply is the bytes read, counted and
        // dumped in hex.
        if (to_mcu) {
            if (n < 2)
                return false;
            *out = "offset " + std::to_string(p[0]) + " length " + std::to_string(p[1]);
        } else {
            *out = std::to_string(n) + " bytes: " + hex(p);
        }
        return true;
    // The first byte is the offset and every byte after it is data. A one-byte payload gives the
    // offset followed by the hex of an empty vector.
    case MCU_EE_WR:
        if (n < 1)
            return false;
        *out = "offset " + std::to_string(p[0]) + ": " +
               hex(std::vector<uint8_t>(p.begin() + 1, p.end()));
        return true;
    }
    return false;
}

}  // namespace

// Shared codes are tried first so both variants read them alike. When the chosen table rejects the
// frame, the whole payload is shown as hex, or as an empty string when there is none.
std::string McuText::describe(bool w350, bool to_mcu, int code, const std::vector<uint8_t>& payload)
{
    std::string out;
    if (common(to_mcu, code, payload, &out))
        return out;
    if (w350 ? door(to_mcu, code, payload, &out) : standard(to_mcu, code, payload, &out))
        return out;
    return payload.empty() ? std::string() : hex(payload);
}

// The bound leaves out the last element of D_KEYS. A negative index is rejected before it could
// index the array.
std::string McuText::key_label(int index)
{
    if (index < 0 || index >= int(sizeof(D_KEYS) - 1))
        return std::string();
    return std::string(1, D_KEYS[index]);
}

// Only one-character labels map to an index. Lowercase a to d are folded to uppercase first, so
// "b" and "B" give the same index.
int McuText::key_index(const std::string& label)
{
    if (label.size() != 1)
        return -1;
    char c = label[0];
    if (c >= 'a' && c <= 'd')
        c = char(c - 'a' + 'A');
    // A NUL character is turned away here because strchr would find the array's terminator and
    // yield an index past the last key.
    const char* at = c ? strchr(D_KEYS, c) : nullptr;
    return at ? int(at - D_KEYS) : -1;
}

}  // namespace vsim
