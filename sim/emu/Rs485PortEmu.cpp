#include "Rs485PortEmu.h"

#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "GpioProto.h"
#include "Baud.h"
#include "Hex.h"
#include "Posix.h"
#include "Sandbox.h"

namespace vsim {

using namespace rs485;

namespace {

const int kRetryMs = 10;  // the pty's buffer was full
// How long a device's bytes wait for the terminal's drop and flush to come through the
// sandbox's device round trips, which a loaded machine can delay by many milliseconds.
const int kHoldMs = 1000;

}  // namespace

Rs485PortEmu::Rs485PortEmu(Sandbox& sb, const std::string& dev) : m_sb(sb), m_dev(dev)
{
    m_master = sb.serial(dev);
    if (m_master < 0)
        return;
    set_nonblocking(m_master);
    // The line settings are the tty's, read through a descriptor of its own.
    m_slave = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_slave < 0 || !m_wake.ok()) {
        report("open the RS485 port", dev);
        return;
    }
    sb.gpio().watch(DE_GROUP, DE_LINE, [this](const GpioCall& c) { on_de(c); });
    if (!sb.serial_control(dev, [this](uint32_t request, int value, uint32_t flags, int64_t t_us, int* err) {
            return control(request, value, flags, t_us, err);
        }))
        report("serve the line status of", dev);
    m_thread = std::thread(&Rs485PortEmu::loop, this);
    pthread_setname_np(m_thread.native_handle(), "vsim-rs485port");
}

Rs485PortEmu::~Rs485PortEmu()
{
    join(nullptr);
    // Neither the device server nor the GPIO driver calls in once these return.
    m_sb.serial_control(m_dev, nullptr);
    m_sb.gpio().watch(DE_GROUP, DE_LINE, nullptr);
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.wake();
        m_thread.join();
    }
    if (m_slave >= 0)
        close(m_slave);
}

void Rs485PortEmu::set_auto_direction(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_auto = on;
}

Rs485Line Rs485PortEmu::line() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return line_locked();
}

// The tty's own settings, but a pty keeps neither parity nor character size: those,
// and the rate, are the ones the terminal last asked for.
Rs485Line Rs485PortEmu::line_locked() const
{
    Rs485Line l;
    termios t;
    if (m_slave < 0 || tcgetattr(m_slave, &t) != 0)
        return l;
    l.ok = true;
    l.baud = baud_of(cfgetospeed(&t));
    if (baud_of(cfgetispeed(&t)) != l.baud)
        l.baud = 0;
    tcflag_t cflag = t.c_cflag;
    if (m_asked) {
        cflag = m_asked_cflag;
        l.baud = m_asked_baud;
    }
    l.parity = !(cflag & PARENB) ? PARITY_NONE : (cflag & PARODD) ? PARITY_ODD : PARITY_EVEN;
    l.cs8 = (cflag & CSIZE) == CS8;
    l.two_stop = (cflag & CSTOPB) != 0;
    l.raw = t.c_iflag == 0 && t.c_oflag == 0 && t.c_lflag == 0;
    l.cread = (cflag & CREAD) != 0;
    l.clocal = (cflag & CLOCAL) != 0;
    return l;
}

void Rs485PortEmu::set_listener(std::function<void(const std::vector<uint8_t>&, int, int, int64_t)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

void Rs485PortEmu::join(Rs485Bus* bus)
{
    if (m_bus)
        m_bus->attach(nullptr, Rs485Bus::END_PORT);
    m_bus = bus;
    if (!bus) {
        set_listener(nullptr);
        return;
    }
    set_listener([bus](const std::vector<uint8_t>& bytes, int speed, int parity, int64_t t_us) {
        bus->transmit(bytes, speed, parity, t_us, Rs485Bus::END_PORT);
    });
    bus->attach([this](const std::vector<uint8_t>& bytes) { send(bytes); }, Rs485Bus::END_PORT);
}

std::vector<Rs485Write> Rs485PortEmu::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

std::vector<uint8_t> Rs485PortEmu::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool Rs485PortEmu::wait_received(size_t bytes, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&]() { return m_received.size() >= bytes; });
}

bool Rs485PortEmu::wait_sent(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&]() { return m_out.empty() && m_held.empty(); });
}

