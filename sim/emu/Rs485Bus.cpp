/*
 * Simulates a shared RS-485 pair: the terminal sends through transmit() from either end, and
 * emulated boards, extended IO units and a lock board answer. Terminal bytes gather in m_in, where
 * scan_locked() cuts whole frames and passes each to the addressed device. The device's answer
 * becomes a Due with start and end times from the line's speed and parity. A background thread
 * releases each byte once its on-air time has passed. It delivers whole answers to the MCU end and
 * byte chunks to the port end, then publishes events and refusals. Transmissions that overlap in
 * time are marked damaged and arrive with inverted bytes.
 */
#include "Rs485Bus.h"

#include <pthread.h>
#include <algorithm>
#include <chrono>

#include "Hex.h"
#include "Posix.h"

namespace vsim {

using namespace rs485;

namespace {

bool has_parity_code(int parity)
{
    // Every other parity code means no parity bit, both when comparing line settings and when
    // timing bytes.
    return parity == PARITY_EVEN || parity == PARITY_ODD;
}

// The kind of whole frame these bytes are, as a device put them on the bus.
Rs485Kind kind_of(const std::vector<uint8_t>& b)
{
    // A kind counts only when one scanner takes exactly all the bytes; the board format is tried
    // first.
    size_t used = 0;
    if (rs485::scan(b.data(), b.size(), &used) == rs485::FRAME && used == b.size())
        return RS485_BOARD;
    if (exio::scan(b.data(), b.size(), &used) == exio::FRAME && used == b.size())
        return RS485_EXIO;
    if (eac::scan(b.data(), b.size(), &used) == eac::FRAME && used == b.size())
        return RS485_LOCK;
    return RS485_OTHER;
}

}  // namespace

Rs485Bus::Rs485Bus()
{
    // The loop thread runs from construction until the destructor sets m_stop and joins it.
    m_thread = std::thread(&Rs485Bus::loop, this);
    pthread_setname_np(m_thread.native_handle(), "vsim-rs485");
}

Rs485Bus::~Rs485Bus()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_stop is set under the lock and then notified, so the loop cannot miss it between
        // checking and waiting.
        m_stop = true;
    }
    m_cond.notify_all();
    m_thread.join();
}

bool Rs485Bus::add_board(int address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Board addresses run from 0 to BOARDS-1, and each can be added once.
    if (address < 0 || address >= BOARDS || m_boards.count(address))
        return false;
    m_boards[address].reset(new SlaveBoard(address));
    return true;
}

bool Rs485Bus::has_board(int address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boards.count(address) != 0;
}

std::vector<int> Rs485Bus::addresses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> out;
    for (const auto& b : m_boards)
        out.push_back(b.first);
    return out;
}

SlaveBoardState Rs485Bus::board(int address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_boards.find(address);
    // An unknown address gives a default-constructed state.
    return it == m_boards.end() ? SlaveBoardState() : it->second->state();
}

bool Rs485Bus::act(int address, const std::function<bool(SlaveBoard&)>& action)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_boards.find(address);
        // The action runs under m_mutex. Only a true result raises the interrupt.
        if (it == m_boards.end() || !action(*it->second))
            return false;
    }
    // m_mutex is released first, so the interrupt callback runs holding only m_end_mutex.
    std::lock_guard<std::mutex> lock(m_end_mutex);
    if (m_interrupt)
        m_interrupt();
    return true;
}

bool Rs485Bus::configure(int address, const std::function<void(SlaveBoard&)>& change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_boards.find(address);
    if (it == m_boards.end())
        return false;
    // Unlike act(), a change raises no interrupt.
    change(*it->second);
    return true;
}

bool Rs485Bus::add_exio(int address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Extended IO addresses run from 0 to 255, and each can be added once.
    if (address < 0 || address > 255 || m_exio.count(address))
        return false;
    m_exio[address].reset(new ExioUnit(address));
    return true;
}

