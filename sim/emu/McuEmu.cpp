/*
 * Emulates the MCU end of a pty. One background thread polls the master and a wake pipe. Bytes it
 * reads go to the frame reader under m_mutex, and commands the reader accepts update outputs and
 * EEPROM and queue answers. Test threads queue reports through report or queue_locked and wake the
 * loop. write_locked writes queued pieces and logs each outgoing frame when its first piece goes
 * out. Callbacks, refusals and RS485 forwarding run outside m_mutex, and wait_frame and wait_sent
 * sleep on m_cond, which the logging and writing steps notify.
 */
#include "McuEmu.h"

#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Baud.h"
#include "Hex.h"
#include "Posix.h"
#include "Rs485Proto.h"

namespace vsim {

namespace {

const int64_t kPieceGapUs = 20000;  // between the pieces of a split frame
const int kRetryMs = 10;            // the line's buffer was full
// The EEPROM starts filled with 0xFF; handle_locked addresses it modulo this size.
const int kEepromSize = 512;

}  // namespace

using namespace mcu;

// Several CPU numbers share a port; any number not listed, such as 0, gets /dev/ttyS5.
const char* McuEmu::port_for_cpu(int cpu)
{
    switch (cpu) {
    case 3:
    case 3288:
    case 3368:
    case 3369:
        return "/dev/ttyS3";
    case 4:
    case 601:
        return "/dev/ttyS2";
    case 3568:
        return "/dev/ttyS7";
    default:
        return "/dev/ttyS5";
    }
}

// The master is made nonblocking before the loop starts, so writes under m_mutex return EAGAIN
// instead of blocking. Without a working wake pipe no thread starts, nothing is read or written,
// and the destructor has nothing to join.
McuEmu::McuEmu(int master, const std::string& dev, bool w350)
    : m_master(master), m_dev(dev), m_w350(w350), m_reader(w350, PAUSE_MS), m_eeprom(kEepromSize, 0xFF)
{
    set_nonblocking(m_master);
    if (m_wake.ok()) {
        m_thread = std::thread(&McuEmu::loop, this);
        pthread_setname_np(m_thread.native_handle(), "vsim-mcu");
    }
}

McuEmu::~McuEmu()
{
    // Leaving the bus first stops it calling send_rs485 or send_ex_int on an object being
    // destroyed.
    join(nullptr);
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        // m_stop is set under the lock and the poll is woken, so the loop returns at the top of
        // its next pass.
        m_wake.wake();
        m_thread.join();
    }
}

void McuEmu::set_version(int major, int minor, int patch)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version[0] = uint8_t(major);
    m_version[1] = uint8_t(minor);
    m_version[2] = uint8_t(patch);
}

void McuEmu::set_kind(int kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kind = kind;
}

void McuEmu::set_silent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void McuEmu::set_reply_delay_ms(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay_ms = ms < 0 ? 0 : ms;
}

void McuEmu::set_split(int bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_split = bytes < 0 ? 0 : bytes;
}

// Bytes that fall outside the EEPROM are dropped one by one: offset 510 with 4 bytes writes only
// 510 and 511.
void McuEmu::set_eeprom(int offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < bytes.size(); i++)
        if (offset >= 0 && offset + i < m_eeprom.size())
            m_eeprom[offset + i] = bytes[i];
}

// Only in-range bytes are returned, so the result can be shorter than length: offset 510 and
// length 4 give 2 bytes, and a negative offset gives none.
std::vector<uint8_t> McuEmu::eeprom(int offset, int length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint8_t> out;
    for (int i = 0; i < length; i++)
        if (offset >= 0 && size_t(offset + i) < m_eeprom.size())
            out.push_back(m_eeprom[offset + i]);
    return out;
}

McuOutputs McuEmu::outputs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outputs;
}

std::vector<uint8_t> McuEmu::rs485() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rs485;
}

// The slave is opened afresh on each call. If the open or tcgetattr fails, ok stays false and the
// other fields keep their defaults. speed is 0 when the input and output speeds differ.
McuLine McuEmu::line() const
{
    McuLine l;
    int fd = open(m_dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return l;
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        l.ok = true;
        l.speed = baud_of(cfgetospeed(&t));
        if (baud_of(cfgetispeed(&t)) != l.speed)
            l.speed = 0;
        // raw holds only when all three flag words are zero.
        l.raw = t.c_iflag == 0 && t.c_oflag == 0 && t.c_lflag == 0;
        l.cs8 = (t.c_cflag & CSIZE) == CS8;
        l.parity = (t.c_cflag & PARENB) != 0;
        l.two_stop = (t.c_cflag & CSTOPB) != 0;
        l.rtscts = (t.c_cflag & CRTSCTS) != 0;
        l.clocal = (t.c_cflag & CLOCAL) != 0;
        l.cread = (t.c_cflag & CREAD) != 0;
        l.vmin = t.c_cc[VMIN];
        l.vtime = t.c_cc[VTIME];
    }
    close(fd);
    return l;
}

