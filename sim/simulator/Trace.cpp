/*
 * Serialises trace lines from any thread. Each line is formatted under m_mutex and appended to
 * m_recent for expect(), unless it is a script echo. It is then either handed to m_forward outside
 * the lock, or pushed onto a min-heap ordered by wall time and arrival. flush_locked pops lines
 * whose HOLD_MS hold has passed, and emit writes them to out (when shown), to the copy and to the
 * tap. plain() flushes every held line first. expect() scans m_recent from m_cursor and sleeps on
 * m_cond, which every line notifies.
 */
#include "Trace.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "Posix.h"

namespace vsim {

Trace::Trace(FILE* out, FILE* copy) : m_out(out), m_copy(copy) {}

Trace::~Trace()
{
    // Writes every line still held, whatever its age.
    flush(true);
}

int64_t Trace::wall_of_monotonic(int64_t monotonic)
{
    return clock_at_monotonic(wall_us, monotonic);
}

std::string Trace::stamp(int64_t wall_us)
{
    time_t sec = time_t(wall_us / 1000000);
    int ms = int((wall_us % 1000000) / 1000);
    // Division truncates toward zero: -250000 µs gives sec 0 and ms -250, which is corrected to
    // sec -1 and ms 750.
    if (ms < 0) {
        sec -= 1;
        ms += 1000;
    }
    struct tm tm;
    char buf[32];
    if (!localtime_r(&sec, &tm))
        return "??:??:??.???";
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

void Trace::line(const std::string& source, const std::string& text)
{
    line_at(wall_us(), source, text);
}

std::string Trace::printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = (unsigned char)c;
        // Only C0 controls and DEL are escaped, so ESC becomes "\x1b". Bytes of 0x80 and above
        // pass unchanged, which keeps UTF-8 intact.
        if (u < 0x20 || u == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void Trace::line_at(int64_t wall_us, const std::string& source, const std::string& text)
{
    Forward forward;
    std::string body;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string col = source;
        // Short sources are padded to the column width; longer ones are left as they are.
        if (col.size() < size_t(m_source_width))
            col.resize(size_t(m_source_width), ' ');
        body = col + " " + printable(text);
        // The forward is copied so that it can be called after the lock is released.
        forward = m_forward;
        if (source != "script") {
            m_recent.push_back(body);
            // Dropping the oldest line advances m_first, so line numbers stay absolute for
            // m_cursor.
            if (m_recent.size() > KEEP) {
                m_recent.pop_front();
                m_first++;
            }
        }
        if (!forward) {
            // m_shown is called under the lock.
            m_held.push_back({wall_us, monotonic_us(), m_order++, stamp(wall_us) + " " + body + "\n",
                              !m_shown || m_shown(source, text)});
            std::push_heap(m_held.begin(), m_held.end(), after);
            // Only lines whose hold has passed are written. The new line waits for a later
            // line_at, plain or flush.
            flush_locked(false);
        }
    }
    // This wakes expect() waiters for forwarded lines too.
    m_cond.notify_all();
    if (forward)
        forward(false, wall_us, source, printable(text));
}

void Trace::set_forward(Forward fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forward = std::move(fn);
}

void Trace::set_shown(Shown shown)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shown = std::move(shown);
}

void Trace::set_source_width(int width)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source_width = width;
}

bool Trace::after(const Held& a, const Held& b)
{
    // "Greater" ordering makes the heap's front the earliest stamp; equal stamps keep their
    // arrival order.
    return a.wall_us != b.wall_us ? a.wall_us > b.wall_us : a.order > b.order;
}

void Trace::plain(const std::string& text)
{
    Forward forward;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        forward = m_forward;
        if (!forward) {
            // Held lines go out first, so the plain text follows everything before it.
            flush_locked(true);
            emit(text + "\n");
        }
    }
    if (forward)
        forward(true, 0, "", text);
}

void Trace::flush(bool all)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    flush_locked(all);
}

void Trace::flush_locked(bool all)
{
    // With HOLD_MS 60, a line is due once it arrived at least 60 ms ago. The loop stops at the
    // heap's top if that line is still fresh, keeping later-stamped lines behind it.
    int64_t due = monotonic_us() - int64_t(HOLD_MS) * 1000;
    while (!m_held.empty() && (all || m_held.front().arrived_us <= due)) {
        std::pop_heap(m_held.begin(), m_held.end(), after);
        emit(m_held.back().text, m_held.back().shown);
        m_held.pop_back();
    }
}

void Trace::set_tap(std::function<void(const std::string&)> tap)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tap = std::move(tap);
}

void Trace::emit(const std::string& text, bool shown)
{
    // shown gates only the screen; the copy gets every line.
    if (m_out && shown) {
        fwrite(text.data(), 1, text.size(), m_out);
        fflush(m_out);
    }
    if (m_copy) {
        fwrite(text.data(), 1, text.size(), m_copy);
        fflush(m_copy);
    }
    if (!m_tap)
        return;
    // The tap is called once per line, without its line feed: "a\nb\n" gives "a" and "b".
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        m_tap(text.substr(start, nl - start));
        start = nl + 1;
    }
}

bool Trace::expect(const std::string& text, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    auto scan = [&]() {
        // Lines that aged out of m_recent are skipped.
        if (m_cursor < m_first)
            m_cursor = m_first;
        for (; m_cursor < m_first + m_recent.size(); m_cursor++)
            if (m_recent[size_t(m_cursor - m_first)].find(text) != std::string::npos) {
                m_cursor++;
                return true;
            }
        return false;
    };
    while (!scan())
        if (m_cond.wait_until(lock, until) == std::cv_status::timeout)
            return scan();  // lines that came with the time-out still count
    return true;
}

Trace::Expected Trace::expect_unless(const std::string& text, int timeout_ms, const std::function<bool()>& quit)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const int slice_ms = 200;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Slices last 200 ms, and the last one is shorter. A timeout of 450 gives 200, 200 and 50,
        // then MISSED. A timeout of 400 ends with a 0 ms slice, which scans once.
        int slice = int(left.count() < slice_ms ? (left.count() < 0 ? 0 : left.count()) : slice_ms);
        if (expect(text, slice))
            return SEEN;
        if (quit())
            return QUIT;
        if (slice < slice_ms)
            return MISSED;
    }
}

}  // namespace vsim
