#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GpioBoard.h"
#include "RejectLog.h"

namespace vsim {

// One ioctl that reached the emulated GPIO driver.
struct GpioCall {
    unsigned long request;  // request code as issued
    int cmd;                // gpio::Command, 0 for an unknown request
    std::string main;
    std::string sub;
    int data;      // as the caller passed it
    int64_t t_us;  // CLOCK_MONOTONIC, microseconds, when the caller issued it
    int result;    // 0, or -1 when the driver refused it
};

// The board's GPIO character device /dev/gpio, in each driver generation: version 0
// takes the plain request codes 1 to 7, version 1 and later the sized codes 0xC0444401
// to 0xC0444407. A driver answers the version query with its version, except the
// first version-0 drivers, which do not know the query and fail it (ENOTTY).
//
// The driver knows the lines and regulators of its board and nothing else: a request
// for another name, a regulator outside the group "AXP" or a line inside it, a name
// without its terminator, or a request code of the other generation fails as the
// driver fails it (EINVAL for a name, ENOTTY for a code), and is reported in
// rejects().
class GpioEmu {
public:
    GpioEmu(int version, const GpioBoard& board, bool answers_query = true);

    void set_version(int version, bool answers_query = true);
    // Fits the board with one more line (in group "AXP": a regulator).
    void fit(const std::string& main, const std::string& sub);
    RejectLog& rejects() { return m_rejects; }
    std::vector<GpioCall> calls() const;
    // The calls recorded, which are then forgotten: one swap under the lock.
    std::vector<GpioCall> take_calls();
    void clear();
    int value(const std::string& main, const std::string& sub) const;  // last set, -1 none
    void set_input(const std::string& main, const std::string& sub, int value);  // for get
    void fail(const std::string& main, const std::string& sub, bool failing);

    // Serves one request from the interposition library: arg holds the request record
    // (68 bytes) or, for the version query, one int. Returns the ioctl result and sets
    // *err (when given) on failure; a failed request leaves the record as it was.
    int handle(unsigned long request, void* arg, int64_t t_us, int* err = nullptr);

    // Calls watcher with every request that names this line, served or refused, on the
    // thread that serves it, before the caller gets its answer; null stops it. Once
    // this returns, the watcher given before is no longer running.
    void watch(const std::string& main, const std::string& sub, std::function<void(const GpioCall&)> watcher);

private:
    int serve(unsigned long request, void* arg, int64_t t_us, int* err, std::string* rejected, GpioCall* done);
    // Why the driver refuses a record with these names for this command; "" when it
    // takes it.
    std::string unknown(int cmd, const std::string& main, const std::string& sub) const;

    mutable std::mutex m_mutex;
    int m_version;
    bool m_answers_query;
    GpioBoard m_board;
    RejectLog m_rejects{"gpio"};
    std::vector<GpioCall> m_calls;
    std::map<std::string, int> m_values;
    std::map<std::string, int> m_inputs;
    std::map<std::string, bool> m_failing;
    // Held while a watcher runs, so that one taken away is never called after.
    std::mutex m_watch_mutex;
    std::map<std::string, std::function<void(const GpioCall&)>> m_watchers;
};

}  // namespace vsim
