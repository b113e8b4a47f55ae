/*
 * Drives a Bluetooth module over I2C. start probes for the module, loads the phone keys and
 * configures it with AT commands; process is then polled, each call reading a chunk and sending at
 * most one queued frame. Chunks that begin with the sync byte are framed binary data: they are
 * collected in the receive FIFO and checked by XOR before card numbers go to the reader. Other
 * chunks are text commands from phones, which ask for a decimal challenge and answer with an MD5
 * over it and one stored key; a match before the challenge expires sends an unlock request.
 * wiegand_out builds card frames into the transmit FIFO for process to send.
 */
#include "sys_rf_ble.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "__sys.h"
#include "dmsg.h"
#include "dxml.h"
#include "rf_hex.h"
#include "rf_md5.h"
#include "StatusFile.h"
#include "sys_board.h"
#include "sys_rfic.h"
#include "vesko_random.h"

const char* const BLE_KEYS_FILE = "/vesko/cfg/ble_keys.txt";

static const char* const BLE_MAC_FILE = "/var/etc/bt_mac";
static const char* const BLE_VERSION_FILE = "/var/etc/bt.txt";
static const char* const BLE_UNLOCK_PATH = "/ui/w350/unlock";
static const char* const BLE_IBEACON_UUID = "3D9B41C6A2F84E07955C1E6B08D2A7F4";
static const int BLE_IBEACON_MAJOR = 1;
static const int BLE_IBEACON_MINOR = 0;
static const int BLE_IBEACON_POWER = 0xB8;
static const int BLE_MAC_ANSWER = 64;
static const int BLE_VERSION_ANSWER = 64;
static const int BLE_FUN_ANSWER = 128;
static const int BLE_AT_ANSWER = 128;
static const int BLE_ADV_TEXT = 64;
static const int BLE_NAME_TEXT = 64;

// m_used stays 0 until start finds the module, which keeps process idle; the key set counts as
// invalid until load_keys succeeds.
sys_rf_ble::sys_rf_ble()
    : m_mac(), m_used(0), m_key(), m_vendor(0), m_rx(BLE_FIFO), m_tx(BLE_FIFO), m_new_version(false),
      m_support_ibeacon(false), m_keys(), m_keys_ok(false)
{
}

// The I2C bus depends on the CPU: bus 4 on the two named CPUs, bus 1 on all others.
const char* sys_rf_ble::device()
{
    switch (sys_cpu()) {
    case SYS_RK3368:
    case SYS_X10:
        return "/dev/i2c-4";
    default:
        return "/dev/i2c-1";
    }
}

static long long ble_wall_ms()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
}

void sys_rf_ble::new_challenge()
{
    // The challenge is a random number below BLE_CHALLENGE_MOD, written in decimal. Its time
    // starts now, and no phone holds it yet.
    snprintf(m_key, sizeof(m_key), "%u", vesko_random_below(BLE_CHALLENGE_MOD));
    m_key_ms = ble_wall_ms();
    m_key_handed = false;
}

bool sys_rf_ble::challenge_expired() const
{
    // The absolute difference makes the challenge expire once the wall clock has moved
    // BLE_CHALLENGE_MS or more in either direction, so a clock set back also ends it.
    return llabs(ble_wall_ms() - m_key_ms) >= BLE_CHALLENGE_MS;
}

