#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "I2cEmu.h"
#include "RejectLog.h"
#include "Stk3x3xProto.h"

namespace vsim {

// One message of the terminal to the sensor, as the sensor took it.
struct Stk3x3xAccess {
    bool write = false;  // false: a read
    bool acked = false;
    uint8_t reg = 0;     // where the message began (a write's first byte sets it)
    std::vector<uint8_t> data;  // the bytes written after the register, or those read
    int64_t t_us = 0;    // CLOCK_MONOTONIC
};

// The STK3x3x proximity and ambient-light sensor, attached to an I2cEmu adapter at
// stk3x3x::ADDRESS. It measures the scene a test sets (a proximity value, an ambient
// light value) while its state register is non-zero; a reset (SOFT_RESET written
// RESET_VALUE) clears the configuration, the status and the values, so nothing is
// ready again until the terminal has configured it. The reset takes RESET_US, during
// which the chip acknowledges nothing; a value is ready once the chip has measured
// for its conversion time (PS_CONVERSION_US, ALS_CONVERSION_US), unless a test holds
// its conversions back.
//
// It is strict: writes to registers the terminal has no business writing (status,
// values, identity, anything unknown), a reset with another value and reads of
// registers it does not have are refused and reported in rejects(); the bus still
// acknowledges them, as the chip would. A transfer during the reset is refused too. Failures: the chip can be absent (nothing is
// acknowledged), drop the next transfers, give another identity, never finish a
// conversion.
class Stk3x3xEmu : public I2cChip {
public:
    Stk3x3xEmu();

    enum { RESET_US = 50000, PS_CONVERSION_US = 5000, ALS_CONVERSION_US = 100000 };
    // The chip's time in microseconds (CLOCK_MONOTONIC unless a test gives its own).
    void set_clock(std::function<int64_t()> now_us);

    bool write(const uint8_t* data, int length) override;
    bool read(uint8_t* data, int length) override;

    // The scene, 0 to 65535 each.
    void set_proximity(int value);
    void set_light(int value);
    int proximity() const;
    int light() const;
    // Values the next conversions give, one a read of the value, before the scene's
    // value holds again (a scene that changes between readings).
    void queue_proximity(const std::vector<int>& values);
    void queue_light(const std::vector<int>& values);

    // Failures.
    void set_present(bool present);
    void fail_next(int transfers);  // the next transfers are not acknowledged
    void set_identity(uint8_t id);
    void set_ready(bool ps, bool als);  // false: that conversion never finishes

    // What the terminal left in the chip.
    uint8_t reg(uint8_t r) const;  // a configuration register
    bool measuring() const;
    int resets() const;
    int transfers() const;  // every transfer that reached the chip, acknowledged or not

    // The last messages (at most LOG_MAX), oldest first.
    enum { LOG_MAX = 10000 };
    std::vector<Stk3x3xAccess> accesses() const;
    void clear();
    // Called for every message, on the adapter's thread, outside the chip's lock; once
    // set_callback returns, the one it replaced is not running any more (so it must not
    // be called from the callback).
    void set_callback(std::function<void(const Stk3x3xAccess&)> callback);

    RejectLog& rejects() { return m_rejects; }
    const RejectLog& rejects() const { return m_rejects; }

private:
    bool failing_locked(int64_t now, std::vector<std::string>* refused);
    void reset_locked();
    uint8_t value_locked(uint8_t r, int64_t now, std::vector<std::string>* refused);
    int64_t now() const;
    void log(const Stk3x3xAccess& a, const std::vector<std::string>& refused);

    mutable std::mutex m_mutex;
    uint8_t m_config[256] = {};
    uint8_t m_pointer = 0;
    uint16_t m_ps = 0;
    uint16_t m_als = 0;
    std::deque<uint16_t> m_ps_queue;
    std::deque<uint16_t> m_als_queue;
    uint16_t m_ps_latched = 0;
    uint16_t m_als_latched = 0;
    bool m_present = true;
    int m_fail_next = 0;
    uint8_t m_identity = stk3x3x::PRODUCT;
    std::function<int64_t()> m_clock;  // under m_mutex
    int64_t m_reset_us = -1;    // the last reset began
    int64_t m_measure_us = -1;  // measuring since
    bool m_ps_ready = true;
    bool m_als_ready = true;
    int m_resets = 0;
    int m_transfers = 0;
    std::deque<Stk3x3xAccess> m_log;
    std::mutex m_callback_mutex;
    std::function<void(const Stk3x3xAccess&)> m_callback;
    RejectLog m_rejects{"stk3x3x"};
};

}  // namespace vsim
