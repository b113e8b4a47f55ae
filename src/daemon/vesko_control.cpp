// The table of "/control" paths and the pure helpers its handlers share; the handlers
// themselves are grouped by what they drive: vesko_control_board.cpp (lock, lights,
// LEDs, MCU settings), vesko_control_server.cpp, vesko_control_net.cpp and
// vesko_control_system.cpp.
#include "vesko_control.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dmsg.h"

int vesko_control_bit(int word, int bit, int onoff)
{
    return onoff ? (word | bit) : (word & ~bit);
}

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
    long long v = strtoll(q, &end, 10);
    *out_of_range = errno == ERANGE || v < INT_MIN || v > INT_MAX;
    *out = v;
    *p = end;
    return true;
}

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
    // A local time as the zone's own clocks read it, summer time where the zone has it
    // on that date: the rule the real-time clock's reading follows too.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == time_t(-1) ? -1 : int64_t(t);
}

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
