#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "__sys.h"

enum { SECRET_NONE = 0, SECRET_GENERIC = 1 };
enum { CARD_MODE_VESKO_CARD_MODE = 0, CARD_MODE_FULL_CARD_NO = 1 };
enum { CARD_ORDER_NORMAL = 0, CARD_ORDER_REVERSE = 1 };
enum { CARD_DISPLAY_HEX = 0, CARD_DISPLAY_DEC = 1 };
enum { WIEGAND_BITS_26 = 26, WIEGAND_BITS_34 = 34, WIEGAND_BITS_58 = 58 };
enum { READER_TYPE_NORMAL = 0, READER_TYPE_WIEGAND = 1 };
// Input type of a number that is shown but not copied to the Wiegand output.
enum { CARD_INPUT_NO_WIEGAND = 1 };

enum {
    RFIC_KEY_SIZE = 64,     // the site key text with its terminator
    RFIC_OUTPUT_SIZE = 16,  // bytes a number hands to the Wiegand output
    RFIC_REPEAT_MS = 1500,  // a number within this long of the last one is a repeat
    RFIC_WATCHDOG_TICKS = 60,
    RFIC_TICK_MS = 500,  // watchdog ticks closer together than this count once
    RFIC_PASS_MS = 100,
};

// The card settings, read by every reader.
struct rfic_settings_t {
    int secret;
    int sector;
    int block;
    int mode;
    int order;
    int display;
    char key[RFIC_KEY_SIZE];
    int wiegand_input_bits;
    int wiegand_output_bits;
};

// Every credential source of the door station ends here: the bytes become the number
// text the site is configured for, repeats are dropped, the number goes to the Wiegand
// output and to the user interface. The settings are published whole: a reload builds
// them apart and swaps them in under a lock, so a reader never sees half a key.
class sys_rfic {
public:
    sys_rfic();

    int start();
    void process();
    void load();
    void doCard(const uint8_t* c, int sz, int reader_type, int input_type);
    void doCardB(const uint8_t* c, int sz);
    void doHeartbeat();

    // The number text of a card and the bytes for the Wiegand output (up to
    // RFIC_OUTPUT_SIZE); returns their count. The text is empty when the number is 0
    // or the settings name no form of number. number_bytes, when given, gets the count
    // of bytes the text stands for.
    int card_number(const uint8_t* c, int sz, int input_type, std::string* text, uint8_t* out,
                    int* number_bytes = nullptr) const;

    rfic_settings_t settings() const;
    int secret() const { return settings().secret; }
    void secret(int v);
    int sector() const { return settings().sector; }
    void sector(int v);
    int block() const { return settings().block; }
    void block(int v);
    int mode() const { return settings().mode; }
    void mode(int v);
    int order() const { return settings().order; }
    void order(int v);
    int display() const { return settings().display; }
    void display(int v);
    sys_text_t<RFIC_KEY_SIZE> key() const;
    void key(const char* v);
    int wiegand_input_bits() const { return settings().wiegand_input_bits; }
    void wiegand_input_bits(int v);
    int wiegand_output_bits() const { return settings().wiegand_output_bits; }
    void wiegand_output_bits(int v);

    std::atomic<int> m_haved;
    std::atomic<int> m_error;
    // The last watchdog tick counted, on the wall clock; only the bus thread ticks.
    bool m_ticked = false;
    long long m_tick_ms = 0;

private:
    template <class Change>
    void change(Change c);
    bool repeated();
    void stamp();

    mutable std::mutex m_lock;  // m_settings
    rfic_settings_t m_settings;
    std::mutex m_tv_lock;  // m_tv: read by the MCU reader and the card reader
    struct timeval m_tv;
};

extern sys_rfic rf_reader;

void* sys_rf_thread(void* arg);
