#pragma once

#include <stddef.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vsim {

// What an emulator refused because its device would not have taken it, one entry per
// refusal saying what and why ("payload of MCU_D_LOCK is 2 bytes, not 1"). Each entry
// goes to the callback (the simulator's trace) or, without one, to standard error as
// "vsim: <device> rejects: <what>", so that a test's log shows it; a test asserts that
// nothing was rejected with entries().empty().
class RejectLog {
public:
    explicit RejectLog(const std::string& device) : m_device(device) {}

    void add(const std::string& what);
    std::vector<std::string> entries() const;
    size_t count() const;
    void clear();
    // Called on the thread that rejects, outside the log's lock.
    void set_callback(std::function<void(const std::string& what)> fn);

private:
    const std::string m_device;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
    std::function<void(const std::string&)> m_callback;
};

}  // namespace vsim
