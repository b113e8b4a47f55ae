#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EacProto.h"
#include "ExioProto.h"
#include "ExioUnit.h"
#include "LockBoard.h"
#include "RejectLog.h"
#include "Rs485Proto.h"
#include "SlaveBoard.h"

namespace vsim {

// Bytes that crossed the bus: the terminal's (a request frame, or bytes that are none)
// or a board's (its reply, an echo, bytes of a test's).
// What a whole frame is for.
enum Rs485Kind { RS485_OTHER, RS485_BOARD, RS485_EXIO, RS485_LOCK };

struct Rs485Event {
    bool from_terminal = false;
    bool frame = false;  // one whole slave-board frame
    Rs485Kind kind = RS485_OTHER;  // the kind of whole frame, of any device
    std::vector<uint8_t> bytes;
    int64_t t_us = 0;    // CLOCK_MONOTONIC: heard on the bus, or put on it
};

// The RS485 bus with its slave IO boards at addresses 0 to 3, extended-IO units and a
// lock board, as the terminal's end
// of it (the MCU that carries the bus, or the processor's own port and transceiver)
// hears and drives it. The terminal's bytes reach every board at the bus's line
// settings; the board addressed answers after its turnaround, byte by byte at the
// line's speed, through the function the terminal's end attached: each byte arrives
// when its stop bit has left the line, so a reader can find a frame cut anywhere. A
// board's actions raise its interrupt line, which the MCU reports.
//
// The bus is one pair of wires: two devices talking at once, or a device talking
// while the terminal's bytes are on the line, damage each other. Neither side is heard
// whole (the damaged bytes arrive inverted), and the collision is refused.
//
// It is strict: bytes sent at other line settings than the boards', bytes that are no
// frame of any of its devices, a frame cut short (nothing more within PAUSE_MS), a bad checksum, a reply's
// direction, an unknown address or command, a command the terminal never sends and a
// payload of the wrong length are refused, reported in rejects() and not answered. A
// well-formed request to an address without a board is met by silence, as on a real
// bus.
class Rs485Bus {
public:
    Rs485Bus();
    ~Rs485Bus();
    Rs485Bus(const Rs485Bus&) = delete;
    Rs485Bus& operator=(const Rs485Bus&) = delete;

    enum { PAUSE_MS = 100, TURNAROUND_MS = 10 };
    // A burst of line noise: bytes that are no device's.
    enum { NOISE_BYTES = 12 };

    // Fits a board at an address; false for an address out of range or taken.
    bool add_board(int address);
    bool has_board(int address) const;
    std::vector<int> addresses() const;
    SlaveBoardState board(int address) const;
    // A person's action at a board (SlaveBoard::lift ...): raises the interrupt line
    // when it changed something. False without a board there or when nothing changed.
    bool act(int address, const std::function<bool(SlaveBoard&)>& action);
    // A fault set on a board (SlaveBoard::set_silent ...); false without a board there.
    bool configure(int address, const std::function<void(SlaveBoard&)>& change);

    // Fits an extended-IO unit (its report's address: exio::QUERY_ADDRESS the main
    // unit, exio::EXTENSION the extension); false when one has that address.
    bool add_exio(int address);
    bool has_exio(int address) const;
    std::vector<uint8_t> exio_zones(int address) const;
    // A zone of a unit changes: the unit reports on the bus. False without that unit or
    // zone.
    bool set_exio_zone(int address, int zone, uint8_t state);
    // Fits the lock board; false when it has one.
    bool add_lock_board();
    bool has_lock_board() const;
    // A lock channel's state as last commanded, -1 before any or without a board.
    int lock_channel(int index) const;
    // Bytes a device puts on the bus by itself, heard by the terminal after their time
    // on the line.
    void say(const std::vector<uint8_t>& bytes);

    // The terminal's ends of the bus: END_MCU, the MCU that carries it (McuEmu::join),
    // and END_PORT, the processor's own port (Rs485PortEmu::join); a board with both
    // paths has both on one line, and the same bytes of the terminal go out twice.
    // Where the devices' bytes go; once a null one is set, the one before is not
    // running.
    enum End { END_MCU = 0, END_PORT = 1, ENDS = 2 };
    void attach(std::function<void(const std::vector<uint8_t>&)> deliver, End end = END_MCU);
    void set_interrupt(std::function<void()> raise);
    // The line settings the boards use (speed code, parity code).
    void set_line(int speed, int parity);
    void set_turnaround_ms(int ms);
    // One board's own turnaround, in place of the bus's; false without a board there.
    bool set_board_turnaround_ms(int address, int ms);
    int speed() const;
    int parity() const;
    // A burst of junk on the line, as a motor or a loose shield puts there.
    void noise();

