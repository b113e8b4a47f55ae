// The bus relay between the terminal's network and this machine's: one half in this
// process (this machine's loopback), the other inside a sandbox, as the simulator runs
// them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusPeer.h"
#include "BusProto.h"
#include "BusRelay.h"
#include "Posix.h"
#include "vsim_test.h"

namespace {

const int WAIT_MS = 5000;

// A UDP socket on 127.0.0.1 at port (0: any) in this process's network namespace.
int udp(int port = 0)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = vsim::loopback_address(port);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        close(s);
        return -1;
    }
    return s;
}

int port_of(int s)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A port free on this machine's loopback at the moment.
int free_port()
{
    int s = udp();
    int p = port_of(s);
    close(s);
    return p;
}

bool send_to(int s, int port, const std::string& data)
{
    sockaddr_in to = vsim::loopback_address(port);
    return sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == ssize_t(data.size());
}

// The next datagram on s within WAIT_MS, and the port it came from; false on none.
bool receive(int s, std::string* data, int* from_port)
{
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) != 1)
        return false;
    std::vector<char> buf(vsim::bus::BUFFER_SIZE);
    sockaddr_in from{};
    socklen_t n = sizeof(from);
    ssize_t got = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0)
        return false;
    data->assign(buf.data(), size_t(got));
    *from_port = ntohs(from.sin_port);
    return true;
}

// An application on this machine that answers each datagram with "echo " and the
// datagram, holding back the answers until `batch` datagrams came and then answering
// them last first: answers cross each other on the way back.
class Echo {
public:
    Echo(int port, size_t batch) : m_socket(udp(port)), m_batch(batch)
    {
        if (m_socket >= 0)
            m_thread = std::thread([this] { loop(); });
    }
    ~Echo()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_socket >= 0)
            close(m_socket);
    }
    bool ok() const { return m_socket >= 0; }

private:
    void loop()
    {
        std::vector<std::pair<std::string, sockaddr_in>> held;
        std::vector<char> buf(vsim::bus::BUFFER_SIZE);
        while (!m_stop) {
            pollfd p = {m_socket, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            sockaddr_in from{};
            socklen_t n = sizeof(from);
            ssize_t got = recvfrom(m_socket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 0)
                continue;
            // The answer grows by five bytes: one at the bus's limit is answered by its size.
            std::string in(buf.data(), size_t(got));
            held.push_back({in.size() > 1000 ? "echo " + std::to_string(in.size()) : "echo " + in, from});
            if (held.size() < m_batch)
                continue;
            for (auto i = held.rbegin(); i != held.rend(); ++i)
                sendto(m_socket, i->first.data(), i->first.size(), 0, reinterpret_cast<sockaddr*>(&i->second),
                       sizeof(i->second));
            held.clear();
        }
    }

    int m_socket;
    size_t m_batch;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Relayed {
    int app_port = 0;       // an application on this machine, which the terminal posts to
    int terminal_port = 0;  // an endpoint in the terminal, which this machine posts to
    int link[2] = {-1, -1};
};

Relayed make_link()
{
    Relayed r;
    r.app_port = free_port();
    r.terminal_port = free_port();
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, r.link), 0);
    return r;
}

// This machine's half of the relay (listening at listen_port, unless 0) and the echoing
// application at app_port, in a process of their own as in the simulator: the sandbox
// is made by forking, which a process must do while it has a single thread.
class HostSide {
public:
    HostSide(const Relayed& r, int listen_port, size_t batch)
    {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) < 0 || pipe2(down, O_CLOEXEC) < 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(up[0]);
            close(down[1]);
            close(r.link[1]);
            uint32_t result = 0;
            {
                vsim::BusRelay here(r.link[0]);
                Echo app(r.app_port, batch);
                std::string error;
                char ready = (listen_port == 0 || here.listen(listen_port, &error)) && app.ok() && here.start() ? 'r' : 'f';
                (void)!write(up[1], &ready, 1);
                char c;
                (void)!read(down[0], &c, 1);  // until the test is done
                here.stop();
                result = uint32_t(here.conversations());
            }
            (void)!write(up[1], &result, sizeof(result));
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        m_up = up[0];
        m_down = down[1];
        char ready = 0;
        m_ready = read(m_up, &ready, 1) == 1 && ready == 'r';
    }
    ~HostSide() { finish(); }

    bool ready() const { return m_ready; }

    // Ends the process; the conversations its half kept at the end.
    size_t finish()
    {
        if (m_pid <= 0)
            return 0;
        close(m_down);
        uint32_t result = 0;
        if (read(m_up, &result, sizeof(result)) != ssize_t(sizeof(result)))
            result = 0;
        close(m_up);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return result;
    }

private:
    pid_t m_pid = -1;
    int m_up = -1;
    int m_down = -1;
    bool m_ready = false;
};

}  // namespace

