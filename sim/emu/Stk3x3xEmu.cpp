/*
 * Emulates the sensor's register file behind the I2cChip write and read calls. failing_locked
 * first counts each transfer and decides whether it is acknowledged. A write then moves the
 * register pointer and stores configuration, and a read walks the pointer producing status,
 * latched values and configuration. Both collect refusals under m_mutex and hand them with the
 * access to log after releasing it. log then appends to the bounded log and the reject log, and
 * runs the callback under its own mutex. Test setters share m_mutex, so a scene change is seen at
 * the next transfer.
 */
#include "Stk3x3xEmu.h"

#include "Posix.h"

namespace vsim {

using namespace stk3x3x;

namespace {

uint16_t clamp16(int v)
{
    // Out-of-range scene values saturate: -5 gives 0, 70000 gives 65535.
    return uint16_t(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}

}  // namespace

Stk3x3xEmu::Stk3x3xEmu() = default;

void Stk3x3xEmu::set_clock(std::function<int64_t()> now_us)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(now_us);
}

int64_t Stk3x3xEmu::now() const
{
    // Called with m_mutex held, which guards m_clock.
    return m_clock ? m_clock() : monotonic_us();
}

bool Stk3x3xEmu::failing_locked(int64_t now, std::vector<std::string>* refused)
{
    // Counted before any check, so absent and dropped transfers still show in transfers().
    m_transfers++;
    if (!m_present)
        return true;
    // Only this case is reported; absence and fail_next drop transfers silently. For example, with
    // RESET_US = 50000, a transfer 20000 us after the reset is refused and one at 50000 us is
    // taken. The window is unused until the first reset, while m_reset_us is -1.
    if (m_reset_us >= 0 && now - m_reset_us < RESET_US) {
        refused->push_back("transfer " + std::to_string(now - m_reset_us) + " us after the reset, which takes " +
                           std::to_string(RESET_US / 1000) + " ms: not acknowledged");
        return true;
    }
    if (m_fail_next > 0) {
        m_fail_next--;
        return true;
    }
    return false;
}

void Stk3x3xEmu::reset_locked()
{
    // STATE is cleared too, so measuring stops and values read as zero until the terminal
    // configures the chip again.
    for (uint8_t& r : m_config)
        r = 0;
    m_pointer = 0;
    m_ps_latched = 0;
    m_als_latched = 0;
    m_measure_us = -1;
    m_resets++;
}

bool Stk3x3xEmu::write(const uint8_t* data, int length)
{
    Stk3x3xAccess a;
    a.write = true;
    a.t_us = monotonic_us();
    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t t = now();
        a.acked = !failing_locked(t, &refused);
        // The register byte is logged even when the write is not acknowledged, but the pointer
        // moves only when it is.
        if (length > 0)
            a.reg = data[0];
        if (length > 1)
            a.data.assign(data + 1, data + length);
        if (a.acked && length > 0) {
            m_pointer = data[0];
            for (int i = 1; i < length; i++) {
                // Auto-increment: writing {STATE, a, b} puts a in STATE and b in the register
                // after it; the 8-bit pointer wraps from 255 to 0.
                uint8_t r = m_pointer++;
                uint8_t v = data[i];
                // Refused bytes are reported but the write stays acknowledged, and the pointer
                // still steps past them.
                if (!writable(r)) {
                    refused.push_back("write of " + std::to_string(v) + " to " + register_name(r) +
                                      ", which the terminal does not write");
                } else if (r == SOFT_RESET) {
                    if (v == RESET_VALUE) {
                        reset_locked();
                        m_reset_us = t;
                    }
                    else
                        refused.push_back("reset written " + std::to_string(v) + ", not " +
                                          std::to_string(RESET_VALUE));
                } else {
                    // Only a change between zero and non-zero starts or stops the measuring clock;
                    // going from one non-zero value to another keeps it running.
                    if (r == STATE && (m_config[STATE] == 0) != (v == 0))
                        m_measure_us = v != 0 ? t : -1;
                    m_config[r] = v;
                }
            }
        }
    }
    log(a, refused);
    return a.acked;
}

