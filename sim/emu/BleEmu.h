#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "I2cEmu.h"
#include "RejectLog.h"

namespace vsim {

// One number the module put out on its Wiegand lines.
struct WiegandOut {
    int bits = 0;
    uint64_t value = 0;
    std::string frame;  // the bits as sent, parity bits included
};

// What crossed the module, for the trace: what the host wrote and the module's
// answers to its AT lines, what passed between the module and the phone, and each
// Wiegand output.
struct BleEvent {
    enum Kind { FROM_HOST, TO_HOST, FROM_PHONE, TO_PHONE, WIEGAND };
    Kind kind = FROM_HOST;
    std::vector<uint8_t> bytes;
    WiegandOut wiegand;
};

// The Bluetooth LE module of a door station on its I2C bus.
//
// The host reads the size of the chunk the module holds for it, then the chunk; it
// writes AT lines (answered into the same queue), text for the connected phone, and
// Wiegand output frames. What the phone writes reaches the host chunk by chunk, one
// Bluetooth write each. The module's firmware answers the feature query only when
// it is a newer one; an older one answers ERROR, as it does to anything it does not
// know, and takes the older Wiegand frame form.
class BleEmu : public I2cChip {
public:
    BleEmu();

    bool write(const uint8_t* data, int length) override;
    bool read(uint8_t* data, int length) override;

    RejectLog& rejects() { return m_rejects; }
    // The module's firmware: its version text ("ali" in it marks that vendor) and its
    // feature list, empty for an older firmware without the query.
    void set_firmware(const std::string& version, const std::string& features);
    void set_mac(const uint8_t mac[6]);
    std::string mac_text() const;
    std::string name() const;          // the advertised name
    std::string advertisement() const; // the iBeacon advertisement, empty when none
    bool new_version() const;

    // A chunk from the phone side, as one Bluetooth write.
    void from_phone(const std::vector<uint8_t>& chunk);
    // The next text the host sent to the phone, waiting at most timeout_ms.
    bool wait_to_phone(std::string* text, int timeout_ms);
    void clear_to_phone();
    // Chunks waiting for the host.
    size_t pending() const;

    std::vector<WiegandOut> wiegand() const;
    void set_event_callback(std::function<void(const BleEvent&)> fn);

private:
    void host_write(const std::vector<uint8_t>& bytes);
    // Both run with the lock held and return what the module refused, if anything.
    std::string at_line(const std::string& line);
    std::string wiegand_frame(const std::vector<uint8_t>& bytes, std::vector<BleEvent>* events);
    void answer(const std::string& text);
    void emit(const std::vector<BleEvent>& events);

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    RejectLog m_rejects{"ble"};
    uint8_t m_pointer = 0;
    std::deque<std::vector<uint8_t>> m_to_host;
    std::deque<std::string> m_to_phone;
    std::vector<WiegandOut> m_wiegand;
    std::string m_version = "BLE-4.2";
    std::string m_features = "FUN=wiegand,ibeacon";
    uint8_t m_mac[6] = {0xC8, 0x47, 0x8C, 0x10, 0x2A, 0x5E};
    std::string m_name = "BLE";
    std::string m_adv;
    std::vector<BleEvent> m_answers;  // answers of the AT line being handled
    std::function<void(const BleEvent&)> m_event;
};

}  // namespace vsim
