// Every global device object lives in this one translation unit: C++ orders static
// construction only within a file, and the devices are constructed in a fixed order.
#include "__q820.h"
#include "__slaves.h"
#include "__sys.h"
#include "__sys_aio.h"
#include "__sys_at.h"
#include "__sys_eac.h"
#include "__sys_gpio.h"
#include "__sys_ir.h"
#include "__sys_ntp.h"
#include "__sys_rs485.h"
#include "__sys_rtc.h"
#include "__sys_tp.h"
#include "__vt_uart.h"
#include "sys_ps_stk3x3x.h"
#include "sys_rf_ble.h"
#include "sys_rf_pn512.h"
#include "sys_rfic.h"
#include "sys_uart.h"

namespace {

// The building-server link reports under the identity each configuration load builds.
void report_under(const char* id)
{
    q820.set_id(id);
}

} // namespace

__q820 q820;
__slaves slaves;
__sys_aio sys_aio;
__sys_at sys_at;
__sys sys(report_under);
__sys_eac sys_eac;
__sys_gpio sys_gpio;
__sys_ir sys_ir;
__sys_ntp sys_ntp;
__sys_rs485 sys_rs485;
__sys_rtc sys_rtc;
__sys_tp sys_tp;
sys_uart uart;
__vt_uart vt_uart;
sys_rf_ble rf_ble;
sys_rf_pn512 rf_pn512;
sys_rfic rf_reader;
sys_ps_stk3x3x ps_stk3x3x;
