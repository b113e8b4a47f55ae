// Every global device object lives in this one translation unit: C++ orders static
// construction only within a file, and the devices are constructed in a fixed order.
#include "__q820.h"
#include "__slaves.h"
#include "__sys.h"
#include "__sys_ir.h"
#include "__sys_ntp.h"
#include "__sys_rs485.h"
#include "__sys_rtc.h"
#include "__sys_tp.h"
#include "sys_ps_stk3x3x.h"
#include "sys_rf_ble.h"
#include "sys_rf_pn512.h"
#include "sys_rfic.h"
#include "sys_uart.h"

__q820 q820;
__slaves slaves;
__sys sys;
__sys_ir sys_ir;
__sys_ntp sys_ntp;
__sys_rs485 sys_rs485;
__sys_rtc sys_rtc;
__sys_tp sys_tp;
sys_uart uart;
sys_rf_ble rf_ble;
sys_rf_pn512 rf_pn512;
sys_rfic rf_reader;
sys_ps_stk3x3x ps_stk3x3x;
