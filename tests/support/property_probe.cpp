// Reads one system property as the daemon does and says which way it went: through the
// platform's call, when the process has one, or from the file store.
// Usage: property_probe NAME DEFAULT

#include <stdio.h>

#include "sys_property.h"

extern "C" int __system_property_get(const char* name, char* value) __attribute__((weak));

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: property_probe NAME DEFAULT\n");
        return 2;
    }
    // Larger than any value: what the probe prints is never cut by its own buffer.
    char value[SYS_PROPERTY_VALUE_MAX + 8];
    int n = sys_property_get(argv[1], value, sizeof(value), argv[2]);
    printf("%s %d [%s]\n", __system_property_get ? "call" : "store", n, value);
    return 0;
}
