/*
 * Brings up the board and keeps process-wide settings: the CPU family, detected once from
 * /proc/cpuinfo and the SDK number, and the device mode, derived from a limit number. It also sets
 * each family's GPIO start-up states with timed power sequencing, reads the X10 factory MAC, seeds
 * drand48, loads two special flags and sets the screen rotation through the settings command.
 * sys_board_init reads sys_mode, so sys_variant_load must run first for the A33 and RK3288 paths
 * to see the variant.
 */
#include "sys_board.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "dxml.h"
#include "sGpio.h"
#include "StatusFile.h"
#include "vesko_command.h"

std::atomic<int> sys_limit{0};
std::atomic<int> sys_mode{SYS_NORMAL};
// Stays 16 unless /var/etc/sdk.txt holds a number; sys_cpu_of uses 23 and 29 to pick SYS_A33_6 and
// SYS_RK3368_10.
std::atomic<int> sys_sdk{16};
std::atomic<int> sys_qding{0};
std::atomic<int> sys_tsl{0};
char board_private_mac[64];
int sys_mcu = SYS_MCU_NORMAL;
int sys_mcu_v = 0;

static int sys_cpu_value = -1;
static std::once_flag sys_cpu_once;

void sys_msleep(long ms)
{
    // 1500 ms gives {1, 500000000}; after a signal, nanosleep has left the remaining time in ts,
    // so the loop sleeps only the rest.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

bool sys_read_int(const char* path, int* out)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return false;
    char text[SYS_READ_INT_MAX + 1];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = 0;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Leading blanks and trailing text are accepted, so "42\n" and "42abc" both give 42; an empty
    // file or "abc" fails and leaves *out untouched.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = (int)v;
    return true;
}

int sys_cpu_of(FILE* cpuinfo, int sdk)
{
    int cpu = SYS_A20;
    char line[1024];
    // Every line is checked, case-insensitively, and the last match wins; no match keeps SYS_A20.
    while (fgets(line, sizeof(line), cpuinfo)) {
        if (strcasestr(line, "sun4i"))
            cpu = SYS_A10;
        else if (strcasestr(line, "sun5i"))
            cpu = SYS_A13;
        else if (strcasestr(line, "sun8i"))
            cpu = sdk == 23 ? SYS_A33_6 : SYS_A33;
        else if (strcasestr(line, "sun50iw10p1"))
            cpu = SYS_X10;
        else if (strcasestr(line, "rk3368"))
            cpu = sdk == 29 ? SYS_RK3368_10 : SYS_RK3368;
        else if (strcasestr(line, "rk3288"))
            cpu = SYS_RK3288;
        else if (strcasestr(line, "rk3399"))
            cpu = SYS_RK3399;
        else if (strcasestr(line, "rk3588"))
            cpu = SYS_RK3588;
        else if (strcasestr(line, "rk3568"))
            cpu = SYS_RK3568;
        else if (strcasestr(line, "rk3566"))
            cpu = SYS_RK3566;
    }
    return cpu;
}

static void sys_cpu_detect()
{
    // Set first so that an unreadable /proc/cpuinfo still leaves a family; the SDK is read before
    // the scan because sys_cpu_of depends on it.
    sys_cpu_value = SYS_A20;
    int sdk;
    if (sys_read_int("/var/etc/sdk.txt", &sdk))
        sys_sdk = sdk;

    FILE* f = fopen("/proc/cpuinfo", "r");
    if (!f)
        return;
    sys_cpu_value = sys_cpu_of(f, sys_sdk);
    fclose(f);
}

int sys_cpu()
{
    // A second first caller waits for the scan instead of seeing its interim value.
    std::call_once(sys_cpu_once, sys_cpu_detect);
    return sys_cpu_value;
}