bool Rs485Bus::has_exio(int address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exio.count(address) != 0;
}

std::vector<uint8_t> Rs485Bus::exio_zones(int address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_exio.find(address);
    return it == m_exio.end() ? std::vector<uint8_t>() : it->second->zones();
}

bool Rs485Bus::set_exio_zone(int address, int zone, uint8_t state)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_exio.find(address);
        if (it == m_exio.end() || !it->second->set_zone(zone, state))
            return false;
        // A zone change makes the unit send its report at once, as if it spoke unasked, so the
        // report can collide with other traffic. Its refusals wait in m_refused until the loop
        // publishes them.
        talk_locked(monotonic_us(), it->second->report(), &m_refused);
    }
    m_cond.notify_all();
    return true;
}

bool Rs485Bus::add_lock_board()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lock)
        return false;
    m_lock.reset(new LockBoard());
    return true;
}

bool Rs485Bus::has_lock_board() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lock != nullptr;
}

int Rs485Bus::lock_channel(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lock ? m_lock->channel(index) : -1;
}

void Rs485Bus::say(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        talk_locked(monotonic_us(), bytes, &m_refused);
    }
    // The notify wakes the loop, so it can recompute its wait from the new Due.
    m_cond.notify_all();
}

void Rs485Bus::noise()
{
    // No byte of it can start a frame of any device here.
    static const uint8_t junk[NOISE_BYTES] = {0xF0, 0x0F, 0xE7, 0x18, 0x81, 0x7E, 0xC3, 0x3C, 0x99, 0x66, 0x00, 0xFF};
    // Going through say() times the noise on the line, so it can collide like any device's talk.
    say(std::vector<uint8_t>(junk, junk + NOISE_BYTES));
}

bool Rs485Bus::set_board_turnaround_ms(int address, int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_boards.count(address))
        return false;
    // This overrides the bus-wide turnaround for this board's answers only; a negative value is
    // taken as 0.
    m_board_turnaround_ms[address] = ms < 0 ? 0 : ms;
    return true;
}

int Rs485Bus::speed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_speed;
}

int Rs485Bus::parity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parity;
}

int64_t Rs485Bus::line_locked(size_t bytes) const
{
    // The on-air time of a byte count at the current speed code and parity; callers hold m_mutex.
    return line_us(bytes, BAUD[m_speed], has_parity_code(m_parity));
}

void Rs485Bus::talk_locked(int64_t start_us, const std::vector<uint8_t>& bytes, std::vector<std::string>* refused)
{
    if (bytes.empty())
        return;
    Due d;
    d.start_us = start_us;
    d.end_us = start_us + line_locked(bytes.size());
    d.bytes = bytes;
    for (Due& o : m_due) {
        // Only a Due with bytes still unsent can overlap. For example, one running from 0 to 1000
        // µs and a new one from 900 to 1500 µs damage each other.
        if (o.sent < o.bytes.size() && o.start_us < d.end_us && d.start_us < o.end_us) {
            o.damaged = true;
            d.damaged = true;
            refused->push_back("collision: two devices talked at once, neither was heard whole: " + hex(o.bytes) +
                               " and " + hex(bytes));
        }
    }
    bool hit = false;
    // The last transmission span of each terminal end counts as traffic too.
    for (int e = 0; e < ENDS; e++)
        hit = hit || (m_term_until_us[e] > d.start_us && m_term_from_us[e] < d.end_us);
    if (hit) {
        d.damaged = true;
        refused->push_back("collision: a device talked while the terminal's bytes were on the line: " + hex(bytes));
    }
    m_due.push_back(d);
    // Kept sorted by start; the stable sort keeps insertion order for equal starts.
    std::stable_sort(m_due.begin(), m_due.end(), [](const Due& x, const Due& y) { return x.start_us < y.start_us; });
}

