/*
 * Emulates a touch panel as an input-event device by making a FIFO at the event node and a name
 * file beside it, then writing encoded input-event records into that FIFO. The public methods take
 * m_mutex and pass to the _locked helpers. Those helpers build a report, hand it to write_locked,
 * update m_touching only after the write succeeds, and then give the report to the callback. If
 * the constructor fails, m_fd stays -1, ok() is false, and every write returns false. The
 * destructor removes both files only when the open succeeded; failed construction cleans up after
 * itself.
 */
#include "TouchPanelEmu.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Posix.h"

namespace vsim {

using namespace input;

namespace {

// Reports pile up in the node while nobody reads; a megabyte holds thousands.
const int FIFO_SIZE = 1 << 20;

}  // namespace

TouchPanelEmu::TouchPanelEmu(int event, const std::string& name, size_t long_size)
    : m_event(event), m_long_size(long_size == 4 ? 4 : 8)
{
    std::string path = node();
    std::string name_path = name_file(event);
    // The old node is unlinked first so that a FIFO left by an earlier run does not make mkfifo
    // fail; ENOENT just means there was nothing to remove.
    if (!mkdir_p(parent_of(path), 0755) || (unlink(path.c_str()) < 0 && errno != ENOENT) ||
        mkfifo(path.c_str(), 0660) < 0) {
        m_error = "cannot make " + path + ": " + strerror(errno);
        return;
    }
    if (!mkdir_p(parent_of(name_path), 0755) || !write_file(name_path, name + "\n", 0444)) {
        m_error = "cannot write " + name_path + ": " + strerror(errno);
        // The FIFO made above is removed, so a failed construction leaves neither file behind.
        unlink(path.c_str());
        return;
    }
    // Read and write, so that neither this open nor the terminal's waits for the other
    // side; writes never block the emulator.
    m_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = "cannot open " + path + ": " + strerror(errno);
        unlink(path.c_str());
        unlink(name_path.c_str());
        return;
    }
    // The result is ignored: if the larger size is refused, the pipe keeps its default capacity
    // and fewer unread reports fit before writes start failing.
    fcntl(m_fd, F_SETPIPE_SZ, FIFO_SIZE);
}

TouchPanelEmu::~TouchPanelEmu()
{
    if (m_fd < 0)
        return;
    unlink(node().c_str());
    unlink(name_file(m_event).c_str());
    close(m_fd);
}

bool TouchPanelEmu::write_locked(const std::vector<Event>& events)
{
    // Returns false while the node is not open, so a failed emulator writes nothing.
    if (m_fd < 0)
        return false;
    std::vector<uint8_t> bytes;
    for (const Event& e : events)
        encode(e, &bytes, m_long_size);
    // Whole records in writes the pipe keeps whole.
    const size_t chunk = (PIPE_BUF / record_size(m_long_size)) * record_size(m_long_size);
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        size_t n = bytes.size() - at < chunk ? bytes.size() - at : chunk;
        ssize_t w;
        do {
            w = ::write(m_fd, bytes.data() + at, n);
        } while (w < 0 && errno == EINTR);
        // On a non-blocking pipe, a full pipe gives EAGAIN, so w is not n and the call returns
        // false; chunks written before that stay in the pipe.
        if (w != ssize_t(n))
            return false;
    }
    return true;
}

bool TouchPanelEmu::touch_locked(int64_t t_us, int x, int y)
{
    if (!on_panel(x, y))
        return lift_locked(t_us);
    // Each contact report carries the contact size and both positions.
    std::vector<Event> report = {input::event(t_us, ABS, MT_TOUCH_MAJOR, CONTACT_MAJOR),
                                 input::event(t_us, ABS, MT_POSITION_X, x), input::event(t_us, ABS, MT_POSITION_Y, y)};
    // The TOUCH key goes down only on the first contact; moves while touching carry positions
    // alone.
    if (!m_touching)
        report.push_back(input::event(t_us, KEY, TOUCH, 1));
    report.push_back(input::event(t_us, SYN, REPORT, 0));
    if (!write_locked(report))
        return false;
    // The state changes only after the write succeeds, so a failed write leaves the finger where
    // it was.
    m_touching = true;
    if (m_callback)
        m_callback(report);
    return true;
}

bool TouchPanelEmu::lift_locked(int64_t t_us)
{
    // Lifting a finger that is not down writes nothing and succeeds.
    if (!m_touching)
        return true;
    std::vector<Event> report = {input::event(t_us, ABS, MT_TOUCH_MAJOR, 0), input::event(t_us, KEY, TOUCH, 0),
                                 input::event(t_us, SYN, REPORT, 0)};
    if (!write_locked(report))
        return false;
    m_touching = false;
    if (m_callback)
        m_callback(report);
    return true;
}

bool TouchPanelEmu::touch(int x, int y)
{
    return touch_at(wall_us(), x, y);
}

bool TouchPanelEmu::touch_at(int64_t t_us, int x, int y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return touch_locked(t_us, x, y);
}

bool TouchPanelEmu::lift()
{
    return lift_at(wall_us());
}

bool TouchPanelEmu::lift_at(int64_t t_us)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return lift_locked(t_us);
}

bool TouchPanelEmu::touching() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_touching;
}

bool TouchPanelEmu::stroke(int x0, int y0, int x1, int y1, int ms, int points)
{
    if (points < 2 || ms < 0)
        return false;
    int64_t start = wall_us();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < points; i++) {
        // The offsets are spread evenly across ms. For example, with ms 100 and points 5, the
        // times are start plus 0, 25000, 50000, 75000 and 100000 us, and x from 0 to 4000 runs 0,
        // 1000, 2000, 3000, 4000.
        int64_t t = start + int64_t(ms) * 1000 * i / (points - 1);
        int x = int(x0 + (int64_t(x1) - x0) * i / (points - 1));
        int y = int(y0 + (int64_t(y1) - y0) * i / (points - 1));
        if (!touch_locked(t, x, y))
            return false;
        // touch_locked released the finger because the point was off the panel. If the very first
        // point is off the panel, nothing is written and the call still succeeds.
        if (!m_touching)
            return true;  // it left the panel
    }
    // The release is stamped with the end time of the stroke.
    return lift_locked(start + int64_t(ms) * 1000);
}

bool TouchPanelEmu::send(const std::vector<Event>& events)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!write_locked(events))
        return false;
    if (m_callback)
        m_callback(events);
    return true;
}

int TouchPanelEmu::unread() const
{
    int n = 0;
    // FIONREAD on the FIFO gives the bytes still queued; -1 means it is closed or the query
    // failed.
    if (m_fd < 0 || ioctl(m_fd, FIONREAD, &n) < 0)
        return -1;
    return n;
}

bool TouchPanelEmu::wait_read(int timeout_ms) const
{
    // Done when the pipe is empty; an unread() of -1 never counts as done.
    return wait_until([this] { return unread() == 0; }, timeout_ms);
}

void TouchPanelEmu::set_callback(std::function<void(const std::vector<Event>& report)> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
}

}  // namespace vsim
