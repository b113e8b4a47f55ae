#pragma once

#include <stdio.h>

#include <atomic>

// Process-wide values of start-up and the board services: product variant,
// processor family, feature flags.

enum {
    SYS_NORMAL = 0,
    SYS_PANEL = 1,
    SYS_CENTER = 2,
    SYS_NSR = 3,
};

enum {
    SYS_700 = 0,
    SYS_A10 = 1,
    SYS_A20 = 2,
    SYS_A13 = 3,
    SYS_A33 = 4,
    SYS_X10 = 10,
    SYS_V3S = 280,
    SYS_A33_6 = 601,
    SYS_RK3288 = 3288,
    SYS_RK3368 = 3368,
    SYS_RK3368_10 = 3369,
    SYS_RK3399 = 3399,
    SYS_RK3566 = 3566,
    SYS_RK3568 = 3568,
    SYS_RK3588 = 3588,
};

enum {
    SYS_MCU_NORMAL = 0,
    SYS_MCU_PSTN = 1,
    SYS_MCU_EAUD = 2,
};

// Set by the start-up steps in the main thread while the bus thread already serves
// requests whose handlers read them.
extern std::atomic<int> sys_limit;
extern std::atomic<int> sys_mode;
extern std::atomic<int> sys_sdk;
extern std::atomic<int> sys_qding;
extern std::atomic<int> sys_tsl;
extern char board_private_mac[64];
extern int sys_mcu;
extern int sys_mcu_v;

class sGpio;

// Bytes of a small file that sys_read_int looks at.
enum { SYS_READ_INT_MAX = 256 };

// The first decimal integer of a small file (its first SYS_READ_INT_MAX bytes), as
// scanf("%d") reads it; false when the file does not open, holds no number or one
// beyond the range of an int.
bool sys_read_int(const char* path, int* out);

int sys_cpu();
// The processor family that a text of /proc/cpuinfo names (the last line that names one
// decides; SYS_A20 when none does); sdk tells apart two systems on one chip.
int sys_cpu_of(FILE* cpuinfo, int sdk);
// Sleeps ms milliseconds, through interruptions.
void sys_msleep(long ms);
void sys_orientation();
void sys_reboot();

// Start-up steps, in the order main runs them.
void sys_variant_load();
void sys_board_init(sGpio& gpio);
void sys_random_init();
void sys_special_load();
