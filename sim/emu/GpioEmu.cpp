/*
 * Emulates the GPIO driver's ioctl interface. handle() runs serve() under m_mutex; serve() decodes
 * the request code and the 68-byte record, checks them, applies a set or answers a get, and logs
 * every call, served or refused. The rejection text is logged and the watcher is called only after
 * m_mutex is released, under their own mutex, so a watcher may read calls() or value(). The test
 * hooks (set_input, fail, fit, set_version) change what later requests see.
 */
#include "GpioEmu.h"

#include <errno.h>
#include <stdio.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "GpioProto.h"

namespace vsim {

namespace {

// Reads at most NAME_SIZE bytes, so a name that fills its whole field is cut there instead of
// being read past. *terminated is false exactly then, and serve() turns that into EINVAL.
std::string name_of(const char* field, bool* terminated)
{
    size_t n = strnlen(field, gpio::NAME_SIZE);
    *terminated = n < gpio::NAME_SIZE;
    return std::string(field, n);
}

// One map key per group and name pair, shared by m_values, m_inputs, m_failing and m_watchers.
std::string key(const std::string& main, const std::string& sub)
{
    return main + '\n' + sub;
}

std::string hex_of(unsigned long request)
{
    char hex[24];
    snprintf(hex, sizeof(hex), "0x%lX", request);
    return hex;
}

int refuse(int* err, int e)
{
    if (err)
        *err = e;
    return -1;
}

}  // namespace

GpioEmu::GpioEmu(int version, const GpioBoard& board, bool answers_query)
    : m_version(version), m_answers_query(answers_query), m_board(board)
{
}

void GpioEmu::set_version(int version, bool answers_query)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
    m_answers_query = answers_query;
}

void GpioEmu::fit(const std::string& main, const std::string& sub)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_board.fit(main, sub);
}

// Keeps commands and groups apart. LDO takes only group AXP and a regulator the board has; every
// other command takes only a non-AXP line the board has. For example, LDO on rk/lock gives "a
// regulator is in group AXP, not rk", and SET on AXP/LDO3 gives the "is a regulator" message even
// on a board that has LDO3.
std::string GpioEmu::unknown(int cmd, const std::string& main, const std::string& sub) const
{
    bool regulators = main == GpioBoard::REGULATORS;
    if (cmd == gpio::LDO) {
        if (!regulators)
            return "a regulator is in group AXP, not " + main;
        if (!m_board.has_regulator(sub))
            return "no regulator " + sub + " on the " + m_board.name() + " board";
        return "";
    }
    if (regulators)
        return "AXP/" + sub + " is a regulator, not a line";
    if (!m_board.has_line(main, sub))
        return "no line " + main + "/" + sub + " on the " + m_board.name() + " board";
    return "";
}

std::vector<GpioCall> GpioEmu::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<GpioCall> GpioEmu::take_calls()
{
    std::vector<GpioCall> taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.swap(m_calls);
    return taken;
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

// A GET on this line returns this value in preference to the last value set.
void GpioEmu::set_input(const std::string& main, const std::string& sub, int value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputs[key(main, sub)] = value;
}

// This takes effect only after the other checks pass, so a failing unknown line still gets ENOTTY
// or EINVAL. A failing known line gets EIO and no reject message.
void GpioEmu::fail(const std::string& main, const std::string& sub, bool failing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failing[key(main, sub)] = failing;
}

void GpioEmu::watch(const std::string& main, const std::string& sub, std::function<void(const GpioCall&)> watcher)
{
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    if (watcher)
        m_watchers[key(main, sub)] = std::move(watcher);
    else
        m_watchers.erase(key(main, sub));
}

// Requests without names, such as the version query and unknown codes, leave main and sub empty.
// They therefore reach only a watcher registered under two empty names.
int GpioEmu::handle(unsigned long request, void* arg, int64_t t_us, int* err)
{
    std::string rejected;
    GpioCall call;
    int rc = serve(request, arg, t_us, err, &rejected, &call);
    if (!rejected.empty())
        m_rejects.add(rejected);
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    auto it = m_watchers.find(key(call.main, call.sub));
    if (it != m_watchers.end())
        it->second(call);
    return rc;
}

int GpioEmu::serve(unsigned long request, void* arg, int64_t t_us, int* err, std::string* rejected, GpioCall* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    GpioCall& call = *done;
    // result starts at -1 and becomes 0 only on the paths that serve the request.
    call = GpioCall{request, gpio::command_of(uint32_t(request)), "", "", 0, t_us, -1};
    // The old driver knows only the plain codes; newer ones only the sized codes.
    bool sized = gpio::is_sized(uint32_t(request));
    bool known = call.cmd != 0 && (m_version >= 1 ? sized : !sized);

    // The query is handled before the generation check, so either form of its code is answered.
    if (call.cmd == gpio::VERSION) {
        // Refusing the query is what the first drivers do, not a fault of the caller.
        memcpy(&call.data, arg, sizeof(call.data));
        bool answered = m_answers_query;
        if (answered) {
            memcpy(arg, &m_version, sizeof(m_version));
            call.result = 0;
        }
        m_calls.push_back(call);
        return answered ? 0 : refuse(err, ENOTTY);
    }
    if (call.cmd == 0) {
        *rejected = "request code " + hex_of(request) + " is no command of the driver (ENOTTY)";
        m_calls.push_back(call);
        return refuse(err, ENOTTY);
    }

    // The names and data are read out before any check, so that even a refused call is logged and
    // reported with them.
    char* record = static_cast<char*>(arg);
    bool main_ok = false;
    bool sub_ok = false;
    call.main = name_of(record + offsetof(gpio::Record, main), &main_ok);
    call.sub = name_of(record + offsetof(gpio::Record, sub), &sub_ok);
    memcpy(&call.data, record + offsetof(gpio::Record, data), sizeof(call.data));
    const char* what = gpio::command_name(call.cmd);
    auto failing = m_failing.find(key(call.main, call.sub));
    int e = 0;
    // The first failing check decides, in this order: generation (ENOTTY), terminators (EINVAL),
    // board names (EINVAL), then the injected failure (EIO).
    if (!known) {
        e = ENOTTY;
        *rejected = std::string(what) + " " + call.main + "/" + call.sub + ": request code " + hex_of(request) +
                    " belongs to the other driver generation; this is version " + std::to_string(m_version) +
                    " (ENOTTY)";
    } else if (!main_ok || !sub_ok) {
        e = EINVAL;
        *rejected = std::string(what) + ": a name fills its 32 bytes without a terminator (EINVAL)";
    } else {
        std::string why = unknown(call.cmd, call.main, call.sub);
        if (!why.empty()) {
            e = EINVAL;
            *rejected = std::string(what) + " " + call.main + "/" + call.sub + ": " + why + " (EINVAL)";
        } else if (failing != m_failing.end() && failing->second) {
            e = EIO;
        }
    }
    // Every refusal returns before the record is written, so a failed request leaves it as it was.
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
        // GET answers the test's input, else the last value set, else 0. A line never set
        // therefore reads 0 here, although value() reports -1 for it.
        int v = in != m_inputs.end() ? in->second : out != m_values.end() ? out->second : 0;
        memcpy(record + offsetof(gpio::Record, data), &v, sizeof(v));
    }
    call.result = 0;
    m_calls.push_back(call);
    return 0;
}

}  // namespace vsim
