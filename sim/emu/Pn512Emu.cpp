/*
 * Emulates the reader chip's registers behind an I2C write/read pair that share one mutex. write()
 * takes its first byte as the register pointer and writes every later byte to that same register;
 * read() reads that register repeatedly. A write to CommandReg dispatches a command, and StartSend
 * runs transceive(). transceive() takes the FIFO as a frame, asks each present card of the
 * matching type for an answer, merges the answers, and parks the result in m_pending with an
 * arrival time. Only a later register read calls settle() with the current time, which raises
 * TimerIRq or moves the answer into the FIFO. Each exchange is recorded for take_exchanges().
 */
#include "Pn512Emu.h"

#include <string.h>

#include <algorithm>

#include "GpioProto.h"
#include "Hex.h"
#include "Pn512Proto.h"
#include "Posix.h"

namespace vsim {

using namespace pn512;

namespace {

// Once this many are held, record() drops the oldest before appending, so take_exchanges() never
// returns more.
const size_t EXCHANGES_KEPT = 4096;
// Frame delay time of a card's answer (ISO/IEC 14443-3: 1236/fc for type A, TR0 and
// TR1 for type B) and the time of one byte on the air at 106 kbit/s.
const int FDT_A_US = 91;
const int FDT_B_US = 160;
// The answer's arrival time is built from these: transmission time, plus FDT, plus the card's own
// delay, plus its byte count times the per-byte time.
const int BYTE_A_US = 85;   // 8 bits and parity
const int BYTE_B_US = 94;   // start, 8 bits, stop
// radio_set_up() refuses any nonzero value in these bits, in either register.
const uint8_t SPEED_MASK = 0x70;  // TxModeReg and RxModeReg: 000 is 106 kbit/s
// deliver() raises ErrIRq when any of these ErrorReg bits is set after a reception, including
// BufferOvfl.
const uint8_t ERRORS_IRQ = 0x1F;  // ErrorReg bits that raise ErrIRq
// Limit of CollReg's position field: deliver() writes a position of exactly 32 as 0 and sets
// CollPosNotValid for anything past it.
const int COLL_POS_BITS = 32;

// One entry of the reset table: reset_registers() writes value into reg after zeroing every
// register.
struct Reset {
    uint8_t reg;
    uint8_t value;
};

// Register values after power-on and soft reset, as the data sheet gives them.
const Reset RESETS[] = {
    {COMMAND, 0x20},     {COMM_IEN, 0x80}, {COMM_IRQ, 0x14},    {STATUS1, 0x21},  {WATER_LEVEL, 0x08},
    {CONTROL, 0x00},     {COLL, 0x80},     {MODE, 0x3F},        {TX_CONTROL, 0x80}, {TX_SEL, 0x10},
    {RX_SEL, 0x84},      {RX_THRESHOLD, 0x84}, {DEMOD, 0x4D},   {GSN_OFF, 0x88},  {MOD_WIDTH, 0x26},
    {TX_BIT_PHASE, 0x87}, {RF_CFG, 0x48},  {GSN_ON, 0x88},      {CW_GSP, 0x20},   {MOD_GSP, 0x20},
};

std::string reg_text(uint8_t r)
{
    std::string name = reg_name(r);
    // Falls back to the hex address when reg_name() gives an empty name, so every rejection still
    // names the register.
    return name.empty() ? "register " + hex({r}) : name;
}

// The supply line of the reader chip on a family's board.
std::pair<std::string, std::string> power_line(int family)
{
    // Only family 4 uses these lines; every other family value, including unknown ones, gets
    // "rk"/"rfid".
    if (family == 4)
        return {"gsensor_para", "gsensor_int1"};
    return {"rk", "rfid"};
}

}  // namespace

bool RfExchange::is_reqa() const
{
    // True only for a type A Transceive of the single REQA byte sent as a short frame. An appended
    // CRC makes the frame two bytes long, and an MFAuthent run is excluded, so neither counts.
    return !type_b && !authent && tx.bytes.size() == 1 && tx.bytes[0] == iso14443::REQA &&
           tx.last_bits == iso14443::SHORT_FRAME_BITS;
}

// Starts powered (m_powered is true), so the registers must hold their reset values from the
// start.
Pn512Emu::Pn512Emu()
{
    reset_registers();
}

// Callers hold m_mutex, except the constructor. Registers missing from RESETS read 0. The reset
// also empties the FIFO, stops the timer and drops any answer in flight. Switching the field off
// resets each card, but only if the field was on.
void Pn512Emu::reset_registers()
{
    memset(m_regs, 0, sizeof(m_regs));
    for (const Reset& r : RESETS)
        m_regs[r.reg] = r.value;
    m_fifo.clear();
    m_timer_end_us = -1;
    m_pending = Pending();
    set_field(false);
}

void Pn512Emu::set_version(uint8_t version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
}

void Pn512Emu::freeze_bus(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frozen = on;
}

void Pn512Emu::hang(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hung = on;
}

void Pn512Emu::power(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Repeating the current state does nothing, so it neither counts a cycle nor resets registers.
    if (on == m_powered)
        return;
    m_powered = on;
    // Only power-on clears freeze and hang, so both end only after an off-then-on pair. Either
    // change resets the registers.
    if (on) {
        m_power_cycles++;
        m_frozen = false;
        m_hung = false;
    }
    reset_registers();
}

void Pn512Emu::follow_power(GpioEmu& gpio, int family)
{
    auto line = power_line(family);
    // The callback runs power(), which takes m_mutex. A SET that failed (nonzero result) leaves
    // the chip's power as it was; data 0 powers off, and any other value powers on.
    gpio.watch(line.first, line.second, [this](const GpioCall& c) {
        if (c.cmd == gpio::SET && c.result == 0)
            power(c.data != 0);
    });
}

void Pn512Emu::unfollow_power(GpioEmu& gpio, int family)
{
    auto line = power_line(family);
    // Replacing the watch with nullptr ends following. It acts only if family picks the same line
    // that follow_power() watched.
    gpio.watch(line.first, line.second, nullptr);
}

int Pn512Emu::power_cycles() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_power_cycles;
}

