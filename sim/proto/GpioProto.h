#pragma once

// The board's GPIO character device /dev/gpio as its driver defines it: one request
// record per ioctl, seven commands, and two generations of request codes. The driver
// and its callers share one machine, so the record's int is in native byte order.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace vsim {
namespace gpio {

enum Command : int {
    START = 1,  // take the line into use
    STOP = 2,
    DIR = 3,    // data: 1 output
    SET = 4,    // data: level
    GET = 5,    // data: level read back
    LDO = 6,    // regulator "AXP"/name, data: millivolts
    PULL = 7,
    VERSION = 0x80,  // the version query, not a command of the record
};

// Request codes: the first drivers take the command number itself; from version 1 on,
// a read-write ioctl of type 'D', the command as its number and the record's size.
const uint32_t PLAIN_FIRST = 1;
const uint32_t PLAIN_LAST = 7;
const uint32_t SIZED_BASE = 0xC0444400u;
// Read-write, type 'D', number 0x80, one int: the driver's version.
const uint32_t VERSION_QUERY = 0xC0044480u;

const size_t NAME_SIZE = 32;

struct Record {
    char main[NAME_SIZE];  // group: "rk", "aw", "usbc1", "AXP" ...
    char sub[NAME_SIZE];   // line or regulator
    int32_t data;
};
static_assert(offsetof(Record, main) == 0, "record layout");
static_assert(offsetof(Record, sub) == 32, "record layout");
static_assert(offsetof(Record, data) == 64, "record layout");
static_assert(sizeof(Record) == 68, "record layout");

inline uint32_t sized(int command)
{
    return SIZED_BASE + uint32_t(command);
}

// The command a request code stands for in either generation, VERSION for the query,
// 0 for anything else.
inline int command_of(uint32_t request)
{
    if (request >= PLAIN_FIRST && request <= PLAIN_LAST)
        return int(request);
    if (request >= sized(START) && request <= sized(PULL))
        return int(request - SIZED_BASE);
    if (request == VERSION_QUERY)
        return VERSION;
    return 0;
}

inline const char* command_name(int command)
{
    switch (command) {
    case START:
        return "START";
    case STOP:
        return "STOP";
    case DIR:
        return "DIR";
    case SET:
        return "SET";
    case GET:
        return "GET";
    case LDO:
        return "LDO";
    case PULL:
        return "PULL";
    case VERSION:
        return "VERSION";
    default:
        return "?";
    }
}

inline bool is_sized(uint32_t request)
{
    return request > PLAIN_LAST;
}

// A record as a caller fills it; names longer than the field are cut.
inline Record record(const char* main, const char* sub, int32_t data)
{
    Record r;
    memset(&r, 0, sizeof(r));
    strncpy(r.main, main, NAME_SIZE - 1);
    strncpy(r.sub, sub, NAME_SIZE - 1);
    r.data = data;
    return r;
}

}  // namespace gpio
}  // namespace vsim
