#include "vesko_door.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char* const VESKO_DOOR_UIDS_FILE = "/vesko/cfg/door_uids";

namespace {

// Lines of the socket table and of the list are short; a longer one is read on in
// pieces that match nothing.
const int LINE = 256;

} // namespace

int vesko_door_udp_uid(int port)
{
    if (port <= 0 || port > 65535)
        return -1;
    FILE* f = fopen("/proc/net/udp", "r");
    if (f == nullptr)
        return -1;
    char line[LINE];
    int uid = -1;
    while (uid < 0 && fgets(line, sizeof(line), f) != nullptr) {
        unsigned local_port = 0, owner = 0;
        // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid"
        if (sscanf(line, " %*u: %*8x:%4x %*8x:%*4x %*2x %*8x:%*8x %*2x:%*8x %*8x %u", &local_port, &owner) == 2 &&
            int(local_port) == port)
            uid = int(owner);
    }
    fclose(f);
    return uid;
}

bool vesko_door_allowed(int uid)
{
    FILE* f = fopen(VESKO_DOOR_UIDS_FILE, "r");
    if (f == nullptr)
        return errno == ENOENT;
    bool allowed = false;
    char line[LINE];
    while (!allowed && uid >= 0 && fgets(line, sizeof(line), f) != nullptr) {
        char* end;
        errno = 0;
        long v = strtol(line, &end, 10);
        if (end != line && errno == 0 && (*end == '\n' || *end == '\0' || *end == '\r' || *end == ' ') && v == uid)
            allowed = true;
    }
    fclose(f);
    return allowed;
}