int sys_rf_ble::load_keys(const char* path)
{
    // Keys are cleared first, so any failure leaves no phone able to unlock.
    m_keys_ok = false;
    memset(m_keys, 0, sizeof(m_keys));
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "sys_rf_ble::load_keys %s missing, no phone can unlock\n", path);
        return -1;
    }
    // Keys are parsed into a local array and copied in only when the whole file is valid, so a
    // partly bad file never yields a partial key set.
    uint8_t keys[BLE_KEYS][BLE_KEY_LEN];
    int n = 0;
    bool bad = false;
    char line[128];
    while (!bad && fgets(line, sizeof(line), f) != nullptr) {
        size_t len = strlen(line);
        if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
            bad = true;  // a line longer than any entry
            break;
        }
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = 0;
        // Blank lines and lines starting with '#' are skipped and not counted.
        if (len == 0 || line[0] == '#')
            continue;
        // Every entry must be exactly BLE_KEY_LEN characters, and a key past the BLE_KEYS-th fails
        // the whole file.
        if (len != BLE_KEY_LEN || n == BLE_KEYS) {
            bad = true;
            break;
        }
        for (size_t i = 0; i < len; i++)
            if (!isalnum(static_cast<unsigned char>(line[i])))
                bad = true;
        if (!bad)
            memcpy(keys[n++], line, BLE_KEY_LEN);
    }
    fclose(f);
    // Exactly BLE_KEYS keys are needed; fewer also fails.
    if (bad || n != BLE_KEYS) {
        fprintf(stderr, "sys_rf_ble::load_keys %s is not %d keys of %d letters and digits, no phone can unlock\n",
                path, int(BLE_KEYS), int(BLE_KEY_LEN));
        return -1;
    }
    memcpy(m_keys, keys, sizeof(m_keys));
    m_keys_ok = true;
    return n;
}

int sys_rf_ble::tx(const uint8_t* s, int sz)
{
    uint8_t count = 0;
    // Bytes the module left unread are drained first, so a reply read after this write belongs to
    // this command.
    if (m_i2c.r8(BLE_REG_COUNT, &count, 1) == 1 && count != 0) {
        uint8_t stale[I2C_DEV_MAX_TRANSFER];
        m_i2c.r8(BLE_REG_READ, stale, count);
    }
    return m_i2c.w8(BLE_REG_WRITE, s, sz);
}

int sys_rf_ble::tx(const char* s)
{
    return tx(reinterpret_cast<const uint8_t*>(s), int(strlen(s)));
}

int sys_rf_ble::rx(uint8_t* s, int sz, int ms)
{
    // The buffer is zeroed so that a short or empty answer still reads as a terminated string.
    memset(s, 0, size_t(sz));
    int waited = 0;
    for (;;) {
        uint8_t count = 0;
        if (m_i2c.r8(BLE_REG_COUNT, &count, 1) == 1 && count != 0) {
            // At most sz bytes are read; any excess stays in the module for the next read.
            int n = count < sz ? count : sz;
            // A failed read returns 0 with the buffer cleared, the same as no data.
            if (m_i2c.r8(BLE_REG_READ, s, n) != n) {
                memset(s, 0, size_t(sz));
                return 0;
            }
            return n;
        }
        // With ms 0 the count is checked once and the call returns at once; otherwise it polls
        // every BLE_POLL_MS until more than ms has passed.
        waited += BLE_POLL_MS;
        if (waited > ms)
            return 0;
        sys_msleep(BLE_POLL_MS);
    }
}

int sys_rf_ble::start()
{
    m_i2c.open(device());
    m_i2c.addr(BLE_I2C_ADDR);
    for (int i = 0; i < BLE_START_TRIES; i++) {
        sys_msleep(BLE_START_PAUSE_MS);
        // The module is present once its ID register reads BLE_ID; after BLE_START_TRIES pauses
        // without that, start fails and m_used stays 0.
        if (m_i2c.r8(BLE_REG_ID) == BLE_ID) {
            m_used = 1;
            load_keys(BLE_KEYS_FILE);
            new_challenge();
            // The MAC is read before init because at_ssid and at_ibeacon build their texts from
            // m_mac.
            at_mac();
            init();
            return 0;
        }
    }
    return -1;
}

void sys_rf_ble::stop()
{
    m_i2c.close();
}

