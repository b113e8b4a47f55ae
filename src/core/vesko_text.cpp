/*
 * Checks MAC, hexadecimal, interface-name and dotted IPv4 texts one character at a time against
 * fixed ASCII sets; each check returns false for null.
 */
#include "vesko_text.h"

// isxdigit() alone would follow the locale; the accepted set is fixed here.
static bool vesko_is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool vesko_text_is_mac(const char* text)
{
    if (text == nullptr)
        return false;
    // Positions 2, 5, 8, 11 and 14 must be ':' and all others hex digits; a shorter text fails at
    // its terminator, so nothing past it is read.
    for (int i = 0; i < VESKO_MAC_TEXT; i++) {
        bool separator = (i % 3) == 2;
        if (separator ? text[i] != ':' : !vesko_is_hex_digit(text[i]))
            return false;
    }
    return text[VESKO_MAC_TEXT] == 0;
}

bool vesko_text_is_hex(const char* text, size_t max_len)
{
    if (text == nullptr || text[0] == 0)
        return false;
    size_t n = 0;
    for (; text[n]; n++) {
        // The length test comes before the digit test, so a text of max_len + 1 digits fails on
        // its last character.
        if (n >= max_len || !vesko_is_hex_digit(text[n]))
            return false;
    }
    return true;
}

bool vesko_text_is_ifname(const char* text)
{
    if (text == nullptr || text[0] == 0 || text[0] == '-')
        return false;
    size_t n = 0;
    for (; text[n]; n++) {
        char c = text[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (n >= VESKO_IFNAME_MAX || !ok)
            return false;
    }
    // "." and ".." are directory names under /sys/class/net, never interfaces.
    return !(text[0] == '.' && (text[1] == 0 || (text[1] == '.' && text[2] == 0)));
}

bool vesko_text_is_ipv4(const char* text)
{
    if (text == nullptr)
        return false;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.')
            return false;
        int value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            // A fourth digit or any digit after a leading 0 is refused: "0" passes, "01" and
            // "1234" do not.
            if (digits == 3 || (digits == 1 && value == 0))
                return false;
            value = value * 10 + (*p - '0');
            digits++;
        }
        if (digits == 0 || value > 255)
            return false;
    }
    return *p == 0;
}
