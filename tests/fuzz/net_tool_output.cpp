// What the network tools print, as the daemon reads it: a route listing for a
// netmask, the Wi-Fi table for its netmask and gateway, the DHCP client's report for
// its router, the neighbour table for eth0's gateway; the factory's MAC digits; and
// the checks of texts bound for command lines. A netmask found is a dotted netmask, a
// router or gateway is one token of the output, and a text passes a check only in its
// exact form, which then makes a command line that nothing could have steered.

#include <arpa/inet.h>
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "FuzzPlatform.h"
#include "sys_net.h"
#include "sys_net_rule.h"
#include "vesko_text.h"

namespace {

// eth0's own address, whose gateway the neighbour table is searched for.
const char OWN[] = "192.168.1.100";

// A dotted netmask: an address whose bits are ones, then zeros.
bool is_netmask(const char* text)
{
    in_addr a{};
    if (!vesko_text_is_ipv4(text) || inet_pton(AF_INET, text, &a) != 1)
        return false;
    uint32_t host = ~ntohl(a.s_addr);
    return (host & (host + 1)) == 0;
}

std::string without_blanks(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (!isspace((unsigned char)c))
            out += c;
    return out;
}

// One word of the tool's output: non-empty, without blanks or line ends, shorter than
// its buffer, and in a line of the output after the words before it (scanf takes any
// blanks between them, or none).
void check_token(const char* what, const char* token, const std::string& output, const std::string& before)
{
    size_t n = strnlen(token, SYS_NET_TEXT);
    if (n == 0 || n == SYS_NET_TEXT || strpbrk(token, " \n") != nullptr)
        FuzzPlatform::fail("net_tool_output: %s [%.*s] is no token\n", what, int(n), token);
    const std::string words = without_blanks(before);
    for (size_t at = output.find(token); at != std::string::npos; at = output.find(token, at + 1)) {
        size_t line = output.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        std::string head = without_blanks(output.substr(line, at - line));
        if (head.size() >= words.size() && head.compare(head.size() - words.size(), words.size(), words) == 0)
            return;
    }
    FuzzPlatform::fail("net_tool_output: %s [%s] is not in the output after [%s]\n", what, token, before.c_str());
}

void check_parsers(const std::string& output)
{
    const char* text = output.c_str();
    char mask[SYS_NET_TEXT];
    int rc = sys_net_route_netmask(text, mask);
    if (rc != 0 && rc != -1)
        FuzzPlatform::fail("net_tool_output: sys_net_route_netmask gave %d\n", rc);
    if (rc == 0 && !is_netmask(mask))
        FuzzPlatform::fail("net_tool_output: route netmask [%s]\n", mask);

    char router[SYS_NET_TEXT];
    int router_rc = sys_net_dhcp_router(text, router);
    if (router_rc == 0)
        check_token("router", router, output, "Adding router");
    // The same output read from the DHCP client's run on eth0.
    {
        FuzzPlatform::Input input;
        FuzzPlatform::set_tool_output(output);
        int run_rc = get_dhcp_ip_gateway();
        std::lock_guard<std::mutex> lock(eth0_gateway_lock);
        if (run_rc != router_rc || (run_rc == 0 && strcmp(eth0_gateway, router) != 0))
            FuzzPlatform::fail("net_tool_output: the DHCP run gave %d [%s], the parser %d\n", run_rc, eth0_gateway,
                               router_rc);
    }

    char gateway[SYS_NET_TEXT];
    if (sys_net_neigh_gateway(text, OWN, gateway) == 0) {
        check_token("neighbour gateway", gateway, output, "");
        if (!isGateway(gateway, OWN))
            FuzzPlatform::fail("net_tool_output: [%s] is no gateway of %s\n", gateway, OWN);
    }

    char wifi_mask[VESKO_IPV4_TEXT];
    char wifi_gateway[SYS_NET_TEXT];
    if (sys_net_wifi_table(text, wifi_mask, wifi_gateway) == 0) {
        if (!is_netmask(wifi_mask))
            FuzzPlatform::fail("net_tool_output: Wi-Fi netmask [%s]\n", wifi_mask);
        check_token("Wi-Fi gateway", wifi_gateway, output, "default via");
    }
}

// The first line of the output as a text bound for a command line.
void check_texts(const std::string& output)
{
    std::string line = output.substr(0, output.find('\n'));
    const char* text = line.c_str();

    // A dotted address passes exactly when the C library reads it and prints it back
    // the same: no leading zeros, nothing before or after.
    in_addr a{};
    char back[INET_ADDRSTRLEN] = "";
    bool canonical = inet_pton(AF_INET, text, &a) == 1 && inet_ntop(AF_INET, &a, back, sizeof(back)) != nullptr &&
                     line == back;
    if (vesko_text_is_ipv4(text) != canonical)
        FuzzPlatform::fail("net_tool_output: vesko_text_is_ipv4 [%s] is %d\n", text, int(!canonical));

    if (vesko_text_is_ifname(text)) {
        std::string cmd = "busybox ifconfig " + line + " up";
        if (line.size() > VESKO_IFNAME_MAX || !FuzzPlatform::safe_command(cmd.c_str()))
            FuzzPlatform::fail("net_tool_output: interface name [%s] passed\n", text);
    }
    if (vesko_text_is_mac(text)) {
        std::string cmd = "busybox ifconfig eth0 hw ether " + line;
        if (line.size() != VESKO_MAC_TEXT || !FuzzPlatform::safe_command(cmd.c_str()))
            FuzzPlatform::fail("net_tool_output: MAC [%s] passed\n", text);
    }

    // Twelve characters of the factory's MAC file: a MAC only of twelve hex digits.
    if (line.size() >= 12) {
        std::string factory = line.substr(0, 12);
        char mac[VESKO_MAC_TEXT + 1];
        bool hex = vesko_text_is_hex(factory.c_str(), 12) && factory.size() == 12;
        bool made = sys_net_mac_factory(factory.c_str(), mac);
        if (made != hex || (made && (!vesko_text_is_mac(mac) || strncmp(mac, text, 2) != 0)))
            FuzzPlatform::fail("net_tool_output: factory [%s] gave %d\n", factory.c_str(), int(made));
    }

    char mask[SYS_NET_TEXT];
    if (sys_net_line_netmask(text, mask) == 0 && !is_netmask(mask))
        FuzzPlatform::fail("net_tool_output: line netmask [%s]\n", mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The daemon reads a tool's output as a C string.
    const char* text = reinterpret_cast<const char*>(data);
    std::string output = size == 0 ? std::string() : std::string(text, strnlen(text, size));
    check_parsers(output);
    check_texts(output);
    return 0;
}
