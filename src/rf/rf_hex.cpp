/*
 * Converts between raw bytes and their text forms. It parses hexadecimal text into a byte buffer,
 * prints bytes as upper-case hex, reads up to eight big-endian bytes as an integer, prints any
 * number of big-endian bytes in decimal by repeated division, and reverses byte order in place.
 * The functions share only the hex-digit helper and the size limits, and none keeps state between
 * calls.
 */
#include "rf_hex.h"

#include <stdio.h>
#include <string.h>

// 512 caps the byte count of both text outputs; 8 is the most bytes a uint64_t holds.
enum { HEX_TEXT_MAX_BYTES = 512, DEC_MAX_BYTES = 8 };

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Upper-case letters are folded to lower case so one range check serves both.
    if (c >= 'A' && c <= 'F')
        c = char(c - 'A' + 'a');
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int string_to_hex(const char* str, uint8_t* out, int* out_len, int out_size)
{
    if (str == nullptr || out == nullptr || out_len == nullptr)
        return -1;
    size_t length = strlen(str);
    int n = 0;
    for (size_t i = 0; i < length;) {
        if (str[i] == ':') {
            i++;
            continue;
        }
        int hi = hex_digit(str[i]);
        // A lone last digit has no partner and fails the whole parse, as in "ABC".
        int lo = i + 1 < length ? hex_digit(str[i + 1]) : -1;
        // The bound is checked before writing, so out is never written past out_size; bytes from
        // earlier pairs stay written when a later pair fails.
        if (hi < 0 || lo < 0 || n >= out_size)
            return -1;
        out[n++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    *out_len = int(length / 2);
    return 0;
}

std::string hex_to_string(const uint8_t* buffer, int len)
{
    std::string text;
    if (buffer == nullptr || len <= 0 || len >= HEX_TEXT_MAX_BYTES)
        return text;
    char pair[3];
    for (int i = 0; i < len; i++) {
        // Three bytes are needed: two digits and the terminator that snprintf writes.
        snprintf(pair, sizeof(pair), "%02X", buffer[i]);
        text += pair;
    }
    return text;
}

uint64_t hex_to_dec(const uint8_t* buffer, int len)
{
    if (len > DEC_MAX_BYTES) {
        fprintf(stderr, "hex_to_dec: buffer len error.\n");
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; buffer != nullptr && i < len; i++)
        v = v << 8 | buffer[i];
    return v;
}

// Long division by ten of the big-endian bytes, one decimal digit per round.
std::string hex_to_dec_text(const uint8_t* buffer, int len)
{
    if (buffer == nullptr || len <= 0 || len >= HEX_TEXT_MAX_BYTES)
        return std::string();
    // The division works on a copy, so the caller's bytes stay unchanged while each byte of the
    // copy is replaced by its quotient.
    std::string number(reinterpret_cast<const char*>(buffer), size_t(len));
    std::string digits;
    for (;;) {
        unsigned rest = 0;
        bool zero = true;
        for (char& b : number) {
            // Each step divides the remainder carried from the byte before times 256, plus this
            // byte. For {0x01, 0x02} (258): 1/10 = 0 rest 1, then 258/10 = 25 rest 8, giving digit
            // 8 and leaving 25.
            unsigned v = rest << 8 | uint8_t(b);
            b = char(v / 10);
            rest = v % 10;
            zero = zero && b == 0;
        }
        // Remainders come out least significant first, so each new digit goes at the front.
        digits.insert(digits.begin(), char('0' + rest));
        // The loop stops once the quotient is all zeros; a zero input still yields the single
        // digit "0".
        if (zero)
            return digits;
    }
}

int hex_invert(uint8_t* buffer, int len)
{
    if (buffer == nullptr || len <= 0)
        return -1;
    // i and j meet in the middle; for an odd length the centre byte stays put.
    for (int i = 0, j = len - 1; i < j; i++, j--) {
        uint8_t t = buffer[i];
        buffer[i] = buffer[j];
        buffer[j] = t;
    }
    return 0;
}
