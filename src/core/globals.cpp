// Every global device object lives in this one translation unit: C++ orders static
// construction only within a file, and the devices are constructed in a fixed order.
#include "__q820.h"
#include "__sys.h"
#include "sys_rf_ble.h"
#include "sys_rf_pn512.h"
#include "sys_rfic.h"
#include "sys_uart.h"

__q820 q820;
__sys sys;
sys_uart uart;
sys_rf_ble rf_ble;
sys_rf_pn512 rf_pn512;
sys_rfic rf_reader;