void Rs485PortEmu::send(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t now = monotonic_us();
        if (m_auto || (!m_de && !m_flush_due)) {
            m_out.insert(m_out.end(), bytes.begin(), bytes.end());
            write_locked();
            return;
        }
        Rs485Line l = line_locked();
        bool overlapped = now - line_us(bytes.size(), l.baud, l.parity != PARITY_NONE) < m_tx_end_us;
        if (!m_de || !overlapped) {
            // The terminal's drop (and flush) may be on their way: judged when they come.
            m_held.push_back(Held{now, bytes});
            m_cond.notify_all();
            return;
        }
        // The terminal's driver holds the pair: the device's driver fights it, and the
        // receiver, disabled while driving, hears nothing of either.
        m_lost += bytes.size();
        line = std::to_string(bytes.size()) + " bytes of a device lost: " + DE_GROUP + "/" + DE_LINE +
               " is 1, the terminal drives the bus";
        line += " while its own bytes were on the line, which they damaged";
        line += ": " + hex(bytes);
        m_rejects.add("collision: " + line);
    }
    m_cond.notify_all();
    trace("collision: " + line);
}

void Rs485PortEmu::set_trace(std::function<void(const std::string&)> trace)
{
    std::lock_guard<std::mutex> lock(m_trace_mutex);
    m_trace = std::move(trace);
}

void Rs485PortEmu::trace(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_trace_mutex);
    if (m_trace)
        m_trace(line);
}

size_t Rs485PortEmu::lost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lost;
}

void Rs485PortEmu::write_locked()
{
    while (!m_out.empty()) {
        ssize_t n = ::write(m_master, m_out.data(), m_out.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            m_wake.wake();  // the loop waits for room
            return;
        }
        m_out.erase(m_out.begin(), m_out.begin() + n);
    }
    m_cond.notify_all();
}

// Everything the terminal has written so far. A read of the master that finds
// nothing waits for the pty's pending input first, so after a write() of the terminal
// has returned, this finds its bytes.
void Rs485PortEmu::drain_locked(int64_t not_after_us)
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(m_master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // A busy machine reads them late; they were on the line from the write on.
        take_locked(buf, size_t(n), std::min(monotonic_us(), not_after_us));
    }
}

void Rs485PortEmu::take_locked(const uint8_t* bytes, size_t n, int64_t t_us)
{
    std::vector<uint8_t> b(bytes, bytes + n);
    m_received.insert(m_received.end(), b.begin(), b.end());
    m_cond.notify_all();
    if (m_current < 0) {
        Rs485Write w;
        m_writes.push_back(w);
    }
    Rs485Write& w = m_current >= 0 ? m_writes[size_t(m_current)] : m_writes.back();
    if (w.bytes.empty())
        w.first_us = t_us;
    w.bytes.insert(w.bytes.end(), b.begin(), b.end());
    Rs485Line l = line_locked();
    bool parity = l.parity != PARITY_NONE;
    // Bytes queue behind those still in the transmitter.
    int64_t start_us = std::max(m_tx_end_us, t_us);
    m_tx_end_us = start_us + line_us(n, l.baud, parity);
    w.end_us = m_tx_end_us;

    if (!m_auto && !m_de) {
        m_rejects.add(std::to_string(n) + " bytes written while " + DE_GROUP + "/" + DE_LINE +
                      " is 0: the transceiver does not drive the bus: " + hex(b));
        return;
    }
    if (!l.cs8 || l.two_stop) {
        m_rejects.add(std::to_string(n) + " bytes written with " + (l.cs8 ? "8" : "other than 8") + " data bits and " +
                      (l.two_stop ? "two stop bits" : "one stop bit") + "; the bus takes 8 and one: " + hex(b));
        return;
    }
    int speed = speed_code(l.baud);
    if (speed < 0) {
        m_rejects.add(std::to_string(n) + " bytes written at a rate that is none of the bus's: " + hex(b));
        return;
    }
    if (m_listener)
        m_listener(b, speed, l.parity, start_us);
}

