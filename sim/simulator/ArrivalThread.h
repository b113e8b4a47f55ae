#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "WakePipe.h"

namespace vsim {

// A thread that reads sources with no time of their own (a log that grows, a
// directory's inotify events) the moment they have something, so that what a reader
// takes is stamped as it arrives, not when the simulator's poll gets to it, and falls
// in among the other sources' events in their true order. A reader stamps what it
// took with the time right after its read: never before the event, and later than it
// by no more than the thread's wake-up (a stamp taken on waking would be older than
// what came in between).
class ArrivalThread {
public:
    ArrivalThread() = default;
    ~ArrivalThread();
    ArrivalThread(const ArrivalThread&) = delete;
    ArrivalThread& operator=(const ArrivalThread&) = delete;

    // Before start: read is called on the thread each time fd is readable; it must
    // drain fd.
    void watch(int fd, std::function<void()> read);
    // False when the thread or its wake-up cannot be made (the readers are then only
    // read when their owners are asked).
    bool start();
    // Ends the thread; the readers are not called after it returns.
    void stop();

private:
    void loop();

    struct Source {
        int fd;
        std::function<void()> read;
    };
    std::vector<Source> m_sources;
    WakePipe m_wake;
    std::thread m_thread;
};

}  // namespace vsim
