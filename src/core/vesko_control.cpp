/*
 * Handles the bus's "/control/..." requests and registers each URL with dmsg_setup in
 * vesko_control_setup. Most handlers answer 200 first and only then parse the body with dxml and
 * act, so the reply says nothing about how the work went. The three read handlers instead send
 * their data in the answer. Actions go to the serial link (uart), single GPIO lines, the q820 and
 * slaves objects, or the network and clock helpers. Small pure helpers turn request text into
 * values: bit words, the mode-switch command, card numbers and times.
 */
#include "vesko_control.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "__q820.h"
#include "__slaves.h"
#include "__sys.h"
#include "__sys_eac.h"
#include "__sys_ir.h"
#include "dmsg.h"
#include "dxml.h"
#include "ipwatchd.h"
#include "sGpio.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_rfic.h"
#include "sys_net_link.h"
#include "sys_net_rule.h"
#include "sys_uart.h"
#include "vesko_command.h"
#include "vesko_mme.h"

// Word of LED bits. Each /control/w350/led changes one bit and sends the whole word to uart.d_led,
// so LEDs set by earlier requests keep their state.
int led_state = 0;
// Word of lock lights: bit 1 for lock index 1 and bit 4 for index 2. It is kept apart from
// led_state, but it is sent whole through the same uart.d_led.
int lock_state = 0;

namespace {

// Pause between the lock commands, which the lock hardware needs to follow them.
const useconds_t LOCK_GAP_US = 40000;
// Gap between the mode command and the line-settings command in dmsg_vt_uart_setup.
const useconds_t VT_UART_GAP_US = 20000;

// The mode switcher sends its message and waits for the modem's answer, a second or
// two with the tool's own USB time-outs.
const int USB_MODESWITCH_LIMIT_MS = 5000;

// Each handler opens its own GPIO handle for the one call; the group is "rk" on every
// processor family.
void control_gpio_set(const char* sub, int val)
{
    sGpio gpio;
    gpio.set("rk", sub, val);
}

} // namespace

// bit is a mask, not an index. For example, word 5 with bit 4 gives 1 when onoff is 0 and stays 5
// when onoff is 1. Several bits in the mask change together.
int vesko_control_bit(int word, int bit, int onoff)
{
    return onoff ? (word | bit) : (word & ~bit);
}

// Returns the command's length, or -1 when cmd is null, size is not positive, or the text would
// not fit. The -1 comes from snprintf reporting a length of size or more. For example, vendor
// 0x12d1 and product 0x1f01 give "-v 12d1 -p 1f01 -c .../12d1_1f01", and vendor -1 becomes ffff.
int vesko_usb_modeswitch_cmd(char* cmd, int size, int vendor, int product)
{
    if (cmd == nullptr || size <= 0)
        return -1;
    // Masked to 16 bits so that every field has exactly four digits.
    unsigned v = unsigned(vendor) & 0xFFFFu;
    unsigned p = unsigned(product) & 0xFFFFu;
    int n = snprintf(cmd, size_t(size),
                     "/system/bin/usb_modeswitch -v %04x -p %04x -c /system/etc/usb_modeswitch.d/%04x_%04x",
                     v, p, v, p);
    if (n < 0 || n >= size)
        return -1;
    return n;
}

// Reads a decimal card number with 32-bit wraparound. Leading blanks and one sign are skipped, and
// the scan stops at the first non-digit. "-1" gives 4294967295, "4294967296" wraps to 0, and text
// with no digits, or null, gives 0.
uint32_t vesko_control_card(const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
        text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    uint32_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        v = v * 10u + uint32_t(*text - '0');
    return negative ? uint32_t(0u - v) : v;
}

// One "%d" of scanf: blanks, an optional sign, digits. False when there is no number
// there; *out_of_range when there is one beyond the range of an int (which scanf
// would store as anything at all).
static bool vesko_control_number(const char** p, long long* out, bool* out_of_range)
{
    const char* q = *p;
    while (isspace(static_cast<unsigned char>(*q)))
        q++;
    const char* digits = (*q == '+' || *q == '-') ? q + 1 : q;
    if (!isdigit(static_cast<unsigned char>(*digits)))
        return false;
    char* end;
    errno = 0;
    // Parsing from q rather than digits keeps the sign in the value. The pointer moves past the
    // number even when it is out of range, and the caller then gives up.
    long long v = strtoll(q, &end, 10);
    *out_of_range = errno == ERANGE || v < INT_MIN || v > INT_MAX;
    *out = v;
    *p = end;
    return true;
}