bool Pn512Emu::field() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_field;
}

uint8_t Pn512Emu::reg(uint8_t r) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A test view: it reads the stored byte directly, without settle(), without popping the FIFO,
    // and with the address masked to the register array.
    return r == VERSION ? m_version : m_regs[r & (REGISTERS - 1)];
}

void Pn512Emu::present(std::shared_ptr<RfCard> card)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each card is reset as it enters, whatever state it had in another field.
    card->reset();
    m_cards.push_back(std::move(card));
}

void Pn512Emu::lift()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cards.clear();
}

std::vector<std::shared_ptr<RfCard>> Pn512Emu::cards() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cards;
}

std::vector<RfExchange> Pn512Emu::take_exchanges()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RfExchange> out;
    // Swapping hands over the buffer and leaves it empty, so each exchange is returned exactly
    // once.
    out.swap(m_exchanges);
    return out;
}

int64_t Pn512Emu::answered_at_us() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answered_us;
}

void Pn512Emu::record(RfExchange e)
{
    // Erasing the front keeps the list at EXCHANGES_KEPT, with the newest last.
    if (m_exchanges.size() >= EXCHANGES_KEPT)
        m_exchanges.erase(m_exchanges.begin());
    m_exchanges.push_back(std::move(e));
}

bool Pn512Emu::write(const uint8_t* data, int length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A powered-off or frozen chip does not acknowledge, so the bus sees a failed transfer.
    if (!m_powered || m_frozen)
        return false;
    if (length <= 0)
        return true;
    // An address outside the chip's range is logged and acknowledged. Neither the pointer nor any
    // register changes.
    if (data[0] >= REGISTERS) {
        m_rejects.add("register address " + hex({data[0]}) + " beyond the chip's 6 bits");
        return true;
    }
    m_pointer = data[0];
    // No auto-increment: {FIFO_DATA, a, b, c} pushes three bytes into the FIFO.
    for (int i = 1; i < length; i++)
        write_reg(m_pointer, data[i]);
    return true;
}