void Rs485PortEmu::on_de(const GpioCall& call)
{
    if (call.cmd != gpio::SET || call.result != 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    drain_locked(call.t_us);
    if (call.data != 0) {
        // Bytes after the drop that no flush came to judge were the terminal's input.
        if (!m_de && m_flush_due) {
            settle_held_locked(INT64_MIN, false, true);
            m_flush_due = false;
        }
        if (!m_de) {
            m_de = true;
            Rs485Write w;
            w.de_up_us = call.t_us;
            m_writes.push_back(w);
            m_current = int(m_writes.size()) - 1;
        }
        return;
    }
    if (!m_de)
        return;
    m_de = false;
    Rs485Write& w = m_writes[size_t(m_current)];
    w.de_down_us = call.t_us;
    m_current = -1;
    settle_held_locked(call.t_us, true, false);
    m_flush_due = !m_held.empty();
    if (w.bytes.empty())
        return;
    std::string line;
    if (call.t_us < w.end_us) {
        line = DE_GROUP + std::string("/") + DE_LINE + " dropped " + std::to_string(w.end_us - call.t_us) +
               " us before the last byte had left the line: the bus lost the end of " + hex(w.bytes);
        m_rejects.add(line);
    } else {
        line = DE_GROUP + std::string("/") + DE_LINE + " dropped " + std::to_string(call.t_us - w.end_us) +
               " us after the last stop bit of " + std::to_string(w.bytes.size()) + " bytes";
    }
    trace_later_locked(line);
}

void Rs485PortEmu::trace_later_locked(const std::string& line)
{
    m_pending_trace.push_back(line);
    m_wake.wake();
}

int Rs485PortEmu::control(uint32_t request, int value, uint32_t flags, int64_t t_us, int* err)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request == TCSETS) {
        // Bytes written before belong to the settings they were written at.
        drain_locked(t_us);
        m_asked = true;
        m_asked_baud = value;
        m_asked_cflag = flags;
        return 0;
    }
    if (request == TIOCSERGETLSR) {
        // The microseconds the transmitter still needs: the caller answers the polls
        // before then itself, as fast as a UART's register is read.
        drain_locked(t_us);
        int64_t left = m_tx_end_us - monotonic_us();
        return left > 0 ? int(std::min<int64_t>(left, INT32_MAX)) : 0;
    }
    if (request == TCFLSH) {
        if (value == TCIFLUSH || value == TCIOFLUSH) {
            // What the pty has not taken yet was in the input queue too.
            m_out.clear();
            settle_held_locked(t_us, false, true);
            m_flush_due = false;
            for (auto it = m_writes.rbegin(); it != m_writes.rend(); ++it)
                if (it->de_down_us >= 0) {
                    if (it->flush_us < 0)
                        it->flush_us = t_us;
                    break;
                }
            m_cond.notify_all();
        }
        return 0;
    }
    *err = ENOTTY;
    return -1;
}

void Rs485PortEmu::settle_held_locked(int64_t t_us, bool collision, bool release)
{
    std::vector<Held> kept;
    for (Held& h : m_held) {
        if (h.at_us >= t_us) {
            if (release)
                m_out.insert(m_out.end(), h.bytes.begin(), h.bytes.end());
            else
                kept.push_back(std::move(h));
            continue;
        }
        if (!collision)
            continue;
        m_lost += h.bytes.size();
        std::string line = std::to_string(h.bytes.size()) + " bytes of a device lost: " + DE_GROUP + "/" + DE_LINE +
                           " was 1, the terminal drove the bus: " + hex(h.bytes);
        m_rejects.add("collision: " + line);
        trace_later_locked("collision: " + line);
    }
    m_held.swap(kept);
    if (release)
        write_locked();
    m_cond.notify_all();
}

void Rs485PortEmu::loop()
{
    for (;;) {
        int wait = -1;
        bool out;
        std::vector<std::string> pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            // Held bytes wait at most kHoldMs for the terminal's calls: a drop that
            // never comes leaves them a collision, a flush that never comes the
            // terminal's input.
            if (!m_held.empty()) {
                int64_t left = m_held.front().at_us + kHoldMs * 1000 - monotonic_us();
                if (left <= 0) {
                    if (m_de)
                        settle_held_locked(INT64_MAX, true, false);
                    else
                        settle_held_locked(INT64_MIN, false, true);
                    m_flush_due = false;
                } else {
                    wait = int(left / 1000) + 1;
                }
            }
            pending.swap(m_pending_trace);
            write_locked();
            out = !m_out.empty();
            if (out && (wait < 0 || wait > kRetryMs))
                wait = kRetryMs;
        }
        for (const std::string& line : pending)
            trace(line);
        pollfd fds[2] = {{m_master, short(POLLIN | (out ? POLLOUT : 0)), 0}, {m_wake.fd(), POLLIN, 0}};
        if (poll(fds, 2, wait) < 0)
            continue;
        if (fds[1].revents & POLLIN)
            m_wake.drain();
        if (fds[0].revents & POLLIN) {
            std::lock_guard<std::mutex> lock(m_mutex);
            drain_locked();
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            usleep(kRetryMs * 1000);
        }
    }
}

}  // namespace vsim
