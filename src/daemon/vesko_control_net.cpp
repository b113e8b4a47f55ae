// The handlers of the network: Ethernet resets and MAC, the uplinks (USB modem, PPP,
// DHCP, connectivity), the talk network's routing, the powerline module, ARP.
#include "vesko_control.h"

#include "__sys.h"
#include "dmsg.h"
#include "dxml.h"
#include "ipwatchd.h"
#include "sys_board.h"
#include "sys_net.h"
#include "sys_net_link.h"
#include "sys_net_rule.h"
#include "vesko_command.h"
#include "vesko_mme.h"

namespace {

// The mode switcher sends its message and waits for the modem's answer, a second or
// two with the tool's own USB time-outs.
const int USB_MODESWITCH_LIMIT_MS = 5000;

} // namespace

void vesko_control_eth_reset(const char*)
{
    // The sender gets its 200 before the body is parsed, so a missing or bad parameter is never
    // reported back; every handler here that returns no data answers in this order.
    dmsg_ack(200, nullptr);
    int cpu = sys_cpu();
    // Only the two A33 CPU kinds set the reset flag; on any other CPU the request is acknowledged
    // and nothing else happens.
    if (cpu == SYS_A33 || cpu == SYS_A33_6)
        sys_eth0_reset = 1;
}

void vesko_control_mac_setup(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    sys_mac_setup(doc.getText("/params/mac"));
}

void vesko_control_eth_wifi_read(const char* body)
{
    dxml doc(body);
    doc.setInt("/params/eth_wifi", sys.m_eth_wifi);
    // The reply is the request body echoed back with the current setting added, so the
    // acknowledgement must wait until the document is built.
    dmsg_ack(200, doc.data());
}

void vesko_control_eth_wifi_write(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    // A request without the value writes 0.
    sys.setEthWifi(doc.getInt("/params/eth_wifi", 0));
}

void vesko_control_usb_attached(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    char cmd[128];
    // Vendor and product read as 0 when absent; a negative result means no switch command was
    // built for that pair, and nothing runs.
    if (vesko_usb_modeswitch_cmd(cmd, sizeof(cmd), doc.getInt("/params/vendor", 0),
                                 doc.getInt("/params/product", 0)) < 0)
        return;
    // The tool is allowed up to 5000 ms before the wait gives up.
    vesko_system(cmd, USB_MODESWITCH_LIMIT_MS);
}

void vesko_control_ppp_up(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* dev = doc.getText("/params/dev");
    // Without a device name no routing rule is started, though the request was already
    // acknowledged.
    if (dev == nullptr)
        return;
    ip_rule_start(dev);
}

void vesko_control_ppp_down(const char*)
{
    dmsg_ack(200, nullptr);
    // Unlike the Ethernet reset request, the end of a PPP link sets the reset flag on every CPU.
    sys_eth0_reset = 1;
}

void vesko_control_dhcpcd(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    sys_dhcpcd(doc.getText("/params/dev"), doc.getText("/params/reason"));
}

void vesko_control_net_connectivity(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    // A report without a name still tells whether the platform is connected.
    sys_net_connectivity(doc.getText("/params/name", ""), doc.getInt("/params/connected", 0));
}

void vesko_control_set_talk_net(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    // Each of the three values reads as 0 when absent.
    sys_net_rule_set(doc.getInt("/params/talk_net", 0), doc.getInt("/params/has_wlan0", 0),
                     doc.getInt("/params/force", 0));
}

void vesko_control_net_info_read(const char* body)
{
    dxml doc(body);
    char gateway[SYS_NET_TEXT];
    // The gateway is added only when the lookup returns 0; otherwise the body goes back unchanged.
    if (get_net_gateway(doc.getText("/params/dev"), gateway) == 0)
        doc.setText("/params/gateway", gateway);
    dmsg_ack(200, doc.data());
}

void vesko_special_get_mac(const char*)
{
    dxml doc;
    char mac[MME_MAC_SIZE];
    // The reply starts from an empty document, so it has no mac field when the module read fails.
    if (mme_get_mac(mac) == 0)
        doc.setText("/params/mac", mac);
    dmsg_ack(200, doc.data());
}

void vesko_special_set_mac(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* mac = doc.getText("/params/mac");
    if (mac == nullptr)
        return;
    // The text is handed on as given, under the operation name the module expects.
    mme_set("set_mac", mac);
}

void vesko_special_set_nmk(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    const char* nmk = doc.getText("/params/nmk");
    if (nmk == nullptr)
        return;
    mme_set("set_nmk", nmk);
}

void vesko_control_arp_query(const char* body)
{
    dmsg_ack(200, nullptr);
    dxml doc(body);
    ipwatchd_garp_discover(doc.getText("/params/id"));
}
