#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "BleEmu.h"
#include "BleProto.h"

namespace vsim {

// A phone connected to the door station's Bluetooth module: it writes text messages
// and card frames through the module, and runs the unlock dialogue with a key of the
// installation's table (the same file the station reads). A phone's Bluetooth stack
// cuts what it writes into chunks (20 bytes, the usual attribute size, unless set
// otherwise); the last chunk of a message is as short as the message leaves it.
class BlePhone {
public:
    BlePhone(BleEmu& module, std::vector<std::string> keys) : m_module(module), m_keys(std::move(keys)) {}

    const std::vector<std::string>& keys() const { return m_keys; }
    void set_chunk(int bytes) { m_chunk = bytes < 1 ? 1 : size_t(bytes); }
    // A text message, in writes of one Bluetooth chunk each.
    void send_text(const std::string& text);
    void send_bytes(const std::vector<uint8_t>& bytes);
    // A card number as a module card frame; the first payload byte carries its width.
    void send_card(const std::vector<uint8_t>& card, int bits);

    // Asks for a challenge; empty when none came within timeout_ms.
    std::string challenge(int timeout_ms);
    // The key answer for a challenge: "#20#", the phone's field, '#', the room, '#', the
    // 16 bytes of the key.
    std::vector<uint8_t> key_answer(const std::string& challenge, const std::string& key,
                                    const std::string& room) const;
    // The whole dialogue with table entry key_index (-1: a key outside the table).
    // 0 unlocked, 1 refused, -1 no challenge or no result within timeout_ms each.
    int unlock(const std::string& room, int key_index, int timeout_ms);

private:
    BleEmu& m_module;
    std::vector<std::string> m_keys;
    size_t m_chunk = ble::PHONE_CHUNK;
};

}  // namespace vsim