bool Pn512Emu::read(uint8_t* data, int length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_powered || m_frozen)
        return false;
    // Each byte reads the pointed register again, so an n-byte read of FIFO_DATA pops up to n
    // bytes.
    for (int i = 0; i < length; i++)
        data[i] = read_reg(m_pointer);
    return true;
}

uint8_t Pn512Emu::read_reg(uint8_t r)
{
    // Settling on every read is what makes answers and timeouts appear. A driver polling ComIrqReg
    // or FIFOLevelReg sees them once their time has passed, and never before.
    settle(monotonic_us());
    switch (r) {
    case VERSION:
        return m_version;
    case FIFO_DATA: {
        // Reading an empty FIFO gives 0x00 and raises no error.
        if (m_fifo.empty())
            return 0x00;
        uint8_t v = m_fifo.front();
        m_fifo.pop_front();
        return v;
    }
    case FIFO_LEVEL:
        return uint8_t(m_fifo.size());
    case COMM_IRQ:
        // Set1 only selects set-or-clear on a write, so it always reads 0.
        return uint8_t(m_regs[COMM_IRQ] & ~IRQ_SET1);
    default:
        return m_regs[r];
    }
}

void Pn512Emu::write_reg(uint8_t r, uint8_t v)
{
    if (read_only(r)) {
        m_rejects.add("write of " + hex({v}) + " to the read-only " + reg_text(r));
        return;
    }
    switch (r) {
    case COMMAND:
        command(v);
        return;
    case COMM_IRQ:
    case DIV_IRQ:
        // With Set1, the other written bits are set; without it, each written 1 clears that flag.
        // For example, IRQ_SET1|IRQ_RX sets RxIRq, and IRQ_RX alone clears it.
        if (v & IRQ_SET1)
            m_regs[r] |= uint8_t(v & ~IRQ_SET1);
        else
            m_regs[r] &= uint8_t(~v);
        return;
    case STATUS2:
        // Software may clear MFCrypto1On, never set it.
        m_regs[r] = uint8_t((v & 0xC0) | (m_regs[r] & v & MF_CRYPTO1_ON) | (m_regs[r] & 0x07));
        return;
    case FIFO_DATA:
        // A full FIFO drops the byte and sets BufferOvfl, and the FIFO content is left as it was.
        if (m_fifo.size() >= size_t(FIFO_SIZE))
            m_regs[ERROR] |= ERR_BUFFER_OVFL;
        else
            m_fifo.push_back(v);
        return;
    case FIFO_LEVEL:
        // Only the flush bit acts, since the level itself cannot be written. Flushing also clears
        // BufferOvfl.
        if (v & FLUSH_BUFFER) {
            m_fifo.clear();
            m_regs[ERROR] &= uint8_t(~ERR_BUFFER_OVFL);
        }
        return;
    case CONTROL:
        // RxLastBits are the receiver's.
        m_regs[r] = uint8_t((v & ~RX_LAST_BITS) | (m_regs[r] & RX_LAST_BITS));
        return;
    case BIT_FRAMING:
        m_regs[r] = v;
        // The frame goes out during this write. A StartSend under any other command is logged and
        // sends nothing.
        if (v & START_SEND) {
            if ((m_regs[COMMAND] & COMMAND_MASK) == CMD_TRANSCEIVE)
                transceive();
            else
                m_rejects.add("StartSend without the Transceive command (CommandReg " + hex({m_regs[COMMAND]}) + ")");
        }
        return;
    case TX_CONTROL:
        m_regs[r] = v;
        // The field is on when either driver bit is set, but radio_set_up() needs both. With one
        // driver on, the cards keep their state yet hear no frame.
        set_field((v & TX_RF_EN) != 0);
        return;
    default:
        m_regs[r] = v;
        return;
    }
}

