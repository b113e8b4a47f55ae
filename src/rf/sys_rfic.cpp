/*
 * Holds the reader settings and is the way out for every card number. start loads the settings,
 * starts the PN512 and launches a detached thread whose process loop polls the PN512 and the
 * Bluetooth side every RFIC_PASS_MS. Those sources call doCard or doCardB with raw bytes. doCard
 * drops repeats, turns the bytes into text and Wiegand bytes through card_number, writes the
 * Wiegand output and posts the text to the user interface. doHeartbeat, called from outside,
 * reboots when the loop stops clearing m_error.
 */
#include "sys_rfic.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dmsg.h"
#include "dxml.h"
#include "rf_hex.h"
#include "sys_board.h"
#include "sys_rf_ble.h"
#include "sys_rf_pn512.h"

static const char* const RFIC_SETTINGS_FILE = "/vesko/cfg/sys_secret.xml";
static const char* const RFIC_DEFAULT_KEY = "A0B1C2D3E4F5061728394A5B6C7D8E9F";
static const char* const RFIC_CARD_PATH = "/ui/w350/card";
static const int RFIC_REBOOT_PAUSE_MS = 1000;

// Sector 2 lasts only until load, whose default for a missing sector is 0.
sys_rfic::sys_rfic() : m_haved(0), m_error(0), m_settings(), m_tv()
{
    m_settings.sector = 2;
}

// A copy taken under the lock, so callers get one consistent set of fields even while load swaps
// in a new one.
rfic_settings_t sys_rfic::settings() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_settings;
}

// Every setter changes its single field through this, under the same lock that settings() takes.
template <class Change>
void sys_rfic::change(Change c)
{
    std::lock_guard<std::mutex> lock(m_lock);
    c(m_settings);
}

void sys_rfic::secret(int v)
{
    change([v](rfic_settings_t& s) { s.secret = v; });
}

void sys_rfic::sector(int v)
{
    change([v](rfic_settings_t& s) { s.sector = v; });
}

void sys_rfic::block(int v)
{
    change([v](rfic_settings_t& s) { s.block = v; });
}

void sys_rfic::mode(int v)
{
    change([v](rfic_settings_t& s) { s.mode = v; });
}

void sys_rfic::order(int v)
{
    change([v](rfic_settings_t& s) { s.order = v; });
}

void sys_rfic::display(int v)
{
    change([v](rfic_settings_t& s) { s.display = v; });
}

void sys_rfic::wiegand_input_bits(int v)
{
    change([v](rfic_settings_t& s) { s.wiegand_input_bits = v; });
}

void sys_rfic::wiegand_output_bits(int v)
{
    change([v](rfic_settings_t& s) { s.wiegand_output_bits = v; });
}

// Copies the whole key buffer, terminator included, while locked.
sys_text_t<RFIC_KEY_SIZE> sys_rfic::key() const
{
    sys_text_t<RFIC_KEY_SIZE> t;
    std::lock_guard<std::mutex> lock(m_lock);
    memcpy(t.text, m_settings.key, sizeof(t.text));
    return t;
}

void sys_rfic::key(const char* v)
{
    // A null key becomes empty; a longer one is cut to RFIC_KEY_SIZE - 1 characters.
    change([v](rfic_settings_t& s) { snprintf(s.key, sizeof(s.key), "%s", v ? v : ""); });
}

// Each field falls back to its default when the file lacks it. The finished set replaces the old
// one in a single locked assignment, so no reader sees a mix of old and new.
void sys_rfic::load()
{
    dxml doc;
    doc.loadFile(RFIC_SETTINGS_FILE);
    rfic_settings_t s = {};
    s.secret = doc.getInt("/sys/secret", SECRET_NONE);
    s.sector = doc.getInt("/sys/sector", 0);
    s.block = doc.getInt("/sys/block", 0);
    s.mode = doc.getInt("/sys/mode", CARD_MODE_VESKO_CARD_MODE);
    s.order = doc.getInt("/sys/order", CARD_ORDER_NORMAL);
    s.display = doc.getInt("/sys/display", CARD_DISPLAY_HEX);
    snprintf(s.key, sizeof(s.key), "%s", doc.getText("/sys/key", RFIC_DEFAULT_KEY));
    s.wiegand_input_bits = doc.getInt("/sys/wiegand_input/bits", WIEGAND_BITS_26);
    s.wiegand_output_bits = doc.getInt("/sys/wiegand_output/bits", WIEGAND_BITS_26);
    change([&s](rfic_settings_t& now) { now = s; });
}

