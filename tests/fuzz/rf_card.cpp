// Card bytes from any reader (the PN512's identifiers, the MCU's Wiegand input, the
// Bluetooth module's frames) through the manager's number formats, and the site key
// text of the card settings through its hex conversion.
//
// Input: byte 0 chooses mode (bit 0), order (bit 1), display (bit 2) and input type
// (bit 3); the rest are the card's bytes, and also the key text.

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzPlatform.h"
#include "rf_hex.h"
#include "sys_rfic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return -1;
    sys_rfic r;
    r.mode(data[0] & 1);
    r.order(data[0] >> 1 & 1);
    r.display(data[0] >> 2 & 1);
    int input_type = data[0] >> 3 & 1;
    const uint8_t* card = data + 1;
    int sz = int(size - 1);

    std::string text;
    uint8_t out[RFIC_OUTPUT_SIZE];
    int n = r.card_number(sz ? card : nullptr, sz, input_type, &text, out);
    if (n < 0 || n > RFIC_OUTPUT_SIZE)
        FuzzPlatform::fail("rf_card: %d bytes for the Wiegand output\n", n);
    bool decimal = r.mode() == CARD_MODE_VESKO_CARD_MODE || r.display() == CARD_DISPLAY_DEC;
    for (char c : text)
        if (decimal ? !isdigit((unsigned char)c) : !isxdigit((unsigned char)c))
            FuzzPlatform::fail("rf_card: number text [%s]\n", text.c_str());
    if (r.mode() == CARD_MODE_FULL_CARD_NO && !decimal && sz < 512 && text.size() != size_t(2 * sz))
        FuzzPlatform::fail("rf_card: %zu hex digits for %d bytes\n", text.size(), sz);

    std::string key(reinterpret_cast<const char*>(card), size_t(sz));
    key = key.c_str();
    uint8_t bytes[16];
    int len = -1;
    if (string_to_hex(key.c_str(), bytes, &len, sizeof(bytes)) == 0 && len != int(key.size() / 2))
        FuzzPlatform::fail("rf_card: %d bytes from a key of %zu characters\n", len, key.size());
    return 0;
}
