#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "McuFrameReader.h"
#include "McuProto.h"
#include "RejectLog.h"
#include "Rs485Bus.h"
#include "WakePipe.h"

namespace vsim {

// The line settings that the daemon gave the MCU port, read from the slave side.
struct McuLine {
    bool ok = false;   // the slave could be opened and read
    int speed = 0;     // baud, 0 when not a standard rate
    bool raw = false;  // no input, output or local processing
    bool cs8 = false;
    bool parity = false;
    bool two_stop = false;
    bool rtscts = false;
    bool clocal = false;
    bool cread = false;
    int vmin = -1;
    int vtime = -1;
};

// What the daemon has set on the MCU's outputs and its RS485 side.
struct McuOutputs {
    std::map<int, int> led;      // MCU_LED: led -> onoff
    int hooter = -1;
    int audio = -1;
    std::map<int, int> medical;  // index -> onoff
    int power = -1;
    int eth_resets = 0;
    int lock = -1;
    int lock2 = -1;
    std::map<int, int> light;    // index -> onoff
    int rgb = -1;                // MCU_D_RGB state byte
    int ir_period = -1;
    int rs485_pb = -1;           // -1: not set since the MCU started
    int rs485_br = -1;
    int rs485_m = -1;
};

// The MCU firmware of the terminal, on the master side of the pty whose slave is the
// daemon's MCU port: it frames and checks what the daemon sends, answers heartbeats,
// version, kind, EEPROM and input requests, keeps its outputs and a 512-byte EEPROM,
// carries RS485 bytes, and reports keys, buttons, inputs, analogue values and
// restarts when a test asks. It can stay silent, answer late, split its frames
// across writes and write any bytes at all.
//
// It is strict: a command is carried out only when its code is a command of the
// variant and its payload has the length and values of its definition. Everything
// else the daemon writes is refused and reported in rejects(): such commands, bytes
// that are no frame (junk, bytes after a frame), frames with the other variant's sync
// byte or a bad check byte, and a frame cut short (nothing more within PAUSE_MS; the
// daemon writes each frame at once).
class McuEmu {
public:
    // master: the pty master (not closed here); dev: the slave's path, opened only to
    // read the line settings; w350: the door-station variant.
    McuEmu(int master, const std::string& dev, bool w350);
    ~McuEmu();
    McuEmu(const McuEmu&) = delete;
    McuEmu& operator=(const McuEmu&) = delete;

    enum { PAUSE_MS = 500 };  // a frame still incomplete this long after its last byte is cut short

    // The MCU port that a processor family uses.
    static const char* port_for_cpu(int cpu);

    bool w350() const { return m_w350; }
    uint8_t sync() const { return mcu::sync_of(m_w350); }