void* sys_rf_thread(void* arg)
{
    static_cast<sys_rfic*>(arg)->process();
    return nullptr;
}

int sys_rfic::start()
{
    // Loaded before the reader starts, so the first card already uses the file's settings.
    load();
    if (rf_pn512.start() < 0)
        return -1;
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, sys_rf_thread, this);
    if (rc != 0) {
        // pthread_create returns its error number instead of setting errno, so it is copied there
        // for perror.
        errno = rc;
        perror("sys_rfic::start pthread_create");
        return -1;
    }
    pthread_setname_np(thread, "sys_rfic");
    // Detached, because the loop never returns and nothing joins it.
    pthread_detach(thread);
    return 0;
}

void sys_rfic::process()
{
    // From here on doHeartbeat counts ticks; before this, a slow start cannot trip the watchdog.
    m_haved = 1;
    rf_ble.start();
    for (;;) {
        // Cleared once per pass. A pass that hangs inside either process call stops clearing it,
        // which lets doHeartbeat's count reach the reboot.
        m_error = 0;
        rf_pn512.process();
        rf_ble.process();
        sys_msleep(RFIC_PASS_MS);
    }
}

// True when the last stamp is less than RFIC_REPEAT_MS away in either direction. For example, with
// a stamp at 10.000 s, a card at 11.200 s is 1200 ms off and counts as a repeat. m_tv starts at
// zero, far from now, so the first card passes.
bool sys_rfic::repeated()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::lock_guard<std::mutex> lock(m_tv_lock);
    long long ms = (long long)(now.tv_sec - m_tv.tv_sec) * 1000 + (now.tv_usec - m_tv.tv_usec) / 1000;
    return llabs(ms) < RFIC_REPEAT_MS;
}

void sys_rfic::stamp()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::lock_guard<std::mutex> lock(m_tv_lock);
    m_tv = now;
}

int sys_rfic::card_number(const uint8_t* c, int sz, int input_type, std::string* text, uint8_t* out,
                          int* number_bytes) const
{
    rfic_settings_t s = settings();
    text->clear();
    memset(out, 0, RFIC_OUTPUT_SIZE);
    if (number_bytes)
        *number_bytes = 0;
    // Null or empty input gives empty text, zeroed out and a count of 0.
    if (c == nullptr || sz <= 0)
        return 0;
    // A setting outside the forms the site can choose names no number at all.
    bool known = s.mode == CARD_MODE_VESKO_CARD_MODE ||
                 (s.mode == CARD_MODE_FULL_CARD_NO && (s.order == CARD_ORDER_NORMAL || s.order == CARD_ORDER_REVERSE) &&
                  (s.display == CARD_DISPLAY_HEX || s.display == CARD_DISPLAY_DEC));
    if (!known)
        return 0;
    // A short number (a Bluetooth frame may carry one byte) reads as zeros past its end.
    uint8_t bytes[RFIC_OUTPUT_SIZE] = {};
    int kept = sz < RFIC_OUTPUT_SIZE ? sz : RFIC_OUTPUT_SIZE;
    memcpy(bytes, c, size_t(kept));

    // After the check above this is CARD_MODE_VESKO_CARD_MODE. A CARD_INPUT_NO_WIEGAND four-byte
    // value drops its low byte; any other input keeps the low 24 bits. A value of 0x12345678 thus
    // gives 0x123456 (text 1193046) or 0x345678 (text 3430008), and out gets the value's bytes
    // lowest first.
    if (s.mode != CARD_MODE_FULL_CARD_NO) {
        int n = sz < 4 ? 3 : 4;
        uint32_t v = uint32_t(hex_to_dec(bytes, n));
        if (input_type == CARD_INPUT_NO_WIEGAND)
            v = n == 4 ? v >> 8 : v;
        else
            v &= 0xFFFFFF;
        // A zero value leaves the text empty, which doCard treats as no card.
        if (v != 0) {
            char number[16];
            snprintf(number, sizeof(number), "%u", v);
            *text = number;
        }
        for (int i = 0; i < n; i++)
            out[i] = uint8_t(v >> (8 * i));
        if (number_bytes)
            *number_bytes = n;
        return n;
    }

    // The text covers every byte; the Wiegand output takes what it can hold.
    std::string whole(reinterpret_cast<const char*>(c), size_t(sz));
    // whole is a copy, so reversing it leaves the caller's bytes untouched.
    uint8_t* w = reinterpret_cast<uint8_t*>(&whole[0]);
    if (s.order == CARD_ORDER_REVERSE)
        hex_invert(w, sz);
    // Past 8 bytes (a 10-byte identifier) the decimal text is worked out digit by digit
    // rather than cut to 64 bits.
    *text = s.display == CARD_DISPLAY_DEC ? hex_to_dec_text(w, sz) : hex_to_string(w, sz);
    // For a 20-byte number, the text covers all 20 bytes, out gets the first 16, 16 is returned
    // and number_bytes is 20.
    int n = sz < RFIC_OUTPUT_SIZE ? sz : RFIC_OUTPUT_SIZE;
    memcpy(out, w, size_t(n));
    if (number_bytes)
        *number_bytes = sz;
    return n;
}