void Rs485Bus::attach(std::function<void(const std::vector<uint8_t>&)> deliver, End end)
{
    std::lock_guard<std::mutex> lock(m_end_mutex);
    // Each end holds one callback, and a later attach() replaces it.
    m_deliver[end] = std::move(deliver);
}

void Rs485Bus::set_interrupt(std::function<void()> raise)
{
    std::lock_guard<std::mutex> lock(m_end_mutex);
    m_interrupt = std::move(raise);
}

void Rs485Bus::set_line(int speed, int parity)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // transmit() compares each send against these values, and line timing uses them.
    m_speed = speed;
    m_parity = parity;
}

void Rs485Bus::set_turnaround_ms(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_turnaround_ms = ms < 0 ? 0 : ms;
}


void Rs485Bus::transmit(const std::vector<uint8_t>& bytes, int speed, int parity, int64_t t_us, End end)
{
    if (bytes.empty())
        return;
    std::vector<Rs485Event> heard;
    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Parity codes other than even and odd all mean none.
        bool same = speed == m_speed && has_parity_code(parity) == has_parity_code(m_parity) &&
                    (!has_parity_code(parity) || parity == m_parity);
        if (!same) {
            // Out-of-range speed codes are named by number, since BAUD cannot be indexed with
            // them.
            std::string sent = speed >= 0 && speed < SPEED_CODES ? line_name(BAUD[speed], parity)
                                                                 : "speed code " + std::to_string(speed);
            refused.push_back(std::to_string(bytes.size()) + " bytes sent at " + sent + "; the boards listen at " +
                              line_name(BAUD[m_speed], m_parity) + ": " + hex(bytes));
        } else if (collides_locked(t_us, t_us + line_locked(bytes.size()))) {
            refused.push_back("collision: the terminal's " + std::to_string(bytes.size()) +
                              " bytes met a device's on the line, neither was heard whole: " + hex(bytes));
            m_term_from_us[end] = t_us;
            m_term_until_us[end] = t_us + line_locked(bytes.size());
        } else if (t_us < m_term_until_us[1 - end] && m_term_from_us[1 - end] < t_us + line_locked(bytes.size())) {
            // The MCU's transceiver and the processor's drive the same pair at once.
            refused.push_back("collision: the terminal's two ends drove the line at once: " + hex(bytes));
            // The first copy was damaged as well: what it asked for is not answered.
            int64_t first = m_term_from_us[1 - end];
            // Only answers not yet begun and scheduled from the other end's transmission onward
            // are removed. Answers already on the line finish.
            m_due.erase(std::remove_if(m_due.begin(), m_due.end(),
                                       [first](const Due& d) { return d.sent == 0 && d.start_us >= first; }),
                        m_due.end());
            m_term_from_us[end] = t_us;
            m_term_until_us[end] = t_us + line_locked(bytes.size());
            // Request bytes received in part are discarded along with the damaged ones.
            m_in.clear();
        } else {
            m_term_from_us[end] = t_us;
            m_term_until_us[end] = t_us + line_locked(bytes.size());
            m_in.insert(m_in.end(), bytes.begin(), bytes.end());
            // Each accepted send restarts the pause that the loop measures for a cut-short frame.
            m_in_us = t_us;
            scan_locked(t_us, &heard, &refused);
        }
    }
    // Callbacks and the reject log run after m_mutex is released.
    m_cond.notify_all();
    publish(heard, refused);
}

