#include "sys_property.h"

#include <stdio.h>
#include <string.h>

// The platform's call: it writes at most SYS_PROPERTY_VALUE_MAX bytes, the zero
// included, and returns the value's length (0 when unset). A weak reference, so that a
// process without it reads the file store.
extern "C" int __system_property_get(const char* name, char* value) __attribute__((weak));

static bool sys_property_name_ok(const char* name)
{
    if (!name || !*name || strlen(name) > 64 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

static int sys_property_copy(char* value, int size, const char* text, int length)
{
    if (size <= 0)
        return 0;
    if (length > size - 1)
        length = size - 1;
    memcpy(value, text, length);
    value[length] = 0;
    return length;
}

// The file store: the value without its line ends, 0 when the property is unset. It
// reads as the platform's call reads the same file: no more than the platform's limit,
// and up to a zero, so that the length is the text's.
static size_t sys_property_read_store(const char* name, char* text)
{
    char path[128];
    snprintf(path, sizeof(path), SYS_PROPERTY_DIR "/%s", name);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    size_t n = fread(text, 1, SYS_PROPERTY_VALUE_MAX - 1, f);
    fclose(f);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    return strnlen(text, n);
}

int sys_property_get(const char* name, char* value, int size, const char* def)
{
    if (!value)
        return 0;
    const char* fallback = def ? def : "";
    if (!sys_property_name_ok(name))
        return sys_property_copy(value, size, fallback, strlen(fallback));

    char text[SYS_PROPERTY_VALUE_MAX + 1];
    size_t n = 0;
    if (__system_property_get) {
        text[SYS_PROPERTY_VALUE_MAX] = 0;
        if (__system_property_get(name, text) > 0)
            n = strnlen(text, SYS_PROPERTY_VALUE_MAX);
    } else {
        n = sys_property_read_store(name, text);
    }
    // As on the platform, an empty property reads as unset.
    if (n == 0)
        return sys_property_copy(value, size, fallback, strlen(fallback));
    return sys_property_copy(value, size, text, n);
}
