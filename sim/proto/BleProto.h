#pragma once

// The door station's Bluetooth LE module as the simulation sees it: its I2C registers,
// the AT lines it answers, the binary frames it exchanges (card numbers in, Wiegand
// output numbers out) and the text messages of the phone dialogue it carries.
//
// I2C: the first byte of a write selects a register; a write to the write register
// carries bytes for the module, a read returns bytes of the register selected last.
// Frames: sync byte, 16-bit little-endian total length, code, payload, and a check
// byte that makes the XOR of the whole frame 0.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace vsim {
namespace ble {

const uint8_t I2C_ADDR = 0x43;
const uint8_t ID = 0x43;

enum Reg : uint8_t {
    REG_COUNT = 0x10,  // bytes waiting for the host (one chunk)
    REG_READ = 0x11,   // the waiting bytes
    REG_WRITE = 0x12,  // bytes for the module
    REG_ID = 0x90,     // identification
};

const uint8_t SYNC = 0xB0;
enum Code : uint8_t {
    CARD = 2,         // module to host: a card number from a phone
    CARD_OUTPUT = 3,  // host to module: a number for the Wiegand output
};
const int FRAME_EXTRA = 5;  // sync, length (2), code, check byte

// AT lines the module answers, and its answers' forms.
const char* const AT_MAC = "AT+MAC?\r\n";
const char* const AT_VERSION = "AT+V?\r\n";
const char* const AT_FUN = "AT+FUN?\r\n";
const char* const AT_SSID_QUERY = "AT+SSID?\r\n";
const char* const AT_SSID_SET = "AT+SSID=";  // name, CR LF
const char* const AT_ADV = "AT+ADV=";        // advertisement, CR LF
const char* const AT_END = "\r\n";
const char* const ANSWER_MAC = "MAC=";
const char* const ANSWER_VERSION = "V=";
const char* const ANSWER_FUN = "FUN=";
const char* const ANSWER_SSID = "SSID=";
const char* const ANSWER_OK = "OK\r\n";
const char* const ANSWER_ERROR = "ERROR\r\n";
const char* const ANSWER_ADV_BROADCAST = "REC BROAD_CAST OK\r\n";
const char* const ANSWER_ADV = "REC BORAD_ADV OK\r\n";
const char* const FEATURE_IBEACON = "ibeacon";

// The phone dialogue, message by message.
const char* const MSG_CHALLENGE_REQUEST = "#10";
const char* const MSG_CHALLENGE = "#11#";      // the challenge in decimal follows
const char* const MSG_KEY_ANSWER = "#20";      // "#", a field, "#", the room, "#", 16 key bytes
const char* const MSG_KEY_RESULT = "#21#";     // "0" unlocked, "1" refused
const char* const MSG_BOOT = "#BOOT";
const char* const MSG_ALI_DATA = "#ALI-DATA=";
const char* const MSG_OTHER_DATA = "#00";      // the host's answer to data it does not know
const int PHONE_CHUNK = 20;
// The installation's key table, shared with its phones.
const char* const KEYS_FILE = "/vesko/cfg/ble_keys.txt";                    // bytes one Bluetooth write carries
const int KEY_LEN = 16;
const int KEYS = 20;

// The iBeacon advertisement the module takes: "01", the proximity UUID (32 hex
// digits), major and minor (4 each), measured power (2), the module's address.
const int ADV_UUID_DIGITS = 32;

// Wiegand output widths the newer module takes, and the card bytes each carries.
const int WIEGAND_26 = 26;
const int WIEGAND_34 = 34;
const int WIEGAND_58 = 58;

inline int wiegand_bytes(int bits)
{
    return bits == WIEGAND_26 ? 3 : bits == WIEGAND_34 ? 4 : bits == WIEGAND_58 ? 7 : -1;
}

inline std::vector<uint8_t> frame(uint8_t code, const std::vector<uint8_t>& payload)
{
    size_t len = payload.size() + FRAME_EXTRA;
    std::vector<uint8_t> f = {SYNC, uint8_t(len & 0xFF), uint8_t(len >> 8), code};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t check = 0;
    for (uint8_t b : f)
        check ^= b;
    f.push_back(check);
    return f;
}

// Checks one whole frame; on success *code and *payload hold its contents, otherwise
// *why says what is wrong.
inline bool parse_frame(const std::vector<uint8_t>& f, uint8_t* code, std::vector<uint8_t>* payload, std::string* why)
{
    if (f.size() < size_t(FRAME_EXTRA) || f[0] != SYNC) {
        *why = "not a frame";
        return false;
    }
    size_t len = size_t(f[1]) | size_t(f[2]) << 8;
    if (len != f.size()) {
        *why = "length field " + std::to_string(len) + " in a write of " + std::to_string(f.size()) + " bytes";
        return false;
    }
    uint8_t check = 0;
    for (uint8_t b : f)
        check ^= b;
    if (check != 0) {
        *why = "bad check byte";
        return false;
    }
    *code = f[3];
    payload->assign(f.begin() + 4, f.end() - 1);
    return true;
}

// The Wiegand frame for a number of `bits` width: an even parity bit over the first
// half of the data bits, the data most significant bit first, an odd parity bit over
// the second half.
inline std::string wiegand_bits(int bits, uint64_t value)
{
    int data = bits - 2;
    std::string d;
    for (int i = data - 1; i >= 0; i--)
        d += (value >> i) & 1 ? '1' : '0';
    int ones_first = 0, ones_second = 0;
    for (int i = 0; i < data; i++)
        (i < data / 2 ? ones_first : ones_second) += d[size_t(i)] == '1';
    return std::string(1, ones_first % 2 ? '1' : '0') + d + (ones_second % 2 ? '0' : '1');
}

// A key table as the installation keeps it: KEYS lines of KEY_LEN letters and digits;
// blank lines and lines starting with '#' are skipped. Empty when the text is not one.
inline std::vector<std::string> parse_keys(const std::string& text)
{
    std::vector<std::string> keys;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line.size() != size_t(KEY_LEN))
            return {};
        for (char c : line)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                return {};
        keys.push_back(line);
    }
    if (keys.size() != size_t(KEYS))
        return {};
    return keys;
}

// A fresh key table of random letters and digits, as a test installation gets it.
inline std::string make_keys()
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char r[KEYS * KEY_LEN];
    RAND_bytes(r, sizeof(r));
    std::string text = "# phone unlock keys of this installation\n";
    for (int k = 0; k < KEYS; k++) {
        for (int i = 0; i < KEY_LEN; i++)
            text += digits[r[k * KEY_LEN + i] % (sizeof(digits) - 1)];
        text += '\n';
    }
    return text;
}

// The phone's answer to a challenge with one key of the table: MD5 over the
// challenge's digits, the key's 16 characters, and the challenge XOR the key.
inline std::vector<uint8_t> key_answer(const std::string& challenge, const std::string& key)
{
    std::string mixed = challenge;
    for (size_t i = 0; i < mixed.size() && i < key.size(); i++)
        mixed[i] = char(mixed[i] ^ key[i]);
    std::string msg = challenge + key.substr(0, KEY_LEN) + mixed;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), md, &n, EVP_md5(), nullptr);
    return std::vector<uint8_t>(md, md + (n < 16 ? n : 16));
}

}  // namespace ble
}  // namespace vsim