// Parses "Y-M-D h:m:s" as local standard time through mktime. Fields after the first mismatch stay
// 0, so "Y-M-D" alone means midnight. Returns -1 for null text, any field beyond an int, a year or
// month that would overflow, or mktime's failure value.
int64_t vesko_control_time(const char* text)
{
    if (text == nullptr)
        return -1;
    // "%d-%d-%d %d:%d:%d": what stands before each number after the first; a blank
    // takes any white space, none included. The scan ends at the first mismatch.
    static const char before[6] = {0, '-', '-', ' ', ':', ':'};
    long long field[6] = {0, 0, 0, 0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 6; i++) {
        if (before[i] == ' ') {
            while (isspace(static_cast<unsigned char>(*p)))
                p++;
        } else if (before[i] != 0) {
            // A separator must be the very next character. The number reader skips blanks only
            // after it, so "Y - M" stops the scan at the blank.
            if (*p != before[i])
                break;
            p++;
        }
        bool out_of_range = false;
        if (!vesko_control_number(&p, &field[i], &out_of_range))
            break;
        if (out_of_range)
            return -1;
    }
    long long year = field[0] - 1900;
    long long month = field[1] - 1;
    // Subtracting 1900 or 1 can only push a field near INT_MIN below it. This check keeps the
    // casts to int from overflowing.
    if (year < INT_MIN || month < INT_MIN)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = int(year);
    tm.tm_mon = int(month);
    tm.tm_mday = int(field[2]);
    tm.tm_hour = int(field[3]);
    tm.tm_min = int(field[4]);
    tm.tm_sec = int(field[5]);
    tm.tm_isdst = 0;
    // mktime also normalises values out of range, for example day 0 or month 12, into a real date.
    time_t t = mktime(&tm);
    return t == time_t(-1) ? -1 : int64_t(t);
}

void vesko_control_power(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    uart.power(doc.getInt("/params/onoff", 0));
}

// One request drives three places: the serial hooter command, the slaves object's hooter field and
// the "hooter" GPIO line.
void dmsg_hooter(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int onoff = doc.getInt("/params/onoff", 0);
    uart.set_hooter(uint8_t(onoff));
    slaves.m_hooter = onoff;
    control_gpio_set("hooter", onoff);
}

// The serial command goes out on every board. The GPIO lines are set only on SYS_X10. Led 3 sets
// "led_3", and any negative led sets led_0 to led_4.
void dmsg_led(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int led = doc.getInt("/params/led", 0);
    int onoff = doc.getInt("/params/onoff", 0);
    uart.set_led(uint8_t(led), uint8_t(onoff));
    if (sys_cpu() != SYS_X10)
        return;
    // A negative number means every LED the board wires to the processor.
    int first = led < 0 ? 0 : led;
    int count = led < 0 ? 5 : 1;
    for (int i = 0; i < count; i++) {
        char line[32];
        snprintf(line, sizeof(line), "led_%d", first + i);
        control_gpio_set(line, onoff);
    }
}

void dmsg_io_sync(const char*)
{
    dmsg_ack(200, nullptr);
    uart.io_sync();
}

void dmsg_run(const char*)
{
    dmsg_ack(200, nullptr);
    rf_reader.doHeartbeat();
}

// Serves both /control/reload and /control/set_id. sys is reloaded before rf_reader.
void dmsg_reload(const char*)
{
    dmsg_ack(200, nullptr);
    sys.load();
    rf_reader.load();
}

void dmsg_audio(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    uart.set_audio(uint8_t(doc.getInt("/params/mode", 0)));
}

void dmsg_medical(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    uart.set_medical(doc.getInt("/params/index", 0), doc.getInt("/params/onoff", 0));
}

// Missing io0 to io15 keys read as 0, so all 16 bytes are always passed.
void dmsg_q820_alarm_trigger(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    uint8_t sp = uint8_t(doc.getInt("/params/sp", 0));
    uint8_t st[16];
    for (int i = 0; i < 16; i++) {
        char key[32];
        snprintf(key, sizeof(key), "/params/io%d", i);
        st[i] = uint8_t(doc.getInt(key, 0));
    }
    q820.alarm_trigger(sp, st, 16);
}

