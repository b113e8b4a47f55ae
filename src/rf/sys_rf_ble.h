#pragma once

#include <stdint.h>

#include "VeskoFifo.h"
#include "i2c_dev.h"

// The Bluetooth LE module's registers, frames and limits.
enum {
    BLE_I2C_ADDR = 0x43,
    BLE_REG_COUNT = 0x10,  // read: bytes waiting in the module
    BLE_REG_READ = 0x11,   // read: the waiting bytes
    BLE_REG_WRITE = 0x12,  // write: bytes for the module
    BLE_REG_ID = 0x90,     // read: the module's identification, its address
    BLE_ID = 0x43,

    BLE_SYNC = 0xB0,
    BLE_D_CARD = 2,         // module to daemon: a card number
    BLE_D_CARD_OUTPUT = 3,  // daemon to module: a number for the Wiegand output
    BLE_FRAME_HEAD = 5,     // sync, length (2), code, one byte at least
    BLE_FRAME_EXTRA = 5,    // sync, length (2), code and check byte around a payload
    BLE_FRAME_MAX = 2052,   // what one frame buffer holds

    BLE_FIFO = 8192,
    BLE_CHUNK = 256,        // bytes a pass asks for
    BLE_CHUNK_MAX = 127,    // a longer chunk is dropped
    BLE_TEXT = 256,         // a text message with its terminator
    BLE_KEY_ANSWER_TRIES = 10,
    BLE_WIEGAND_MAX = 16,   // card bytes wiegand_out takes

    BLE_KEYS = 20,          // entries of the key table
    BLE_KEY_LEN = 16,       // characters of an entry, bytes of a key answer
    BLE_CHALLENGE_SIZE = 32,
    BLE_CHALLENGE_MOD = 100000000,
    BLE_CHALLENGE_MS = 30000,  // a challenge handed to a phone is good this long
    BLE_AT_TRIES = 3,
    BLE_START_TRIES = 3,
};

enum {
    BLE_POLL_MS = 10,
    BLE_ANSWER_MS = 200,
    BLE_START_PAUSE_MS = 100,
    BLE_AT_PAUSE_MS = 100,
    BLE_SSID_PAUSE_MS = 40,
    BLE_REPLY_PAUSE_MS = 100,
};

// The Bluetooth LE module of the door station, served on the reader thread: phones
// unlock the door through its challenge and key check, card numbers go out on its
// Wiegand output, and it advertises the station's name and, where it can, an iBeacon.
//
// The key table that phones share with the station is a secret of the installation,
// read from BLE_KEYS_FILE when the module is started: 20 lines of 16 letters and
// digits each (blank lines and lines starting with '#' are skipped). Without a
// complete, well-formed table no key answer ever matches.
class sys_rf_ble {
public:
    sys_rf_ble();

    int start();
    void stop();
    void process();
    void wiegand_out(const uint8_t* c, int clen);

    int tx(const uint8_t* s, int sz);
    int tx(const char* s);
    int rx(uint8_t* s, int sz, int ms);
    int at_mac();
    int at_version();
    void at_fun();
    void at_ssid();
    void at_ibeacon();
    void init();
    void do_analyze();
    void do_cmd(const uint8_t* s, int sz);
    int do_key(const uint8_t* key);
    const char* device();

    // Reads the key table; returns the number of entries, or -1 (no table then).
    int load_keys(const char* path);
    const char* challenge() const { return m_key; }
    void new_challenge();

    i2c_dev m_i2c;
    uint8_t m_mac[6];
    int m_used;
    char m_key[BLE_CHALLENGE_SIZE];
    int m_vendor;
    VeskoFifo m_rx;
    VeskoFifo m_tx;
    bool m_new_version;
    bool m_support_ibeacon;

private:
    void key_answer(uint8_t* text, int len);
    bool challenge_expired() const;

    // When the challenge was made, on the wall clock, and whether a phone has it.
    long long m_key_ms = 0;
    bool m_key_handed = false;

    uint8_t m_keys[BLE_KEYS][BLE_KEY_LEN];
    bool m_keys_ok;
};

extern const char* const BLE_KEYS_FILE;

extern sys_rf_ble rf_ble;
