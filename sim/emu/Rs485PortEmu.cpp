#include "Rs485PortEmu.h"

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
        m_bus->attach(nullptr);
    m_bus = bus;
    if (!bus) {
        set_listener(nullptr);
        return;
    }
    set_listener([bus](const std::vector<uint8_t>& bytes, int speed, int parity, int64_t t_us) {
        bus->transmit(bytes, speed, parity, t_us);
    });
    bus->attach([this](const std::vector<uint8_t>& bytes) { send(bytes); });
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
                           [&]() { return m_held.empty() && m_out.empty(); });
}

void Rs485PortEmu::send(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.push_back(bytes);
    if (m_auto || (!m_de && !m_flush_pending))
        release_locked();
}

// What the transceiver heard while the terminal had the bus goes to the terminal now.
void Rs485PortEmu::release_locked()
{
    for (const std::vector<uint8_t>& b : m_held)
        m_out.insert(m_out.end(), b.begin(), b.end());
    m_held.clear();
    write_locked();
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
void Rs485PortEmu::drain_locked()
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(m_master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        take_locked(buf, size_t(n), monotonic_us());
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
    m_tx_end_us = std::max(m_tx_end_us, t_us) + line_us(n, l.baud, parity);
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
        m_listener(b, speed, l.parity, t_us);
}

void Rs485PortEmu::on_de(const GpioCall& call)
{
    if (call.cmd != gpio::SET || call.result != 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    drain_locked();
    if (call.data != 0) {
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
    if (!w.bytes.empty() && call.t_us < w.end_us)
        m_rejects.add(DE_GROUP + std::string("/") + DE_LINE + " dropped " + std::to_string(w.end_us - call.t_us) +
                      " us before the last byte had left the line: the bus lost the end of " + hex(w.bytes));
    m_current = -1;
    m_flush_pending = true;
    m_release_us = monotonic_us() + int64_t(HOLD_MS) * 1000;
    m_wake.wake();
}

int Rs485PortEmu::control(uint32_t request, int value, uint32_t flags, int64_t t_us, int* err)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request == TCSETS) {
        // Bytes written before belong to the settings they were written at.
        drain_locked();
        m_asked = true;
        m_asked_baud = value;
        m_asked_cflag = flags;
        return 0;
    }
    if (request == TIOCSERGETLSR) {
        drain_locked();
        return monotonic_us() >= m_tx_end_us ? TIOCSER_TEMT : 0;
    }
    if (request == TCFLSH) {
        if ((value == TCIFLUSH || value == TCIOFLUSH) && m_flush_pending) {
            m_flush_pending = false;
            for (auto it = m_writes.rbegin(); it != m_writes.rend(); ++it)
                if (it->de_down_us >= 0) {
                    it->flush_us = t_us;
                    break;
                }
            release_locked();
        }
        return 0;
    }
    *err = ENOTTY;
    return -1;
}

void Rs485PortEmu::loop()
{
    for (;;) {
        int wait = -1;
        bool out;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            if (m_flush_pending) {
                int64_t now = monotonic_us();
                if (now >= m_release_us) {
                    m_flush_pending = false;
                    release_locked();
                } else {
                    wait = int((m_release_us - now + 999) / 1000);
                }
            }
            write_locked();
            out = !m_out.empty();
            if (out && (wait < 0 || wait > kRetryMs))
                wait = kRetryMs;
        }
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