// Posts one card to the user interface path with auth set to 1 and the reader type; key selects
// the field, /params/data or /params/datab.
static void rfic_post(const char* key, const char* value, int reader_type)
{
    dxml body;
    body.setText(key, value);
    body.setInt("/params/auth", 1);
    body.setInt("/params/reader_type", reader_type);
    dmsg msg;
    msg.request(RFIC_CARD_PATH, body.data());
}

// The repeat check runs before any conversion. Only numbers bound for the Wiegand output stamp the
// time, so a CARD_INPUT_NO_WIEGAND card never opens a repeat window, yet it is dropped inside one.
void sys_rfic::doCard(const uint8_t* c, int sz, int reader_type, int input_type)
{
    if (repeated())
        return;
    std::string text;
    uint8_t out[RFIC_OUTPUT_SIZE];
    int number_bytes = 0;
    int n = card_number(c, sz, input_type, &text, out, &number_bytes);
    if (text.empty()) {
        fprintf(stderr, "sys_rfic::doCard card empty\n");
        return;
    }
    fprintf(stderr, "sys_rfic::doCard RFCard[%d]: %s\n", number_bytes, text.c_str());
    fprintf(stderr, "door: card %s from %s\n", text.c_str(),
            reader_type == READER_TYPE_WIEGAND ? "the MCU's Wiegand input" : "the card reader or a phone's card frame");
    if (input_type != CARD_INPUT_NO_WIEGAND) {
        // Stamped before the output is written, so a card from the other reader that checks after
        // this point is already a repeat.
        stamp();
        rf_ble.wiegand_out(out, n);
    }
    rfic_post("/params/data", text.c_str(), reader_type);
}

// Type B numbers skip both the repeat window and the settings: the whole identifier goes out as
// hex text.
void sys_rfic::doCardB(const uint8_t* c, int sz)
{
    std::string text = hex_to_string(c, sz);
    fprintf(stderr, "sys_rfic::doCardB %s\n", text.c_str());
    rfic_post("/params/datab", text.c_str(), READER_TYPE_NORMAL);
}

// Counts at most one tick per RFIC_TICK_MS of wall clock, and llabs lets a clock set backwards
// still count after the same gap. Only after more than RFIC_WATCHDOG_TICKS counted ticks with no
// loop pass between them does it pause and reboot. With ticks at least 500 ms apart, that takes at
// least 30 seconds.
void sys_rfic::doHeartbeat()
{
    if (!m_haved)
        return;
    // Ticks come at the user interface's pace; a burst from any local process must not
    // count as a reader thread stuck for a minute.
    timeval now;
    gettimeofday(&now, nullptr);
    long long ms = (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
    if (m_ticked && llabs(ms - m_tick_ms) < RFIC_TICK_MS)
        return;
    m_ticked = true;
    m_tick_ms = ms;
    if (++m_error > RFIC_WATCHDOG_TICKS) {
        m_error = 0;
        fprintf(stderr, "sys_rfic::doHeartbeat detect thread error, force reboot...\n");
        sys_msleep(RFIC_REBOOT_PAUSE_MS);
        sys_reboot();
    }
}
