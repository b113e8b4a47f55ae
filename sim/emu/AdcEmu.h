#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "RejectLog.h"

namespace vsim {

// The board's analogue input device /dev/adc: each read gives the present value as
// one native 4-byte int, however often it is read. A read too short for the value
// fails (EINVAL) and is reported in rejects().
class AdcEmu {
public:
    enum { VALUE_SIZE = 4 };

    void set(int value);
    int value() const;
    size_t reads() const;
    RejectLog& rejects() { return m_rejects; }

    // Serves one read of length bytes from the interposition library: the bytes
    // given, or -1 with *err.
    int handle(uint32_t length, std::vector<uint8_t>* out, int* err);

private:
    mutable std::mutex m_mutex;
    int m_value = 0;
    size_t m_reads = 0;
    RejectLog m_rejects{"adc"};
};

}  // namespace vsim