// Takes every whole frame out of m_in; what is left may still become one.
void Rs485Bus::scan_locked(int64_t t_us, std::vector<Rs485Event>* heard, std::vector<std::string>* refused)
{
    std::vector<uint8_t> junk;
    // Consecutive unrecognised bytes form one event and one refusal, emitted when a frame follows
    // or the scan ends. Two stray bytes before a board frame give one 2-byte junk event and then
    // the frame.
    auto end_junk = [&]() {
        if (junk.empty())
            return;
        Rs485Event e;
        e.from_terminal = true;
        e.bytes = junk;
        e.t_us = t_us;
        m_events.push_back(e);
        heard->push_back(e);
        refused->push_back(std::to_string(junk.size()) + (junk.size() == 1 ? " byte that is" : " bytes that are") +
                           " no board frame: " + hex(junk));
        junk.clear();
    };
    size_t at = 0;
    while (at < m_in.size()) {
        size_t used = 0;
        Scan s = scan(m_in.data() + at, m_in.size() - at, &used);
        // An incomplete frame stays in m_in until more bytes come or the loop's pause discards it.
        if (s == MORE)
            break;
        if (s == JUNK) {
            // Another device's frame, or a byte that belongs to none.
            std::vector<Rs485Event> other;
            int o = other_locked(at, t_us, &used, &other, refused);
            if (o == MORE)
                break;
            if (o == JUNK) {
                junk.push_back(m_in[at]);
                // other_locked() set used to 1 for junk, so the scan moves on one byte.
                at += used;
                continue;
            }
            end_junk();
            at += used;
            for (const Rs485Event& e : other) {
                m_events.push_back(e);
                heard->push_back(e);
            }
            continue;
        }
        end_junk();
        // The frame is recorded as heard before it is answered, so a refusal never hides it from
        // events().
        Frame f = parse(m_in.data() + at, used);
        at += used;
        Rs485Event e;
        e.from_terminal = true;
        e.frame = true;
        e.kind = RS485_BOARD;
        e.bytes = f.raw;
        e.t_us = t_us;
        m_events.push_back(e);
        heard->push_back(e);
        request_locked(f, t_us, refused);
    }
    end_junk();
    // Only consumed bytes are erased, so a partial tail stays for the next transmit().
    m_in.erase(m_in.begin(), m_in.begin() + long(at));
}

void Rs485Bus::request_locked(const Frame& f, int64_t t_us, std::vector<std::string>* refused)
{
    // A refused frame is logged and gets no answer. An unknown address, or a board answer with no
    // bytes, also stays silent.
    std::string why = refusal(f);
    if (!why.empty()) {
        refused->push_back(why + ": " + hex(f.raw));
        return;
    }
    auto it = m_boards.find(f.address);
    if (it == m_boards.end())
        return;
    SlaveAnswer a = it->second->answer(f);
    if (a.bytes.empty())
        return;
    auto own = m_board_turnaround_ms.find(f.address);
    int turnaround_ms = own != m_board_turnaround_ms.end() ? own->second : m_turnaround_ms;
    // The answer starts after the request's on-air time plus the turnaround, measured from t_us,
    // the time of the transmit() call.
    int64_t start = t_us + line_locked(f.raw.size()) + int64_t(turnaround_ms) * 1000;
    talk_locked(start, a.bytes, refused);
    // The second part follows the first part's on-air time plus gap_ms. talk_locked() ignores an
    // empty rest.
    talk_locked(start + line_locked(a.bytes.size()) + int64_t(a.gap_ms) * 1000, a.rest, refused);
}