void sys_variant_load()
{
    int limit;
    if (sys_read_int("/vesko/bin/limit", &limit))
        sys_limit = limit;
    // Limit 975 gives SYS_PANEL and 250 gives SYS_CENTER; any other number leaves sys_mode as it
    // was, and a missing file keeps the previous limit, 0 at start.
    if (sys_limit >= 970 && sys_limit <= 989)
        sys_mode = SYS_PANEL;
    else if (sys_limit >= 200 && sys_limit <= 299)
        sys_mode = SYS_CENTER;
}

// Takes a line into use as an output at the given level.
static void sys_gpio_out(sGpio& gpio, const char* main, const char* sub, int val)
{
    gpio.start(main, sub);
    gpio.dir(main, sub, 1);
    gpio.set(main, sub, val);
}

// Whether anything is mounted at path, as /proc/self/mountinfo lists it (the fifth
// field of a line is the mount point); true when the list cannot be read, so that
// nothing is removed on a guess.
static bool sys_mounted(const char* path)
{
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return true;
    bool found = false;
    char line[1024];
    while (!found && fgets(line, sizeof(line), f)) {
        char point[512];
        // The four %*s skip the mount ID, parent ID, device number and root; the fifth field is
        // compared whole with path.
        found = sscanf(line, "%*s %*s %*s %*s %511s", point) == 1 && strcmp(point, path) == 0;
    }
    fclose(f);
    return found;
}

// Family 10 keeps its factory MAC on a private partition that is mounted only long
// enough to read it.
static void sys_private_init()
{
    system("mkdir /var/private");
    system("mount /dev/block/by-name/private /var/private");
    FILE* f = fopen("/var/private/ZAR/factory/mac_addr.txt", "r");
    if (f) {
        // Read into a temporary so a failed fscanf leaves board_private_mac as it was; %63s stops
        // at the first blank and leaves room for the terminator.
        char mac[sizeof(board_private_mac)] = "";
        if (fscanf(f, "%63s", mac) == 1)
            memcpy(board_private_mac, mac, sizeof(mac));
        fclose(f);
        fprintf(stderr, "sys_private_init mac: %s\n", board_private_mac);
    }
    system("umount /var/private");
    // A busy partition stays mounted, and so does the mount of an earlier start that
    // died before its umount, below the one just taken away: removing the mount point
    // would then delete the factory files on the partition itself.
    if (sys_mounted("/var/private")) {
        fprintf(stderr, "sys_private_init /var/private still mounted\n");
        return;
    }
    system("rm -r /var/private");
}

static void sys_board_a33(sGpio& gpio)
{
    system("mount -o remount,sync,nosuid,nodev,noatime,nomblk_io_submit /vesko/cfg");
    system("mount -o remount,sync,nosuid,nodev,noatime,nomblk_io_submit /vesko/data");
    if (sys_mode != SYS_PANEL)
        return;
    sys_gpio_out(gpio, "gsensor_para", "gsensor_int1", 1);
    sys_gpio_out(gpio, "aw", "ir_led", 0);
    sys_gpio_out(gpio, "aw", "lock", 0);
    sys_gpio_out(gpio, "aw", "ir_pwr", 0);
    sys_gpio_out(gpio, "aw", "usb_host1", 0);
    // The lines then rise one at a time: usb_host1 after one second, ir_pwr a second later, then
    // the regulator.
    sys_msleep(1000);
    gpio.set("aw", "usb_host1", 1);
    sys_msleep(1000);
    gpio.set("aw", "ir_pwr", 1);
    gpio.ldo("axp22_dldo1", 3300);
}

static void sys_board_rk3288(sGpio& gpio)
{
    sys_gpio_out(gpio, "rk", "lock", 0);
    sys_gpio_out(gpio, "rk", "cam_led", 0);
    sys_gpio_out(gpio, "rk", "rfid", 1);
    sys_gpio_out(gpio, "rk", "usb_host1", 1);
    sys_gpio_out(gpio, "rk", "usb_eth", 1);
    // Lock, camera LED, RFID and USB lines are set in every mode; the hub reset and two power
    // lines only in SYS_NORMAL, 1000 ms and 400 ms apart.
    if (sys_mode != SYS_NORMAL)
        return;
    sys_gpio_out(gpio, "rk", "usb_hub_reset", 1);
    sys_msleep(1000);
    sys_gpio_out(gpio, "rk", "usb_asr_power", 1);
    sys_msleep(400);
    sys_gpio_out(gpio, "rk", "usb_eth2_power", 1);
}