void dmsg_q820_alarm_cancel(const char*)
{
    dmsg_ack(200, nullptr);
    q820.alarm_cancel();
}

// Only stores the defence flag and zone0 to zone7 in q820; no q820 call is made here.
void dmsg_q820_zone(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    q820.m_defence = doc.getInt("/params/defence", 0);
    for (int i = 0; i < 8; i++) {
        char key[32];
        snprintf(key, sizeof(key), "/params/zone%d", i);
        q820.m_zone[i] = uint8_t(doc.getInt(key, 0));
    }
}

void dmsg_q820_query(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* host = doc.getText("/params/host");
    if (host == nullptr)
        return;
    q820.query(host);
}

// A missing card reads as 0. The id_820 text is passed on even when it is null.
void dmsg_q820_card_logger(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    uint32_t card = vesko_control_card(doc.getText("/params/card"));
    q820.card_logger(card, doc.getText("/params/id_820"));
}

void dmsg_q820_call_logger(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* to = doc.getText("/params/to");
    const char* ip = doc.getText("/params/ip");
    if (to == nullptr || ip == nullptr)
        return;
    q820.call_logger(to, ip, doc.getInt("/params/mode", 0));
}

void vesko_elevator_permit(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* ip = doc.getText("/params/ip");
    if (ip == nullptr)
        return;
    q820.elevator_permit(ip, doc.getInt("/params/elev", 0));
}

void vesko_elevator_appoint(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* ip = doc.getText("/params/ip");
    if (ip == nullptr)
        return;
    q820.elevator_appoint(ip, doc.getInt("/params/elev", 0), doc.getInt("/params/direct", 0));
}

// With no keys the defaults are speed 3 and mode 1. The mode is sent before parity and speed, with
// the gap between them.
void dmsg_vt_uart_setup(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int parity = doc.getInt("/params/parity", 0);
    int speed = doc.getInt("/params/speed", 3);
    int mode = doc.getInt("/params/mode", 1);
    uart.uart_m(mode);
    usleep(VT_UART_GAP_US);
    uart.uart_c(parity, speed);
}

// Only the A33 families raise sys_eth0_reset; on other boards the request is just answered.
void vesko_control_eth_reset(const char*)
{
    dmsg_ack(200, nullptr);
    int cpu = sys_cpu();
    if (cpu == SYS_A33 || cpu == SYS_A33_6)
        sys_eth0_reset = 1;
}

// The three slaves handlers only set their flag to 1; nothing in this file clears it.
void vesko_control_slaves_ringing(const char*)
{
    dmsg_ack(200, nullptr);
    slaves.m_ring = 1;
}

void vesko_control_slaves_stop(const char*)
{
    dmsg_ack(200, nullptr);
    slaves.m_stop = 1;
}

void vesko_control_slaves_answer(const char*)
{
    dmsg_ack(200, nullptr);
    slaves.m_answer = 1;
}

// Index 0 drives the lock GPIO and both serial lock commands, pausing after each command. Indexes
// 1 and 2 only change lock_state bits and show them. Unless mute is set, sys_eac also gets every
// index up to 1, negative ones included, but never index 2 or above.
void vesko_control_w350_lock(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int onoff = doc.getInt("/params/onoff", 0);
    int index = doc.getInt("/params/index", 0);
    int mute = doc.getInt("/params/mute", 0);
    if (index == 0) {
        control_gpio_set("lock", onoff);
        uart.d_lock(onoff);
        usleep(LOCK_GAP_US);
        uart.d_lock2(onoff);
        usleep(LOCK_GAP_US);
    } else if (index == 1 || index == 2) {
        lock_state = vesko_control_bit(lock_state, index == 1 ? 1 : 4, onoff);
        uart.d_led(lock_state);
    }
    if (mute == 0 && index <= 1) {
        sys_eac.lock(uint8_t(index), uint8_t(onoff));
        usleep(LOCK_GAP_US);
    }
}

// Only index 0 has the "cam_led" GPIO line; every index goes to the serial command.
void vesko_control_w350_light(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int index = doc.getInt("/params/index", 0);
    int onoff = doc.getInt("/params/onoff", 0);
    if (index == 0)
        control_gpio_set("cam_led", onoff);
    uart.d_light(index, onoff);
}

