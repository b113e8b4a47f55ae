#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vsim {
namespace panel {

// The link between the front panel's web server on this machine and the simulator in
// the sandbox: one SOCK_SEQPACKET message each, a kind byte and its body.
enum Kind : uint8_t {
    LINE = 'T',     // sandbox -> server: one line of the trace, as written
    STATE = 'S',    // sandbox -> server: what the panel shows, a JSON object
    COMMAND = 'C',  // server -> sandbox: a request number (4 bytes) and a command line
    RESULT = 'R',   // sandbox -> server: the request number and one result byte
};

// The result byte: the simulator's own results, then the link's.
enum Result : uint8_t { OK = 0, FAILED = 1, BAD = 2, QUIT = 3, REFUSED = 4, NOT_READY = 5 };

enum { ID_SIZE = 4, MAX_MESSAGE = 65536, MAX_COMMAND = 4096 };

inline void put_id(std::string* out, uint32_t id)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        *out += char((id >> shift) & 0xff);
}

// The request number at the start of a body of at least ID_SIZE bytes.
inline uint32_t get_id(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline const char* result_name(int result)
{
    switch (result) {
    case OK:
        return "ok";
    case FAILED:
        return "failed";
    case BAD:
        return "not understood";
    case QUIT:
        return "ends the simulator";
    case REFUSED:
        return "not taken from the panel";
    case NOT_READY:
        return "the terminal is not running";
    default:
        return "no answer";
    }
}

}  // namespace panel
}  // namespace vsim
