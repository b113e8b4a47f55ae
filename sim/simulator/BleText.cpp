/*
 * Formats the Bluetooth module's traffic as trace lines. Frames that begin with the sync byte are
 * parsed into a code and a payload. AT commands, replies and phone messages show as text with a
 * hex tail, and key results gain a verdict. Wiegand output shows its first and last bits apart
 * from the bits between.
 */
#include "BleText.h"

#include <stdio.h>

#include "BleProto.h"

namespace vsim {

namespace {

bool starts(const std::vector<uint8_t>& b, const char* prefix)
{
    size_t n = strlen(prefix);
    return b.size() >= n && memcmp(b.data(), prefix, n) == 0;
}

std::string hex(const uint8_t* b, size_t n)
{
    std::string out;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        // The first byte has no leading space; t holds a space, two hex digits and the terminator.
        snprintf(t, sizeof(t), i ? " %02X" : "%02X", b[i]);
        out += t;
    }
    return out;
}

std::string frame_text(const std::vector<uint8_t>& b)
{
    uint8_t code = 0;
    std::vector<uint8_t> payload;
    std::string why;
    if (!ble::parse_frame(b, &code, &payload, &why))
        return "frame " + hex(b.data(), b.size()) + " (" + why + ")";
    std::string name = code == ble::CARD ? "BLE_D_CARD" : code == ble::CARD_OUTPUT ? "BLE_D_CARD_OUTPUT"
                                                                                     : "code " + std::to_string(code);
    return name + " " + hex(payload.data(), payload.size());
}

}  // namespace

std::string BleText::bytes(const std::vector<uint8_t>& b)
{
    size_t end = b.size();
    // A line end, and the zeros that fill a message to whole chunks, say nothing.
    while (end > 0 && (b[end - 1] == 0 || b[end - 1] == '\r' || b[end - 1] == '\n'))
        end--;
    size_t text = 0;
    // text counts the leading printable ASCII bytes, 0x20 to 0x7E.
    while (text < end && b[text] >= ' ' && b[text] < 0x7F)
        text++;
    if (text < end) {
        // Binary: a key answer ("#20#", a field, '#', the room, '#', the key) is text up
        // to the '#' before its key.
        const size_t KEY_MARK = 4;
        size_t marks = 0, key = 0;
        // Any other message with an unprintable byte is shown wholly in hex, because key stays 0;
        // so is a key answer with fewer than four '#' in its printable part. E.g. "#20#5#101#" has
        // its marks at 0, 3, 5 and 9, so key is 10 and the text ends there.
        if (starts(b, ble::MSG_KEY_ANSWER))
            for (size_t i = 0; i < text && marks < KEY_MARK; i++)
                if (b[i] == '#' && ++marks == KEY_MARK)
                    key = i + 1;
        text = key;
    }
    std::string out(b.begin(), b.begin() + long(text));
    if (end > text)
        out += (text ? " " : "") + hex(b.data() + text, end - text);
    return out;
}

std::string BleText::describe(const BleEvent& e)
{
    bool frame = !e.bytes.empty() && e.bytes[0] == ble::SYNC;
    switch (e.kind) {
    case BleEvent::FROM_HOST:
        if (frame)
            return "-> " + frame_text(e.bytes);
        // Host bytes that are neither a frame nor an AT command give an empty text.
        return starts(e.bytes, "AT") ? "-> " + bytes(e.bytes) : "";
    case BleEvent::TO_HOST:
        return "<- " + bytes(e.bytes);
    case BleEvent::FROM_PHONE:
        return "phone -> " + (frame ? frame_text(e.bytes) : bytes(e.bytes));
    case BleEvent::TO_PHONE: {
        std::string out = "phone <- " + bytes(e.bytes);
        std::string result = ble::MSG_KEY_RESULT;
        // The key-result prefix followed by '0' is an unlock, and followed by '1' a refusal; any
        // other result gets no note.
        if (starts(e.bytes, (result + "0").c_str()))
            out += " (unlocked)";
        else if (starts(e.bytes, (result + "1").c_str()))
            out += " (refused)";
        return out;
    }
    case BleEvent::WIEGAND: {
        const std::string& f = e.wiegand.frame;
        char value[32];
        snprintf(value, sizeof(value), "0x%llX", (unsigned long long)e.wiegand.value);
        // The first and last characters are split off, e.g. 26 bits "1…0" become "1 <24 bits> 0";
        // a frame of two characters or fewer is shown as it is.
        std::string bits = f.size() > 2 ? f.substr(0, 1) + " " + f.substr(1, f.size() - 2) + " " + f.substr(f.size() - 1)
                                        : f;
        return "wiegand out " + std::to_string(e.wiegand.bits) + " bits " + value + ": " + bits;
    }
    }
    return "";
}

}  // namespace vsim
