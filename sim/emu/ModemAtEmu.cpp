/*
 * Emulates a modem's AT command port on a serial device from the sandbox and answers each CR-ended
 * line from a worker thread. The thread polls the device and a wake descriptor and feeds what it
 * reads to take. take assembles lines and passes each to answer, which records the command and
 * builds echo, any unsolicited line and the reply under m_mutex, then writes outside it. Tests
 * change replies, errors, SIM state and timing through setters that take the same mutex.
 * wait_commands sleeps on m_cond until enough commands are recorded, and the destructor stops the
 * thread through m_stop and the wake descriptor.
 */
#include "ModemAtEmu.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "ModemAtProto.h"
#include "Posix.h"
#include "Sandbox.h"

namespace vsim {

using namespace modem;

namespace {

const int kHangUpRetryMs = 10;  // the terminal has closed the port
// A modem's command line buffer; a longer line is refused.
const size_t kLineMax = 256;

}  // namespace

ModemAtEmu::ModemAtEmu(Sandbox& sb, const std::string& dev) : m_dev(dev)
{
    // A negative descriptor leaves the emulator without a thread, and the destructor then has
    // nothing to join.
    m_master = sb.serial(dev);
    if (m_master < 0)
        return;
    set_nonblocking(m_master);
    if (!m_wake.ok()) {
        report("open the modem port", dev);
        m_master = -1;
        return;
    }
    m_thread = std::thread(&ModemAtEmu::loop, this);
}

ModemAtEmu::~ModemAtEmu()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_stop is set under the lock that loop and send check, and the wake then releases
            // loop from its unbounded poll.
            m_stop = true;
        }
        m_wake.wake();
        m_thread.join();
    }
}

void ModemAtEmu::set_sim_ready(bool ready)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sim_ready = ready;
}

bool ModemAtEmu::sim_ready() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sim_ready;
}

int ModemAtEmu::rssi() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rssi;
}

bool ModemAtEmu::silent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_silent;
}

void ModemAtEmu::set_rssi(int rssi)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rssi = rssi;
}

void ModemAtEmu::set_identity(const std::string& imei, const std::string& imsi, const std::string& number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_imei = imei;
    m_imsi = imsi;
    m_number = number;
}

void ModemAtEmu::set_silent(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = on;
}

void ModemAtEmu::set_pieces(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pieces = on;
}

void ModemAtEmu::set_unsolicited(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unsolicited = line;
}

void ModemAtEmu::set_error(const std::string& command, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (on)
        m_errors.insert(command);
    else
        m_errors.erase(command);
}

void ModemAtEmu::set_reply(const std::string& command, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bytes.empty())
        m_replies.erase(command);
    else
        m_replies[command] = bytes;
}

std::vector<std::string> ModemAtEmu::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

bool ModemAtEmu::wait_commands(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false when the timeout passes with fewer than n commands; answer notifies after each
    // one it records.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_commands.size() >= n; });
}

void ModemAtEmu::clear_commands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
}

void ModemAtEmu::set_trace(std::function<void(const std::string&, const std::string&)> trace)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace = std::move(trace);
}

// Called with the lock held: the answer to one command, echo not included.
std::string ModemAtEmu::answer_of(const std::string& command)
{
    // A set reply overrides everything, even a set error or the SIM state.
    auto reply = m_replies.find(command);
    if (reply != m_replies.end())
        return reply->second;
    if (m_errors.count(command) != 0)
        return framed(kError);
    const std::string ok = framed(kOk);
    // The ATE0 line is still echoed, because answer builds the echo before calling answer_of.
    if (command == kEchoOff) {
        m_echo = false;
        return ok;
    }
    if (command == kSimState)
        return framed(m_sim_ready ? kSimReady : kSimPin) + ok;
    if (command == kImei)
        return framed(m_imei) + ok;
    if (command == kHangUp)
        return ok;
    if (command == kSignal)
        return framed(kSignalPrefix + std::to_string(m_rssi) + "," + std::to_string(kBerUnknown)) + ok;
    // The SIM's own records need the SIM.
    if (!m_sim_ready)
        return framed(kSimPinError);
    // From here on, commands are answered with the PIN error while the SIM is not ready.
    if (command == kImsi)
        return framed(m_imsi) + ok;
    if (command == kPhonebookWrite)
        return ok;
    if (command == kOwnNumber)
        return framed(kNumberPrefix + std::string("\"\",\"") + m_number + "\"," + std::to_string(kNumberInternational)) +
               ok;
    // An empty result marks an unknown command; answer then logs it and sends ERROR.
    return std::string();
}

void ModemAtEmu::answer(const std::string& line)
{
    std::string echo;
    std::string body;
    bool pieces;
    std::function<void(const std::string&, const std::string&)> trace;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every line is recorded and wakes wait_commands, even when the modem stays silent.
        m_commands.push_back(line);
        m_cond.notify_all();
        // The trace callback is copied and called after the lock is released, so the callback runs
        // without m_mutex held.
        trace = m_trace;
        if (m_silent) {
            if (trace)
                trace("<-", line);
            return;
        }
        if (m_echo)
            echo = line + kCr;
        body = answer_of(line);
        if (body.empty()) {
            m_rejects.add("unknown command \"" + shown(line) + "\"");
            body = framed(kError);
        }
        body = echo + m_unsolicited + body;
        pieces = m_pieces;
    }
    if (trace)
        trace("<-", line);
    if (trace)
        trace("->", body);
    // A body of one byte cannot be split; otherwise the two halves go out PIECE_GAP_MS apart, so
    // the reader sees the answer arrive in two reads.
    if (!pieces || body.size() < 2) {
        send(body);
        return;
    }
    size_t half = body.size() / 2;
    send(body.substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(PIECE_GAP_MS));
    send(body.substr(half));
}

void ModemAtEmu::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops over partial writes on the non-blocking descriptor.
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        // EAGAIN, EINTR and EIO (no terminal holding the port) are retried every 10 ms; any other
        // error drops the rest of the bytes.
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The stop check lets the destructor's join finish when nothing drains the port.
            if (m_stop)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kHangUpRetryMs));
    }
}

// Command lines end with CR, a modem's line end; the LF the terminal sends after it
// starts no line.
void ModemAtEmu::take(const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (c == kCr) {
            std::string line = m_line;
            m_line.clear();
            answer(line);
            continue;
        }
        // An LF is skipped only at the start of a line, which is where the LF after a CR lands.
        if (c == '\n' && m_line.empty())
            continue;
        // A line holds at most 256 bytes; the byte that would exceed that is discarded together
        // with the line, and ERROR is sent at once.
        if (m_line.size() >= kLineMax) {
            m_rejects.add("command line longer than " + std::to_string(kLineMax) + " bytes");
            m_line.clear();
            send(framed(kError));
            continue;
        }
        m_line.push_back(c);
    }
}

void ModemAtEmu::loop()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, just starts the next pass.
        if (poll(fds, 2, -1) < 0)
            continue;
        // The wake descriptor is drained so the next poll blocks again, and then the loop checks
        // m_stop.
        if (fds[1].revents & POLLIN)
            m_wake.drain();
        if (fds[0].revents & POLLIN) {
            char buf[512];
            ssize_t n = ::read(m_master, buf, sizeof(buf));
            if (n > 0)
                take(buf, size_t(n));
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Without a terminal the port reports a hang-up on every poll, so the pause keeps the
            // loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kHangUpRetryMs));
        }
    }
}

}  // namespace vsim
