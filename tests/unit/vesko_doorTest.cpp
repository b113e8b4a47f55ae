// Who may open the door: the owner of a local UDP socket found by its port, and the
// optional list of uids that alone may drive the lock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesko_door.h"
#include "vsim_test.h"

TEST(VeskoDoor, OwnerOfALocalSocket)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox&) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(a);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &size), 0);
        int port = ntohs(a.sin_port);
        EXPECT_EQ(vesko_door_udp_uid(port), int(geteuid()));
        close(s);
        EXPECT_EQ(vesko_door_udp_uid(port), -1) << "the socket is gone";
        for (int bad : {0, -1, 65536})
            EXPECT_EQ(vesko_door_udp_uid(bad), -1) << bad;
    });
}

TEST(VeskoDoor, ListOfUids)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // No list: everyone, even a sender whose socket was not found.
        for (int uid : {0, 1000, -1})
            EXPECT_TRUE(vesko_door_allowed(uid)) << uid;

        ASSERT_TRUE(sb.write(VESKO_DOOR_UIDS_FILE, "1000\n 1013\r\n10x\n\n2000"));
        struct {
            int uid;
            bool allowed;
        } cases[] = {{1000, true}, {1013, true}, {2000, true}, {10, false}, {0, false}, {100, false}, {-1, false}};
        for (const auto& c : cases)
            EXPECT_EQ(vesko_door_allowed(c.uid), c.allowed) << c.uid;

        ASSERT_TRUE(sb.write(VESKO_DOOR_UIDS_FILE, ""));
        EXPECT_FALSE(vesko_door_allowed(0)) << "an empty list lets nobody";
        // A list that cannot be read lets nobody either.
        ASSERT_TRUE(sb.remove(VESKO_DOOR_UIDS_FILE));
        ASSERT_EQ(mkdir(VESKO_DOOR_UIDS_FILE, 0755), 0);
        EXPECT_FALSE(vesko_door_allowed(0));
    });
}