int sys_rf_ble::at_mac()
{
    for (int i = 0; i < BLE_AT_TRIES; i++) {
        tx("AT+MAC?\r\n");
        uint8_t answer[BLE_MAC_ANSWER + 1];
        rx(answer, BLE_MAC_ANSWER, BLE_ANSWER_MS);
        answer[BLE_MAC_ANSWER] = 0;
        const char* text = reinterpret_cast<const char*>(answer);
        // An answer that does not start with "MAC=" is retried; after BLE_AT_TRIES failures m_mac
        // is left unchanged.
        if (strncmp(text, "MAC=", 4) != 0)
            continue;
        unsigned int v[6] = {};
        // Fields sscanf cannot read stay 0.
        sscanf(text + 4, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        for (int j = 0; j < 6; j++)
            m_mac[j] = uint8_t(v[j]);
        char mac[32];
        snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m_mac[0], m_mac[1], m_mac[2], m_mac[3],
                 m_mac[4], m_mac[5]);
        StatusFile::write(BLE_MAC_FILE, mac, SYS_STATUS_FILE_MODE);
        return 0;
    }
    return -1;
}

int sys_rf_ble::at_version()
{
    for (int i = 0; i < BLE_AT_TRIES; i++) {
        tx("AT+V?\r\n");
        sys_msleep(BLE_AT_PAUSE_MS);
        uint8_t answer[BLE_VERSION_ANSWER + 1];
        if (rx(answer, BLE_VERSION_ANSWER, BLE_ANSWER_MS) == 0)
            continue;
        answer[BLE_VERSION_ANSWER] = 0;
        char* text = reinterpret_cast<char*>(answer);
        fprintf(stderr, "ble at_version: %s\n", text);
        // A reply that does not start with "V=" ends the tries at once.
        if (strncmp(text, "V=", 2) != 0)
            return -1;
        // A version text containing "ali", in any case, marks vendor 1, which changes how at_ssid
        // names the module and whether do_cmd accepts #ALI-DATA.
        if (strcasestr(text, "ali") != nullptr)
            m_vendor = 1;
        // The version as the module gave it, line end included.
        StatusFile::write(BLE_VERSION_FILE, text + 2, SYS_STATUS_FILE_MODE);
        return 0;
    }
    return -1;
}

void sys_rf_ble::at_fun()
{
    for (int i = 0; i < BLE_AT_TRIES; i++) {
        tx("AT+FUN?\r\n");
        sys_msleep(BLE_AT_PAUSE_MS);
        uint8_t answer[BLE_FUN_ANSWER + 1];
        if (rx(answer, BLE_FUN_ANSWER, BLE_ANSWER_MS) == 0)
            continue;
        answer[BLE_FUN_ANSWER] = 0;
        const char* text = reinterpret_cast<const char*>(answer);
        // A module that rejects AT+FUN with ERROR keeps the old frame format; any other reply
        // marks the new version, which wiegand_out uses to choose its payload.
        if (strstr(text, "ERROR") != nullptr)
            return;
        m_new_version = true;
        fprintf(stderr, "ble new version\n");
        if (strstr(text, "ibeacon") != nullptr)
            m_support_ibeacon = true;
        return;
    }
}

void sys_rf_ble::at_ssid()
{
    char cmd[BLE_NAME_TEXT + 16];
    uint8_t answer[BLE_AT_ANSWER + 1];
    // Vendor 1 gets a name built from the configuration, set once without reading it back.
    if (m_vendor == 1) {
        char name[BLE_NAME_TEXT] = "";
        sys_t cfg = sys.config();
        // Building 3, unit 12 and panel index 2 give "SRE1003001201001". Mode 1 puts zeros for
        // building and unit, and any other mode leaves the name empty.
        if (cfg.panel.mode == 0)
            snprintf(name, sizeof(name), "SRE1%03d%04d%02d001", cfg.talk.building, cfg.talk.unit,
                     cfg.panel.index - 1);
        else if (cfg.panel.mode == 1)
            snprintf(name, sizeof(name), "SRE1%03d%04d%02d001", 0, 0, cfg.panel.index - 1);
        snprintf(cmd, sizeof(cmd), "AT+SSID=%s\r\n", name);
        tx(cmd);
        rx(answer, BLE_AT_ANSWER, BLE_ANSWER_MS);
        return;
    }
    char name[BLE_NAME_TEXT];
    snprintf(name, sizeof(name), "%02x:%02x:%02x:%02x:%02x:%02x", m_mac[0], m_mac[1], m_mac[2], m_mac[3], m_mac[4],
             m_mac[5]);
    snprintf(cmd, sizeof(cmd), "AT+SSID=%s\r\n", name);
    // Other modules are named by their MAC: the current name is read first, and the set command is
    // sent only when it does not match, up to BLE_AT_TRIES times.
    for (int i = 0; i < BLE_AT_TRIES; i++) {
        tx("AT+SSID?\r\n");
        rx(answer, BLE_AT_ANSWER, BLE_ANSWER_MS);
        answer[BLE_AT_ANSWER] = 0;
        if (strstr(reinterpret_cast<const char*>(answer), name) != nullptr)
            return;
        sys_msleep(BLE_SSID_PAUSE_MS);
        tx(cmd);
        rx(answer, BLE_AT_ANSWER, BLE_ANSWER_MS);
        sys_msleep(BLE_AT_PAUSE_MS);
    }
}