// A value is taken from the scene (or the queue) when the read of its high byte
// begins; the low byte read with it belongs to the same conversion.
uint8_t Stk3x3xEmu::value_locked(uint8_t r, int64_t now, std::vector<std::string>* refused)
{
    // Readiness comes from the time since measuring began. For example, 6 ms after STATE goes
    // non-zero, PS is ready (5 ms) but ALS is not (100 ms).
    bool on = m_config[STATE] != 0 && m_measure_us >= 0;
    bool ps = on && m_ps_ready && now - m_measure_us >= PS_CONVERSION_US;
    bool als = on && m_als_ready && now - m_measure_us >= ALS_CONVERSION_US;
    if (ps && r == PS_HIGH) {
        // A queued value wins over the scene and is popped only here, so each one shows up in
        // exactly one high-byte read. When not ready, the earlier latched value stays, which is 0
        // after a reset.
        m_ps_latched = m_ps_queue.empty() ? m_ps : m_ps_queue.front();
        if (!m_ps_queue.empty())
            m_ps_queue.pop_front();
    }
    if (als && r == ALS_HIGH) {
        m_als_latched = m_als_queue.empty() ? m_als : m_als_queue.front();
        if (!m_als_queue.empty())
            m_als_queue.pop_front();
    }
    switch (r) {
    case FLAG:
        // Computed fresh on every read; reading FLAG clears nothing.
        return uint8_t((ps ? FLAG_PS_READY : 0) | (als ? FLAG_ALS_READY : 0));
    case PS_HIGH:
        return uint8_t(m_ps_latched >> 8);
    case PS_LOW:
        return uint8_t(m_ps_latched & 0xFF);
    case ALS_HIGH:
        return uint8_t(m_als_latched >> 8);
    case ALS_LOW:
        return uint8_t(m_als_latched & 0xFF);
    case PRODUCT_ID:
        return m_identity;
    default:
        break;
    }
    // Configuration registers read back what was written; anything else is refused and reads as 0.
    if (is_config(r))
        return m_config[r];
    refused->push_back("read of " + register_name(r) + ", which the chip does not have");
    return 0;
}

bool Stk3x3xEmu::read(uint8_t* data, int length)
{
    Stk3x3xAccess a;
    a.t_us = monotonic_us();
    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t t = now();
        a.acked = !failing_locked(t, &refused);
        // A read starts wherever the last write or read left the pointer, so reading a register
        // means writing its address first.
        a.reg = m_pointer;
        if (a.acked) {
            for (int i = 0; i < length; i++)
                data[i] = value_locked(m_pointer++, t, &refused);
            a.data.assign(data, data + length);
        }
    }
    log(a, refused);
    return a.acked;
}

void Stk3x3xEmu::log(const Stk3x3xAccess& a, const std::vector<std::string>& refused)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(a);
        // Once past LOG_MAX the oldest access is dropped.
        if (m_log.size() > LOG_MAX)
            m_log.pop_front();
    }
    for (const std::string& r : refused)
        m_rejects.add(r);
    // Held while the callback runs, so set_callback waits for a running callback to finish.
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    if (m_callback)
        m_callback(a);
}

void Stk3x3xEmu::set_proximity(int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ps = clamp16(value);
}

void Stk3x3xEmu::set_light(int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_als = clamp16(value);
}

void Stk3x3xEmu::queue_proximity(const std::vector<int>& values)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int v : values)
        m_ps_queue.push_back(clamp16(v));
}

void Stk3x3xEmu::queue_light(const std::vector<int>& values)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int v : values)
        m_als_queue.push_back(clamp16(v));
}

int Stk3x3xEmu::proximity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ps;
}

int Stk3x3xEmu::light() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_als;
}

void Stk3x3xEmu::set_present(bool present)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_present = present;
}

void Stk3x3xEmu::fail_next(int transfers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative count clears any pending failures.
    m_fail_next = transfers < 0 ? 0 : transfers;
}

void Stk3x3xEmu::set_identity(uint8_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = id;
}

void Stk3x3xEmu::set_ready(bool ps, bool als)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ps_ready = ps;
    m_als_ready = als;
}

uint8_t Stk3x3xEmu::reg(uint8_t r) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any 8-bit value is a valid index into the 256-byte register file.
    return m_config[r];
}

bool Stk3x3xEmu::measuring() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reflects STATE only, not whether any conversion is ready yet.
    return m_config[STATE] != 0;
}

int Stk3x3xEmu::resets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets;
}

int Stk3x3xEmu::transfers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers;
}

std::vector<Stk3x3xAccess> Stk3x3xEmu::accesses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<Stk3x3xAccess>(m_log.begin(), m_log.end());
}

void Stk3x3xEmu::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
    // The resets and transfers counters are kept.
    m_rejects.clear();
}

void Stk3x3xEmu::set_callback(std::function<void(const Stk3x3xAccess&)> callback)
{
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    m_callback = std::move(callback);
}

}  // namespace vsim
