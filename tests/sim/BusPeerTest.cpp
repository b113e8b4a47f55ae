// An emulated bus application takes what a real one takes and reports the rest,
// answering it as a real application's bus would. Each test runs in a sandbox of its
// own, whose loopback interface holds the endpoints.

#include "BusPeer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BusProto.h"
#include "vsim_test.h"

namespace {

const int WAIT_MS = 5000;

int udp_socket()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
}

void send_to(int s, int port, const std::string& datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// The answer waiting at s, "" for none; waits up to wait_ms for it.
std::string answer_at(int s, int wait_ms)
{
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return "";
    char buf[512];
    ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// What the peer answers to the datagram: "" when it does not answer. The peer takes
// datagrams in order, so once a well-formed probe sent after it is answered, any
// answer to the datagram is already there.
std::string exchange(int port, const std::string& datagram)
{
    int s = udp_socket();
    int probe = udp_socket();
    send_to(s, port, datagram);
    send_to(probe, port, vsim::bus::request(std::string(vsim::bus::endpoint_at(port)->path) + "/probe", ""));
    std::string probed = answer_at(probe, WAIT_MS);
    std::string answer = probed.empty() ? "(the probe was not answered)" : answer_at(s, 0);
    close(s);
    close(probe);
    return answer;
}

}  // namespace

TEST(BusPeer, TakesWellFormedRequestsAndReportsTheRest)
{
    const std::string ok = "MSG/1.0 200 OK\r\n\r\n";
    const std::string no_handler = "MSG/1.0 400 OK\r\n\r\n";
    struct Case {
        std::string datagram;
        std::string answer;  // "": none
        const char* report;  // nullptr: nothing rejected
    } cases[] = {
        {"POST /ui/key MSG/1.0\r\n\r\n<params><k>1</k></params>", ok, nullptr},
        {"POST /ui/key MSG/1.0\r\n\r\n", ok, nullptr},
        {"POST /ui/key MSG/1.0\r\n\r\n<?xml version=\"1.0\"?>\n<params>\n\t<k>1</k>\n</params>\n", ok, nullptr},
        {"GET /ui/key MSG/1.0\r\n\r\n", "", "method GET, not POST"},
        {"post /ui/key MSG/1.0\r\n\r\n", "", "method post, not POST"},
        {"junk", "", "not a request"},
        {"", "", "an empty datagram"},
        {"POST /uix/key MSG/1.0\r\n\r\n", no_handler, "path /uix/key is not below /ui"},
        {"POST /talk/x MSG/1.0\r\n\r\n", no_handler, "path /talk/x is not below /ui"},
        {"POST /ui MSG/1.0\r\n\r\n", no_handler, "path /ui is not below /ui"},
        {"POST /ui/" + std::string(124, 'a') + " MSG/1.0\r\n\r\n", no_handler, "is no bus path"},
        {"POST /ui/key MSG/1.1\r\n\r\n", ok, "request line \"POST /ui/key MSG/1.1\""},
        {"POST  /ui/key MSG/1.0\r\n\r\n", ok, "request line"},
        {"POST /ui/key MSG/1.0 extra\r\n\r\n", ok, "request line"},
        {"POST /ui/key MSG/1.0", ok, "no blank line after the request line of /ui/key"},
        {"POST /ui/key MSG/1.0\n\n<params/>", ok, "no blank line"},
        {"POST /ui/key MSG/1.0\r\n\r\n<params>", ok, "the body is not XML"},
        {"POST /ui/key MSG/1.0\r\n\r\nkey=1", ok, "the body is not XML"},
        {"POST /ui/key MSG/1.0\r\n\r\n<data>1</data>", ok, "the body's root element is <data>, not <params>"},
        {std::string("POST /ui/key MSG/1.0\r\n\r\n<params/>") + '\0', ok, "NUL byte"},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox&) {
        vsim::BusPeer ui(9801);
        ASSERT_TRUE(ui.ok());
        EXPECT_EQ(ui.endpoint(), "/ui");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.datagram.substr(0, 60));
            ui.rejects().clear();
            EXPECT_EQ(exchange(9801, c.datagram), c.answer);
            std::vector<std::string> got = ui.rejects().entries();
            if (!c.report) {
                EXPECT_TRUE(got.empty()) << got.at(0);
                continue;
            }
            std::string all;
            for (const std::string& g : got)
                all += g + "\n";
            EXPECT_NE(all.find(c.report), std::string::npos) << all;
        }
    });
}

// A request that the bus drops is still kept, so that a test sees what came.
TEST(BusPeer, RecordsWhatItDropsButNotWhatIsNoRequest)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        vsim::BusPeer security(9830);
        ASSERT_TRUE(security.ok());
        EXPECT_EQ(exchange(9830, "GET /security/io MSG/1.0\r\n\r\n"), "");
        EXPECT_EQ(exchange(9830, "nonsense"), "");
        std::vector<vsim::BusMessage> got = security.messages();
        ASSERT_EQ(got.size(), 3u);  // the drop and the two probes
        EXPECT_EQ(got[0].method, "GET");
        EXPECT_EQ(got[0].path, "/security/io");
        EXPECT_EQ(got[1].path, "/security/probe");
        EXPECT_EQ(got[2].path, "/security/probe");
        EXPECT_EQ(security.rejects().count(), 2u);
    });
}

// The configured answer goes to every request a handler takes, but the refusal of a
// path that is not below the endpoint stays 400.
TEST(BusPeer, ConfiguredAnswerGoesOnlyToHandledRequests)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        vsim::BusPeer apps(9832);
        ASSERT_TRUE(apps.ok());
        apps.set_answer(201, "<params><a>1</a></params>");
        EXPECT_EQ(exchange(9832, "POST /apps/x MSG/1.0\r\n\r\n"), "MSG/1.0 201 OK\r\n\r\n<params><a>1</a></params>");
        EXPECT_EQ(exchange(9832, "POST /appsx MSG/1.0\r\n\r\n"), "MSG/1.0 400 OK\r\n\r\n");
        apps.set_raw_answer("MSG/1.0 200 OK\r\n\r\nraw");
        EXPECT_EQ(exchange(9832, "POST /apps/y MSG/1.0\r\n\r\n"), "MSG/1.0 200 OK\r\n\r\nraw");
        EXPECT_EQ(exchange(9832, "POST /appsy MSG/1.0\r\n\r\n"), "MSG/1.0 400 OK\r\n\r\n");
    });
}