void Pn512Emu::command(uint8_t v)
{
    uint8_t cmd = v & COMMAND_MASK;
    // The whole value is kept, so bits such as RcvOff and PowerDown outlast the command.
    m_regs[COMMAND] = v;
    switch (cmd) {
    case CMD_IDLE:
        // Idle stops the timer and discards any answer still in flight, so it never reaches the
        // FIFO.
        m_timer_end_us = -1;
        m_pending = Pending();
        return;
    case CMD_TRANSCEIVE:
        return;  // transmits on StartSend
    case CMD_MF_AUTHENT:
        authent();
        return;
    case CMD_CALC_CRC:
        calc_crc();
        return;
    case CMD_SOFT_RESET:
        // SoftReset reloads every register, CommandReg included, and switches the field off.
        reset_registers();
        return;
    default:
        m_rejects.add("command " + hex({cmd}) + " is not emulated");
        // The unknown command is logged, and its command bits are cleared so CommandReg reads Idle
        // with its other bits kept.
        m_regs[COMMAND] = uint8_t(v & ~COMMAND_MASK);
        return;
    }
}

void Pn512Emu::start_timer(int64_t now_us)
{
    // Without TAuto, a transmission never starts the timer, so no TimerIRq can follow.
    if (!(m_regs[T_MODE] & T_AUTO))
        return;
    // The prescaler is the TModeReg high bits above TPrescalerReg's 8 bits. The timer runs
    // (2·prescaler+1)·(reload+1) clocks; prescaler 0 and reload 999 give 1000 clocks, which is
    // 1000·1000/TIMER_KHZ µs. Multiplying before dividing keeps the rounding to the end.
    int64_t prescaler = int64_t(m_regs[T_MODE] & T_PRESCALER_HI) << 8 | m_regs[T_PRESCALER];
    int64_t reload = int64_t(m_regs[T_RELOAD_H]) << 8 | m_regs[T_RELOAD_L];
    m_timer_end_us = now_us + (2 * prescaler + 1) * (reload + 1) * 1000 / TIMER_KHZ;
}

void Pn512Emu::set_field(bool on)
{
    // Only a real change acts; switching either way resets every card present.
    if (on == m_field)
        return;
    m_field = on;
    for (auto& card : m_cards)
        card->reset();
}

bool Pn512Emu::radio_set_up(bool type_b)
{
    // All checks run, so one call logs every mistake in the set-up. Any failure means no card
    // hears the frame.
    bool ok = true;
    if ((m_regs[TX_CONTROL] & TX_RF_EN) != TX_RF_EN) {
        m_rejects.add("TxControlReg " + hex({m_regs[TX_CONTROL]}) + ": the antenna drivers are not both on, no card "
                      "hears the frame");
        ok = false;
    }
    bool ask100 = (m_regs[TX_AUTO] & FORCE_100ASK) != 0;
    // Type A needs Force100ASK set and type B needs it clear.
    if (!type_b && !ask100) {
        m_rejects.add("TxAutoReg " + hex({m_regs[TX_AUTO]}) + ": Force100ASK clear, a type A card hears only 100 % ASK");
        ok = false;
    } else if (type_b && ask100) {
        m_rejects.add("TxAutoReg " + hex({m_regs[TX_AUTO]}) + ": Force100ASK set, a type B card hears only 10 % ASK");
        ok = false;
    }
    if (m_regs[TX_MODE] & SPEED_MASK) {
        m_rejects.add("TxModeReg " + hex({m_regs[TX_MODE]}) + ": TxSpeed is not the card's 106 kbit/s");
        ok = false;
    }
    // The receiver must expect the framing it sent, or the card's answer is not taken.
    if ((m_regs[RX_MODE] & FRAMING_MASK) != (m_regs[TX_MODE] & FRAMING_MASK)) {
        m_rejects.add("TxModeReg " + hex({m_regs[TX_MODE]}) + " and RxModeReg " + hex({m_regs[RX_MODE]}) +
                      " frame differently: a card answers in the framing it was sent, which the receiver does "
                      "not take");
        ok = false;
    }
    if (m_regs[RX_MODE] & SPEED_MASK) {
        m_rejects.add("RxModeReg " + hex({m_regs[RX_MODE]}) + ": RxSpeed is not the card's 106 kbit/s");
        ok = false;
    }
    if (m_regs[COMMAND] & (RCV_OFF | POWER_DOWN)) {
        m_rejects.add("CommandReg " + hex({m_regs[COMMAND]}) + ": the receiver is off");
        ok = false;
    }
    return ok;
}

