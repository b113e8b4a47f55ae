// One answer of the modem's AT port as a read brings it into the 2048-byte answer
// buffer (at most 2047 bytes, the rest of the buffer zero), evaluated as each query
// does. Without "OK" (case ignored) before the first zero byte every value is the
// reset one; otherwise the SIM state is 0 or 1, the word holds no blank, the number is
// a piece of the answer, and the signal is not negative.

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "__sys_at.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char answer[AT_ANSWER_SIZE];
    memset(answer, 0, sizeof(answer));
    size_t n = size < sizeof(answer) - 1 ? size : sizeof(answer) - 1;
    memcpy(answer, data, n);
    std::string text(answer);

    int cpin = __sys_at::cpin_of(answer);
    std::string word = __sys_at::word_of(answer);
    std::string number = __sys_at::number_of(answer);
    int rssi = __sys_at::rssi_of(answer);

    if (strcasestr(answer, "OK") == nullptr) {
        if (cpin != 0 || !word.empty() || !number.empty() || rssi != AT_RSSI_UNKNOWN)
            abort();
        return 0;
    }
    if (cpin != 0 && cpin != 1)
        abort();
    if (word.empty() || text.find(word) == std::string::npos)
        abort();
    for (char c : word)
        if (isspace((unsigned char)c))
            abort();
    if (!number.empty() && text.find(number) == std::string::npos)
        abort();
    if (rssi < 0)
        abort();
    return 0;
}
