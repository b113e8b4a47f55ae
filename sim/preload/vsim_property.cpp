// The platform's property call, as the terminal's C library has it, reading the
// sandbox's property store (one file per property, written by the setprop, start and
// stop stubs). The daemon calls it whenever its process has it.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "sys_property.h"
#include "vsim_next.h"

using namespace vsim_preload;

namespace {

// Names end up in a path: only the platform's characters pass, so none leaves the store.
bool store_name(const char* name)
{
    size_t n = strnlen(name, 65);
    if (n == 0 || n > 64 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Writes the value, at most SYS_PROPERTY_VALUE_MAX - 1 characters and a zero, and
// returns its length; an unset property, or one the store cannot hold, is "" and 0.
__attribute__((visibility("default"))) int __system_property_get(const char* name, char* value)
{
    if (is_null(value))
        return 0;
    value[0] = 0;
    if (is_null(name) || !store_name(name))
        return 0;
    char path[sizeof(SYS_PROPERTY_DIR) + 66];
    memcpy(path, SYS_PROPERTY_DIR "/", sizeof(SYS_PROPERTY_DIR));
    strcpy(path + sizeof(SYS_PROPERTY_DIR), name);
    int fd = real_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    char text[SYS_PROPERTY_VALUE_MAX];
    size_t n = 0;
    while (n < sizeof(text) - 1) {
        ssize_t r = real_read(fd, text + n, sizeof(text) - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += size_t(r);
    }
    real_close(fd);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    memcpy(value, text, n);
    value[n] = 0;
    return int(n);
}

}  // extern "C"