// Cuts bytes into pieces of m_split bytes, or keeps them whole when it is 0, and appends them to
// m_out. Only the first piece carries the frame, so it is logged once. Later pieces are marked to
// wait kPieceGapUs. Example: 7 bytes with split 3 give pieces of 3, 3 and 1. Empty bytes queue
// nothing.
void McuEmu::queue_locked(const std::vector<uint8_t>& bytes, int code, uint8_t sync,
                          const std::vector<uint8_t>& payload, bool valid)
{
    auto meta = std::make_shared<McuFrame>();
    meta->to_mcu = false;
    meta->valid = valid;
    meta->sync = sync;
    meta->code = code;
    meta->payload = payload;
    meta->raw = bytes;
    size_t step = m_split > 0 ? size_t(m_split) : bytes.size();
    if (step == 0)
        return;
    for (size_t at = 0; at < bytes.size(); at += step) {
        Piece p;
        p.bytes.assign(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + step));
        p.gap = at > 0;
        if (at == 0)
            p.frame = meta;
        m_out.push_back(std::move(p));
    }
}

// Always uses the variant's own sync and returns true. The lock is released before the loop is
// woken to write the frame.
bool McuEmu::report(int code, const std::vector<uint8_t>& payload)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queue_locked(frame(sync(), code, payload), code, sync(), payload, true);
    }
    m_wake.wake();
    return true;
}

bool McuEmu::press_key(int key)
{
    // The w350 key report carries only the index and has no release.
    return m_w350 ? report(MCU_D_KEY, {uint8_t(key)}) : report(MCU_KEY, {uint8_t(key), 1});
}

bool McuEmu::release_key(int key)
{
    return !m_w350 && report(MCU_KEY, {uint8_t(key), 0});
}

bool McuEmu::set_inputs(const std::vector<uint8_t>& states)
{
    if (m_w350)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Kept so that a later MCU_IO request is answered with these states.
        m_inputs = states;
    }
    return report(MCU_IO, states);
}

bool McuEmu::send_adc(int value)
{
    // Little-endian 16 bits: 0x1234 goes out as {0x34, 0x12}, and higher bits are dropped.
    return report(m_w350 ? MCU_D_ADC : MCU_ADC, {uint8_t(value & 0xFF), uint8_t((value >> 8) & 0xFF)});
}

bool McuEmu::send_eio(int io, int value)
{
    return report(m_w350 ? MCU_D_EIO : MCU_EIO, {uint8_t(io), uint8_t(value)});
}

bool McuEmu::reboot()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // All outputs return to their defaults, including the RS485 settings (-1, so bus traffic
        // falls back to the defaults) and ir_period.
        m_outputs = McuOutputs();
    }
    return report(m_w350 ? MCU_D_BOOT : MCU_BOOT, {});
}

bool McuEmu::send_rs485(const std::vector<uint8_t>& bytes)
{
    return report(MCU_RS485_RW, bytes);
}

bool McuEmu::send_i2s_rate(int code)
{
    return !m_w350 && report(MCU_I2S_SR, {uint8_t(code)});
}

bool McuEmu::send_ex_int()
{
    return !m_w350 && report(MCU_EX_INT, {});
}

bool McuEmu::press_exit(int value)
{
    return m_w350 && report(MCU_D_EXIT, {uint8_t(value)});
}

bool McuEmu::send_sensor(int value)
{
    return m_w350 && report(MCU_D_SENSOR, {uint8_t(value)});
}

bool McuEmu::press_call(int value)
{
    return m_w350 && report(MCU_D_CALL, {uint8_t(value)});
}

bool McuEmu::press_ecall(int value)
{
    return m_w350 && report(MCU_D_ECALL, {uint8_t(value)});
}

bool McuEmu::press_akey(int index, int value)
{
    return m_w350 && report(MCU_D_AKEY, {uint8_t(index), uint8_t(value)});
}

bool McuEmu::send_ir_detect()
{
    return m_w350 && report(MCU_D_IR, {});
}

bool McuEmu::send_ir_reading(int value)
{
    // Going through int16_t keeps the low 16 bits: -2 becomes 0xFFFE and goes out as {0xFE, 0xFF}.
    uint16_t v = uint16_t(int16_t(value));
    return m_w350 && report(MCU_D_IR2, {uint8_t(v & 0xFF), uint8_t(v >> 8)});
}

