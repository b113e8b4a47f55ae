/*
 * Serves /dev/adc reads from a value kept under a mutex: set() changes it, and handle() copies its
 * native bytes into the reply and counts the read.
 */
#include "AdcEmu.h"

#include <errno.h>
#include <string.h>

#include <string>

namespace vsim {

void AdcEmu::set(int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value = value;
}

int AdcEmu::value() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
}

size_t AdcEmu::reads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}

int AdcEmu::handle(uint32_t length, std::vector<uint8_t>* out, int* err)
{
    // The length is checked before the lock is taken, and a rejected read is not counted in
    // reads().
    if (length < VALUE_SIZE) {
        m_rejects.add("a read of " + std::to_string(length) + " bytes; the value takes 4 (EINVAL)");
        *err = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reads++;
    out->resize(VALUE_SIZE);
    memcpy(out->data(), &m_value, VALUE_SIZE);
    return VALUE_SIZE;
}

}  // namespace vsim
