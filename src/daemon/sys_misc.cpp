/*
 * Waits up to sixty seconds for the boot-end file, goes on either way, then calls sys_net_process
 * every second.
 */
#include "sys_misc.h"

#include <stdlib.h>
#include <unistd.h>

#include "sys_board.h"
#include "sys_net_link.h"

void* sys_misc_thread(void*)
{
    for (int i = 0; i < 60; i++) {
        if (access("/var/etc/boot_end", F_OK) == 0)
            break;
        sys_msleep(1000);
    }
    system("stop dhcpcd_eth1");
    sys_orientation();
    for (;;) {
        sys_net_process();
        sys_msleep(1000);
    }
}