void McuEmu::set_ir_level(int level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ir_level = level;
}

int McuEmu::ir_level() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ir_level;
}

int McuEmu::ir_reading() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int period = m_outputs.ir_period < 0 ? IR_FIRMWARE_PERIOD : m_outputs.ir_period;
    // Scales the level by period / IR_LEVEL_PERIOD, rounding half up for positive values. Example:
    // level 4 at the firmware period 30 gives (120 + 20) / 40 = 3.
    int64_t v = (int64_t(m_ir_level) * period + IR_LEVEL_PERIOD / 2) / IR_LEVEL_PERIOD;
    return int(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

bool McuEmu::sample_ir(int count)
{
    if (!m_w350)
        return false;
    // Each reading is computed at its own call, so a level or period change between samples shows
    // in the later ones. The loop stops at the first failure.
    for (int i = 0; i < count; i++)
        if (!send_ir_reading(ir_reading()))
            return false;
    return true;
}

bool McuEmu::send_card(const std::vector<uint8_t>& bits)
{
    return m_w350 && report(MCU_D_CARD, bits);
}

bool McuEmu::send_event(int code, const std::vector<uint8_t>& payload)
{
    return report(code, payload);
}

bool McuEmu::send_frame(uint8_t sync, int code, const std::vector<uint8_t>& payload)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queue_locked(frame(sync, code, payload), code, sync, payload, true);
    }
    m_wake.wake();
    return true;
}

bool McuEmu::send_raw(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged as invalid with code -1 and its first byte as sync. An empty vector queues
        // nothing and is never logged.
        queue_locked(bytes, -1, bytes.empty() ? 0 : bytes[0], {}, false);
    }
    m_wake.wake();
    return true;
}

std::vector<McuFrame> McuEmu::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::vector<McuFrame> McuEmu::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<McuFrame> out;
    for (const McuFrame& f : m_frames)
        if (f.to_mcu)
            out.push_back(f);
    return out;
}

size_t McuEmu::received_count(int code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const McuFrame& f : m_frames)
        if (f.to_mcu && (code < 0 || f.code == code))
            n++;
    return n;
}

// from counts only frames the daemon wrote, so a received_count taken earlier lets a caller wait
// for a newer frame. clear() restarts these indices.
bool McuEmu::wait_frame(int code, int timeout_ms, McuFrame* out, size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto found = [&]() {
        size_t index = 0;
        for (const McuFrame& f : m_frames) {
            if (!f.to_mcu)
                continue;
            if (index++ < from)
                continue;
            if (code < 0 || f.code == code) {
                if (out)
                    *out = f;
                return true;
            }
        }
        return false;
    };
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

bool McuEmu::wait_sent(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Notified by write_locked once both queues are empty. A piece stuck on a full line keeps this
    // waiting until the timeout.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&]() { return m_out.empty() && m_pending.empty(); });
}

// Queued output, outputs and EEPROM are left as they are.
void McuEmu::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
    m_rejects.clear();
}

void McuEmu::set_frame_callback(std::function<void(const McuFrame&)> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
}

void McuEmu::set_rs485_listener(std::function<void(const std::vector<uint8_t>&, int, int, int64_t)> listener)
{
    std::lock_guard<std::mutex> lock(m_listener_mutex);
    m_rs485_listener = std::move(listener);
}

// Detaches any previous bus first, so only one bus calls back at a time. The bus's answers come
// back through send_rs485 and send_ex_int, which take m_mutex.
void McuEmu::join(Rs485Bus* bus)
{
    if (m_bus) {
        m_bus->attach(nullptr);
        m_bus->set_interrupt(nullptr);
    }
    m_bus = bus;
    if (!bus) {
        set_rs485_listener(nullptr);
        return;
    }
    set_rs485_listener([bus](const std::vector<uint8_t>& bytes, int speed, int parity, int64_t t_us) {
        bus->transmit(bytes, speed, parity, t_us);
    });
    bus->attach([this](const std::vector<uint8_t>& bytes) { send_rs485(bytes); });
    // The boards' interrupt lines end at the MCU, which reports them on the standard link.
    bus->set_interrupt([this]() { send_ex_int(); });
}

// Outside the emulator's lock: the bus answers through send_rs485.
void McuEmu::to_bus()
{
    // Swaps out the queued bus bytes under m_mutex, then calls the listener under m_listener_mutex
    // alone, in the order the commands were carried out.
    std::vector<BusBytes> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        out.swap(m_to_bus);
    }
    std::lock_guard<std::mutex> lock(m_listener_mutex);
    if (!m_rs485_listener)
        return;
    for (const BusBytes& b : out)
        m_rs485_listener(b.bytes, b.speed, b.parity, b.t_us);
}

