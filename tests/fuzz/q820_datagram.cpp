// One datagram from the building server, sent from the configured server address to
// the server link's socket and taken by its own receive-and-dispatch step
// (wait_packet) on a fresh link object. What the link sends back and posts must follow
// from the datagram alone:
// - a request (type 1) of any code but 55 is echoed once, as its first 512 bytes with
//   type 2, and nothing else is sent;
// - a card-list request (55) is answered with the pages of the card store, no echo;
// - anything else is sent nothing;
// - a text message (3) is posted unless its seq is the link's initial one; card
//   additions and removals (54, 57) are posted unless seq and idx are both 0, with at
//   most 50 cards; a query answer (155, type 2) is posted with at most 8 entries.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FuzzBus.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__q820.h"
#include "__sys.h"
#include "dmsg.h"
#include "dxml.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char TERMINAL_ADDR[] = "127.0.0.1";
const char SERVER_ADDR[] = "127.0.0.2";
const char SYS_XML[] = "<sys><talk><building>12</building><unit>3</unit><floor>4</floor><family>5</family>"
                       "<server>127.0.0.2</server><q210>1</q210></talk></sys>";
// Three pages: 50, 50 and 20 cards.
const int STORE_CARDS = 120;
const int STORE_PAGES = 3;

int terminal_socket = -1;
int server_socket = -1;
sockaddr_in terminal_addr;

int udp_socket(const char* address)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Q820_PORT);
    if (s < 0 || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        FuzzPlatform::fail("q820_datagram: cannot bind %s:%d\n", address, Q820_PORT);
    return s;
}

std::vector<std::string> sent_to_server()
{
    std::vector<std::string> out;
    static char buf[65536];
    for (;;) {
        ssize_t n = recv(server_socket, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            return out;
        out.emplace_back(buf, size_t(n));
    }
}

void check_pages(const std::vector<std::string>& sent)
{
    if (sent.size() != STORE_PAGES)
        FuzzPlatform::fail("q820_datagram: %zu card-list pages for %d cards\n", sent.size(), STORE_CARDS);
    for (size_t i = 0; i < sent.size(); i++) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(sent[i].data());
        uint32_t cards = i + 1 < sent.size() ? Q820_CARD_PAGE : STORE_CARDS % Q820_CARD_PAGE;
        size_t bytes = offsetof(__q820_msg_t, d.card_auth.data) + cards * sizeof(__q820_card_entry_t);
        if (sent[i].size() != (bytes < size_t(Q820_PACKET) ? size_t(Q820_PACKET) : bytes) || p[6] != Q820_CMD_CARD_SYNC ||
            p[7] != Q820_ANSWER || q820_get_le32(p + offsetof(__q820_msg_t, d.card_auth.total)) != STORE_CARDS ||
            q820_get_le32(p + offsetof(__q820_msg_t, d.card_auth.total_card)) != cards ||
            q820_get_le32(p + offsetof(__q820_msg_t, d.card_auth.idx)) != i + 1)
            FuzzPlatform::fail("q820_datagram: card-list page %zu is wrong\n", i + 1);
    }
}

