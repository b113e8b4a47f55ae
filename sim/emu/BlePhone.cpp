/*
 * Plays the phone on the other side of the module. Text and bytes are cut into m_chunk-sized
 * pieces, each handed to the module as one Bluetooth write, and replies are read from the module's
 * phone queue. unlock chains the dialogue: it asks for a challenge, answers it with a table key or
 * a wrong one, and then waits for the key result.
 */
#include "BlePhone.h"

#include "BleProto.h"

#include <algorithm>

namespace vsim {

namespace {

// The phone's own field in its key answers.
const char* const k_phone_field = "P";
// The wrong key of a phone that has no table.
const char* const k_foreign_key = "0000000000000000";

}  // namespace

// With 20-byte chunks a 45-byte message goes out as 20, 20 and 5 bytes; an empty message sends
// nothing.
void BlePhone::send_bytes(const std::vector<uint8_t>& bytes)
{
    for (size_t at = 0; at < bytes.size(); at += m_chunk) {
        size_t end = std::min(bytes.size(), at + m_chunk);
        m_module.from_phone(std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(end)));
    }
}

void BlePhone::send_text(const std::string& text)
{
    send_bytes(std::vector<uint8_t>(text.begin(), text.end()));
}

// A card frame goes out as one write whatever the chunk size.
void BlePhone::send_card(const std::vector<uint8_t>& card, int bits)
{
    std::vector<uint8_t> payload = {uint8_t(bits)};
    payload.insert(payload.end(), card.begin(), card.end());
    m_module.from_phone(ble::frame(ble::CARD, payload));
}

std::string BlePhone::challenge(int timeout_ms)
{
    // Old phone text is dropped first so that an earlier challenge cannot be taken. Texts without
    // the challenge prefix are skipped, and each wait gets the full timeout.
    m_module.clear_to_phone();
    send_text(ble::MSG_CHALLENGE_REQUEST);
    std::string text;
    while (m_module.wait_to_phone(&text, timeout_ms)) {
        if (text.compare(0, strlen(ble::MSG_CHALLENGE), ble::MSG_CHALLENGE) == 0)
            return text.substr(strlen(ble::MSG_CHALLENGE));
    }
    return "";
}

std::vector<uint8_t> BlePhone::key_answer(const std::string& challenge, const std::string& key,
                                          const std::string& room) const
{
    std::string head = std::string(ble::MSG_KEY_ANSWER) + "#" + k_phone_field + "#" + room + "#";
    std::vector<uint8_t> msg(head.begin(), head.end());
    std::vector<uint8_t> digest = ble::key_answer(challenge, key);
    msg.insert(msg.end(), digest.begin(), digest.end());
    return msg;
}

int BlePhone::unlock(const std::string& room, int key_index, int timeout_ms)
{
    std::string c = challenge(timeout_ms);
    if (c.empty())
        return -1;
    // A wrong key is a key of the table with one character changed.
    std::string key = m_keys.empty() ? std::string(k_foreign_key) : m_keys[0];
    // An index in range picks that table key. Any other index, -1 included, changes the first
    // character to make a wrong key: '0' becomes 'x', and 'x' becomes 'y'.
    if (key_index >= 0 && size_t(key_index) < m_keys.size())
        key = m_keys[size_t(key_index)];
    else
        key[0] = key[0] == 'x' ? 'y' : 'x';
    send_bytes(key_answer(c, key, room));
    std::string text;
    while (m_module.wait_to_phone(&text, timeout_ms)) {
        // Only "0" after the result prefix counts as unlocked; any other value counts as refused.
        if (text.compare(0, strlen(ble::MSG_KEY_RESULT), ble::MSG_KEY_RESULT) == 0)
            return text.substr(strlen(ble::MSG_KEY_RESULT)) == "0" ? 0 : 1;
    }
    return -1;
}

}  // namespace vsim