int Rs485Bus::other_locked(size_t at, int64_t t_us, size_t* used, std::vector<Rs485Event>* heard,
                           std::vector<std::string>* refused)
{
    const uint8_t* p = m_in.data() + at;
    size_t n = m_in.size() - at;
    Rs485Event e;
    e.from_terminal = true;
    e.t_us = t_us;
    // Returns the board scanner's codes for both other formats. Extended IO is tried before the
    // lock board.
    exio::Scan x = exio::scan(p, n, used);
    if (x == exio::MORE)
        return MORE;
    if (x == exio::FRAME) {
        exio::Frame f = exio::parse(p, *used);
        e.kind = RS485_EXIO;
        e.bytes = f.raw;
        // The frame is recorded as heard even when it is refused; a refused frame gets no answer.
        heard->push_back(e);
        std::string why = exio::refusal(f);
        if (!why.empty()) {
            refused->push_back("extended IO: " + why + ": " + hex(f.raw));
            return FRAME;
        }
        auto it = m_exio.find(f.address);
        if (it != m_exio.end())
            schedule_locked(t_us, f.raw.size(), it->second->answer(f), refused);
        return FRAME;
    }
    eac::Scan l = eac::scan(p, n, used);
    if (l == eac::MORE)
        return MORE;
    if (l == eac::FRAME) {
        eac::Frame f = eac::parse(p, *used);
        e.kind = RS485_LOCK;
        e.bytes = f.raw;
        heard->push_back(e);
        std::string why = eac::refusal(f);
        if (!why.empty()) {
            refused->push_back("lock board: " + why + ": " + hex(f.raw));
            return FRAME;
        }
        if (m_lock)
            schedule_locked(t_us, f.raw.size(), m_lock->answer(f), refused);
        return FRAME;
    }
    *used = 1;
    return JUNK;
}

void Rs485Bus::schedule_locked(int64_t t_us, size_t request_bytes, const std::vector<uint8_t>& answer,
                               std::vector<std::string>* refused)
{
    // talk_locked() ignores an empty answer, so a silent device schedules nothing.
    talk_locked(t_us + line_locked(request_bytes) + int64_t(m_turnaround_ms) * 1000, answer, refused);
}

bool Rs485Bus::collides_locked(int64_t from_us, int64_t until_us)
{
    bool hit = false;
    for (Due& d : m_due) {
        if (d.sent >= d.bytes.size())
            continue;
        // Only the bytes still to leave the line can meet the terminal's.
        int64_t rest_from = d.start_us + line_locked(d.sent);
        if (rest_from < until_us && from_us < d.end_us) {
            d.damaged = true;
            hit = true;
        }
    }
    return hit;
}

void Rs485Bus::publish(const std::vector<Rs485Event>& events, const std::vector<std::string>& refused)
{
    for (const std::string& why : refused)
        m_rejects.add(why);
    std::function<void(const Rs485Event&)> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The callback is copied under m_mutex and called without it, so it may call back into the
        // bus.
        callback = m_callback;
    }
    if (callback)
        for (const Rs485Event& e : events)
            callback(e);
}

std::vector<Rs485Event> Rs485Bus::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

bool Rs485Bus::wait_request(int command, int address, int timeout_ms, Rs485Event* out, size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto found = [&]() {
        // The search starts at index from, so passing events().size() taken before an action waits
        // only for newer requests.
        for (size_t i = from; i < m_events.size(); i++) {
            const Rs485Event& e = m_events[i];
            if (!e.from_terminal || !e.frame)
                continue;
            // A negative command or address matches any. Only frames from the terminal that parsed
            // as board frames count.
            if ((command < 0 || e.bytes[COMMAND_AT] == command) && (address < 0 || e.bytes[ADDRESS_AT] == address)) {
                if (out)
                    *out = e;
                return true;
            }
        }
        return false;
    };
    // wait_for with a predicate returns the predicate's value, so a timeout with no match gives
    // false.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

bool Rs485Bus::wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_delivering covers the time the loop hands bytes out with the lock released. Idle means no
    // Due is left and that hand-out is over.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&]() { return m_due.empty() && !m_delivering; });
}

size_t Rs485Bus::request_count(int command, int address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const Rs485Event& e : m_events)
        if (e.from_terminal && e.frame && (command < 0 || e.bytes[COMMAND_AT] == command) &&
            (address < 0 || e.bytes[ADDRESS_AT] == address))
            n++;
    return n;
}

