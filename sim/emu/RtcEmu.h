#pragma once

#include <stdint.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <vector>

#include "I2cEmu.h"
#include "RejectLog.h"
#include "RtcProto.h"

namespace vsim {

// One access of the bus master to the chip: a write (its first byte the register
// address, the rest the values from there on) or a read from the address pointer.
struct RtcAccess {
    bool read = false;
    uint8_t first = 0;            // the first register read or written
    std::vector<uint8_t> values;  // the bytes read or written, from that register on
    int64_t t_us = 0;             // CLOCK_MONOTONIC
};

// The battery-backed clock chip (PCF8563 and compatibles) at 0x51: sixteen registers
// behind an address pointer, the time in BCD counted on by the chip's own oscillator
// (the host's monotonic clock: moving the terminal's wall clock does not move it), the
// weekday counted with the days and the century bit toggled when the years pass 99. A
// stopped oscillator is shown by the voltage-low bit until the seconds are written.
//
// Strict: a register address past the sixteen, or a time register written with a
// value that is no BCD number within its range, is taken as the chip takes it (the
// pointer wraps, the bits are stored) and reported in rejects().
class RtcEmu : public I2cChip {
public:
    RtcEmu();

    bool write(const uint8_t* data, int length) override;
    bool read(uint8_t* data, int length) override;

    // The chip's time as local broken-down time (tm_year from 1900, 2000 to 2099 by
    // the year register and the century bit kept as they are); the weekday from tm_wday.
    // into_second_us: how far the oscillator already is into that second.
    void set_time(const struct tm& t, bool voltage_low = false, int64_t into_second_us = 0);
    // The time registers as they read now; false when they hold no valid time.
    bool time(struct tm* out);
    // Registers as they read now (the time counted on first).
    uint8_t reg(uint8_t r);
    void set_reg(uint8_t r, uint8_t value);

    // Every access so far, oldest first.
    std::vector<RtcAccess> accesses() const;
    void clear();
    // Each access as it happens, on the device server's thread.
    void set_trace(std::function<void(const RtcAccess&)> fn);

    RejectLog& rejects() { return m_rejects; }

    // The I2C bus the boards of a processor family wire the chip to.
    static int bus_of_family(int family);

private:
    void tick_locked();
    void check_write_locked(uint8_t reg, uint8_t value);

    mutable std::mutex m_mutex;
    uint8_t m_regs[rtc::REGISTERS] = {};
    uint8_t m_pointer = 0;
    int64_t m_tick_us;  // CLOCK_MONOTONIC of the last whole second counted
    std::vector<RtcAccess> m_accesses;
    std::function<void(const RtcAccess&)> m_trace;
    RejectLog m_rejects{"rtc"};
};

}  // namespace vsim
