#include "GpioEmu.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "GpioProto.h"

namespace vsim {

namespace {

std::string name_of(const char* field, bool* terminated)
{
    size_t n = strnlen(field, gpio::NAME_SIZE);
    *terminated = n < gpio::NAME_SIZE;
    return std::string(field, n);
}

std::string key(const std::string& main, const std::string& sub)
{
    return main + '\n' + sub;
}

int refuse(int* err, int e)
{
    if (err)
        *err = e;
    return -1;
}

}  // namespace

GpioEmu::GpioEmu(int version) : m_version(version)
{
}

void GpioEmu::set_version(int version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
}

std::vector<GpioCall> GpioEmu::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void GpioEmu::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

int GpioEmu::value(const std::string& main, const std::string& sub) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(key(main, sub));
    return it == m_values.end() ? -1 : it->second;
}

void GpioEmu::set_input(const std::string& main, const std::string& sub, int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputs[key(main, sub)] = value;
}

void GpioEmu::fail(const std::string& main, const std::string& sub, bool failing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing[key(main, sub)] = failing;
}

int GpioEmu::handle(unsigned long request, void* arg, int64_t t_us, int* err)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    GpioCall call{request, gpio::command_of(uint32_t(request)), "", "", 0, t_us, -1};
    // The old driver knows only the plain codes; newer ones only the sized codes.
    bool sized = gpio::is_sized(uint32_t(request));
    bool known = call.cmd != 0 && (m_version >= 1 ? sized : !sized);

    if (call.cmd == gpio::VERSION) {
        memcpy(&call.data, arg, sizeof(call.data));
        if (known) {
            memcpy(arg, &m_version, sizeof(m_version));
            call.result = 0;
        }
        m_calls.push_back(call);
        return known ? 0 : refuse(err, ENOTTY);
    }
    if (call.cmd == 0) {
        m_calls.push_back(call);
        return refuse(err, ENOTTY);
    }

    char* record = static_cast<char*>(arg);
    bool main_ok = false;
    bool sub_ok = false;
    call.main = name_of(record + offsetof(gpio::Record, main), &main_ok);
    call.sub = name_of(record + offsetof(gpio::Record, sub), &sub_ok);
    memcpy(&call.data, record + offsetof(gpio::Record, data), sizeof(call.data));
    auto failing = m_failing.find(key(call.main, call.sub));
    int e = 0;
    if (!known)
        e = ENOTTY;
    else if (!main_ok || !sub_ok)
        e = EINVAL;
    else if (failing != m_failing.end() && failing->second)
        e = EIO;
    if (e != 0) {
        m_calls.push_back(call);
        return refuse(err, e);
    }

    const std::string k = key(call.main, call.sub);
    if (call.cmd == gpio::SET || call.cmd == gpio::LDO) {
        m_values[k] = call.data;
    } else if (call.cmd == gpio::GET) {
        auto in = m_inputs.find(k);
        auto out = m_values.find(k);
        int v = in != m_inputs.end() ? in->second : out != m_values.end() ? out->second : 0;
        memcpy(record + offsetof(gpio::Record, data), &v, sizeof(v));
    }
    call.result = 0;
    m_calls.push_back(call);
    return 0;
}

}  // namespace vsim