    // Bytes the terminal's end put on the bus at t_us (CLOCK_MONOTONIC), at the line
    // settings it used.
    // Bytes of the two ends on the line at once damage each other.
    void transmit(const std::vector<uint8_t>& bytes, int speed, int parity, int64_t t_us, End end = END_MCU);

    std::vector<Rs485Event> events() const;
    // Waits for a request frame of the terminal (command and address, -1 for any)
    // among the events from index from onward.
    bool wait_request(int command, int address, int timeout_ms, Rs485Event* out = nullptr, size_t from = 0);
    // Waits until nothing is left to put on the bus and what was is delivered.
    bool wait_idle(int timeout_ms);
    size_t request_count(int command, int address) const;
    // Waits for an event from index from onward that pred accepts.
    bool wait_event(const std::function<bool(const Rs485Event&)>& pred, int timeout_ms, Rs485Event* out = nullptr,
                    size_t from = 0);
    void clear();  // the events and the refusals
    // Called on the thread that heard or sent the bytes, outside the bus's lock.
    void set_callback(std::function<void(const Rs485Event&)> callback);
    RejectLog& rejects() { return m_rejects; }
    const RejectLog& rejects() const { return m_rejects; }

private:
    // One device's utterance: byte i has left the line at start_us + line time of i + 1.
    struct Due {
        int64_t start_us;
        int64_t end_us;
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        bool damaged = false;
        std::vector<uint8_t> heard;  // as the line carried them
    };

    void loop();
    void scan_locked(int64_t t_us, std::vector<Rs485Event>* heard, std::vector<std::string>* refused);
    void request_locked(const rs485::Frame& f, int64_t t_us, std::vector<std::string>* refused);
    // A frame of another device at the head of m_in + at: MORE, FRAME or JUNK.
    int other_locked(size_t at, int64_t t_us, size_t* used, std::vector<Rs485Event>* heard,
                     std::vector<std::string>* refused);
    void schedule_locked(int64_t t_us, size_t request_bytes, const std::vector<uint8_t>& answer,
                         std::vector<std::string>* refused);
    // Damages every utterance whose bytes still on the way meet the terminal's.
    bool collides_locked(int64_t from_us, int64_t until_us);
    // Puts a device's bytes on the line from start_us on; a collision with what is
    // already there damages both.
    void talk_locked(int64_t start_us, const std::vector<uint8_t>& bytes, std::vector<std::string>* refused);
    int64_t line_locked(size_t bytes) const;
    void publish(const std::vector<Rs485Event>& events, const std::vector<std::string>& refused);

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<int, std::unique_ptr<SlaveBoard>> m_boards;
    std::map<int, std::unique_ptr<ExioUnit>> m_exio;
    std::unique_ptr<LockBoard> m_lock;
    std::function<void(const std::vector<uint8_t>&)> m_deliver[ENDS];  // under m_end_mutex
    std::function<void()> m_interrupt;                            // under m_end_mutex
    std::function<void(const Rs485Event&)> m_callback;
    int m_speed = rs485::DEFAULT_SPEED;
    int m_parity = rs485::DEFAULT_PARITY;
    int m_turnaround_ms = TURNAROUND_MS;
    std::map<int, int> m_board_turnaround_ms;
    std::vector<uint8_t> m_in;
    int64_t m_in_us = 0;  // when the bytes in m_in last grew
    std::vector<Due> m_due;
    int64_t m_term_from_us[ENDS] = {0, 0};  // each end's last bytes were on the line then
    int64_t m_term_until_us[ENDS] = {0, 0};
    std::vector<std::string> m_refused;  // found under the lock, reported by the loop
    bool m_delivering = false;  // bytes taken from m_due are on their way
    std::vector<Rs485Event> m_events;
    RejectLog m_rejects{"rs485"};
    bool m_stop = false;
    std::thread m_thread;
    // Held while the terminal's end is called, so that one gone is never called after.
    std::mutex m_end_mutex;
};

}  // namespace vsim
