// The handlers of the terminal as a whole: the card reader's heartbeat, reloading the
// configuration, the clock, the screen's orientation.
#include "vesko_control.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "__sys.h"
#include "dmsg.h"
#include "dxml.h"
#include "sys_board.h"
#include "sys_rfic.h"
#include "vesko_command.h"

void dmsg_run(const char*)
{
    dmsg_ack(200, nullptr);
    rf_reader.doHeartbeat();
}

void dmsg_reload(const char*)
{
    dmsg_ack(200, nullptr);
    sys.load();
    rf_reader.load();
}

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

void vesko_sys_orientation(const char*)
{
    dmsg_ack(200, nullptr);
    sys_orientation();
}

void vesko_control_get_security_io(const char* body)
{
    dmsg_ack(200, nullptr);
    printf("vesko_control_get_security_io [%s]\n", body ? body : "");
}
