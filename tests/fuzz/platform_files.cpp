// The platform's small number files ("/var/etc/sdk.txt", "/vesko/bin/limit") as the
// daemon reads them: the input is the file. A number is taken only when the file
// begins (after blanks) with a decimal int, and the product variant follows from the
// limit number alone: 970 to 989 a door station, 200 to 299 the third class, anything
// else (or no number) the indoor unit.

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "sys_board.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const size_t INPUT_LIMIT = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INPUT_LIMIT)
        return -1;
    FuzzPlatform::Input input;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!FuzzJail::write("/var/etc/sdk.txt", text) || !FuzzJail::write("/vesko/bin/limit", text))
        FuzzPlatform::fail("platform_files: cannot write the files\n");

    // Only the file's head can hold the number; a NUL ends it.
    std::string head = text.substr(0, SYS_READ_INT_MAX);
    head = head.substr(0, strnlen(head.c_str(), head.size()));
    char* end = nullptr;
    errno = 0;
    long v = strtol(head.c_str(), &end, 10);
    bool number = end != head.c_str() && errno != ERANGE && v >= INT_MIN && v <= INT_MAX;

    int got = 12345;
    bool read = sys_read_int("/var/etc/sdk.txt", &got);
    if (read != number || (read && got != int(v)))
        FuzzPlatform::fail("platform_files: read %d (%d), expected %d (%ld)\n", read, got, number, v);

    sys_limit = 0;
    sys_mode = 0;
    sys_variant_load();
    int limit = number ? int(v) : 0;
    int mode = limit >= 970 && limit <= 989 ? SYS_PANEL : limit >= 200 && limit <= 299 ? SYS_CENTER : 0;
    if (sys_limit != limit || sys_mode != mode)
        FuzzPlatform::fail("platform_files: limit %d mode %d for the number %d\n", int(sys_limit), int(sys_mode), limit);
    return 0;
}