void sys_rf_ble::at_ibeacon()
{
    // Only a module that listed ibeacon in its AT+FUN reply is given an advertisement.
    if (!m_support_ibeacon)
        return;
    char adv[BLE_ADV_TEXT];
    // The text is "01", the UUID, the major and minor as four hex digits each, the power as two,
    // then the MAC.
    snprintf(adv, sizeof(adv), "01%s%04X%04X%02X%02x:%02x:%02x:%02x:%02x:%02x", BLE_IBEACON_UUID, BLE_IBEACON_MAJOR,
             BLE_IBEACON_MINOR, BLE_IBEACON_POWER, m_mac[0], m_mac[1], m_mac[2], m_mac[3], m_mac[4], m_mac[5]);
    char cmd[BLE_ADV_TEXT + 16];
    snprintf(cmd, sizeof(cmd), "AT+ADV=%s\r\n", adv);
    for (int i = 0; i < BLE_AT_TRIES; i++) {
        tx(cmd);
        uint8_t answer[BLE_AT_ANSWER + 1];
        rx(answer, BLE_AT_ANSWER, BLE_ANSWER_MS);
        answer[BLE_AT_ANSWER] = 0;
        const char* text = reinterpret_cast<const char*>(answer);
        // Either of the two reply texts counts as success; anything else is retried after a pause.
        if (strcmp(text, "REC BROAD_CAST OK\r\n") == 0) {
            fprintf(stderr, "success to set ssid\n");
            return;
        }
        if (strcmp(text, "REC BORAD_ADV OK\r\n") == 0) {
            fprintf(stderr, "success to set adv\n");
            return;
        }
        sys_msleep(BLE_AT_PAUSE_MS);
    }
}

void sys_rf_ble::init()
{
    // at_version must run before at_ssid, which depends on the vendor it sets; at_fun must run
    // before at_ibeacon, which depends on its flag.
    at_version();
    at_ssid();
    at_fun();
    at_ibeacon();
}

void sys_rf_ble::process()
{
    if (!m_used)
        return;
    uint8_t chunk[BLE_CHUNK];
    // A zero wait means process never blocks when nothing has arrived; chunks over BLE_CHUNK_MAX
    // are dropped below.
    int n = rx(chunk, BLE_CHUNK, 0);
    if (n > 0 && n <= BLE_CHUNK_MAX) {
        if (chunk[0] == BLE_SYNC) {
            m_rx.put(chunk, n);
            do_analyze();
        } else {
            do_cmd(chunk, n);
        }
    }

    uint8_t head[BLE_FRAME_HEAD];
    // The head is only peeked, so a frame is taken only once all of it is in the FIFO; bytes 1 and
    // 2 hold the whole frame's length, low byte first.
    if (m_tx.copy(head, BLE_FRAME_HEAD) != BLE_FRAME_HEAD)
        return;
    int len = head[1] | (head[2] << 8);
    uint8_t frame[BLE_FRAME_MAX];
    // A frame longer than what has arrived so far waits for a later call.
    if (len < BLE_FRAME_HEAD || len > BLE_FRAME_MAX || len > m_tx.used())
        return;
    if (m_tx.get(frame, len) != len)
        return;
    printf("SysBle tx ---> \n");
    for (int i = 0; i < len; i++)
        printf("%02x, ", frame[i]);
    printf("\n");
    fflush(stdout);
    tx(frame, len);
}

