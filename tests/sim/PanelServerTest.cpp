// The front panel's web server takes its port alone: a port that another server (a
// second simulator's panel, or any program) holds is an error at start, never a port
// shared with it, which would split the page's commands between the two.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "PanelServer.h"

namespace {

// A listening TCP socket on 127.0.0.1 that shares its port with anyone who asks, as a
// server that sets SO_REUSEPORT does; its port, or -1.
int reusing_listener(int* port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

}  // namespace

TEST(PanelServer, TakenPortIsAnErrorAtStart)
{
    vsim::PanelServer first(-1, VSIM_PANEL_WWW);
    std::string error;
    ASSERT_TRUE(first.listen(0, &error)) << error;
    ASSERT_GT(first.port(), 0);

    vsim::PanelServer second(-1, VSIM_PANEL_WWW);
    EXPECT_FALSE(second.listen(first.port(), &error));
    EXPECT_NE(error.find(":" + std::to_string(first.port()) + " cannot be bound"), std::string::npos) << error;

    int port = 0;
    int other = reusing_listener(&port);
    ASSERT_GE(other, 0);
    vsim::PanelServer third(-1, VSIM_PANEL_WWW);
    EXPECT_FALSE(third.listen(port, &error)) << "the port was shared with a program that allows it";
    close(other);
}