// Requests from the terminal reach the application on this machine and requests from
// this machine reach the terminal's endpoint; on both sides each answer comes from the
// port its request went to and reaches its own requester, however the answers cross.
TEST(BusRelay, RequestsAndAnswersCrossBothWays)
{
    // The other half lives in a sandbox, which qemu-user cannot make.
    if (vsim_qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    Relayed r = make_link();
    HostSide host(r, r.terminal_port, 2);
    ASSERT_TRUE(host.ready());
    close(r.link[0]);
    int outside = udp();  // a requester on this machine, used from inside the sandbox
    ASSERT_GE(outside, 0);

    vsim_run(vsim::Options(), [&](vsim::Sandbox&) {
        vsim::BusRelay terminal(r.link[1]);
        std::string why;
        ASSERT_TRUE(terminal.listen(r.app_port, &why)) << why;
        std::vector<vsim::BusRelay::Event> events;
        std::mutex events_mutex;
        terminal.set_callback([&](const vsim::BusRelay::Event& e) {
            std::lock_guard<std::mutex> lock(events_mutex);
            events.push_back(e);
        });
        ASSERT_TRUE(terminal.start());

        // Two requesters in the terminal; the application answers the second first.
        int a = udp(), b = udp();
        ASSERT_TRUE(send_to(a, r.app_port, "POST /x/a MSG/1.0\r\n\r\n"));
        ASSERT_TRUE(send_to(b, r.app_port, "POST /x/b MSG/1.0\r\n\r\n"));
        std::string got;
        int from = 0;
        ASSERT_TRUE(receive(a, &got, &from));
        EXPECT_EQ(got, "echo POST /x/a MSG/1.0\r\n\r\n");
        EXPECT_EQ(from, r.app_port);
        ASSERT_TRUE(receive(b, &got, &from));
        EXPECT_EQ(got, "echo POST /x/b MSG/1.0\r\n\r\n");
        EXPECT_EQ(from, r.app_port);

        // This machine posts to the terminal's endpoint.
        vsim::BusPeer endpoint(r.terminal_port);
        ASSERT_TRUE(endpoint.ok());
        ASSERT_TRUE(send_to(outside, r.terminal_port, vsim::bus::request("/y/led", "<params><led>1</led></params>")));
        ASSERT_TRUE(receive(outside, &got, &from));
        EXPECT_EQ(got, vsim::bus::answer(vsim::bus::HANDLED, ""));
        EXPECT_EQ(from, r.terminal_port);
        vsim::BusMessage m;
        ASSERT_TRUE(endpoint.wait("/y/led", &m, WAIT_MS));
        EXPECT_EQ(m.body, "<params><led>1</led></params>");

        // The largest datagram the bus carries crosses whole.
        ASSERT_TRUE(send_to(a, r.app_port, std::string(vsim::bus::DATAGRAM_MAX, 'x')));
        ASSERT_TRUE(send_to(b, r.app_port, "POST /x/c MSG/1.0\r\n\r\n"));  // the second of the batch
        ASSERT_TRUE(receive(b, &got, &from));
        EXPECT_EQ(got, "echo POST /x/c MSG/1.0\r\n\r\n");
        ASSERT_TRUE(receive(a, &got, &from));
        EXPECT_EQ(got, "echo " + std::to_string(vsim::bus::DATAGRAM_MAX));

        std::lock_guard<std::mutex> lock(events_mutex);
        ASSERT_GE(events.size(), 4u);
        EXPECT_FALSE(events[0].inbound);
        EXPECT_FALSE(events[0].answer);
        EXPECT_EQ(events[0].port, r.app_port);
        EXPECT_EQ(events[0].peer, port_of(a));
        close(a);
        close(b);
    });
    host.finish();
    close(outside);
    close(r.link[1]);
}

// Every sender of the terminal gets a conversation on this machine's side; they are
// capped, the stalest closed first, and the newest sender is still answered.
TEST(BusRelay, ConversationsAreCapped)
{
    // The other half lives in a sandbox, which qemu-user cannot make.
    if (vsim_qemu_user())
        GTEST_SKIP() << "no sandbox under qemu-user";
    Relayed r = make_link();
    HostSide host(r, 0, 1);
    ASSERT_TRUE(host.ready());
    close(r.link[0]);
    const int senders = vsim::BusRelay::MAX_CONVERSATIONS + 6;

    vsim_run(vsim::Options(), [&](vsim::Sandbox&) {
        vsim::BusRelay terminal(r.link[1]);
        std::string why;
        ASSERT_TRUE(terminal.listen(r.app_port, &why)) << why;
        ASSERT_TRUE(terminal.start());
        for (int i = 0; i < senders; i++) {
            int s = udp();
            ASSERT_TRUE(send_to(s, r.app_port, "n" + std::to_string(i)));
            std::string got;
            int from = 0;
            ASSERT_TRUE(receive(s, &got, &from)) << "sender " << i;
            EXPECT_EQ(got, "echo n" + std::to_string(i));
            close(s);
        }
    });
    EXPECT_EQ(host.finish(), size_t(vsim::BusRelay::MAX_CONVERSATIONS));
    close(r.link[1]);
}

// A port that another program holds is refused with the reason.
TEST(BusRelay, TakenPortIsRefused)
{
    int held = udp();
    ASSERT_GE(held, 0);
    int link[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link), 0);
    vsim::BusRelay relay(link[0]);
    std::string error;
    EXPECT_FALSE(relay.listen(port_of(held), &error));
    EXPECT_EQ(error.find("127.0.0.1:" + std::to_string(port_of(held)) + " is taken"), 0u) << error;
    close(link[1]);
    close(held);
}