void check_posts(const uint8_t* buf, int received)
{
    uint8_t cmd = buf[6];
    uint8_t type = buf[7];
    bool post = false;
    const char* path = "";
    if (type == Q820_REQUEST && cmd == Q820_CMD_MSG) {
        path = "/apps/center/text";
        post = received >= int(offsetof(__q820_msg_t, d.msg.data)) &&
               q820_get_le32(buf + offsetof(__q820_msg_t, d.msg.seq)) != 0xFFFFFFFFu;
    } else if (type == Q820_REQUEST && (cmd == Q820_CMD_CARD_ADD || cmd == Q820_CMD_CARD_REMOVE)) {
        path = "/ui/center/card2";
        post = received >= int(offsetof(__q820_msg_t, d.card_auth.data)) &&
               (q820_get_le32(buf + offsetof(__q820_msg_t, d.card_auth.seq)) != 0 ||
                q820_get_le32(buf + offsetof(__q820_msg_t, d.card_auth.idx)) != 0);
    } else if (type != Q820_REQUEST && cmd == Q820_CMD_QUERY) {
        path = "/talk/center/query";
        post = received >= int(offsetof(__Q820_QueryAck_t, zone));
    }
    std::vector<vsim::BusMessage> posts = FuzzBus::take();
    if (posts.size() != (post ? 1u : 0u) || (post && posts[0].path != path))
        FuzzPlatform::fail("q820_datagram: %zu posts (first %s) where %d to %s were due\n", posts.size(),
                           posts.empty() ? "-" : posts[0].path.c_str(), post ? 1 : 0, path);
    if (!post)
        return;
    dxml doc(posts[0].body.c_str());
    if (cmd == Q820_CMD_MSG && strlen(doc.getText("/params/data", "")) > Q820_MSG_TEXT)
        FuzzPlatform::fail("q820_datagram: a text longer than its field was posted\n");
    if (cmd == Q820_CMD_QUERY && doc.getInt("/params/ips", -1) > Q820_QUERY_ZONES)
        FuzzPlatform::fail("q820_datagram: more query entries than the record holds\n");
    if (cmd == Q820_CMD_CARD_ADD || cmd == Q820_CMD_CARD_REMOVE) {
        int total = doc.getInt("/params/total", -1);
        if (total < 0 || total > Q820_CARD_PAGE)
            FuzzPlatform::fail("q820_datagram: %d cards posted from one packet\n", total);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzJail::write("/vesko/cfg/sys.xml", SYS_XML);
    std::string store;
    for (int i = 0; i < STORE_CARDS; i++)
        store += "1-2-3-" + std::to_string(i % 100) + " " + std::to_string(1000000 + i) + "\n";
    FuzzJail::write(Q820_CARD_FILE, store);
    sys.load();
    FuzzBus::start();
    terminal_socket = udp_socket(TERMINAL_ADDR);
    server_socket = udp_socket(SERVER_ADDR);
    terminal_addr.sin_family = AF_INET;
    terminal_addr.sin_port = htons(Q820_PORT);
    inet_pton(AF_INET, TERMINAL_ADDR, &terminal_addr.sin_addr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4 * Q820_RECV)
        return -1;
    FuzzPlatform::Input input;
    FuzzBus::take();
    sent_to_server();

    if (sendto(server_socket, data, size, 0, reinterpret_cast<const sockaddr*>(&terminal_addr),
               sizeof(terminal_addr)) != ssize_t(size))
        FuzzPlatform::fail("q820_datagram: send failed\n");
    __q820 link;
    link.m_socket = terminal_socket;
    link.wait_packet();

    // The datagram as the link holds it: cut to its receive buffer, zeros after.
    uint8_t buf[Q820_RECV] = {};
    int received = size < sizeof(buf) ? int(size) : int(sizeof(buf));
    memcpy(buf, data, size_t(received));
    std::vector<std::string> sent = sent_to_server();
    bool request = received >= int(offsetof(__q820_head_t, host)) && buf[7] == Q820_REQUEST;
    if (request && buf[6] == Q820_CMD_CARD_SYNC) {
        check_pages(sent);
    } else if (request) {
        buf[7] = Q820_ANSWER;
        if (sent.size() != 1 || sent[0] != std::string(reinterpret_cast<const char*>(buf), Q820_PACKET))
            FuzzPlatform::fail("q820_datagram: %zu datagrams sent where one echo was due\n", sent.size());
        buf[7] = Q820_REQUEST;
    } else if (!sent.empty()) {
        FuzzPlatform::fail("q820_datagram: %zu datagrams sent for a datagram that is no request\n", sent.size());
    }
    if (received >= int(offsetof(__q820_head_t, host)))
        check_posts(buf, received);
    else if (!FuzzBus::take().empty())
        FuzzPlatform::fail("q820_datagram: a datagram shorter than a header was posted\n");
    return 0;
}