// The answer is sent before the range check, so a bad led is reported only on standard error.
void vesko_control_w350_led(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int led = doc.getInt("/params/led", 0);
    int onoff = doc.getInt("/params/onoff", 0);
    // The word has 32 LEDs; any other number names none, so nothing changes.
    if (led < 0 || led > 31) {
        fprintf(stderr, "vesko_control_w350_led led %d out of range\n", led);
        return;
    }
    // For example, led 5 with onoff 1 ORs 32 into led_state. The shift is done on an unsigned
    // value so that bit 31 stays defined.
    led_state = vesko_control_bit(led_state, int(1u << led), onoff);
    uart.d_led(led_state);
}

void vesko_control_w350_usb1(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    control_gpio_set("usb_host1", doc.getInt("/params/onoff", 0));
}

// Only the four listed processor families have the line. On the others the body is not even
// parsed.
void vesko_control_monitor_lock(const char* body)
{
    dmsg_ack(200, nullptr);
    int cpu = sys_cpu();
    if (cpu != SYS_RK3288 && cpu != SYS_RK3368 && cpu != SYS_X10 && cpu != SYS_RK3368_10)
        return;
    dxml doc(body);
    control_gpio_set("monitor_lock", doc.getInt("/params/onoff", 0));
}

void vesko_control_mac_setup(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    sys_mac_setup(doc.getText("/params/mac"));
}

// The answer is the request body with eth_wifi added, so it is sent after the value is read.
void vesko_control_eth_wifi_read(const char* body)
{
    dxml doc(body);
    doc.setInt("/params/eth_wifi", sys.m_eth_wifi);
    dmsg_ack(200, doc.data());
}

void vesko_control_eth_wifi_write(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    sys.setEthWifi(doc.getInt("/params/eth_wifi", 0));
}

// The time is read as local time. The clock tool runs, with its own 3-second limit, only after
// settimeofday succeeded. Its result is not checked before the log line.
void vesko_control_settime(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* text = doc.getText("/params/time");
    if (text == nullptr)
        return;
    int64_t t = vesko_control_time(text);
    if (t < 0) {
        fprintf(stderr, "vesko_control_settime bad time %s\n", text);
        return;
    }
    struct timeval tv;
    tv.tv_sec = time_t(t);
    tv.tv_usec = 0;
    // The hardware clock is written only from a system clock that took the new time.
    if (settimeofday(&tv, nullptr) != 0) {
        perror("vesko_control_settime settimeofday");
        return;
    }
    vesko_hwclock_write();
    fprintf(stderr, "settime: %s\n", text);
}

// 128 bytes hold the fixed text with its four hex fields. A vendor or product that is missing
// becomes 0000.
void vesko_control_usb_attached(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    char cmd[128];
    if (vesko_usb_modeswitch_cmd(cmd, sizeof(cmd), doc.getInt("/params/vendor", 0),
                                 doc.getInt("/params/product", 0)) < 0)
        return;
    vesko_system(cmd, USB_MODESWITCH_LIMIT_MS);
}

void vesko_control_ppp_up(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* dev = doc.getText("/params/dev");
    if (dev == nullptr)
        return;
    ip_rule_start(dev);
}

// Unlike /control/eth/reset, this raises the flag on every board.
void vesko_control_ppp_down(const char*)
{
    dmsg_ack(200, nullptr);
    sys_eth0_reset = 1;
}

void vesko_control_dhcpcd(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    sys_dhcpcd(doc.getText("/params/dev"), doc.getText("/params/reason"));
}

void vesko_control_net_connectivity(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    // A report without a name still tells whether the platform is connected.
    sys_net_connectivity(doc.getText("/params/name", ""), doc.getInt("/params/connected", 0));
}

void vesko_sys_orientation(const char*)
{
    dmsg_ack(200, nullptr);
    sys_orientation();
}

void vesko_control_set_talk_net(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    sys_net_rule_set(doc.getInt("/params/talk_net", 0), doc.getInt("/params/has_wlan0", 0),
                     doc.getInt("/params/force", 0));
}

// The gateway is added only when get_net_gateway returns 0. A missing dev is passed on as null.
void vesko_control_net_info_read(const char* body)
{
    dxml doc(body);
    char gateway[SYS_NET_TEXT];
    if (get_net_gateway(doc.getText("/params/dev"), gateway) == 0)
        doc.setText("/params/gateway", gateway);
    dmsg_ack(200, doc.data());
}

