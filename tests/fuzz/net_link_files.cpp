// What the link supervision reads from files: a MAC text (usb0's kernel address, eth0's
// configured one) and the modem profile's AT file. A MAC is taken only in its exact
// form and usb0's derived one is then a MAC text; the AT port is one blank-free word
// of the file that fits its buffer.

#include <ctype.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzPlatform.h"
#include "sys_net_link.h"
#include "vesko_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The files are read as C strings.
    const char* raw = reinterpret_cast<const char*>(data);
    std::string text = size == 0 ? std::string() : std::string(raw, strnlen(raw, size));

    uint8_t mac[6] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
    int rc = sys_net_mac_octets(text.c_str(), mac);
    if (rc != 0 && rc != -1)
        FuzzPlatform::fail("sys_net_mac_octets returned %d", rc);
    if (rc == 0 && text.find_first_not_of("0123456789abcdefABCDEF: \t\r\n") != std::string::npos)
        FuzzPlatform::fail("a MAC taken from [%s]", text.c_str());

    char derived[VESKO_MAC_TEXT + 1];
    if (sys_net_usb0_mac(text.c_str(), derived) == 0) {
        if (rc != 0)
            FuzzPlatform::fail("usb0's MAC derived from a text that is no MAC [%s]", text.c_str());
        if (!vesko_text_is_mac(derived))
            FuzzPlatform::fail("usb0's derived MAC [%s] is not a MAC text", derived);
        char third[3];
        snprintf(third, sizeof(third), "%02X", uint8_t(mac[2] + 1));
        if (strncmp(derived + 6, third, 2) != 0)
            FuzzPlatform::fail("usb0's third octet [%s] is not %s", derived, third);
    }

    for (size_t cap : {size_t(1), size_t(2), size_t(16), size_t(SYS_NET_AT_PORT)}) {
        char word[SYS_NET_AT_PORT];
        memset(word, 0x5A, sizeof(word));
        int w = sys_net_first_word(text.c_str(), word, cap);
        if (w != 0)
            continue;
        size_t n = strnlen(word, sizeof(word));
        if (n == 0 || n >= cap)
            FuzzPlatform::fail("an AT port of %zu characters in a buffer of %zu", n, cap);
        for (size_t i = 0; i < n; i++)
            if (isspace(static_cast<unsigned char>(word[i])))
                FuzzPlatform::fail("a blank in the AT port [%s]", word);
        if (text.find(word) == std::string::npos)
            FuzzPlatform::fail("the AT port [%s] is not in the file", word);
    }
    return 0;
}
