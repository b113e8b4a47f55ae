#pragma once

#include <stdint.h>

#include <functional>
#include <thread>
#include <vector>

#include "WakePipe.h"

namespace vsim {

// A thread that reads sources with no time of their own (a log that grows, a
// directory's inotify events) the moment they have something, and hands the reader that
// moment: what it takes is stamped with its arrival, not with when the simulator's poll
// gets to it, and falls in among the other sources' events in their true order.
class ArrivalThread {
public:
    ArrivalThread() = default;
    ~ArrivalThread();
    ArrivalThread(const ArrivalThread&) = delete;
    ArrivalThread& operator=(const ArrivalThread&) = delete;

    // Before start: read(now_us) is called on the thread each time fd is readable, with
    // now_us (CLOCK_MONOTONIC) taken as the thread woke. read must drain fd.
    void watch(int fd, std::function<void(int64_t now_us)> read);
    // False when the thread or its wake-up cannot be made (the readers are then only
    // read when their owners are asked).
    bool start();
    // Ends the thread; the readers are not called after it returns.
    void stop();

private:
    void loop();

    struct Source {
        int fd;
        std::function<void(int64_t)> read;
    };
    std::vector<Source> m_sources;
    WakePipe m_wake;
    std::thread m_thread;
};

}  // namespace vsim
