#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "InputProto.h"

namespace vsim {

// The terminal's resistive touch panel as the kernel presents it: an input-event
// device /dev/input/event<N> and its name in /sys/class/input/event<N>/device/name.
//
// The device node is a FIFO that the emulator creates and holds open for reading and
// writing, so that the terminal's read-only open does not wait for a writer and its
// reads block until a report comes, as on an event device. Every report (a contact,
// a move, the release, each closed by SYN_REPORT) goes in with one write of whole
// records, so a reader that takes one record a read never sees a part of one. The
// terminal only reads the device, and reads nothing from it but records, which is all
// an event device allows; there is nothing of its to refuse.
//
// Positions run from 0 to MAX on both axes (a 12-bit controller). A finger that moves
// off the panel is released there: the panel reports no position outside itself.
// Every report is stamped with the terminal's wall clock as this process sees it (the
// sandbox's, which a test moves), or with a time the caller gives.
class TouchPanelEmu {
public:
    enum { MAX = 4095, CONTACT_MAJOR = 1 };

    // Must run inside the sandbox (it makes the node and the name file there).
    // long_size: the size of the reading daemon's C long, which sets the record's
    // (Emulation::long_size of the daemon).
    TouchPanelEmu(int event, const std::string& name, size_t long_size = input::LONG_SIZE);
    ~TouchPanelEmu();  // removes the node and the name file
    TouchPanelEmu(const TouchPanelEmu&) = delete;
    TouchPanelEmu& operator=(const TouchPanelEmu&) = delete;

    bool ok() const { return m_fd >= 0; }
    const std::string& error() const { return m_error; }
    int event() const { return m_event; }
    std::string node() const { return input::device_node(m_event); }

    // The finger touches or moves to (x, y); outside the panel it has left it.
    bool touch(int x, int y);
    bool touch_at(int64_t t_us, int x, int y);
    bool lift();
    bool lift_at(int64_t t_us);
    bool touching() const;
    // A straight stroke from (x0, y0) to (x1, y1) over ms milliseconds, beginning now,
    // with points contact reports evenly spaced (at least 2), then the release; all
    // written at once, each stamped with the time the panel took it. A stroke that
    // leaves the panel ends where it leaves.
    bool stroke(int x0, int y0, int x1, int y1, int ms, int points);
    // Any events at all, as one write (a test's malformed or foreign input).
    bool send(const std::vector<input::Event>& events);
    // Bytes written that the terminal has not read yet.
    int unread() const;
    bool wait_read(int timeout_ms) const;

    // Called with every report written, on the writing thread under the emulator's
    // lock: it must not call the emulator.
    void set_callback(std::function<void(const std::vector<input::Event>& report)> callback);

private:
    static bool on_panel(int x, int y) { return x >= 0 && x <= MAX && y >= 0 && y <= MAX; }
    bool write_locked(const std::vector<input::Event>& events);
    bool touch_locked(int64_t t_us, int x, int y);
    bool lift_locked(int64_t t_us);

    const int m_event;
    const size_t m_long_size;
    int m_fd = -1;
    std::string m_error;
    mutable std::mutex m_mutex;
    bool m_touching = false;
    std::function<void(const std::vector<input::Event>&)> m_callback;
};

}  // namespace vsim