// Only logs the body; the answer carries no data.
void vesko_control_get_security_io(const char* body)
{
    dmsg_ack(200, nullptr);
    printf("vesko_control_get_security_io [%s]\n", body ? body : "");
}

// Builds a new document; the mac is included only when mme_get_mac returns 0.
void vesko_special_get_mac(const char*)
{
    dxml doc;
    char mac[MME_MAC_SIZE];
    if (mme_get_mac(mac) == 0)
        doc.setText("/params/mac", mac);
    dmsg_ack(200, doc.data());
}

void vesko_special_set_mac(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* mac = doc.getText("/params/mac");
    if (mac == nullptr)
        return;
    mme_set("set_mac", mac);
}

void vesko_special_set_nmk(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* nmk = doc.getText("/params/nmk");
    if (nmk == nullptr)
        return;
    mme_set("set_nmk", nmk);
}

void vesko_control_arp_query(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    ipwatchd_garp_discover(doc.getText("/params/id"));
}

// Only the command "ir" does anything; any other command, or none, is only answered.
void dmsg_debug(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* cmd = doc.getText("/params/cmd");
    if (cmd != nullptr && strcmp(cmd, "ir") == 0)
        sys_ir.debug();
}

// One entry per URL, registered in table order. The same handler may serve more than one URL.
void vesko_control_setup()
{
    static const struct {
        const char* url;
        dmsg_callback_t func;
    } table[] = {
        {"/control/run", dmsg_run},
        {"/control/debug", dmsg_debug},
        {"/control/power", vesko_control_power},
        {"/control/hooter", dmsg_hooter},
        {"/control/led", dmsg_led},
        {"/control/io/sync", dmsg_io_sync},
        {"/control/reload", dmsg_reload},
        {"/control/set_id", dmsg_reload},
        {"/control/audio", dmsg_audio},
        {"/control/medical", dmsg_medical},
        {"/control/q820/alarm_trigger", dmsg_q820_alarm_trigger},
        {"/control/q820/alarm_cancel", dmsg_q820_alarm_cancel},
        {"/control/q820/zone", dmsg_q820_zone},
        {"/control/q820/query", dmsg_q820_query},
        {"/control/q820/card/logger", dmsg_q820_card_logger},
        {"/control/q820/call/logger", dmsg_q820_call_logger},
        {"/control/elevator/permit", vesko_elevator_permit},
        {"/control/elevator/appoint", vesko_elevator_appoint},
        {"/control/vt_uart/setup", dmsg_vt_uart_setup},
        {"/control/arp/query", vesko_control_arp_query},
        {"/control/eth/reset", vesko_control_eth_reset},
        {"/control/slaves/ringing", vesko_control_slaves_ringing},
        {"/control/slaves/stop", vesko_control_slaves_stop},
        {"/control/slaves/answer", vesko_control_slaves_answer},
        {"/control/w350/lock", vesko_control_w350_lock},
        {"/control/w350/light", vesko_control_w350_light},
        {"/control/w350/led", vesko_control_w350_led},
        {"/control/w350/usb1", vesko_control_w350_usb1},
        {"/control/monitor/lock", vesko_control_monitor_lock},
        {"/control/mac/setup", vesko_control_mac_setup},
        {"/control/eth_wifi/read", vesko_control_eth_wifi_read},
        {"/control/eth_wifi/write", vesko_control_eth_wifi_write},
        {"/control/settime", vesko_control_settime},
        {"/control/usb/attached", vesko_control_usb_attached},
        {"/control/ppp/up", vesko_control_ppp_up},
        {"/control/ppp/down", vesko_control_ppp_down},
        {"/control/dhcpcd", vesko_control_dhcpcd},
        {"/control/net/connectivity", vesko_control_net_connectivity},
        {"/control/sys/orientation", vesko_sys_orientation},
        {"/control/talk/net", vesko_control_set_talk_net},
        {"/control/net_info/read", vesko_control_net_info_read},
        {"/control/security_io/read", vesko_control_get_security_io},
        {"/control/special/get/mac", vesko_special_get_mac},
        {"/control/special/set/mac", vesko_special_set_mac},
        {"/control/special/set/nmk", vesko_special_set_nmk},
    };
    for (const auto& entry : table)
        dmsg_setup(entry.url, entry.func);
}
