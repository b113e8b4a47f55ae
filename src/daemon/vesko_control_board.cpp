// The handlers of the terminal's own outputs: the door's lock and light, the front's
// LEDs, the hooter, and the MCU's settings (power, audio, medical inputs, the UART
// bridge's line).
#include "vesko_control.h"

#include <stdio.h>
#include <unistd.h>

#include "__slaves.h"
#include "__sys_eac.h"
#include "__sys_ir.h"
#include "dmsg.h"
#include "dxml.h"
#include "sGpio.h"
#include "sys_board.h"
#include "sys_uart.h"
#include "vesko_door.h"

int led_state = 0;
int lock_state = 0;

namespace {

// Pause between the lock commands, which the lock hardware needs to follow them.
const useconds_t LOCK_GAP_US = 40000;
const useconds_t VT_UART_GAP_US = 20000;

// Each handler opens its own GPIO handle for the one call; the group is "rk" on every
// processor family.
void control_gpio_set(const char* sub, int val)
{
    sGpio gpio;
    gpio.set("rk", sub, val);
}

} // namespace

void vesko_control_power(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    uart.power(doc.getInt("/params/onoff", 0));
}

void dmsg_hooter(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int onoff = doc.getInt("/params/onoff", 0);
    uart.set_hooter(uint8_t(onoff));
    slaves.m_hooter = onoff;
    control_gpio_set("hooter", onoff);
}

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

// The sender of the lock request being handled, looked up before the answer: a sender
// that has its answer may close its socket, and then cannot be named.
struct control_sender {
    int port;
    int uid;
};

static control_sender control_lock_requester()
{
    int port = dmsg_sender_port();
    return {port, vesko_door_udp_uid(port)};
}

// Whether the sender may drive the lock; every opening is said with its sender, so that
// who opened the door can be told after.
static bool control_lock_sender(const control_sender& sender, const char* path, int onoff, int index)
{
    int port = sender.port;
    int uid = sender.uid;
    if (!vesko_door_allowed(uid)) {
        fprintf(stderr, "door: %s from port %d uid %d not in %s, ignored\n", path, port, uid, VESKO_DOOR_UIDS_FILE);
        return false;
    }
    if (onoff != 0)
        fprintf(stderr, "door: open by %s index %d from port %d uid %d\n", path, index, port, uid);
    return true;
}

void vesko_control_w350_lock(const char* body)
{
    control_sender sender = control_lock_requester();
    dmsg_ack(200, nullptr);
    dxml doc(body);
    int onoff = doc.getInt("/params/onoff", 0);
    int index = doc.getInt("/params/index", 0);
    int mute = doc.getInt("/params/mute", 0);
    if (!control_lock_sender(sender, "/control/w350/lock", onoff, index))
        return;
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
    led_state = vesko_control_bit(led_state, int(1u << led), onoff);
    uart.d_led(led_state);
}

void vesko_control_w350_usb1(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    control_gpio_set("usb_host1", doc.getInt("/params/onoff", 0));
}

void vesko_control_monitor_lock(const char* body)
{
    control_sender sender = control_lock_requester();
    dmsg_ack(200, nullptr);
    int cpu = sys_cpu();
    if (cpu != SYS_RK3288 && cpu != SYS_RK3368 && cpu != SYS_X10 && cpu != SYS_RK3368_10)
        return;
    dxml doc(body);
    int onoff = doc.getInt("/params/onoff", 0);
    if (!control_lock_sender(sender, "/control/monitor/lock", onoff, 0))
        return;
    control_gpio_set("monitor_lock", onoff);
}

void dmsg_debug(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* cmd = doc.getText("/params/cmd");
    if (cmd != nullptr && strcmp(cmd, "ir") == 0)
        sys_ir.debug();
}
