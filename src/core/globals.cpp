// Every global device object lives in this one translation unit: C++ orders static
// construction only within a file, and the devices are constructed in a fixed order.
#include "__q820.h"
#include "__slaves.h"
#include "__sys.h"
#include "__sys_rs485.h"
#include "sys_uart.h"

__q820 q820;
__slaves slaves;
__sys sys;
__sys_rs485 sys_rs485;
sys_uart uart;