void Pn512Emu::transceive()
{
    int64_t now = monotonic_us();
    RfExchange e;
    e.t_us = now;
    // With an empty FIFO or as target, nothing is recorded and no interrupt flag changes.
    if (m_fifo.empty()) {
        m_rejects.add("Transceive with an empty FIFO");
        return;
    }
    if (!(m_regs[CONTROL] & INITIATOR)) {
        // As a target the chip waits to be addressed and never sends a reader's frame.
        m_rejects.add("ControlReg " + hex({m_regs[CONTROL]}) + ": Initiator clear, the chip sends no reader frame");
        return;
    }
    uint8_t framing = m_regs[TX_MODE] & FRAMING_MASK;
    if (framing != FRAMING_A && framing != FRAMING_B) {
        m_rejects.add("TxModeReg framing " + std::to_string(framing) + " is neither ISO 14443 A nor B");
        return;
    }
    e.type_b = framing == FRAMING_B;
    e.tx.bytes.assign(m_fifo.begin(), m_fifo.end());
    m_fifo.clear();
    // TxLastBits gives the valid bits of the final byte; 0 means a whole byte.
    e.tx.last_bits = m_regs[BIT_FRAMING] & TX_LAST_BITS;
    e.tx.crypto = (m_regs[STATUS2] & MF_CRYPTO1_ON) != 0;
    // The CRC is appended even after a partial final byte; that case is only logged.
    if (m_regs[TX_MODE] & CRC_EN) {
        if (e.tx.last_bits != 0)
            m_rejects.add("a CRC after a frame that ends in " + std::to_string(e.tx.last_bits) + " bits");
        iso14443::append_crc(&e.tx.bytes, e.type_b);
    }
    // Errors, RxLastBits and any earlier answer in flight are cleared before the new frame. TxIRq
    // rises at once because sending takes no time here.
    m_regs[ERROR] = 0;
    m_regs[CONTROL] &= uint8_t(~RX_LAST_BITS);
    m_pending = Pending();
    m_regs[COMM_IRQ] |= IRQ_TX;
    // A hung chip records the frame, but no card hears it and no timer starts, so neither RxIRq
    // nor TimerIRq ever follows.
    if (m_hung) {
        record(e);
        return;
    }
    bool heard = radio_set_up(e.type_b);
    // The timer starts even when set-up was refused, so a driver waiting for TimerIRq still sees a
    // timeout.
    start_timer(now);

    std::vector<RfFrame> answers;
    // Only cards of the frame's type are asked; with the field off or the set-up refused, none is.
    if (m_field && heard) {
        for (auto& card : m_cards) {
            if (card->type_b() != e.type_b)
                continue;
            RfFrame out;
            if (card->answer(e.tx, &out, m_rejects))
                answers.push_back(out);
        }
    }
    e.answers = int(answers.size());
    // With no answer, the exchange is recorded and the timer is left to run out.
    if (answers.empty()) {
        record(e);
        return;
    }

    RfFrame rx = answers[0];
    int coll_bit = -1;
    for (size_t i = 1; i < answers.size(); i++) {
        const RfFrame& other = answers[i];
        // The merged answer comes as late as the slowest card.
        rx.delay_us = std::max(rx.delay_us, other.delay_us);
        // Identical answers merge without a collision. Differing ones are padded with zeros and
        // OR-ed, and the lowest differing bit across all pairs is kept. For example, 0x0A and 0x0C
        // differ in bits 1 and 2, so coll_bit becomes 1 and the merged byte is 0x0E.
        if (other.bytes != rx.bytes || other.last_bits != rx.last_bits) {
            e.collision = true;
            size_t n = std::max(rx.bytes.size(), other.bytes.size());
            std::vector<uint8_t> theirs = other.bytes;
            rx.bytes.resize(n, 0);
            theirs.resize(n, 0);
            for (size_t b = 0; b < n; b++) {
                uint8_t diff = uint8_t(rx.bytes[b] ^ theirs[b]);
                for (int bit = 0; bit < 8 && diff; bit++) {
                    int at = int(b) * 8 + bit;
                    if ((diff >> bit & 1) && (coll_bit < 0 || at < coll_bit))
                        coll_bit = at;
                }
                rx.bytes[b] |= theirs[b];
            }
        }
    }
    // The transmission time is stored here, not the time the answer reaches the FIFO.
    m_answered_us = now;
    e.rx = rx;
    if (!e.collision && (m_regs[RX_MODE] & CRC_EN)) {
        // Checking a copy leaves the recorded bytes untouched when the CRC fails.
        std::vector<uint8_t> checked = rx.bytes;
        if (iso14443::check_crc(&checked, e.type_b))
            e.rx.bytes = checked;
    }
    record(e);
    int per_byte = e.type_b ? BYTE_B_US : BYTE_A_US;
    m_pending.active = true;
    m_pending.rx = rx;
    m_pending.type_b = e.type_b;
    m_pending.coll_bit = coll_bit;
    // Example: a 5-byte type A answer with no card delay arrives 91 + 5·85 = 516 µs after the
    // transmission.
    m_pending.at_us = now + (e.type_b ? FDT_B_US : FDT_A_US) + rx.delay_us + int64_t(rx.bytes.size()) * per_byte;
    settle(now);
}