void sys_rf_ble::do_analyze()
{
    for (;;) {
        uint8_t head[BLE_FRAME_HEAD];
        if (m_rx.copy(head, BLE_FRAME_HEAD) != BLE_FRAME_HEAD)
            return;
        int len = head[1] | (head[2] << 8);
        // A length no frame can have would hold the buffer for ever: start again.
        if (len < BLE_FRAME_HEAD || len > BLE_FRAME_MAX) {
            m_rx.flush();
            return;
        }
        uint8_t frame[BLE_FRAME_MAX];
        if (m_rx.get(frame, len) != len)
            return;
        // The XOR over the whole frame, its last check byte included, is 0 when the frame is
        // intact; a bad frame empties the FIFO, dropping anything queued after it too.
        uint8_t check = 0;
        for (int i = 0; i < len; i++)
            check ^= frame[i];
        if (check != 0) {
            m_rx.flush();
            return;
        }
        // Only card frames are used: the card bytes start at offset 5 and end before the check
        // byte, hence len - 6.
        if (frame[3] == BLE_D_CARD)
            rf_reader.doCard(frame + 5, len - 6, READER_TYPE_NORMAL, 0);
    }
}

void sys_rf_ble::wiegand_out(const uint8_t* c, int clen)
{
    // The card number is copied into a zeroed buffer, at most BLE_WIEGAND_MAX bytes, so shorter
    // input reads as trailing zeros.
    uint8_t card[BLE_WIEGAND_MAX] = {};
    if (c != nullptr && clen > 0)
        memcpy(card, c, size_t(clen < BLE_WIEGAND_MAX ? clen : BLE_WIEGAND_MAX));
    if (clen < 0)
        clen = 0;

    uint8_t frame[BLE_FRAME_EXTRA + 1 + BLE_WIEGAND_MAX];
    int pay = 0;
    // The payload starts after the sync byte, the two length bytes and the type byte.
    uint8_t* p = frame + 4;
    // Older modules get the first four card bytes bare.
    if (!m_new_version) {
        memcpy(p, card, 4);
        pay = 4;
    } else if (rf_reader.mode() == CARD_MODE_FULL_CARD_NO) {
        // The Wiegand width sets the byte count: WIEGAND_BITS_34 takes 4, WIEGAND_BITS_58 takes 7,
        // and any other width goes out as WIEGAND_BITS_26 with 3. The width byte comes first and
        // the bytes are reversed, so card 11 22 33 44 at 26 bits goes out as 33 22 11.
        int bits = rf_reader.wiegand_output_bits();
        int n = bits == WIEGAND_BITS_34 ? 4 : bits == WIEGAND_BITS_58 ? 7 : 3;
        p[0] = uint8_t(bits == WIEGAND_BITS_34 || bits == WIEGAND_BITS_58 ? bits : WIEGAND_BITS_26);
        int kept = clen < n ? clen : n;
        memset(p + 1, 0, size_t(n));
        memcpy(p + 1, card, size_t(kept));
        hex_invert(p + 1, n);
        pay = n + 1;
    } else {
        p[0] = WIEGAND_BITS_26;
        memcpy(p + 1, card, 4);
        pay = 5;
    }
    // The length counts the whole frame, head and check byte included, as do_analyze and process
    // read it.
    int len = pay + BLE_FRAME_EXTRA;
    frame[0] = BLE_SYNC;
    frame[1] = uint8_t(len & 0xFF);
    frame[2] = uint8_t(len >> 8);
    frame[3] = BLE_D_CARD_OUTPUT;
    uint8_t check = 0;
    // The check byte makes the XOR of the whole frame zero, the test that do_analyze applies to
    // received frames.
    for (int i = 0; i < len - 1; i++)
        check ^= frame[i];
    frame[len - 1] = check;
    // The frame is only queued here; process sends it on a later call.
    m_tx.put(frame, len);
}