// Appends to the shared log and to the caller's batch for the callback, and wakes wait_frame and
// wait_sent.
void McuEmu::log_locked(const McuFrame& f, std::vector<McuFrame>* done)
{
    m_frames.push_back(f);
    done->push_back(f);
    m_cond.notify_all();
}

// Silent mode discards the answer instead of delaying it. A delayed answer keeps only its code and
// payload; write_locked builds the frame when it is due, so a 50 ms delay sets due_us 50000 µs
// ahead.
void McuEmu::answer_locked(int code, const std::vector<uint8_t>& payload)
{
    if (m_silent)
        return;
    if (m_delay_ms > 0)
        m_pending.push_back({monotonic_us() + int64_t(m_delay_ms) * 1000, code, payload});
    else
        queue_locked(frame(sync(), code, payload), code, sync(), payload, true);
}

// Only commands that passed their definition come here.
void McuEmu::handle_locked(const McuFrame& f)
{
    const std::vector<uint8_t>& p = f.payload;
    // Heartbeat, version and the RS485 commands have the same codes in both variants.
    switch (f.code) {
    case MCU_HEART:
        answer_locked(MCU_HEART, {});
        return;
    case MCU_VERSION:
        answer_locked(MCU_VERSION, {m_version[0], m_version[1], m_version[2]});
        return;
    case MCU_RS485_RW:
        // Kept for rs485() even when no listener is set.
        m_rs485.insert(m_rs485.end(), p.begin(), p.end());
        // Until the daemon sets the line, the MCU's bus runs at 9600 baud without parity.
        m_to_bus.push_back({p, m_outputs.rs485_br < 0 ? rs485::DEFAULT_SPEED : m_outputs.rs485_br,
                            m_outputs.rs485_pb < 0 ? rs485::DEFAULT_PARITY : m_outputs.rs485_pb, f.t_us});
        return;
    case MCU_RS485_C:
        // Parity comes first in the payload, then speed; both hold until reboot clears them.
        m_outputs.rs485_pb = p[0];
        m_outputs.rs485_br = p[1];
        return;
    case MCU_RS485_M:
        m_outputs.rs485_m = p[0];
        return;
    default:
        break;
    }
    // w350 codes not listed here get no answer and no effect, and the standard switch below is
    // never reached.
    if (m_w350) {
        switch (f.code) {
        case MCU_D_LOCK:
            m_outputs.lock = p[0];
            break;
        case MCU_D_LOCK2:
            m_outputs.lock2 = p[0];
            break;
        case MCU_D_LIGHT:
            m_outputs.light[p[0]] = p[1];
            break;
        case MCU_D_RGB:
            m_outputs.rgb = p[0];
            break;
        case MCU_D_ETH:
            m_outputs.eth_resets++;
            break;
        case MCU_D_IR2:
            // From now on ir_reading scales by this period instead of IR_FIRMWARE_PERIOD.
            m_outputs.ir_period = p[0];
            break;
        default:
            break;
        }
        return;
    }
    switch (f.code) {
    case MCU_IO:
        // Answers with the states of the last set_inputs call, which is empty before any call.
        answer_locked(MCU_IO, m_inputs);
        break;
    case MCU_LED:
        m_outputs.led[p[0]] = p[1];
        break;
    case MCU_HOOTER:
        m_outputs.hooter = p[0];
        break;
    case MCU_AUDIO:
        m_outputs.audio = p[0];
        break;
    case MCU_MEDICAL:
        m_outputs.medical[p[0]] = p[1];
        break;
    case MCU_POWER:
        m_outputs.power = p[0];
        break;
    case MCU_ETH:
        m_outputs.eth_resets++;
        break;
    case MCU_SYS:
        answer_locked(MCU_SYS, {uint8_t(m_kind)});
        break;
    // p[0] is the start and p[1] the count, and addresses wrap: start 510 with count 4 reads 510,
    // 511, 0 and 1.
    case MCU_EE_RD: {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < p[1]; i++)
            bytes.push_back(m_eeprom[(p[0] + i) % m_eeprom.size()]);
        answer_locked(MCU_EE_RD, bytes);
        break;
    }
    case MCU_EE_WR:
        // p[0] is the start and the remaining bytes are data, wrapping the same way: start 511
        // with two data bytes writes 511, then 0.
        for (size_t i = 1; i < p.size(); i++)
            m_eeprom[(p[0] + i - 1) % m_eeprom.size()] = p[i];
        break;
    default:
        break;
    }
}