void Pn512Emu::settle(int64_t now_us)
{
    // begins is when the answer starts reaching the receiver, which is its arrival time minus its
    // on-air time, or -1 with nothing pending.
    int64_t begins = m_pending.active ? m_pending.at_us - int64_t(m_pending.rx.bytes.size()) *
                                                              (m_pending.type_b ? BYTE_B_US : BYTE_A_US)
                                      : -1;
    // The timer fires only if it runs out before a pending answer begins. A read after both times
    // still gets TimerIRq when the timer ended first.
    if (m_timer_end_us >= 0 && now_us >= m_timer_end_us && (!m_pending.active || m_timer_end_us < begins)) {
        m_timer_end_us = -1;
        m_regs[COMM_IRQ] |= IRQ_TIMER;
    }
    if (!m_pending.active)
        return;
    // TAuto: a reception that begins stops the timer.
    if (now_us >= begins)
        m_timer_end_us = -1;
    if (now_us < m_pending.at_us)
        return;
    // The answer is taken out of m_pending before delivery, so it is delivered once.
    Pending p = m_pending;
    m_pending = Pending();
    deliver(p.rx, p.type_b, p.coll_bit);
}

void Pn512Emu::deliver(const RfFrame& frame, bool type_b, int coll_bit)
{
    RfFrame rx = frame;
    // CollReg's position counts from 1: coll_bit 1 is written as 2. ValuesAfterColl keeps the
    // value it had.
    if (coll_bit >= 0) {
        m_regs[ERROR] |= ERR_COLL;
        int pos = coll_bit + 1;
        uint8_t coll = uint8_t(m_regs[COLL] & VALUES_AFTER_COLL);
        if (pos > COLL_POS_BITS)
            coll |= COLL_POS_NOT_VALID;
        else
            coll |= uint8_t(pos == COLL_POS_BITS ? 0 : pos);
        m_regs[COLL] = coll;
        // For example, merged byte 0x0E with coll_bit 1 keeps bits 0 and 1 and becomes 0x02.
        if (!(m_regs[COLL] & VALUES_AFTER_COLL)) {
            // The bits after the first collision are cleared.
            for (size_t b = 0; b < rx.bytes.size(); b++)
                for (int bit = 0; bit < 8; bit++)
                    if (int(b) * 8 + bit > coll_bit)
                        rx.bytes[b] &= uint8_t(~(1 << bit));
        }
    } else {
        // A collided answer skips these checks. A parity error exists only for type A, since type
        // B bytes carry no parity.
        if (rx.damage == RF_DAMAGE_PARITY && !type_b)
            m_regs[ERROR] |= ERR_PARITY;
        if (rx.damage == RF_DAMAGE_PROTOCOL)
            m_regs[ERROR] |= ERR_PROTOCOL;
        if ((m_regs[RX_MODE] & CRC_EN) && !iso14443::check_crc(&rx.bytes, type_b))
            m_regs[ERROR] |= ERR_CRC;
    }
    // Bytes past FIFO_SIZE are dropped and BufferOvfl is set; the bytes before them stay.
    for (uint8_t b : rx.bytes) {
        if (m_fifo.size() >= size_t(FIFO_SIZE)) {
            m_regs[ERROR] |= ERR_BUFFER_OVFL;
            break;
        }
        m_fifo.push_back(b);
    }
    // RxLastBits was cleared at transmission, so OR-ing stores this frame's value.
    m_regs[CONTROL] |= uint8_t(rx.last_bits & RX_LAST_BITS);
    m_regs[COMM_IRQ] |= IRQ_RX;
    if (m_regs[ERROR] & ERRORS_IRQ)
        m_regs[COMM_IRQ] |= IRQ_ERR;
}

