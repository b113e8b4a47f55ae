#pragma once

// The supervision thread: waits for the end of boot, hands eth1 over from the
// platform's DHCP client, applies the screen orientation, then runs the network's
// supervision once a second.
void* sys_misc_thread(void* arg);
