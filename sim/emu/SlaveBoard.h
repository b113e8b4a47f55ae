#pragma once

#include <stdint.h>

#include <vector>

#include "Rs485Proto.h"

namespace vsim {

// What a slave board shows and holds at one moment.
struct SlaveBoardState {
    int address = 0;
    bool handset_up = false;
    bool ringing = false;       // its ringer sounds
    bool talking = false;       // answered: its handset is in the call
    int hooter = 0;             // the state last commanded
    uint8_t inputs[rs485::INPUTS] = {0, 0, 0, 0};
    uint64_t interrupts = 0;    // the interrupt word not yet read
    int requests = 0;           // requests addressed to it that it took
};

// What a board puts on the bus in answer to one request: nothing, or its bytes, the
// second part after a pause when its reply is split.
struct SlaveAnswer {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> rest;
    int gap_ms = 0;
};

// One IO extension board at an address 0 to 3: an extension handset with its hook
// switch, unlock and call buttons and ringer, four alarm inputs and a hooter. A
// person's action sets a bit of its interrupt word; the terminal reads (and so clears)
// the word with CMD_INT, the inputs with CMD_IO, and commands the ringer, the call and
// the hooter. It can misbehave on purpose: stay silent, echo requests, answer with
// bytes given by a test, corrupt its checksums or split its replies.
//
// A plain model: the bus that holds it keeps it consistent between threads.
class SlaveBoard {
public:
    explicit SlaveBoard(int address);

    int address() const { return m_state.address; }
    SlaveBoardState state() const { return m_state; }

    // A person's actions; each returns whether it changed anything (and so raised an
    // interrupt): lifting a handset that is up changes nothing.
    bool lift();
    bool hang_up();
    bool press_unlock();
    bool press_call();
    bool set_input(int input, int value);

    // Faults. Requests met by silence, an echo or bytes of the test's are not carried
    // out; a reply with a corrupt checksum or split in two is.
    void set_silent(bool silent) { m_silent = silent; }
    bool silent() const { return m_silent; }
    void echo_next(int count) { m_echo = count; }
    void corrupt_next(int count) { m_corrupt = count; }
    void reply_next(const std::vector<uint8_t>& bytes) { m_raw.push_back(bytes); }
    void split_next(int count, size_t at, int gap_ms);

    // A request addressed to this board that the bus found well formed.
    SlaveAnswer answer(const rs485::Frame& request);

private:
    std::vector<uint8_t> carry_out(const rs485::Frame& request);

    SlaveBoardState m_state;
    bool m_silent = false;
    int m_echo = 0;
    int m_corrupt = 0;
    std::vector<std::vector<uint8_t>> m_raw;
    int m_split = 0;
    size_t m_split_at = 0;
    int m_split_gap_ms = 0;
};

}  // namespace vsim
