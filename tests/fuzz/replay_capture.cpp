// A capture taken on a terminal, as the simulator's replay reads it: any bytes either
// make no capture or give steps that each carry what a peer sent, in time order from
// the first, the server's requests with their record's head and type.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "Replay.h"
#include "ServerProto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return 0;
    vsim::Replay replay;
    std::string error;
    if (!replay.load(f, &error)) {
        if (error.empty())
            abort();
        return 0;
    }
    if (replay.terminal().empty() || replay.server().empty())
        abort();
    int64_t last = 0;
    for (const vsim::Replay::Step& s : replay.steps()) {
        if (s.bytes.empty() || s.at_us < last || s.what.empty() || (!s.answered && !s.answer.empty()))
            abort();
        last = s.at_us;
        if (s.kind == vsim::Replay::SERVER_REQUEST &&
            (!vsim::server::cid_ok(s.bytes.data(), s.bytes.size()) || s.bytes[offsetof(vsim::server::Header, type)] != vsim::server::REQUEST))
            abort();
    }
    return 0;
}
