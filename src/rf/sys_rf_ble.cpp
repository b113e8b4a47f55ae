#include "sys_rf_ble.h"

int sys_rf_ble::start()
{
    return -1;
}

void sys_rf_ble::stop()
{
}

void sys_rf_ble::process()
{
}

void sys_rf_ble::wiegand_out(const uint8_t*, int)
{
}