void sys_rf_ble::do_cmd(const uint8_t* s, int sz)
{
    uint8_t text[BLE_TEXT] = {};
    // The chunk is copied into a zeroed buffer at most one byte short of full, so the text is
    // always terminated.
    int len = sz < BLE_TEXT - 1 ? sz : BLE_TEXT - 1;
    if (s != nullptr && len > 0)
        memcpy(text, s, size_t(len));
    else
        len = 0;
    const char* t = reinterpret_cast<const char*>(text);

    if (strncmp(t, "#10", 3) == 0) {
        sys_msleep(BLE_REPLY_PAUSE_MS);
        fprintf(stderr, "ble: %s\n", t);
        // Each phone that asks gets the time to answer from when it asked; a challenge
        // that one phone holds is handed to the next as long as it is good.
        if (!m_key_handed || challenge_expired())
            new_challenge();
        m_key_handed = true;
        char reply[8 + BLE_CHALLENGE_SIZE];
        // The reply is "#11#" followed by the challenge digits.
        snprintf(reply, sizeof(reply), "#11#%s", m_key);
        tx(reply);
    } else if (strncmp(t, "#20", 3) == 0) {
        // A key answer may continue in later chunks, so key_answer reads them itself.
        key_answer(text, len);
    } else if (strncmp(t, "#BOOT", 5) == 0) {
        fprintf(stderr, "ble: reboot...\n");
        // After the module reboots, its name is set again.
        at_ssid();
    } else if (strncmp(t, "#ALI-DATA=", 10) == 0) {
        fprintf(stderr, "ble: ali=%s\n", t + 10);
        // That vendor's module checks its phones itself; from any other module the text
        // is only what some Bluetooth peer wrote.
        if (m_vendor != 1) {
            fprintf(stderr, "sys_rf_ble::do_cmd #ALI-DATA not from the vendor's module, ignored\n");
            return;
        }
        fprintf(stderr, "door: phone unlock through the module (#ALI-DATA)\n");
        dmsg msg;
        msg.request(BLE_UNLOCK_PATH, "");
    } else if (t[0] == '#') {
        // Other '#' texts are only logged.
        fprintf(stderr, "ble: %s\n", t);
    } else {
        // Bytes that are not a command are logged as hex and answered with "#00".
        char hex[3 * BLE_TEXT + 1] = "";
        size_t at = 0;
        for (int i = 0; i < len && text[i] != 0; i++)
            at += size_t(snprintf(hex + at, sizeof(hex) - at, "%02X ", text[i]));
        fprintf(stderr, "ble: %s\n", hex);
        tx("#00");
    }
}

// Whether a key answer holds its room field's end and the 16 key bytes after it.
static bool ble_key_answer_whole(const uint8_t* text, int len)
{
    int marks = 0;
    // The count starts after "#20" and its one byte. For "#20xab#1-2-3#" the second mark is at
    // index 12, so the answer is whole at 13 + 16 = 29 bytes.
    for (int i = 4; i < len; i++) {
        if (text[i] == '#' && ++marks == 2)
            return len - (i + 1) >= BLE_KEY_LEN;
    }
    return false;
}

