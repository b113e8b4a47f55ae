/*
 * Takes random bytes from the kernel with getrandom and turns them into evenly spread numbers
 * below a bound.
 */
#include "vesko_random.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

int vesko_random_bytes(void* buf, size_t len)
{
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        // getrandom may return fewer bytes than asked, so the loop carries on from where it
        // stopped; EINTR is retried, and a zero return is reported as EIO.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "vesko_random_bytes getrandom: %s\n", strerror(n < 0 ? errno : EIO));
            return -1;
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}

uint32_t vesko_random_below(uint32_t n)
{
    if (n == 0)
        return 0;
    // Values from the top partial range would make the low ones likelier: drawn again.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    for (;;) {
        uint32_t v;
        if (vesko_random_bytes(&v, sizeof(v)) != 0)
            return 0;
        if (v < limit)
            return v % n;
    }
}