static void sys_board_x10(sGpio& gpio)
{
    static const struct {
        const char* sub;
        int val;
    } lines[] = {
        {"lock", 0},     {"cam_led", 0},  {"rfid", 1},     {"usb_host1", 0}, {"usb_hub_rst", 0},
        {"usb_hub0", 0}, {"usb_hub1", 0}, {"usb_hub2", 0}, {"usb_hub3", 0},  {"usb_4g_reset", 0},
    };
    // Every line starts as an output, low except rfid; after 2 s usb_host1 rises, 200 ms later
    // usb_hub_rst, and after another second the four hub lines and usb_4g_reset together.
    for (const auto& l : lines)
        sys_gpio_out(gpio, "aw", l.sub, l.val);
    sys_msleep(2000);
    gpio.set("aw", "usb_host1", 1);
    sys_msleep(200);
    gpio.set("aw", "usb_hub_rst", 1);
    sys_msleep(1000);
    gpio.set("aw", "usb_hub0", 1);
    gpio.set("aw", "usb_hub1", 1);
    gpio.set("aw", "usb_hub2", 1);
    gpio.set("aw", "usb_hub3", 1);
    gpio.set("aw", "usb_4g_reset", 1);
    sys_private_init();
}

void sys_board_init(sGpio& gpio)
{
    // The first call here may be the one that runs the CPU detection; A10, A13, RK3399, RK3588 and
    // RK3566 get no lines set up.
    switch (sys_cpu()) {
    case SYS_A20:
        gpio.start("usbc1", "usb_drv_vbus_gpio");
        gpio.set("usbc1", "usb_drv_vbus_gpio", 1);
        break;
    case SYS_A33:
    case SYS_A33_6:
        sys_board_a33(gpio);
        break;
    case SYS_RK3288:
    case SYS_RK3368:
    case SYS_RK3368_10:
        sys_board_rk3288(gpio);
        break;
    case SYS_X10:
        sys_board_x10(gpio);
        break;
    case SYS_RK3568:
        sys_gpio_out(gpio, "rk", "rfid", 1);
        break;
    default:
        break;
    }
}

void sys_random_init()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    unsigned long seed;
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        // r starts at 0, so a failed read adds nothing to the microseconds.
        unsigned int r = 0;
        read(fd, &r, sizeof(r));
        close(fd);
        seed = (unsigned long)tv.tv_usec + r;
    } else {
        seed = (unsigned long)clock() + (unsigned long)tv.tv_usec;
    }
    srand48((long)seed);
}

void sys_special_load()
{
    dxml doc;
    // A missing or unparsable file leaves the document empty, so both flags fall back to 0.
    doc.loadFile("/vesko/bin/special.xml");
    sys_qding = doc.getInt("/sys/qding", 0);
    sys_tsl = doc.getInt("/sys/tsl", 0);
}

void sys_orientation()
{
    int portrait;
    {
        dxml doc;
        doc.loadFile("/vesko/cfg/sys.xml");
        portrait = doc.getInt("/sys/lcd/portrait", 0);
    }
    vesko_system("settings get system user_rotation > /var/etc/user_rotation", VESKO_SETTINGS_LIMIT_MS);
    int rotation;
    if (!sys_read_int("/var/etc/user_rotation", &rotation))
        rotation = -1;
    if (portrait == rotation)
        return;
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "settings put system user_rotation %d", portrait);
    vesko_system(cmd, VESKO_SETTINGS_LIMIT_MS);
    system("sync");
}

void sys_reboot()
{
    sys_msleep(2000);
    // Only waits 2 s and writes "1" to /var/etc/watchdog; nothing here calls reboot itself.
    StatusFile::write("/var/etc/watchdog", "1", SYS_STATUS_FILE_MODE);
}