// A key answer: "#20", one byte, a field up to the first '#', the room field up to the
// second '#', then the 16 bytes of the key. A phone writes it in chunks of its own
// size, the last one as short as the message leaves it: the chunks after the first
// are taken whatever their size until the key is whole.
void sys_rf_ble::key_answer(uint8_t* text, int len)
{
    // More chunks are read until the key is whole, giving up after BLE_KEY_ANSWER_TRIES reads
    // whatever they return.
    for (int i = 0; i < BLE_KEY_ANSWER_TRIES && !ble_key_answer_whole(text, len); i++) {
        uint8_t chunk[BLE_CHUNK];
        int n = rx(chunk, BLE_CHUNK, BLE_ANSWER_MS);
        // The buffer keeps one byte free so the message stays terminated; bytes beyond that are
        // dropped.
        if (n > BLE_TEXT - 1 - len)
            n = BLE_TEXT - 1 - len;
        if (n <= 0)
            continue;
        memcpy(text + len, chunk, size_t(n));
        len += n;
    }
    const char* room = nullptr;
    const uint8_t* key = nullptr;
    // The first '#' after the fixed head starts the room field; the second ends it and is
    // overwritten with 0, so room reads as a string.
    for (int i = 4; i < len; i++) {
        if (text[i] != '#')
            continue;
        if (room == nullptr) {
            room = reinterpret_cast<const char*>(text + i + 1);
            continue;
        }
        text[i] = 0;
        // A key cut short by the end of the message counts as no key.
        if (len - (i + 1) >= BLE_KEY_LEN)
            key = text + i + 1;
        break;
    }
    fprintf(stderr, "ble: %s#\n", reinterpret_cast<const char*>(text));
    if (key != nullptr) {
        char shown[3 * BLE_KEY_LEN + 1];
        for (int i = 0; i < BLE_KEY_LEN; i++)
            snprintf(shown + 3 * i, 4, "%02X ", key[i]);
        fprintf(stderr, "key: %s\n", shown);
    }
    sys_msleep(BLE_REPLY_PAUSE_MS);
    // An answer to an old challenge may come from a relay; the phone asks again.
    bool expired = challenge_expired();
    if (expired)
        fprintf(stderr, "sys_rf_ble::key_answer challenge expired\n");
    // Any failure (no key, an expired challenge or no match) answers "#21#1"; success answers
    // "#21#0" before the unlock request.
    if (key != nullptr && !expired && do_key(key)) {
        fprintf(stderr, "SysBT::do_cmd key ok!\n");
        tx("#21#0");
        int build = 0, unit = 0, number = 0;
        if (room != nullptr)
            sscanf(room, "%d-%d-%d", &build, &unit, &number);
        fprintf(stderr, "door: phone unlock, room %d-%d-%d\n", build, unit, number);
        dxml body;
        body.setText("/params/from", "wx");
        body.setInt("/params/build", build);
        body.setInt("/params/unit", unit);
        body.setInt("/params/room", number);
        dmsg msg;
        msg.request(BLE_UNLOCK_PATH, body.data());
    } else {
        fprintf(stderr, "SysBT::do_cmd key match err!\n");
        tx("#21#1");
    }
    // Every answer, right or wrong, uses up the challenge, so each challenge allows one try.
    new_challenge();
}

int sys_rf_ble::do_key(const uint8_t* key)
{
    // Without a valid key file, no answer matches.
    if (!m_keys_ok)
        return 0;
    // Only the first BLE_KEY_LEN challenge digits take part.
    int n = int(strlen(m_key));
    if (n > BLE_KEY_LEN)
        n = BLE_KEY_LEN;
    // Each stored key is tried in turn. The expected answer is the MD5 of the challenge digits,
    // then the key, then the challenge XORed byte by byte with the key's first characters; it
    // matches when the first BLE_KEY_LEN digest bytes equal the phone's key.
    for (int j = 0; j < BLE_KEYS; j++) {
        uint8_t mixed[BLE_KEY_LEN];
        for (int i = 0; i < n; i++)
            mixed[i] = uint8_t(m_key[i] ^ m_keys[j][i]);
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, reinterpret_cast<const uint8_t*>(m_key), unsigned(n));
        MD5Update(&ctx, m_keys[j], BLE_KEY_LEN);
        MD5Update(&ctx, mixed, unsigned(n));
        uint8_t digest[16];
        MD5Final(&ctx, digest);
        if (memcmp(digest, key, BLE_KEY_LEN) == 0)
            return 1;
    }
    return 0;
}
