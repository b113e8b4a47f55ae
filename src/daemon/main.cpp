/*
 * Starts the daemon. It sets up the "/control" bus and registers the handlers, loads the board
 * variant and configuration, and then starts the device objects in a fixed order. Finally the main
 * thread becomes the building-server loop.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include "__q820.h"
#include "__slaves.h"
#include "__sys.h"
#include "__sys_gpio.h"
#include "__sys_ntp.h"
#include "__sys_rs485.h"
#include "__sys_tp.h"
#include "dmsg.h"
#include "ipwatchd.h"
#include "sGpio.h"
#include "sys_board.h"
#include "sys_misc.h"
#include "sys_ps_stk3x3x.h"
#include "sys_rfic.h"
#include "sys_uart.h"
#include "vesko_control.h"

int main()
{
    // One-line reports must reach a log file as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (dmsg_init("/control") < 0)
        return -1;
    vesko_control_setup();

    sys_variant_load();

    {
        // The GPIO handle serves only this one-time board setup and is closed before the
        // configuration loads.
        sGpio gpio;
        sys_board_init(gpio);
        sys_random_init();
        sys_special_load();
        gpio.close();
    }

    sys.load();

    uart.start();
    slaves.start();
    sys_tp.start();
    sys_gpio.start();
    sys_rs485.start();
    sys_ntp.start();

    if (sys_cpu() == SYS_RK3368_10)
        ps_stk3x3x.start_thread();

    ipwatchd_start();

    pthread_t misc;
    // A failed thread start is reported but does not stop the daemon; pthread_create returns its
    // error rather than setting errno, so it is copied there for perror.
    int rc = pthread_create(&misc, nullptr, sys_misc_thread, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
    } else {
        pthread_setname_np(misc, "sys_misc");
        pthread_detach(misc);
    }

    if (sys_qding == 0 && sys_mode == SYS_PANEL)
        rf_reader.start();

    // The main thread becomes the building-server loop and stays in it.
    q820.start();
    q820.process();
}
