/*
 * Records rejections under a mutex and passes each one, after the lock is released, either to the
 * callback or to standard error. entries() returns a copy, so callers never hold the lock while
 * they look.
 */
#include "RejectLog.h"

#include <stdio.h>

namespace vsim {

void RejectLog::add(const std::string& what)
{
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(what);
        // The callback is copied under the lock and called outside it, so it may call back into
        // this log without deadlock.
        callback = m_callback;
    }
    if (callback)
        callback(what);
    else
        fprintf(stderr, "vsim: %s rejects: %s\n", m_device.c_str(), what.c_str());
}

std::vector<std::string> RejectLog::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

size_t RejectLog::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void RejectLog::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

void RejectLog::set_callback(std::function<void(const std::string& what)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(fn);
}

}  // namespace vsim
