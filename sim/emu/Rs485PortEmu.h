#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GpioEmu.h"
#include "RejectLog.h"
#include "Rs485Bus.h"
#include "Rs485Proto.h"
#include "WakePipe.h"

namespace vsim {

class Sandbox;

// One write of the terminal on its RS485 port, as the port's far side saw it.
struct Rs485Write {
    std::vector<uint8_t> bytes;
    int64_t de_up_us = -1;    // rs485-de raised before it; -1: it was not
    int64_t first_us = 0;     // the first byte reached the port
    int64_t end_us = 0;       // the last stop bit left the line
    int64_t de_down_us = -1;  // rs485-de dropped after it; -1: not (yet)
    int64_t flush_us = -1;    // the terminal then discarded its input; -1: not (yet)
};

// The line settings of the port as the terminal set them.
struct Rs485Line {
    bool ok = false;
    int baud = 0;  // 0 when not a standard rate
    int parity = rs485::PARITY_NONE;
    bool cs8 = false;
    bool two_stop = false;
    bool raw = false;  // no input, output or local processing
    bool cread = false;
    bool clocal = false;
};

// The terminal's own RS485 port: a serial port of the processor (a pty here) wired to
// a transceiver whose driver is enabled by the GPIO line rk/rs485-de. It passes what
// the terminal writes to the bus at the port's line settings and what it hears on the
// bus to the terminal, and answers the UART's line-status request: the transmitter
// is empty once the bytes' time on the line has passed.
//
// It is strict: bytes written while rs485-de is 0 never reach the bus, nor do bytes
// written with other than 8 data bits and one stop bit or at a rate that is none of
// the bus's; a driver dropped before the last stop bit has left the line cuts the
// frame. Each is reported in rejects(). A transceiver that switches direction by
// itself (set_auto_direction) needs no rs485-de.
//
// The transceiver listens only while the terminal does not drive the bus: a device
// that talks meanwhile fights the terminal's driver, its bytes are lost, and the
// collision is refused. What arrives once rs485-de is 0 goes to the tty's input, so
// the terminal's input flush right after the drop discards it, as a real tty's does.
// Both are judged at the moments the terminal made its calls, not when they reached
// the emulator through the sandbox: a device's bytes that come while rs485-de still
// reads 1 here are held until the drop is heard (before its moment: a collision) and
// then the flush (before its moment: discarded; after: the terminal's input).
//
// The line-status request is answered with the time the transmitter still needs, so
// that the sandbox's serial layer answers the polls before then without a round trip.
class Rs485PortEmu {
public:
    // Makes the port dev ("/dev/ttyS4") in the sandbox and watches its driver line.
    Rs485PortEmu(Sandbox& sb, const std::string& dev);
    ~Rs485PortEmu();
    Rs485PortEmu(const Rs485PortEmu&) = delete;
    Rs485PortEmu& operator=(const Rs485PortEmu&) = delete;

    bool ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& dev() const { return m_dev; }
    void set_auto_direction(bool on);
    Rs485Line line() const;

    // Bytes heard on the bus, for the terminal.
    void send(const std::vector<uint8_t>& bytes);
    // Where the terminal's bytes go, with the speed and parity codes they were sent
    // at and when (CLOCK_MONOTONIC); called with the port's lock held, so it must not
    // call back into the port.
    void set_listener(std::function<void(const std::vector<uint8_t>&, int, int, int64_t)> listener);

    // Drives this RS485 bus: the terminal's bytes go onto it, what the boards say
    // reaches the terminal. Null leaves it; the bus must outlive its port or be left
    // first.
    void join(Rs485Bus* bus);

    std::vector<Rs485Write> writes() const;
    std::vector<uint8_t> received() const;  // every byte the terminal wrote
    bool wait_received(size_t bytes, int timeout_ms);
    bool wait_sent(int timeout_ms);  // nothing held or waiting for the terminal
    RejectLog& rejects() { return m_rejects; }
    const RejectLog& rejects() const { return m_rejects; }
    // Bytes of devices lost while the terminal drove the bus.
    size_t lost() const;
    // Lines for a person watching the wire: collisions, and when rs485-de dropped
    // against the last stop bit. Called outside the port's lock.
    void set_trace(std::function<void(const std::string&)> trace);

private:
    void trace(const std::string& line);
    void trace_later_locked(const std::string& line);
    int control(uint32_t request, int value, uint32_t flags, int64_t t_us, int* err);
    Rs485Line line_locked() const;
    void on_de(const GpioCall& call);
    // Takes what the terminal wrote; bytes found only now were written by not_after_us
    // at the latest (the time of the terminal's request that made them be looked for).
    void drain_locked(int64_t not_after_us = INT64_MAX);
    void take_locked(const uint8_t* bytes, size_t n, int64_t t_us);
    void write_locked();
    // The held bytes that came before t_us: refused as a collision (the drop's moment)
    // or discarded (the flush's); with release, the rest go to the terminal.
    void settle_held_locked(int64_t t_us, bool collision, bool release);
    void loop();

    Sandbox& m_sb;
    const std::string m_dev;
    int m_master = -1;
    int m_slave = -1;
    WakePipe m_wake;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_auto = false;
    bool m_asked = false;        // the terminal has set the line
    int m_asked_baud = 0;
    uint32_t m_asked_cflag = 0;
    bool m_de = false;
    int m_current = -1;          // the write rs485-de frames, in m_writes
    int64_t m_tx_end_us = 0;     // the transmitter is empty from then on
    std::vector<Rs485Write> m_writes;
    std::vector<uint8_t> m_received;
    size_t m_lost = 0;
    std::vector<std::string> m_pending_trace;  // found under the lock, traced by the loop
    std::mutex m_trace_mutex;
    std::function<void(const std::string&)> m_trace;
    std::vector<uint8_t> m_out;  // for the terminal, not yet taken by the pty
    // A device's bytes that came while the terminal's calls were on their way here.
    struct Held {
        int64_t at_us;
        std::vector<uint8_t> bytes;
    };
    std::vector<Held> m_held;
    bool m_flush_due = false;  // rs485-de dropped with bytes held: the flush judges them
    std::function<void(const std::vector<uint8_t>&, int, int, int64_t)> m_listener;
    RejectLog m_rejects{"rs485 port"};
    Rs485Bus* m_bus = nullptr;
    bool m_stop = false;
};

}  // namespace vsim
