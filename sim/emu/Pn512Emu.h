#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GpioEmu.h"
#include "I2cEmu.h"
#include "RejectLog.h"
#include "RfCard.h"

namespace vsim {

// One use of the radio that the chip made, as the trace shows it.
struct RfExchange {
    int64_t t_us = 0;       // CLOCK_MONOTONIC
    bool type_b = false;
    bool authent = false;   // MFAuthent rather than Transceive
    RfFrame tx;             // what the chip sent (with its CRC when it added one)
    int answers = 0;        // cards that answered
    bool collision = false;
    RfFrame rx;             // what reached the FIFO (without a CRC the chip checked)
    bool authenticated = false;
    bool nak = false;       // MFAuthent answered with a NAK (a wrong key)

    // The type A request that opens each polling pass of a reader.
    bool is_reqa() const;
};

// The NXP PN512 reader chip on its I2C bus, with the radio field in front of it.
//
// A register model of what the data sheet gives and the daemon uses: the FIFO and its
// level, the command register (Idle, Transceive, CalcCRC, MFAuthent, SoftReset), the
// interrupt and error flags, the timer counting from the end of a transmission
// (TAuto) on CLOCK_MONOTONIC, the antenna drivers that switch the field, CRC_A and
// CRC_B added and checked as TxModeReg and RxModeReg ask, VersionReg as a test sets it.
// The field holds any number of cards; two that answer differently collide, and
// CollReg gives the first bit where they differ.
//
// The radio works only as it was set up: the chip sends a reader's frame only as
// Initiator (ControlReg), with both antenna drivers on (TxControlReg); a type A card
// hears it only with 100 % ASK forced (TxAutoReg), a type B card only without; framing
// and speed (TxModeReg, RxModeReg) must be the card's, and nothing is received with
// the receiver off (CommandReg RcvOff). Anything else is refused by name and no card
// is heard. An answer arrives when the card gives it (a slow card late, possibly after
// the timer ran out); a damaged one raises ErrIRq with ErrorReg's parity, CRC or
// protocol bit.
//
// Faults: the chip can stop acknowledging on the bus, or stop signalling the end of
// its commands (no interrupt flag, its timer included); both last until its power is
// cycled (power(false), then power(true)), which also resets its registers.
class Pn512Emu : public I2cChip {
public:
    Pn512Emu();

    bool write(const uint8_t* data, int length) override;
    bool read(uint8_t* data, int length) override;

    RejectLog& rejects() { return m_rejects; }
    void set_version(uint8_t version);
    void freeze_bus(bool on);
    void hang(bool on);
    void power(bool on);
    int power_cycles() const;
    // Powers the chip from its board's supply line: "gsensor_para"/"gsensor_int1" on
    // family 4 (an A33 door station), "rk"/"rfid" on every other; unfollow_power stops it.
    void follow_power(GpioEmu& gpio, int family);
    void unfollow_power(GpioEmu& gpio, int family);
    bool field() const;
    uint8_t reg(uint8_t r) const;

    void present(std::shared_ptr<RfCard> card);
    void lift();  // every card leaves the field
    std::vector<std::shared_ptr<RfCard>> cards() const;

    // The exchanges since the last call, oldest first (at most the last 4096 kept).
    std::vector<RfExchange> take_exchanges();
    int64_t answered_at_us() const;  // when a card last answered, -1 never

private:
    void reset_registers();
    uint8_t read_reg(uint8_t r);
    void write_reg(uint8_t r, uint8_t v);
    void command(uint8_t v);
    void transceive();
    void authent();
    void calc_crc();
    void start_timer(int64_t now_us);
    void set_field(bool on);
    void record(RfExchange e);
    bool radio_set_up(bool type_b);
    void settle(int64_t now_us);
    void deliver(const RfFrame& rx, bool type_b, int coll_bit);

    // An answer on its way: it reaches the receiver at at_us.
    struct Pending {
        bool active = false;
        int64_t at_us = 0;
        RfFrame rx;
        bool type_b = false;
        int coll_bit = -1;  // first bit where answers differ, -1 none
    };

    mutable std::mutex m_mutex;
    RejectLog m_rejects{"rf"};
    uint8_t m_regs[64];
    uint8_t m_version = 0x82;
    uint8_t m_pointer = 0;
    std::deque<uint8_t> m_fifo;
    int64_t m_timer_end_us = -1;
    Pending m_pending;
    bool m_powered = true;
    bool m_frozen = false;
    bool m_hung = false;
    bool m_field = false;
    int m_power_cycles = 0;
    int64_t m_answered_us = -1;
    std::vector<std::shared_ptr<RfCard>> m_cards;
    std::vector<RfExchange> m_exchanges;
};

}  // namespace vsim
