/*
 * Builds command frames for the board's MCU and sends them. Each setter packs its arguments into a
 * small payload and passes it to send_code, which fills an mcu_cmd_t and hands it to either
 * send_w350 or send_cmd. Door-station commands always take the w350 path, and panel mode (sys_mode
 * == SYS_PANEL) also sends Ethernet reset and RS485 traffic that way. RS485 settings are kept in
 * atomics after sending so that rs485_restore can repeat them after an MCU reboot. EEPROM access
 * is serialised by m_eeprom_mutex: a read polls m_eeprom_sz, which eeprom_reply fills from the
 * receive side.
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "AutoMutex.h"
#include "__sys_rs485.h"
#include "sys_board.h"
#include "sys_uart.h"

// MAC_MARKER is the first byte of the block at EEPROM offset 0 when an address is stored, and
// MAC_BLOCK is that byte plus six address bytes. The two poll constants give an EEPROM read 20 ×
// 20 ms = 400 ms to be answered.
enum {
    MAC_MARKER = 0x6D,
    MAC_BLOCK = 7,
    EEPROM_POLLS = 20,
    EEPROM_POLL_US = 20000,
};

int sys_uart::send_code(int code, bool w350, const uint8_t* payload, int length)
{
    // A zero length with a null payload is allowed, and io_sync and sys_sync rely on it; any
    // length above MCU_PAYLOAD_MAX would overrun cmd.data.
    if (length < 0 || length > MCU_PAYLOAD_MAX || (length > 0 && payload == nullptr))
        return -1;
    mcu_cmd_t cmd;
    cmd.sync = 0;
    cmd.cmd = uint8_t(code);
    cmd.length = uint16_t(length);
    if (length > 0)
        memcpy(cmd.data, payload, length);
    // The result is whatever the chosen sender returns.
    return w350 ? send_w350(&cmd) : send_cmd(&cmd);
}

int sys_uart::set_led(uint8_t led, uint8_t onoff)
{
    const uint8_t p[2] = {led, onoff};
    return send_code(MCU_LED, false, p, 2);
}

int sys_uart::set_hooter(uint8_t onoff)
{
    return send_code(MCU_HOOTER, false, &onoff, 1);
}

int sys_uart::set_audio(uint8_t mode)
{
    return send_code(MCU_AUDIO, false, &mode, 1);
}

int sys_uart::set_medical(int index, int onoff)
{
    const uint8_t p[2] = {uint8_t(index), uint8_t(onoff)};
    return send_code(MCU_MEDICAL, false, p, 2);
}

int sys_uart::power(int onoff)
{
    const uint8_t p = uint8_t(onoff);
    return send_code(MCU_POWER, false, &p, 1);
}

int sys_uart::io_sync()
{
    return send_code(MCU_IO, false, nullptr, 0);
}

int sys_uart::sys_sync()
{
    return send_code(MCU_SYS, false, nullptr, 0);
}

int sys_uart::eth_reset()
{
    bool w350 = sys_mode == SYS_PANEL;
    // A panel sends the door-station code over the w350 link; otherwise the plain code goes to the
    // MCU.
    return send_code(w350 ? int(MCU_D_ETH) : int(MCU_ETH), w350, nullptr, 0);
}

int sys_uart::uart_w(const uint8_t* data, int length)
{
    if (length < 0 || (length > 0 && data == nullptr))
        return -1;
    bool w350 = sys_mode == SYS_PANEL;
    // More than one frame can carry: the rest follows in further frames, in order.
    for (int done = 0; done < length;) {
        // For example, a length of MCU_PAYLOAD_MAX + 1 goes out as one full frame and then a
        // one-byte frame.
        int part = length - done > MCU_PAYLOAD_MAX ? MCU_PAYLOAD_MAX : length - done;
        send_code(MCU_RS485_RW, w350, data + done, part);
        done += part;
    }
    // The return value comes from the local dtx of the whole buffer, not from the frame sends.
    return sys_rs485.dtx(data, length);
}

int sys_uart::uart_c(int pb, int br)
{
    // The MCU has no other speeds; a setting it refuses must not be kept either, or
    // every restart of the MCU would send it again.
    if (br < 0 || br >= RS485_SPEED_CODES) {
        fprintf(stderr, "sys_uart::uart_c speed code %d out of range\n", br);
        return -1;
    }
    const uint8_t p[2] = {uint8_t(pb), uint8_t(br)};
    int rc = send_code(MCU_RS485_C, sys_mode == SYS_PANEL, p, 2);
    // The local setup and the stored pair are updated after sending, so rs485_restore resends this
    // same pair when the MCU reports a boot.
    sys_rs485.setup(pb, br);
    m_rs485_br.store(br);
    m_rs485_pb.store(pb);
    return rc;
}

int sys_uart::uart_m(int mode)
{
    const uint8_t p = uint8_t(mode);
    int rc = send_code(MCU_RS485_M, sys_mode == SYS_PANEL, &p, 1);
    // Kept for rs485_restore, which sends the mode before the speed.
    m_rs485_m.store(mode);
    return rc;
}

int sys_uart::d_lock(int onoff)
{
    const uint8_t p = uint8_t(onoff);
    return send_code(MCU_D_LOCK, true, &p, 1);
}

int sys_uart::d_lock2(int onoff)
{
    const uint8_t p = uint8_t(onoff);
    return send_code(MCU_D_LOCK2, true, &p, 1);
}

int sys_uart::d_light(int index, int onoff)
{
    const uint8_t p[2] = {uint8_t(index), uint8_t(onoff)};
    return send_code(MCU_D_LIGHT, true, p, 2);
}

int sys_uart::d_led(int state)
{
    const uint8_t p = uint8_t(state);
    return send_code(MCU_D_RGB, true, &p, 1);
}

int sys_uart::eeprom_w(uint8_t offset, const uint8_t* data, uint8_t length)
{
    if (length > 0 && data == nullptr)
        return -1;
    // With length at most 255 the offset plus data always fits here. Length + 1 must still be
    // within MCU_PAYLOAD_MAX, or send_code returns -1.
    uint8_t p[1 + 255];
    p[0] = offset;
    if (length > 0)
        memcpy(p + 1, data, length);
    // Holding the same mutex as eeprom_r keeps a write from landing between a read's request and
    // its reply.
    AutoMutex lock(&m_eeprom_mutex);
    return send_code(MCU_EE_WR, false, p, length + 1);
}

int sys_uart::eeprom_r(uint8_t offset, uint8_t* data, uint8_t length)
{
    AutoMutex lock(&m_eeprom_mutex);
    // Cleared before the request so that an earlier reply cannot satisfy this read.
    m_eeprom_sz.store(0);
    const uint8_t p[2] = {offset, length};
    send_code(MCU_EE_RD, false, p, 2);
    // The reply carries no address: it is recognised by its length alone. The polls
    // keep to a fixed beat from the request, so late wake-ups never stretch the wait.
    struct timespec tick;
    clock_gettime(CLOCK_MONOTONIC, &tick);
    for (int i = 0; i < EEPROM_POLLS; i++) {
        // Deadlines are absolute. For example, 990,000,000 ns plus 20,000,000 ns carries into
        // tv_sec and leaves 10,000,000 ns.
        tick.tv_nsec += EEPROM_POLL_US * 1000L;
        if (tick.tv_nsec >= 1000000000L) {
            tick.tv_nsec -= 1000000000L;
            tick.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) == EINTR) {
        }
        AutoMutex rx(&m_eeprom_rx_mutex);
        // A reply of any other length keeps the loop polling; after all 20 polls the result is 0,
        // and on a match it is length.
        if (m_eeprom_sz.load() == length) {
            if (data != nullptr && length > 0)
                memcpy(data, m_eeprom_rx, length);
            return length;
        }
    }
    return 0;
}

// Six fields of one or two hexadecimal digits separated by colons, and nothing else
// but trailing blanks: a half-parsed address must never reach the EEPROM.
static bool mac_parse(const char* text, uint8_t* mac)
{
    const char* s = text;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (*s != ':')
                return false;
            s++;
        }
        int value = 0;
        int digits = 0;
        // Up to three digits are read, so a third digit is caught and rejected instead of being
        // checked as the separator; "0a1:…" fails.
        while (digits < 3 && isxdigit(static_cast<unsigned char>(*s))) {
            int c = tolower(static_cast<unsigned char>(*s));
            value = value * 16 + (isdigit(c) ? c - '0' : c - 'a' + 10);
            digits++;
            s++;
        }
        if (digits == 0 || digits > 2)
            return false;
        mac[i] = uint8_t(value);
    }
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    return *s == '\0';
}

int sys_uart::mac_w(const char* mac)
{
    uint8_t block[MAC_BLOCK];
    // Parsed bytes go to block[1..6], and the marker goes in front of them.
    if (mac == nullptr || !mac_parse(mac, block + 1))
        return -1;
    block[0] = MAC_MARKER;
    return eeprom_w(0, block, MAC_BLOCK);
}

int sys_uart::mac_r(char* mac, size_t size)
{
    // Every failure returns 0, and the buffer must hold MCU_MAC_TEXT bytes.
    if (mac == nullptr || size < MCU_MAC_TEXT)
        return 0;
    uint8_t block[MAC_BLOCK];
    // An EEPROM without the marker at offset 0 counts as holding no address.
    if (eeprom_r(0, block, MAC_BLOCK) != MAC_BLOCK || block[0] != MAC_MARKER)
        return 0;
    snprintf(mac, size, "%02X:%02X:%02X:%02X:%02X:%02X", block[1], block[2], block[3], block[4],
             block[5], block[6]);
    // 17 is the length of "XX:XX:XX:XX:XX:XX".
    return 17;
}