// Refusals first, so that whoever sees a frame in the log also sees whether it was
// refused.
void McuEmu::publish(const std::vector<McuFrame>& got, const std::vector<std::string>& refused)
{
    // The callback runs after m_mutex is released, so it can call the emulator's locking methods
    // without deadlocking.
    for (const std::string& why : refused)
        m_rejects.add(why);
    std::vector<McuFrame> done;
    std::function<void(const McuFrame&)> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const McuFrame& f : got)
            log_locked(f, &done);
        callback = m_callback;
    }
    if (callback)
        for (const McuFrame& f : done)
            callback(f);
}

// Writes what is due; returns how long the loop may sleep (-1: until woken).
int McuEmu::write_locked(int64_t now, std::vector<McuFrame>* done)
{
    // Pending answers are unsorted, so every due one is moved to m_out in list order before any
    // piece is written.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->due_us <= now) {
            queue_locked(frame(sync(), it->code, it->payload), it->code, sync(), it->payload, true);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    int wait = -1;
    while (!m_out.empty()) {
        Piece& p = m_out.front();
        // Example: last write at 1000000 µs and now 1005000 µs gives a wait of (20000 - 5000 +
        // 999) / 1000 = 15 ms.
        if (p.gap && now < m_last_write_us + kPieceGapUs) {
            wait = int((m_last_write_us + kPieceGapUs - now + 999) / 1000);
            break;
        }
        ssize_t n = ::write(m_master, p.bytes.data(), p.bytes.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                wait = kRetryMs;
                break;
            }
            // Any other write error drops the piece. If it is a first piece, its frame is never
            // logged.
            m_out.pop_front();
            continue;
        }
        // The frame is logged on its first successful write and stamped with now. The reset stops
        // a retry of the rest of the piece from logging it again.
        if (p.frame) {
            p.frame->t_us = now;
            log_locked(*p.frame, done);
            p.frame.reset();
        }
        m_last_write_us = now;
        if (size_t(n) < p.bytes.size()) {
            p.bytes.erase(p.bytes.begin(), p.bytes.begin() + n);
            wait = kRetryMs;
            break;
        }
        m_out.pop_front();
    }
    // Answers not yet due bound the sleep, rounded up: one due in 2.5 ms gives 3.
    for (const Pending& p : m_pending) {
        int ms = int((p.due_us - now + 999) / 1000);
        if (wait < 0 || ms < wait)
            wait = ms;
    }
    if (m_out.empty() && m_pending.empty())
        m_cond.notify_all();
    return wait;
}

// Each pass expires a stale partial frame and writes what is due under the lock, records refusals
// and runs the callback outside it, then sleeps in poll for the shortest wait (-1: until input or
// a wake).
void McuEmu::loop()
{
    std::vector<uint8_t> buf(4096);
    for (;;) {
        std::vector<McuFrame> done;
        std::vector<std::string> refused;
        std::function<void(const McuFrame&)> callback;
        int wait;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            int64_t now = monotonic_us();
            int pause = m_reader.expire(now, &refused);
            wait = write_locked(now, &done);
            // A nonnegative result from the reader also bounds the sleep.
            if (pause >= 0 && (wait < 0 || pause < wait))
                wait = pause;
            callback = m_callback;
        }
        for (const std::string& why : refused)
            m_rejects.add(why);
        if (callback)
            for (const McuFrame& f : done)
                callback(f);

        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, just starts the next pass.
        if (poll(fds, 2, wait) < 0)
            continue;
        // Draining keeps a wake that has already been seen from making every later poll return at
        // once.
        if (fds[1].revents & POLLIN)
            m_wake.drain();
        if (fds[0].revents & POLLIN) {
            ssize_t n = ::read(m_master, buf.data(), buf.size());
            // The bytes' arrival: right after the read (every byte read had come by
            // then), before the lock that a test's thread may hold.
            int64_t arrived = monotonic_us();
            if (n > 0) {
                std::vector<McuFrame> got;
                // Refusals from expire were already recorded above, so reusing the vector cannot
                // report them twice.
                refused.clear();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_reader.add(buf.data(), size_t(n), arrived);
                    std::vector<McuFrame> commands;
                    m_reader.take(&got, &commands, &refused);
                    for (const McuFrame& f : commands)
                        handle_locked(f);
                }
                // Answers queued by handle_locked go out at the top of the next pass, which comes
                // right after this.
                publish(got, refused);
                to_bus();
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // No slave side open: nothing to read until the port is opened again.
            usleep(kRetryMs * 1000);
        }
    }
}

}  // namespace vsim
