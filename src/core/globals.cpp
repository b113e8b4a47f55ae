// Every global device object lives in this one translation unit: C++ orders static
// construction only within a file, and the devices are constructed in a fixed order.
#include "__q820.h"
#include "__sys.h"
#include "__sys_ir.h"
#include "__sys_tp.h"
#include "sys_ps_stk3x3x.h"
#include "sys_uart.h"

__q820 q820;
__sys sys;
__sys_ir sys_ir;
__sys_tp sys_tp;
sys_uart uart;
sys_ps_stk3x3x ps_stk3x3x;