bool Rs485Bus::wait_event(const std::function<bool(const Rs485Event&)>& pred, int timeout_ms, Rs485Event* out,
                          size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto found = [&]() {
        for (size_t i = from; i < m_events.size(); i++)
            if (pred(m_events[i])) {
                if (out)
                    *out = m_events[i];
                return true;
            }
        return false;
    };
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

void Rs485Bus::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Scheduled Dues and partial input stay. Indexes taken from earlier events() calls no longer
    // match.
    m_events.clear();
    m_rejects.clear();
}

void Rs485Bus::set_callback(std::function<void(const Rs485Event&)> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
}

void Rs485Bus::loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        int64_t now = monotonic_us();
        std::vector<Rs485Event> sent;
        std::vector<std::string> refused;
        // Refusals gathered under the lock by say() and set_exio_zone() are published in this
        // pass.
        refused.swap(m_refused);
        std::vector<uint8_t> chunk;
        std::vector<std::vector<uint8_t>> whole;
        for (auto it = m_due.begin(); it != m_due.end();) {
            Due& d = *it;
            // Byte k of a Due finishes at start plus the time of k+1 bytes, and each finished byte
            // is released in order. A damaged Due's bytes are inverted.
            while (d.sent < d.bytes.size() && d.start_us + line_locked(d.sent + 1) <= now) {
                // A damaged byte's bits are not the ones its device sent.
                uint8_t b = d.damaged ? uint8_t(~d.bytes[d.sent]) : d.bytes[d.sent];
                chunk.push_back(b);
                d.heard.push_back(b);
                d.sent++;
            }
            if (d.sent < d.bytes.size()) {
                ++it;
                continue;
            }
            // A Due with every byte released becomes an event, typed by kind_of(), and leaves
            // m_due.
            Rs485Event e;
            e.bytes = d.heard;
            e.kind = kind_of(e.bytes);
            e.frame = e.kind == RS485_BOARD;
            e.t_us = now;
            m_events.push_back(e);
            sent.push_back(e);
            whole.push_back(d.heard);
            it = m_due.erase(it);
        }
        // A terminal frame left unfinished for PAUSE_MS since the last send is discarded and
        // refused.
        if (!m_in.empty() && now >= m_in_us + int64_t(PAUSE_MS) * 1000) {
            refused.push_back("a frame cut short: " + std::to_string(m_in.size()) + " bytes, then " +
                              std::to_string(PAUSE_MS) + " ms of silence: " + hex(m_in));
            m_in.clear();
        }
        if (!chunk.empty() || !sent.empty() || !refused.empty()) {
            // The lock is released for the callbacks. m_delivering keeps wait_idle() false
            // meanwhile, and the loop runs again at once because more bytes may have come due.
            m_delivering = true;
            lock.unlock();
            {
                std::lock_guard<std::mutex> end(m_end_mutex);
                // The MCU's firmware relays what a device said once the line has gone
                // quiet after it; the processor's UART passes on each byte as it comes.
                if (m_deliver[END_MCU])
                    for (const std::vector<uint8_t>& bytes : whole)
                        m_deliver[END_MCU](bytes);
                if (m_deliver[END_PORT] && !chunk.empty())
                    m_deliver[END_PORT](chunk);
            }
            publish(sent, refused);
            lock.lock();
            m_delivering = false;
            m_cond.notify_all();
            continue;
        }
        // Otherwise the loop sleeps until the earliest byte end or pause deadline. With neither,
        // it waits for a notify, and any notify from transmit(), say() or the destructor makes it
        // recompute.
        int64_t next = -1;
        for (const Due& d : m_due) {
            int64_t at = d.start_us + line_locked(d.sent + 1);
            if (next < 0 || at < next)
                next = at;
        }
        if (!m_in.empty() && (next < 0 || m_in_us + int64_t(PAUSE_MS) * 1000 < next))
            next = m_in_us + int64_t(PAUSE_MS) * 1000;
        if (next < 0)
            m_cond.wait(lock);
        else
            m_cond.wait_for(lock, std::chrono::microseconds(next - now));
    }
}

}  // namespace vsim