void Pn512Emu::authent()
{
    int64_t now = monotonic_us();
    RfExchange e;
    e.t_us = now;
    e.authent = true;
    e.tx.bytes.assign(m_fifo.begin(), m_fifo.end());
    m_fifo.clear();
    // The FIFO layout used below is: byte 0 is the key code, byte 1 the block, the key starts at
    // byte 2 and the identifier at byte 8. A wrong layout is logged, and nothing is recorded or
    // flagged.
    if (e.tx.bytes.size() != size_t(mifare::AUTH_FIFO_BYTES) ||
        (e.tx.bytes[0] != mifare::AUTH_A && e.tx.bytes[0] != mifare::AUTH_B)) {
        m_rejects.add("MFAuthent with " + hex(e.tx.bytes) + " in the FIFO, not a key code, block, key and identifier");
        return;
    }
    if (m_hung) {
        record(e);
        return;
    }
    m_regs[ERROR] = 0;
    bool ok = false;
    bool nak = false;
    // Every type A card is asked. Success from any one wins, and a NAK counts only when no card
    // accepted.
    if (m_field && radio_set_up(false)) {
        for (auto& card : m_cards) {
            bool refused = false;
            if (!card->type_b() &&
                card->authenticate(e.tx.bytes[0], e.tx.bytes[1], &e.tx.bytes[2], &e.tx.bytes[8], &refused))
                ok = true;
            nak = nak || refused;
        }
    }
    e.authenticated = ok;
    e.nak = !ok && nak;
    // Success turns Crypto1On on, returns the chip to Idle and raises IdleIRq.
    if (ok) {
        m_regs[STATUS2] |= MF_CRYPTO1_ON;
        m_regs[COMMAND] = uint8_t(m_regs[COMMAND] & ~COMMAND_MASK);
        m_regs[COMM_IRQ] |= IRQ_IDLE;
        m_answered_us = now;
    } else if (nak) {
        // A 4-bit NAK where the card's token was due: the command ends on a protocol error.
        m_regs[ERROR] |= ERR_PROTOCOL;
        m_regs[COMMAND] = uint8_t(m_regs[COMMAND] & ~COMMAND_MASK);
        m_regs[COMM_IRQ] |= IRQ_IDLE | IRQ_ERR;
        m_answered_us = now;
    } else {
        // If no card replied, only the timer is started, so a driver sees a timeout if TAuto is
        // set.
        start_timer(now);
    }
    record(e);
}

void Pn512Emu::calc_crc()
{
    static const uint16_t PRESETS[] = {0x0000, 0x6363, 0xA671, 0xFFFF};
    std::vector<uint8_t> data(m_fifo.begin(), m_fifo.end());
    m_fifo.clear();
    // The CRC covers and consumes the FIFO content. ModeReg's preset bits pick the start value,
    // and the result goes to the two CRC result registers with CRCIRq in DivIrqReg.
    uint16_t crc = iso14443::crc16(PRESETS[m_regs[MODE] & CRC_PRESET_MASK], data.data(), data.size());
    m_regs[CRC_RESULT_MSB] = uint8_t(crc >> 8);
    m_regs[CRC_RESULT_LSB] = uint8_t(crc);
    m_regs[DIV_IRQ] |= DIV_IRQ_CRC;
}

}  // namespace vsim
