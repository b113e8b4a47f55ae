/*
 * Scans alarm zones, three digital inputs and an analogue device on boards whose processor reads
 * them, and reports changes over the MCU link. start calls open, which claims the lines and opens
 * the device, then runs process on a detached thread. process calls prime once to take the first
 * readings without reporting them, then calls pass every SYS_GPIO_PASS_GAP_MS. A pass reports only
 * values that two readings in that pass agree on, and m_io and m_eio keep the last reported states
 * that later passes compare against.
 */
#include "__sys_gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sys_board.h"
#include "sys_uart.h"

static const char GROUP[] = "rk";
// Select lines of the zone multiplexer, for bits 2, 1 and 0 of the zone.
static const char* const SELECT[3] = {"4051_out0", "4051_out1", "4051_out2"};
static const char* const eio_name[SYS_GPIO_EIO] = {"din0", "din1", "din2"};
// open drives each of these low, which also leaves the multiplexer on zone 0.
static const char* const OUTPUTS[] = {"hooter", "4051_out0", "4051_out1", "4051_out2", "led_0",
                                      "led_1",  "led_2",     "led_3",     "monitor_lock"};
static const char* const INPUTS[] = {"4051_in0", "4051_in1"};
// Indexed by 4051_in1 + 2 * 4051_in0.
static const int io_d_map[4] = {2, 0, 0, 1};

// m_adc stays -1 until open succeeds, so the destructor closes only a descriptor it opened.
__sys_gpio::__sys_gpio() : m_adc(-1)
{
    memset(m_io, 0, sizeof(m_io));
    memset(m_eio, 0, sizeof(m_eio));
}

__sys_gpio::~__sys_gpio()
{
    if (m_adc >= 0)
        ::close(m_adc);
}

// In panel mode, every family except RK3368, X10 and RK3588 scans; in any other mode, only the six
// listed families do.
bool __sys_gpio::scans(int cpu, int mode)
{
    if (mode == SYS_PANEL)
        return cpu != SYS_RK3368 && cpu != SYS_X10 && cpu != SYS_RK3588;
    return cpu == SYS_RK3368 || cpu == SYS_RK3368_10 || cpu == SYS_X10 || cpu == SYS_RK3588 ||
           cpu == SYS_RK3568 || cpu == SYS_RK3566;
}

int __sys_gpio::zone_state(int in0, int in1)
{
    // A comparator output is a level: anything else is no reading of the zone.
    if ((in0 != 0 && in0 != 1) || (in1 != 0 && in1 != 1))
        return -1;
    // For example, in0=0 and in1=1 give index 1, which is state 0, while two low outputs give
    // index 0, which is state 2.
    return io_d_map[in1 + 2 * in0];
}

int __sys_gpio::open()
{
    if (!scans(sys_cpu(), sys_mode))
        return -1;
    // Each call replaces any earlier handle.
    m_gpio.reset(new sGpio());
    for (const char* line : OUTPUTS) {
        m_gpio->start(GROUP, line);
        m_gpio->dir(GROUP, line, 1);
        m_gpio->set(GROUP, line, 0);
    }
    for (const char* line : INPUTS) {
        m_gpio->start(GROUP, line);
        m_gpio->dir(GROUP, line, 0);
    }
    for (const char* line : eio_name) {
        m_gpio->start(GROUP, line);
        m_gpio->dir(GROUP, line, 0);
        m_gpio->pull(GROUP, line, SYS_GPIO_PULL_UP);
    }
    // If this open fails, m_adc stays -1 and pass skips the analogue step, but open still returns
    // 0.
    m_adc = ::open("/dev/adc", O_RDONLY | O_CLOEXEC);
    return 0;
}

int __sys_gpio::start()
{
    if (open() < 0)
        return -1;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread, this);
    if (rc != 0) {
        errno = rc;
        perror("__sys_gpio::start pthread_create");
        return -1;
    }
    pthread_setname_np(tid, "sys_gpio");
    pthread_detach(tid);
    return 0;
}

void* __sys_gpio::thread(void* arg)
{
    static_cast<__sys_gpio*>(arg)->process();
    return nullptr;
}