    // Firmware model.
    void set_version(int major, int minor, int patch);
    void set_kind(int kind);
    void set_silent(bool silent);        // no answers at all (reports asked by a test still go)
    void set_reply_delay_ms(int ms);     // answers go out this late
    void set_split(int bytes);           // every frame written in pieces of this size, 0: whole
    void set_eeprom(int offset, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> eeprom(int offset, int length) const;
    McuOutputs outputs() const;
    std::vector<uint8_t> rs485() const;  // bytes the daemon put on the RS485 bus
    McuLine line() const;

    // Reports. Each returns false when the code does not exist in the variant.
    bool press_key(int key);             // standard: MCU_KEY {key, 1}; w350: MCU_D_KEY {index}
    bool release_key(int key);           // standard: MCU_KEY {key, 0}
    bool set_inputs(const std::vector<uint8_t>& states);  // standard: MCU_IO, kept for io_sync
    bool send_adc(int value);
    bool send_eio(int io, int value);
    bool reboot();                       // forgets the RS485 settings, reports the restart
    bool send_rs485(const std::vector<uint8_t>& bytes);  // bytes heard on the RS485 bus
    bool send_i2s_rate(int code);        // standard
    bool send_ex_int();                  // standard
    bool press_exit(int value);          // w350
    bool send_sensor(int value);         // w350
    bool press_call(int value);          // w350
    bool press_ecall(int value);         // w350
    bool press_akey(int index, int value);  // w350
    bool send_ir_detect();               // w350
    bool send_ir_reading(int value);     // w350, signed 16 bits
    // The IR presence sensor that the w350 MCU samples: what stands in front of it gives
    // the reading `level` at the period IR_LEVEL_PERIOD, and a reading grows with the
    // period in use (the one the daemon set last, IR_FIRMWARE_PERIOD until then and
    // after a restart). sample_ir reports count readings of the scene as it stands.
    enum { IR_LEVEL_PERIOD = 40, IR_FIRMWARE_PERIOD = 30, IR_BACKGROUND = 4 };
    void set_ir_level(int level);
    int ir_level() const;
    int ir_reading() const;              // what the sensor reads now
    bool sample_ir(int count);           // w350
    bool send_card(const std::vector<uint8_t>& bits);  // w350, Wiegand bytes
    bool send_event(int code, const std::vector<uint8_t>& payload);  // any code, own sync
    bool send_frame(uint8_t sync, int code, const std::vector<uint8_t>& payload);
    bool send_raw(const std::vector<uint8_t>& bytes);

    // The line log, both directions, in order.
    std::vector<McuFrame> frames() const;
    std::vector<McuFrame> received() const;  // only what the daemon wrote
    size_t received_count(int code) const;
    // Waits for a frame from the daemon with this code (-1: any) among the received
    // frames from index from onward; out gets it.
    bool wait_frame(int code, int timeout_ms, McuFrame* out = nullptr, size_t from = 0);
    // Waits until every byte queued for the daemon has been written.
    bool wait_sent(int timeout_ms);
    // What the MCU refused of what the daemon wrote.
    RejectLog& rejects() { return m_rejects; }
    const RejectLog& rejects() const { return m_rejects; }
    void clear();  // the line log and the refusals
    // Called on the emulator's thread for every frame in either direction.
    void set_frame_callback(std::function<void(const McuFrame&)> callback);
    // Called on the emulator's thread with the bytes of every MCU_RS485_RW command it
    // carried out, as it puts them on its RS485 bus: the speed and parity codes it
    // uses then (the defaults until the daemon set others) and the frame's arrival
    // (CLOCK_MONOTONIC). Once a null listener is set, the one before is not running.
    void set_rs485_listener(std::function<void(const std::vector<uint8_t>&, int, int, int64_t)> listener);
    // Carries this RS485 bus: the daemon's bytes go onto it, what the boards say comes
    // back as MCU_RS485_RW, their interrupts as MCU_EX_INT. Null leaves it; the bus
    // must outlive its MCU or be left first.
    void join(Rs485Bus* bus);

private:
    struct Piece {
        std::vector<uint8_t> bytes;
        bool gap = false;  // a later piece of a split frame: wait before writing it
        std::shared_ptr<McuFrame> frame;  // on the first piece: the frame to log
    };
    struct Pending {
        int64_t due_us;
        int code;
        std::vector<uint8_t> payload;
    };
    struct BusBytes {
        std::vector<uint8_t> bytes;
        int speed;
        int parity;
        int64_t t_us;
    };

    void loop();
    void queue_locked(const std::vector<uint8_t>& bytes, int code, uint8_t sync,
                      const std::vector<uint8_t>& payload, bool valid);
    bool report(int code, const std::vector<uint8_t>& payload);
    void answer_locked(int code, const std::vector<uint8_t>& payload);
    void handle_locked(const McuFrame& f);
    int write_locked(int64_t now, std::vector<McuFrame>* done);
    void log_locked(const McuFrame& f, std::vector<McuFrame>* done);
    void publish(const std::vector<McuFrame>& got, const std::vector<std::string>& refused);
    void to_bus();

    const int m_master;
    const std::string m_dev;
    const bool m_w350;
    McuFrameReader m_reader;  // under m_mutex
    WakePipe m_wake;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<McuFrame> m_frames;
    std::deque<Piece> m_out;
    std::vector<Pending> m_pending;
    int64_t m_last_write_us = 0;
    uint8_t m_version[3] = {1, 2, 3};
    int m_kind = 0;
    bool m_silent = false;
    int m_delay_ms = 0;
    int m_split = 0;
    std::vector<uint8_t> m_eeprom;
    std::vector<uint8_t> m_inputs;
    McuOutputs m_outputs;
    std::vector<uint8_t> m_rs485;
    std::vector<BusBytes> m_to_bus;
    int m_ir_level = IR_BACKGROUND;
    std::function<void(const McuFrame&)> m_callback;
    // Held while the RS485 listener runs, so that one taken away is never called after.
    std::mutex m_listener_mutex;
    std::function<void(const std::vector<uint8_t>&, int, int, int64_t)> m_rs485_listener;
    Rs485Bus* m_bus = nullptr;
    RejectLog m_rejects{"mcu"};
    bool m_stop = false;
};

}  // namespace vsim