int __sys_gpio::read(int z)
{
    if (!m_gpio)
        return -1;
    // Zone 5 (binary 101) sets 4051_out2=1, 4051_out1=0 and 4051_out0=1.
    m_gpio->set(GROUP, SELECT[2], z & 1);
    m_gpio->set(GROUP, SELECT[1], (z >> 1) & 1);
    m_gpio->set(GROUP, SELECT[0], (z >> 2) & 1);
    // Without this wait, the comparators could still show the previous zone.
    usleep(SYS_GPIO_SETTLE_MS * 1000);
    int in1 = -1;
    int in0 = -1;
    if (m_gpio->level(GROUP, "4051_in1", &in1) < 0 || m_gpio->level(GROUP, "4051_in0", &in0) < 0)
        return -1;
    return zone_state(in0, in1);
}

int __sys_gpio::din(int k)
{
    return m_gpio ? m_gpio->get(GROUP, eio_name[k]) : -1;
}

void __sys_gpio::prime()
{
    for (int k = 0; k < SYS_GPIO_EIO; k++)
        m_eio[k] = uint8_t(din(k));
    for (int z = 0; z < SYS_GPIO_ZONES; z++) {
        int state = read(z);
        if (state >= 0)
            m_io[z] = uint8_t(state);
    }
}

void __sys_gpio::pass(int* adc)
{
    uint8_t eio[SYS_GPIO_EIO];
    uint8_t io[SYS_GPIO_ZONES];
    for (int k = 0; k < SYS_GPIO_EIO; k++)
        eio[k] = uint8_t(din(k));
    // A zone that cannot be read stays as it was: a failed read is no alarm.
    for (int z = 0; z < SYS_GPIO_ZONES; z++) {
        int state = read(z);
        // A failed read keeps the reported state, so it is never sent as a change.
        io[z] = state >= 0 ? uint8_t(state) : m_io[z];
    }
    bool settled = true;
    for (int k = 0; k < SYS_GPIO_EIO; k++)
        if (uint8_t(din(k)) != eio[k])
            settled = false;
    // A change is reported once two readings of one pass agree.
    bool flicker = false;
    for (int z = 0; z < SYS_GPIO_ZONES && !flicker; z++) {
        int state = read(z);
        // A failed second read does not count as disagreement.
        flicker = state >= 0 && uint8_t(state) != io[z];
    }

    if (settled && !flicker) {
        bool changed = false;
        for (int z = 0; z < SYS_GPIO_ZONES; z++) {
            if (io[z] == m_io[z]) {
                // Zones marked with this value in the array tell the receiver that nothing changed
                // there. The whole array is sent only when at least one zone differs.
                io[z] = SYS_GPIO_UNCHANGED;
            } else {
                fprintf(stderr, "__sys_gpio::process zone: %d %d\n", z, io[z]);
                changed = true;
            }
        }
        if (changed) {
            uart.send_io(io, SYS_GPIO_ZONES);
            for (int z = 0; z < SYS_GPIO_ZONES; z++)
                if (io[z] != SYS_GPIO_UNCHANGED)
                    m_io[z] = io[z];
        }
        for (int k = 0; k < SYS_GPIO_EIO; k++) {
            if (eio[k] != m_eio[k]) {
                // Each digital input that changed is posted on its own, with its index and new
                // level.
                sys_uart::post_ints("/ui/mcu/eio", "/params/io", k, "/params/data", eio[k]);
                m_eio[k] = eio[k];
            }
        }
    }

    if (m_adc >= 0 && adc != nullptr) {
        int value = 0;
        // Only a whole value counts.
        if (::read(m_adc, &value, sizeof(value)) == ssize_t(sizeof(value))) {
            // The difference is taken in 64 bits so it cannot overflow. *adc changes only when a
            // value is reported, so a slow drift is reported once it has moved more than 16 in
            // total, for example from 100 to 117.
            long long step = (long long)value - *adc;
            if (step > SYS_GPIO_ADC_STEP || step < -SYS_GPIO_ADC_STEP) {
                fprintf(stderr, "__sys_gpio::process adc: %d\n", value);
                *adc = value;
                sys_uart::post_ints("/ui/mcu/adc", "/params/data", value, nullptr, 0);
            }
        }
    }
}

void __sys_gpio::process()
{
    // Because this starts at 0, the first analogue value above 16 is reported on the first pass.
    int adc = 0;
    prime();
    for (;;) {
        pass(&adc);
        usleep(SYS_GPIO_PASS_GAP_MS * 1000);
    }
}
