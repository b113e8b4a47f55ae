// The simulated terminal as its users run it: the vesko-sim program with a profile and
// a script (or commands on its standard input), checked through its trace.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusPeer.h"
#include "EmulatedDaemon.h"
#include "BusProto.h"
#include "Posix.h"
#include "ServerEmu.h"
#include "SimRun.h"
#include "Tshark.h"
#include "UdpPackets.h"

// After the server's records: libpcap's headers bring netdb.h, whose h_addr macro would
// rename their address fields.
#include <pcap/pcap.h>

namespace {

const std::string kSim = std::string(VSIM_BINARY_DIR) + "/sim/vesko-sim";
const std::string kBus = std::string(VSIM_BINARY_DIR) + "/sim/vkbus";

// Generous: a loaded machine starts the sandbox and the daemon slowly.
const int kTimeoutMs = 120000;

std::string temp_path(const std::string& name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && dir[0] ? dir : "/tmp") + "/SimulatorTest." + std::to_string(getpid()) + "." + name;
}

std::string link_of(const std::string& path)
{
    char buf[128];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Host processes that live in the given PID namespace ("pid:[4026532...]").
std::vector<int> processes_in(const std::string& pid_ns)
{
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d)
        return pids;
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid > 0 && link_of("/proc/" + std::to_string(pid) + "/ns/pid") == pid_ns)
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

// A scripted session: the exit code and the whole trace.
struct Session {
    int code = -1;
    std::string trace;

    // The line holding every piece, in this order; npos when there is none.
    size_t find(const std::string& text, size_t from = 0) const { return trace.find(text, from); }
};

Session script(const std::string& profile, const std::string& lines, std::vector<std::string> extra = {})
{
    std::string path = temp_path("script");
    Session s;
    if (!vsim::write_file(path, lines, 0644))
        return s;
    std::vector<std::string> argv = {kSim, "--profile", profile, "--script", path, "--pid-file", temp_path("pid")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    SimRun run(argv);
    s.code = run.finish();
    s.trace = run.output();
    unlink(path.c_str());
    return s;
}

// Every text, each after the one before it in the trace.
::testing::AssertionResult in_order(const Session& s, const std::vector<std::string>& texts)
{
    size_t at = 0;
    for (const std::string& t : texts) {
        size_t hit = s.find(t, at);
        if (hit == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << t << "\" missing (or out of order) in:\n" << s.trace;
        at = hit + t.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// A person presents and lifts a card of each kind at the door station's reader and
// sees the chip's exchanges and the card posts; the Wiegand input keeps its own verb.
// The daemon sets the clock from the chip as it starts, and its time service sets it
// from the server at its first exchange: the script moves it only after the first and
// with the server's time service stopped, or a setting would take the moves back and
// bring a card within the reader's repeat time of an earlier one. The reader, which
// may start later, finds the first card in its field when it does.
TEST(Simulator, DoorStationCardReader)
{
    Session s = script("door",
                       "expect \"(thread sys_ntp) through settimeofday\" 30000\n"
                       "ntp off\n"
                       "card present classic 3D2C1B0A\n"
                       "expect \"/ui/w350/card data=1780797 auth=1 reader_type=0\" 30000\n"
                       "card lift\n"
                       "clock +2\n"
                       "card present a 04A1B2C3D4E5F6\n"
                       "expect \"/ui/w350/card data=10552456\"\n"
                       "card lift\n"
                       "clock +2\n"
                       "card present a 04A1B2C3D4E5F6071829\n"
                       "expect \"-> SELECT CL3 F6 07 18 29\"\n"
                       "card lift\n"
                       "card present b 01020A0B0C0D0E0F\n"
                       "expect \"/ui/w350/card datab=01020A0B0C0D0E0F auth=1 reader_type=0\"\n"
                       "card lift\n"
                       "card present a 11223344 badbcc\n"
                       "expect \"BCC BB (wrong)\"\n"
                       "card lift\n"
                       "card settings secret=1 mode=1 sector=2 block=1 key=00112233445566778899AABBCCDDEEFF\n"
                       "post /control/reload\n"
                       "clock +2\n"
                       "card present sl3 04112233445566 00112233445566778899AABBCCDDEEFF\n"
                       "expect \"/ui/w350/card data=66554433221104\"\n"
                       "card lift\n"
                       "clock +2\n"
                       "card present sl3 04112233445577 00112233445566778899AABBCCDDEEFF slow 40 noisy 3\n"
                       "expect \"/ui/w350/card data=77554433221104\"\n"
                       "card lift\n"
                       "wiegand 0A 1B 2C\n"
                       "expect \"/ui/w350/card data=0A1B2C auth=1 reader_type=1\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"script  card present classic 3D2C1B0A",
                             "sim     a Mifare Classic card 3D2C1B0A is in the reader's field", "script  card lift",
                             "sim     1 card left the reader's field", "script  card present a 04A1B2C3D4E5F6",
                             "sim     a type A card 04A1B2C3D4E5F6 is in the reader's field"}));
    EXPECT_TRUE(in_order(s, {"script  card present b 01020A0B0C0D0E0F",
                             "sim     a type B card 01020A0B0C0D0E0F is in the reader's field"}));
    EXPECT_TRUE(in_order(s, {"script  card present classic 3D2C1B0A", "rf      -> REQA  <- ATQA 04 00 (4-byte identifier)",
                             "rf      -> ANTICOLLISION CL1  <- CL1 3D 2C 1B 0A BCC 00",
                             "rf      -> SELECT CL1 3D 2C 1B 0A  <- SAK 08"}));
    EXPECT_TRUE(in_order(s, {"card present a 04A1B2C3D4E5F6", "ATQA 44 00 (7-byte identifier)",
                             "<- CL1 88 04 A1 B2 BCC 9F", "<- SAK 04 (more levels)", "<- CL2 C3 D4 E5 F6"}));
    EXPECT_TRUE(in_order(s, {"card present b", "rf      -> REQB  <- ATQB PUPI 01 02 0A 0B", "-> ATTRIB 01 02 0A 0B",
                             "-> GET UID  <- UID 01 02 0A 0B 0C 0D 0E 0F status 90 00"}));
    EXPECT_TRUE(in_order(s, {"card present sl3", "-> RATS FSDI 8 CID 0  <- ATS", "-> PPS 11 00  <- PPS accepted",
                             "-> I-block 0: First Authenticate key 0x4004  <- I-block 0: OK, 16 bytes",
                             "-> I-block 1: First Authenticate, part 2 (32 bytes encrypted)  <- I-block 1: OK, 32 bytes",
                             "-> I-block 0: read block 9 count 1, MACed  <- I-block 0: OK, 24 bytes"}));
    // The slow and noisy card: its damaged SAK costs a pass, its AES work is waited for.
    EXPECT_TRUE(in_order(s, {"card present sl3 04112233445577", "sys_rf_pn512::Pcd_Comm error(-1)",
                             "/ui/w350/card data=77554433221104"}));
    EXPECT_EQ(s.find("rejected"), std::string::npos) << s.trace;
}

// A person unlocks the door station from the emulated phone, then fails with a wrong
// key, and sees a card read go out on the Wiegand output.
TEST(Simulator, DoorStationPhoneUnlockAndWiegand)
{
    Session s = script("door",
                       "expect \"success to set ssid\" 30000\n"
                       "phone unlock 3-2-501\n"
                       "expect \"/ui/w350/unlock from=wx build=3 unit=2 room=501\"\n"
                       "phone unlock --wrong\n"
                       "expect \"SysBT::do_cmd key match err!\"\n"
                       "card present classic 3D2C1B0A\n"
                       "expect \"wiegand out 26 bits 0x1B2C3D: 1 000110110010110000111101 0\"\n"
                       "card lift\n"
                       "clock +2\n"
                       "phone card 0A1B2C\n"
                       "expect \"/ui/w350/card data=662316 auth=1 reader_type=0\"\n"
                       "phone send hello\n"
                       "expect \"ble     phone <- #00\" 20000\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"ble     -> AT+MAC?", "ble     <- MAC=C8:47:8C:10:2A:5E", "ble     -> AT+FUN?",
                             "ble     -> AT+ADV=013D9B41C6A2F84E07955C1E6B08D2A7F400010000B8c8:47:8c:10:2a:5e"}));
    EXPECT_TRUE(in_order(s, {"script  phone unlock 3-2-501", "ble     phone -> #10", "ble     phone <- #11#",
                             "ble     phone -> #20#P#3-2-501# ", "ble     phone <- #21#0 (unlocked)",
                             "sim     the door station let the phone in"}));
    EXPECT_TRUE(in_order(s, {"script  phone unlock --wrong", "ble     phone <- #11#", "ble     phone <- #21#1 (refused)",
                             "sim     the door station refused the phone"}));
    EXPECT_TRUE(in_order(s, {"script  card present classic 3D2C1B0A", "bus     -> /ui/w350/card data=1780797",
                             "ble     -> BLE_D_CARD_OUTPUT 1A 3D 2C 1B 00", "ble     wiegand out 26 bits 0x1B2C3D"}));
    EXPECT_TRUE(in_order(s, {"script  phone card 0A1B2C", "ble     phone -> BLE_D_CARD 1A 0A 1B 2C"}));
    EXPECT_EQ(s.find("/ui/w350/unlock", s.find("phone unlock --wrong")), std::string::npos) << s.trace;
    EXPECT_EQ(s.find("rejected"), std::string::npos) << s.trace;
}

// The first session of a newcomer on the door station: the heartbeat with the server,
// key 5 reaching the user interface, the door opened with a lock request.
TEST(Simulator, DoorStationKeyLockAndHeartbeat)
{
    Session s = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                               "key 5\n"
                               "expect \"/ui/w350/key data=5\"\n"
                               "post /control/w350/lock onoff=1 index=0\n"
                               "expect \"MCU_D_LOCK2 on\"\n"
                               "post /control/w350/lock onoff=0 index=0\n"
                               "expect \"MCU_D_LOCK2 off\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"Door station", "server  -> heartbeat: from M00010100000",
                             "server  <- heartbeat answer: interval"}));
    EXPECT_TRUE(in_order(s, {"script  key 5", "mcu     <- MCU_D_KEY key 5 (index 9)", "bus     -> /ui/w350/key data=5"}));
    // Sources that are polled (the bus watch, GPIO) fall in among the others by their
    // time stamps within a short hold; on a loaded machine only the order within one
    // source is certain.
    EXPECT_TRUE(in_order(s, {"bus     <- /control/w350/lock onoff=1 index=0", "bus     -> 200 answers /control/w350/lock",
                             "bus     <- /control/w350/lock onoff=0 index=0"}));
    EXPECT_TRUE(in_order(s, {"script  post /control/w350/lock onoff=1", "mcu     -> MCU_D_LOCK on",
                             "mcu     -> MCU_D_LOCK2 on", "mcu     -> MCU_D_LOCK off", "mcu     -> MCU_D_LOCK2 off"}));
    EXPECT_TRUE(in_order(s, {"gpio    -> rk/lock = 1", "gpio    -> rk/lock = 0"}));
    EXPECT_TRUE(in_order(s, {"end of script", "daemon stopped", "the simulated terminal has ended"}));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << "the MCU refused a frame:\n" << s.trace;
}

// An intruder on the terminal's address, another terminal's discovery request and
// answer, the terminal's own request, and a device with eth0's MAC: the frames decoded
// and the daemon's posts. The capture waits for eth0's MAC 4 x 10 s on the terminal's
// clock; a clock moved on several times gets it open.
TEST(Simulator, LanIntruderAndDiscovery)
{
    if (vsim_daemon_emulated())
        GTEST_SKIP() << VSIM_NO_ARP_CAPTURE_UNDER_QEMU;
    Session s = script("door", "expect ready 30000\n"
                               "clock +11\nwait 300\nclock +11\nwait 300\nclock +11\nwait 300\nclock +11\nwait 300\n"
                               "clock +11\n"
                               "expect \"captures ARP\" 15000\n"
                               "lan probe\n"
                               "lan intruder 192.168.12.100\n"
                               "expect \"/ui/ipwatchd result=1\"\n"
                               "lan discover 4711\n"
                               "expect \"/talk/arp/query ip=192.168.12.20 id=4711\"\n"
                               "post /control/arp/query id=1234567\n"
                               "expect \"arp     -> discovery id 1234567 from 192.168.12.100\"\n"
                               "expect \"arp     <- discovery id 4711\"\n"
                               "lan twin\n"
                               "expect \"busybox ifconfig eth0 hw ether 7A:3E:91:\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"script  lan probe", "arp     <- probe: who has 192.168.12.100? (02:00:00:00:04:00)"}));
    // The frames are traced as the LAN watch finds them, so only the order after the
    // script line that sent them is certain.
    EXPECT_TRUE(in_order(s, {"script  lan intruder 192.168.12.100",
                             "arp     <- gratuitous: 192.168.12.100 is at 0a:0b:0c:0d:0e:0f"}));
    EXPECT_TRUE(in_order(s, {"script  lan intruder 192.168.12.100",
                             "bus     -> /ui/ipwatchd result=1 ip=192.168.12.100 mac=0a:0b:0c:0d:0e:0f"}));
    EXPECT_TRUE(in_order(s, {"script  lan discover 4711",
                             "arp     <- discovery id 4711 from 192.168.12.20 (02:00:00:00:03:00) to 192.168.12.254"}));
    EXPECT_TRUE(in_order(s, {"script  lan discover 4711", "bus     -> /talk/arp/query ip=192.168.12.20 id=4711"}));
    EXPECT_TRUE(in_order(s, {"script  post /control/arp/query id=1234567", "bus     -> 200 answers /control/arp/query",
                             "arp     -> discovery id 1234567 from 192.168.12.100"}));
    // The terminal's own request, seen leaving by its capture, is not another
    // terminal's: it goes to no one.
    EXPECT_EQ(s.find("/talk/arp/query ip=192.168.12.100 id=1234567"), std::string::npos) << s.trace;
    EXPECT_NE(s.find("stderr  MAC Conflict: S:192.168.12.99-"), std::string::npos) << s.trace;
    // The probe is no clash: the intruder's claim is the only one reported.
    const char report[] = "bus     -> /ui/ipwatchd result=1";
    EXPECT_EQ(s.find(report, s.find(report) + 1), std::string::npos) << s.trace;
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

TEST(Simulator, DoorStationButtonsAndReports)
{
    Session s = script("door", "expect \"ready\" 30000\n"
                               "call\n"
                               "expect \"/ui/w350/keyCall data=1\"\n"
                               "button exit 1\n"
                               "expect \"/ui/w350/btn btn=0 data=1\"\n"
                               "button sensor 0\n"
                               "expect \"/ui/w350/btn btn=1 data=0\"\n"
                               "adc 512\n"
                               "expect \"/ui/w350/adc data=512\"\n"
                               "key #\n"
                               "expect \"/ui/w350/key data=#\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"mcu     <- MCU_D_CALL 1", "bus     -> /ui/w350/keyCall data=1"}));
    EXPECT_TRUE(in_order(s, {"mcu     <- MCU_D_ADC 512", "bus     -> /ui/w350/adc data=512"}));
}

// A person at the door station opens the door and sees the lock board's frame, trips
// an alarm zone wired to the processor, changes its inputs, makes the extended-IO unit
// on the MCU's bus report, and asks the lock board through the UART bridge.
TEST(Simulator, DoorStationZonesLockBoardAndBridge)
{
    // The heartbeat answer comes long after the scanner's first readings of the zones.
    Session s = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                               "post /control/w350/lock onoff=1 index=0\n"
                               "expect \"rs485   -> lock board EACC_LOCK channel 0 on\"\n"
                               "lockboard\n"
                               "expect \"the lock board: channel 0 on, channel 1 never commanded\"\n"
                               "zone 3 on\n"
                               "expect \"/security/io mcu=1 io0=16 io1=16 io2=16 io3=1 io4=16\"\n"
                               "zone 6 flicker\n"
                               "zone 2 cut\n"
                               "expect \"/security/io mcu=1 io0=16 io1=16 io2=2 io3=16\"\n"
                               "din 1 1\n"
                               "expect \"/ui/mcu/eio io=1 data=1\"\n"
                               "ain 700\n"
                               "expect \"/ui/mcu/adc data=700\"\n"
                               "exio 2 zone 5 1\n"
                               "expect \"bridge  <- 55 AA 1B 00 01 02 85 02\"\n"
                               "bridge AC 04 02 AA\n"
                               "expect \"bridge  <- AC 06 02 01 00 A9\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"script  post /control/w350/lock onoff=1", "mcu     -> MCU_D_LOCK on",
                             "mcu     -> MCU_D_LOCK2 on", "rs485   -> lock board EACC_LOCK channel 0 on"}));
    EXPECT_TRUE(in_order(s, {"script  exio 2 zone 5 1",
                             "rs485   <- extended-IO alarm report, main unit (address 2): zones 0 0 0 0 0 1 0",
                             "bridge  <- 55 AA 1B"}));
    EXPECT_TRUE(in_order(s, {"script  bridge AC 04 02 AA", "bridge  -> AC 04 02 AA: lock board EACC_QUERY",
                             "rs485   <- lock board EACC_QUERY: channel 0 on, channel 1 off",
                             "bridge  <- AC 06 02 01 00 A9: lock board EACC_QUERY: channel 0 on, channel 1 off"}));
    // The flickering zone was never reported.
    EXPECT_EQ(s.find("io6=1 "), std::string::npos) << s.trace;
    EXPECT_EQ(s.find("rejected"), std::string::npos) << s.trace;
}

// The indoor unit asks its extended-IO units once its MCU link is up; their later
// reports reach the security application, the extension's marked.
TEST(Simulator, IndoorUnitExtendedIo)
{
    Session s = script("indoor", "expect \"rs485   <- extended-IO alarm report, main unit\" 30000\n"
                                 "exio 2 zone 5 1\n"
                                 "expect \"/security/io mcu=1 io0=16 io1=16 io2=16 io3=16 io4=16 io5=1\"\n"
                                 "exio 3 zone 0 2\n"
                                 "expect \"extension unit (address 3): zones 2\"\n"
                                 "exio 3 zone 0 1\n"
                                 "expect \"/security/io mcu=1 orcomm/ex=1 io0=1\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"mcu     <- MCU_SYS kind 2", "rs485   -> extended-IO query, bus 1 address 2",
                             "rs485   <- extended-IO alarm report, main unit (address 2)"}));
    EXPECT_EQ(s.find("rejected"), std::string::npos) << s.trace;
}

// The indoor unit: the standard variant's key, alarm input and the connect actions.
TEST(Simulator, IndoorUnitKeyAndAlarmInput)
{
    Session s = script("indoor", "expect \"ready\" 30000\n"
                                 "expect \"<- MCU_SYS kind 2\" 15000\n"
                                 "key 5\n"
                                 "expect \"/ui/key/mcu key=5 onoff=0\"\n"
                                 "input 3 1\n"
                                 "expect \"/security/io\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"Indoor unit", "server  -> heartbeat: from S00010111110"}));
    EXPECT_TRUE(in_order(s, {"mcu     -> MCU_HEART", "mcu     -> MCU_SYS", "mcu     <- MCU_SYS kind 2", "stdout  sys_mcu: 2"}));
    EXPECT_TRUE(in_order(s, {"mcu     <- MCU_KEY key 5 down", "bus     -> /ui/key/mcu key=5 onoff=1",
                             "bus     -> /ui/key/mcu key=5 onoff=0"}));
    EXPECT_TRUE(in_order(s, {"mcu     <- MCU_IO inputs 0 0 0 1 0 0 0 0",
                             "bus     -> /security/io mcu=1 io0=0 io1=0 io2=0 io3=1 io4=0 io5=0 io6=0 io7=0"}));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << "the MCU refused a frame:\n" << s.trace;
}

// The indoor unit's two slave IO boards: found once the start delay has passed, a
// handset lifted while they ring answers the call, the unlock button opens, an input
// is reported as its zone, putting the handset back hangs up; the RS485 frames are
// decoded in the trace.
TEST(Simulator, IndoorUnitSlaveBoards)
{
    Session s = script("indoor", "expect \"<- MCU_SYS kind 2\" 30000\n"
                                 "clock +11\n"
                                 "expect \"__slaves: 1 exist.\" 15000\n"
                                 "post /control/slaves/ringing\n"
                                 "expect \"<- CMD_RING board 1: done\"\n"
                                 "board 1 hook off\n"
                                 "expect \"/ui/key/answer onoff=1\"\n"
                                 "board 1 unlock\n"
                                 "expect \"/ui/key/open onoff=1\"\n"
                                 "board 0 input 2 1\n"
                                 "expect \"/security/io\"\n"
                                 "board 1 hook on\n"
                                 "expect \"/ui/key/answer onoff=0\"\n"
                                 "board 1 hook on\n");
    EXPECT_EQ(s.code, 1) << s.trace;
    // Only the order within one source is certain, and that of what a script line caused.
    EXPECT_TRUE(in_order(s, {"rs485   -> CMD_INT board 0", "rs485   <- CMD_INT board 0: nothing",
                             "rs485   -> CMD_IO board 0", "rs485   <- CMD_IO board 0: inputs 0 0 0 0"}));
    EXPECT_TRUE(in_order(s, {"script  post /control/slaves/ringing", "rs485   -> CMD_RING board 0",
                             "rs485   <- CMD_RING board 0: done", "rs485   -> CMD_RING board 1"}));
    EXPECT_TRUE(in_order(s, {"script  post /control/slaves/ringing",
                             "mcu     -> MCU_RS485_RW 7 bytes: AF D0 07 05 00 00 8B"}));
    EXPECT_TRUE(in_order(s, {"script  board 1 hook off", "mcu     <- MCU_EX_INT"}));
    EXPECT_TRUE(in_order(s, {"script  board 1 hook off", "rs485   <- CMD_INT board 1: handset up",
                             "rs485   -> CMD_ANSWER board 1"}));
    EXPECT_TRUE(in_order(s, {"script  board 1 hook off", "bus     -> /talk/audio/device mode=1",
                             "bus     -> /ui/key/answer onoff=1"}));
    EXPECT_TRUE(in_order(s, {"script  board 1 unlock", "rs485   <- CMD_INT board 1: unlock button"}));
    EXPECT_TRUE(in_order(s, {"script  board 1 unlock", "bus     -> /ui/key/open onoff=1"}));
    EXPECT_TRUE(in_order(s, {"script  board 0 input 2 1", "rs485   <- CMD_INT board 0: input changed",
                             "rs485   <- CMD_IO board 0: inputs 0 0 1 0"}));
    EXPECT_TRUE(in_order(s, {"script  board 0 input 2 1", "bus     -> /security/io io0=16", "io9=16 io10=1 io11=16"}));
    EXPECT_TRUE(in_order(s, {"script  board 1 hook on", "rs485   <- CMD_INT board 1: handset down"}));
    EXPECT_TRUE(in_order(s, {"script  board 1 hook on", "bus     -> /ui/key/answer onoff=0"}));
    // The handset is down already: the action fails and ends the script.
    EXPECT_TRUE(in_order(s, {"error: the handset is on the hook already", "failed: board 1 hook on"}));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

// The RS485 line itself: a burst of noise on it, a board's own turnaround, and a line
// speed the daemon does not use, at which its requests are refused.
TEST(Simulator, Rs485LineSpeedAndNoise)
{
    Session s = script("indoor", "expect \"<- MCU_SYS kind 2\" 30000\n"
                                 "board 1 turnaround 20\n"
                                 "rs485 noise\n"
                                 "expect \"rs485   <- \"\n"
                                 "rs485 speed 19200\n"
                                 "clock +11\n"
                                 "expect \"the boards listen at 19200 baud\" 15000\n"
                                 "rs485 speed 300\n");
    EXPECT_EQ(s.code, 2) << s.trace;
    EXPECT_TRUE(in_order(s, {"script  rs485 noise", "rs485   <- not a frame: 12 bytes F0 0F"}));
    EXPECT_TRUE(in_order(s, {"script  rs485 speed 19200", "rs485   rejected: ",
                             "bytes sent at 9600 baud, no parity; the boards listen at 19200 baud"}));
    EXPECT_TRUE(in_order(s, {"error: rs485 speed N | noise", "failed: rs485 speed 300"}));
}

// A family whose standard variant has no MCU link: the server still talks, the MCU's
// commands are refused with the reason.
TEST(Simulator, IndoorUnitWithoutMcuLink)
{
    Session s = script("indoor-rk3368", "expect \"ready: the daemon talks to the server\" 30000\n"
                                        "post /control/led led=1 onoff=1\n"
                                        "key 5\n");
    EXPECT_EQ(s.code, 2) << s.trace;
    EXPECT_TRUE(in_order(s, {"MCU none", "server  -> heartbeat: from S00010111110", "ready: the daemon talks to the server"}));
    EXPECT_TRUE(in_order(s, {"gpio    -> rk/usb_hub_reset = 1", "gpio    -> rk/usb_eth2_power = 1"}));
    EXPECT_TRUE(in_order(s, {"bus     -> 200 answers /control/led", "error: this terminal has no MCU link"}));
    EXPECT_EQ(s.find("mcu     "), std::string::npos) << s.trace;
}

// What the building server sends on its own, and the card list the terminal uploads
// from the door station's card store. (A request that arrives while the terminal
// waits for its heartbeat answer is taken for that answer, so the session begins
// after the first exchange.)
TEST(Simulator, ServerTextCardsAndCardList)
{
    Session s = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                               "server text \"hello there\"\n"
                               "expect \"/apps/center/text type=0 data=\\\"hello there\\\"\"\n"
                               "server card add 9876543 1-2-3-4\n"
                               "expect \"/ui/center/card2\"\n"
                               "server card remove 9876543\n"
                               "expect \"/ui/center/card2\"\n"
                               "server card list\n"
                               "expect \"card list page 1/1\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    // The text and its echo can carry the same millisecond, so each is ordered only
    // against the post that follows them.
    EXPECT_TRUE(in_order(s, {"server  <- text message 1: seq 1 type 0 \"hello there\"",
                             "bus     -> /apps/center/text type=0 data=\"hello there\""}));
    EXPECT_TRUE(in_order(s, {"server  -> text message echo", "bus     -> /apps/center/text type=0 data=\"hello there\""}));
    EXPECT_TRUE(in_order(s, {"server  <- card addition: seq 2 page 1, 1 card: 9876543 S00010203040",
                             "bus     -> /ui/center/card2 c0/d=9876543 c0/b=1 c0/u=2 c0/f=3 c0/r=4 c0/a=1 total=1"}));
    EXPECT_TRUE(in_order(s, {"server  <- card removal", "bus     -> /ui/center/card2 c0/d=9876543 c0/a=0 total=1"}));
    EXPECT_TRUE(in_order(s, {"server  <- card list request",
                             "server  -> card list page 1/1: of 2, 2 cards: 9876543 S00010203040, 12345678 S00010111110"}));
}

// A stray datagram in the terminal's wait for its heartbeat answer, and the answer
// itself after the wait: the terminal takes the first as its answer and drops the
// second, and answers neither. (The first text shows that the loop has taken the
// time of the first heartbeat before the clock moves.)
TEST(Simulator, ServerLateAnswerAndStrayDatagram)
{
    Session s = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                               "server text before\n"
                               "expect \"/apps/center/text type=0 data=before\"\n"
                               "server stray\n"
                               "server late 400\n"
                               "clock +31\n"
                               "expect \"server  <- text message 2: seq 2 type 0 \\\"stray datagram\\\"\"\n"
                               "expect \"server  <- heartbeat answer\"\n"
                               "server text after\n"
                               "expect \"/apps/center/text type=0 data=after\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"server  -> heartbeat", "server  <- text message 2", "server  <- heartbeat answer",
                             "server  <- text message 3", "server  -> text message echo: seq 3"}));
    EXPECT_EQ(s.find("text message echo: seq 2"), std::string::npos) << s.trace;
    EXPECT_EQ(s.find("data=\"stray datagram\""), std::string::npos) << s.trace;
    EXPECT_EQ(s.find("rejected"), std::string::npos) << s.trace;
}

// What the server would not take is traced under its source: here an elevator
// command that an application sent to the server's own address.
TEST(Simulator, ServerRejectionsAreTraced)
{
    Session s = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                               "post /control/elevator/permit ip=192.168.12.40\n"
                               "expect \"server  rejected: an elevator command went to the server\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(
        in_order(s, {"server  -> elevator command", "server  rejected: an elevator command went to the server"}));
}

// A person plugs the modem: its AT answers are decoded and the radio status file
// filled; the signal and the SIM state changed by hand reach the file at the next
// modem check, and a silent modem leaves the reset values.
TEST(Simulator, ModemAnswersFillTheRadioFile)
{
    // The time service is stopped so that it does not set the moved clock back; the
    // clock is moved once the supervision runs (its first act may come before or after
    // "ready"), twice in case its first pass is late.
    Session s = script("door", "expect \"settings put system user_rotation\" 30000\n"
                               "ntp off\n"
                               "usb plug 1a2b:0c3d\n"
                               "expect \"the modem answers AT commands on /dev/ttyUSB2\"\n"
                               "clock +11\nwait 1500\nclock +11\n"
                               "expect \"<rssi>23</rssi>\" 20000\n"
                               "modem csq 12\n"
                               "clock +11\n"
                               "expect \"<rssi>12</rssi>\" 20000\n"
                               "modem sim pin\n"
                               "clock +11\n"
                               "expect \"<cpin>0</cpin>\" 20000\n"
                               "modem csq 31\n"
                               "modem sim ready\n"
                               "modem silent on\n"
                               "clock +11\n"
                               "expect \"<rssi>99</rssi>\" 30000\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"modem   -> AT+CPIN? (SIM state)", "modem   <- +CPIN: READY (SIM ready) | OK",
                             "modem   -> AT+CSQ (signal quality)", "modem   <- +CSQ: 23,99 (-67 dBm) | OK",
                             "file    /var/etc/radio.xml = \"<sys>\\n    <cpin>1</cpin>\\n    <rssi>23</rssi>",
                             "script  modem csq 12", "modem   <- +CSQ: 12,99 (-89 dBm) | OK",
                             "<rssi>12</rssi>", "script  modem sim pin",
                             "modem   <- +CPIN: SIM PIN (SIM wants its PIN) | OK",
                             "<cpin>0</cpin>\\n    <rssi>12</rssi>\\n    <imei>867530912345678</imei>\\n    <imsi></imsi>",
                             "script  modem silent on", "modem   -> ATE0", "<cpin>0</cpin>\\n    <rssi>99</rssi>\\n    <imei></imei>"}));
    EXPECT_EQ(s.find("modem   rejected"), std::string::npos) << s.trace;
}

// A restarted MCU gets its RS485 settings again; a clock moved past the 11-second
// supervision cycle brings the version request and the status file.
TEST(Simulator, McuRestartAndVersionAfterTheClockMoves)
{
    Session s = script("door", "expect \"ready\" 30000\n"
                               "mcu version 4.5.6\n"
                               "mcu reboot\n"
                               "expect \"MCU_D_RS485_C parity 0 speed 3\"\n"
                               "clock +12\n"
                               "expect \"/var/etc/mcu = \\\"4.5.6\\\"\" 10000\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    // The daemon's standard error is read as it grows, so its lines carry the time they
    // were read; only their order among themselves is certain.
    EXPECT_TRUE(in_order(s, {"mcu     <- MCU_D_BOOT", "mcu     -> MCU_D_RS485_M mode 1",
                             "mcu     -> MCU_D_RS485_C parity 0 speed 3"}));
    EXPECT_TRUE(in_order(s, {"mcu     <- MCU_D_BOOT", "stderr  MCU system reboot......."}));
    EXPECT_TRUE(in_order(s, {"the terminal's clock now reads", "mcu     -> MCU_D_VERSION",
                             "mcu     <- MCU_D_VERSION version 4.5.6", "file    /var/etc/mcu = \"4.5.6\""}));
}

// The building server's time service is chronyd: a clock moved an hour ahead is
// brought back by the next exchange, and the clock chip is written with the time.
// The simulator's chip is up to a second ahead, and so is the terminal after start.
// With the service stopped, the exchange tries the server's time port, then the
// standard one.
TEST(Simulator, ClockBroughtBackByTheTimeServiceAndWrittenToTheChip)
{
    // The time service notes when it exchanged only after the exchange's chip write, so
    // a move right after that write may come before the note and be taken as part of
    // the exchange. The first move is past the service's jump threshold (600 s), so that
    // its next look after its pause writes the chip whichever way it went; the move
    // after that write lies past the note in any case.
    Session s = script("door", "expect \"ntp     <- 192.168.12.40:9123 answer\" 30000\n"
                               "clock +3600\n"
                               "expect \"(the terminal is 360\" 10000\n"
                               "expect \"rtc     holds\" 10000\n"
                               "rtc\n"
                               "ntp off\n"
                               "clock +601\n"
                               "expect \"rtc     holds\" 10000\n"
                               "clock +301\n"
                               "expect \"ntp     -> 192.168.12.40:123 request\" 10000\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"sim     time service: chronyd at 192.168.12.40 on ports 9123 (pid", ", 123 (pid"}));
    EXPECT_TRUE(in_order(s, {"rtc     <- read control 1 (0x00)", "rtc     <- read 0x02-0x08 =",
                             "stderr  __sys_rtc::start rtc[", "stderr  __sys_rtc::start i2c[/dev/i2c-1]"}));
    EXPECT_TRUE(in_order(s, {"ntp     -> 192.168.12.40:9123 request (version 3, mode 3, client)",
                             "ntp     <- 192.168.12.40:9123 answer, stratum 8, transmit"}));
    // Lines after the clock is set back sort before those of the hour ahead: the
    // script's expects saw the order; here what the exchange left is looked at.
    EXPECT_TRUE(in_order(s, {"the terminal's clock now reads", "(the terminal is 360"}));
    // Each setting of the clock says what made it.
    EXPECT_TRUE(in_order(s, {"the terminal's clock now reads", "clock   set to ", "vesko-hwd (thread sys_ntp) through settimeofday"}));
    EXPECT_NE(s.find("shell   busybox hwclock -u -w"), std::string::npos);
    EXPECT_NE(s.find("rtc     -> write years (0x08)"), std::string::npos);
    auto date_after = [&](const std::string& key) -> int64_t {
        size_t at = s.find(key);
        struct tm tm = {};
        if (at == std::string::npos || !strptime(s.trace.c_str() + at + key.size(), "%Y-%m-%d %H:%M:%S", &tm))
            return -1;
        return int64_t(timegm(&tm));
    };
    int64_t moved = date_after("the terminal's clock now reads ");
    int64_t chip = date_after("clock chip on /dev/i2c-1 at 0x51: ");
    ASSERT_GT(chip, 0) << s.trace;
    EXPECT_GT(moved - chip, 3500) << "the chip holds the time the exchange brought back";
    EXPECT_TRUE(in_order(s, {"the building server's time service is stopped", "ntp     -> 192.168.12.40:9123 request",
                             "ntp     -> 192.168.12.40:123 request"}));
    EXPECT_EQ(s.find("rejected"), std::string::npos) << s.trace;
}

// A USB network adapter plugged into the door station takes a lease from the LAN's
// DHCP server, whose report makes the daemon build the uplink rules; Wi-Fi joins, talk
// is moved onto Wi-Fi and back over the bus (once too soon), and a second Ethernet
// takes its own lease. "net" shows what the kernel holds after each step.
TEST(Simulator, NetworkAdaptersAndTalkNetwork)
{
    Session s = script("door", "expect \"ready\" 30000\n"
                               "net plug usb0\n"
                               "expect \"/control/dhcpcd dev=usb0 reason=BOUND\" 30000\n"
                               "expect \"setprop net.dns1 192.168.50.53\" 10000\n"
                               "net\n"
                               "expect \"table 230: default via 192.168.50.1 dev usb0\"\n"
                               "net plug wlan0\n"
                               "# The link supervision's route test is due after the clock's jump; it\n"
                               "# passes while usb0's uplink rules give a way out, and is not due again\n"
                               "# while the clock stays within ten seconds of it (the time service, which\n"
                               "# would set the clock back, is stopped). The talk network's rules below\n"
                               "# have no way out of their own.\n"
                               "ntp off\n"
                               "clock set \"2027-01-01 12:00:00\"\n"
                               "wait 1500\n"
                               "post /control/talk/net talk_net=1 has_wlan0=1\n"
                               "expect \"ip rule add to 10.0.0.0/24 table 250 pref 8002\" 10000\n"
                               "# The command is logged as it starts.\n"
                               "wait 1000\n"
                               "net\n"
                               "expect \"table 250: default via 10.0.0.1 dev wlan0\"\n"
                               "# Within two seconds of the last one taken: refused.\n"
                               "clock set \"2027-01-01 12:00:00\"\n"
                               "post /control/talk/net talk_net=0 has_wlan0=1\n"
                               "expect \"Too soon! Please wait\"\n"
                               "clock set \"2027-01-01 12:00:05\"\n"
                               "post /control/talk/net talk_net=0 has_wlan0=1\n"
                               "expect \"ip rule add to 10.0.0.0/24 table 250 pref 10002\" 10000\n"
                               "wait 1000\n"
                               "net\n"
                               "expect \"rule 10002: from all to 10.0.0.0/24 lookup 250\"\n"
                               "clock set \"2027-01-01 12:00:00\"\n"
                               "net plug eth1\n"
                               "expect \"dhcp    eth1: udhcpc: lease of 192.168.60.\" 30000\n"
                               "net plug eth1\n");
    // The last line fails: eth1 is there already.
    EXPECT_EQ(s.code, 1) << s.trace;
    EXPECT_TRUE(in_order(s, {"sim     usb0 plugged: a USB network adapter", "shell   start dhcpcd_usb0",
                             "dhcp    usb0: udhcpc: lease of 192.168.50.",
                             "dhcp    usb0: Adding router 192.168.50.1"}));
    EXPECT_TRUE(in_order(s, {"bus     <- /control/dhcpcd dev=usb0 reason=BOUND",
                             "shell   busybox ip route flush table 210",
                             "shell   busybox ip rule add from 192.168.12.100 table 210 pref 9011",
                             "shell   busybox ip route add default via 192.168.50.1 dev usb0 table 230",
                             "shell   ndc resolver setnetdns usb0  192.168.50.53"}));
    EXPECT_TRUE(in_order(s, {"script  net\n", "net     eth0 UP 192.168.12.100/24", "net     usb0 UP 192.168.50.",
                             "net     rule 9011: from 192.168.12.100 lookup 210",
                             "net     rule 9012: from all to 192.168.12.0/24 lookup 210",
                             "net     rule 9031: from 192.168.50.", "net     rule 9032: from all lookup 230",
                             "net     table 210: default via 192.168.12.1 dev eth0",
                             "net     table 230: default via 192.168.50.1 dev usb0", "net     table 250: empty"}));
    EXPECT_TRUE(in_order(s, {"sim     wlan0 plugged", "net     wlan0 UP 10.0.0.5/24",
                             "net     rule 8001: from 10.0.0.5 lookup 250",
                             "net     rule 8002: from all to 10.0.0.0/24 lookup 250",
                             "net     rule 9001: from 192.168.12.100 lookup 230",
                             "net     table 250: default via 10.0.0.1 dev wlan0",
                             "net     table wlan0: default via 10.0.0.1"}));
    EXPECT_TRUE(in_order(s, {"script  post /control/talk/net talk_net=0", "stdout  Too soon!",
                             "script  post /control/talk/net talk_net=0",
                             "shell   busybox ip rule add from 10.0.0.5 table 250 pref 10001",
                             "net     rule 9001: from 192.168.12.100 lookup 230",
                             "net     rule 10001: from 10.0.0.5 lookup 250",
                             "net     table 250: 10.0.0.0/24 dev wlan0 scope link src 10.0.0.5"}));
    // The talk network on Ethernet again: Wi-Fi's table has no default route any more.
    size_t last = s.trace.rfind("script  net\n");
    ASSERT_NE(last, std::string::npos);
    size_t next = s.find("script  net plug eth1", last);
    EXPECT_EQ(s.trace.substr(last, next - last).find("table 250: default"), std::string::npos) << s.trace;
    EXPECT_TRUE(in_order(s, {"sim     eth1 plugged: a second Ethernet", "shell   start dhcpcd_eth1",
                             "dhcp    eth1: udhcpc: lease of 192.168.60.", "error: eth1 is there already"}));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

// A person at the simulator makes eth0 stick on the door station: the supervision runs
// a recovery cycle for the address it lost, the rising error counters ask for a power
// cycle through the MCU and the GPIO line, and eth0 comes back with its address; a
// modem plugged into the USB bus is switched into its modem mode and gets its PPP
// service and script.
TEST(Simulator, StuckEthernetAndModem)
{
    Session s = script("door", "expect \"ready\" 30000\n"
                               "net stick eth0\n"
                               "expect \"stderr  sys_eth0_process eth0 reset...888...0\" 15000\n"
                               "wait 2000\n"
                               "clock +11\n"
                               "expect \"sys_eth0_detect rx/tx error detect...\" 15000\n"
                               "expect \"eth0's hardware lost its power\" 15000\n"
                               "expect \"stderr  sys_eth0_process eth0 reset...888...0\" 20000\n"
                               "# The platform gives eth0 its address back once the link is up.\n"
                               "expect \"net     eth0's link is up after\" 15000\n"
                               "net\n"
                               "expect \"net     eth0 UP 192.168.12.100/24\"\n"
                               "usb plug 1a2b:0c3d\n"
                               "expect \"usb_modeswitch -v 1a2b -p 0c3d\" 10000\n"
                               "clock +11\n"
                               "expect \"shell   start pppd_modem\" 15000\n"
                               "usb unplug 1a2b:0c3d\n"
                               "usb unplug 1a2b:0c3d\n");
    // The last line fails: the modem is out already.
    EXPECT_EQ(s.code, 1) << s.trace;
    // The MCU's frames and the GPIO lines are traced from two sources, each in its own
    // order; the daemon's order between them is its tests' business.
    EXPECT_TRUE(in_order(s, {"sim     eth0 stuck", "stderr  sys_eth0_process eth0 reset...",
                             "shell   busybox ifconfig eth0 0.0.0.0 down", "shell   busybox ifconfig eth0 up",
                             "stderr  sys_eth0_detect rx/tx error detect...", "mcu     -> MCU_D_ETH"}));
    EXPECT_TRUE(in_order(s, {"stderr  sys_eth0_detect rx/tx error detect...", "gpio    -> rk/usb_eth = 0",
                             "gpio    -> rk/usb_eth = 1", "shell   busybox ifconfig eth0 up"}));
    EXPECT_TRUE(in_order(s, {"sim     usb 1a2b:0c3d plugged at 1-1", "bus     <- /control/usb/attached",
                             "shell   usb_modeswitch -v 1a2b -p 0c3d", "shell   start pppd_modem",
                             "sim     usb 1a2b:0c3d unplugged", "error: 1a2b:0c3d is not plugged"}));
    EXPECT_NE(s.find("file    /var/etc/ppp = "), std::string::npos) << s.trace;
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

// eth0 on DHCP (its lease from the building's server through the platform's client)
// and a USB network adapter as the uplink: the kernel's table 210 holds eth0's subnet
// and its default route after the adapter's lease and again after its renewal, so LAN
// traffic stays on eth0.
TEST(Simulator, DhcpEth0KeepsTable210WholeAcrossUplinkLeases)
{
    const char uplink_built[] = "busybox ip route add default via 192.168.50.1 dev usb0 table 230";
    Session s = script("indoor-dhcp", std::string("expect ready 30000\n"
                                                  "net plug usb0\n"
                                                  "expect \"") + uplink_built + "\" 40000\n"
                                                  "net\n"
                                                  "net renew usb0\n"
                                                  "expect \"reason=RENEW\" 10000\n"
                                                  "expect \"" + uplink_built + "\" 10000\n"
                                                  "net\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    const std::vector<std::string> whole = {"net     rule 9011: from 192.168.12.100 lookup 210",
                                            "net     rule 9012: from all to 192.168.12.0/24 lookup 210",
                                            "net     table 210: default via 192.168.12.40 dev eth0",
                                            "net     table 210: 192.168.12.0/24 dev eth0 scope link src 192.168.12.100"};
    EXPECT_TRUE(in_order(s, {"sim     eth0 on DHCP", "dhcp    eth0: udhcpc: lease of 192.168.12.100",
                             "dhcp    usb0: udhcpc: lease of 192.168.50."}));
    size_t renew = s.find("script  net renew usb0");
    ASSERT_NE(renew, std::string::npos) << s.trace;
    std::vector<std::string> both = {"script  net\n"};
    both.insert(both.end(), whole.begin(), whole.end());
    both.push_back("script  net renew usb0");
    both.push_back("bus     <- /control/dhcpcd dev=usb0 reason=RENEW");
    both.push_back("script  net\n");
    both.insert(both.end(), whole.begin(), whole.end());
    EXPECT_TRUE(in_order(s, both));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

// eth0's error counters past 200 on the door station: one power cycle of the Ethernet
// hardware, traced; the built-in controller keeps its counts through it, and the
// looks after it find no new errors, so no second cycle follows. The counters only grow.
TEST(Simulator, ErrorCountersPowerCycleTheEthernetOnce)
{
    Session s = script("door", "expect ready 30000\n"
                               "net counters eth0 201\n"
                               "clock +11\n"
                               "expect \"sys_eth0_detect rx/tx error detect...\" 15000\n"
                               "expect \"stderr  sys_eth0_process eth0 reset...888...0\" 20000\n"
                               "clock +11\n"
                               "wait 3000\n"
                               "clock +11\n"
                               "wait 3000\n"
                               "net counters eth0 200\n");
    EXPECT_EQ(s.code, 1) << s.trace;
    EXPECT_TRUE(in_order(s, {"sim     eth0's error counters at 201", "stderr  sys_eth0_detect rx/tx error detect...",
                             "gpio    -> rk/usb_eth = 0",
                             "sim     eth0's hardware lost its power; the built-in controller keeps its error "
                             "counters at 201",
                             "gpio    -> rk/usb_eth = 1", "stderr  sys_eth0_process eth0 reset...888...0",
                             "error: eth0's error counters only grow: they stand at 201"}));
    const char alarm[] = "stderr  sys_eth0_detect rx/tx error detect...";
    size_t first = s.find(alarm);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(s.find(alarm, first + 1), std::string::npos) << s.trace;
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

// The door station's Ethernet as a USB adapter: past 200 errors the power cycle takes
// the adapter off the bus, and it enumerates again as a new eth0 with the MAC of its
// own EEPROM and counters from 0. The recovery cycle puts the configured MAC back
// before eth0 comes up, and the platform gives eth0 its address back.
TEST(Simulator, UsbAdapterEnumeratedAgainGetsTheConfiguredMacBack)
{
    std::string dir = temp_path("door-usb");
    ASSERT_EQ(system(("cp -r " + std::string(VSIM_SOURCE_DIR) + "/sim/profiles/door " + dir).c_str()), 0);
    std::string profile;
    ASSERT_TRUE(vsim::read_file(dir + "/profile", &profile));
    ASSERT_TRUE(vsim::write_file(dir + "/profile", profile + "ethernet usb\n", 0644));
    Session s = script(dir, "expect ready 30000\n"
                            "net counters eth0 201\n"
                            "clock +11\n"
                            "expect \"sys_eth0_detect rx/tx error detect...\" 15000\n"
                            "expect \"eth0's USB adapter enumerates again\" 15000\n"
                            "expect \"stderr  sys_eth0_process eth0 reset...888...0\" 20000\n"
                            "expect \"net     eth0's link is up after\" 15000\n"
                            "net\n"
                            "net counters eth0 5\n");
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"gpio    -> rk/usb_eth = 0", "the USB adapter leaves the bus, and eth0 with its address and routes",
                             "gpio    -> rk/usb_eth = 1",
                             "eth0's USB adapter enumerates again: a new eth0 (index",
                             "the adapter's own MAC 00:E0:4C:36:01:12",
                             "shell   busybox ifconfig eth0 hw ether 7A:3E:91:01:02:03",
                             "shell   busybox ifconfig eth0 up", "net     eth0's link is up after",
                             "net     eth0 UP 192.168.12.100/24 7a:3e:91:01:02:03",
                             "sim     eth0's error counters at 5"}));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

// A person walks up to the door station: the MCU's IR readings rise, the daemon posts
// the presence and adapts the sensor's period; a quick stroke on the touch panel opens
// nothing, a long one the calibration activity. The door station has no light sensor.
TEST(Simulator, DoorStationIrPresenceAndTouchPanel)
{
    Session s = script("door", "expect \"ready\" 30000\n"
                               "ir near\n"
                               "expect \"/ui/ir/detect\"\n"
                               "ir away\n"
                               "ir samples 12\n"
                               "expect \"MCU_D_IR2 period 30\"\n"
                               "touch stroke 200 2000 3900 2040 800\n"
                               "wait 500\n"
                               "touch stroke 200 2000 3900 2040\n"
                               "expect \"am start -n\"\n"
                               "proximity cover\n");
    EXPECT_EQ(s.code, 2) << s.trace;
    EXPECT_TRUE(in_order(s, {"script  ir near", "mcu     <- MCU_D_IR2 reading ", "bus     -> /ui/ir/detect"}));
    // The daemon's own output and the MCU's frames are different sources: their lines
    // are in order only within each.
    EXPECT_TRUE(in_order(s, {"mcu     -> MCU_D_IR2 period 40", "mcu     -> MCU_D_IR2 period 30"}));
    EXPECT_TRUE(in_order(s, {"stderr  __sys_ir::period 40", "stderr  __sys_ir::process detect [",
                             "stderr  __sys_ir::period 30"}));
    EXPECT_TRUE(in_order(s, {"script  ir away", "mcu     <- MCU_D_IR2 reading 4", "mcu     -> MCU_D_IR2 period 30"}));
    EXPECT_TRUE(in_order(s, {"script  touch stroke 200 2000 3900 2040 800", "touch   <- contact at 200,2000",
                             "touch   <- contact at 3900,2040", "touch   <- released",
                             "script  touch stroke 200 2000 3900 2040\n",
                             "shell   am start -n com.vesko.touchcal/.TouchCalibrationActivity"}));
    size_t first = s.find("shell   am start");
    EXPECT_EQ(s.find("shell   am start", first + 1), std::string::npos) << s.trace;
    EXPECT_TRUE(in_order(s, {"error: this terminal has no proximity and light sensor"}));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

// An indoor unit of family 3369: its proximity and light sensor is found and set up, a
// hand over it and away is posted, dim light lowers the screen brightness the platform
// keeps in automatic mode; a sensor that stops answering reads -1.
TEST(Simulator, ProximityAndLightSensor)
{
    Session s = script("indoor-rk3368-10", "expect \"ready\" 30000\n"
                                           "expect \"sensor  <- identity 0x5F\" 15000\n"
                                           "expect \"settings put system screen_brightness 230\"\n"
                                           "proximity cover\n"
                                           "expect \"/ui/sensor/ps ps=3000\"\n"
                                           "proximity clear\n"
                                           "expect \"/ui/sensor/ps ps=0\"\n"
                                           "light 20\n"
                                           "expect \"settings put system screen_brightness 30\"\n"
                                           "# The command is logged as it starts, before the\n"
                                           "# settings tool has stored the value.\n"
                                           "wait 1000\n"
                                           "status\n"
                                           "setting system screen_brightness\n"
                                           "proximity cover\n"
                                           "expect \"/ui/sensor/ps ps=3000\"\n"
                                           "sensor off\n"
                                           "expect \"/ui/sensor/ps ps=-1\"\n");
    EXPECT_EQ(s.code, 0) << s.trace;
    EXPECT_TRUE(in_order(s, {"sensor  <- identity 0x5F", "sensor  -> reset", "sensor  -> STATE = 0x07",
                             "sensor  -> PSCTRL = 0x31", "sensor  -> ALSCTRL = 0xF0", "sensor  -> LEDCTRL = 0x60",
                             "sensor  -> WAIT = 0x40", "stderr  sys_ps_stk3x3x::start i2c detect ok."}));
    EXPECT_TRUE(in_order(s, {"sensor  <- light 20000", "shell   settings get system screen_brightness_mode",
                             "shell   settings put system screen_brightness 230"}));
    EXPECT_TRUE(in_order(s, {"script  proximity cover", "sensor  <- proximity 3000", "bus     -> /ui/sensor/ps ps=3000",
                             "script  proximity clear", "sensor  <- proximity 0", "bus     -> /ui/sensor/ps ps=0"}));
    EXPECT_TRUE(in_order(s, {"script  light 20", "sensor  <- light 20", "shell   settings put system screen_brightness 30",
                             "proximity and light sensor on /dev/i2c-1: proximity 0, light 20, measuring, resets 1",
                             "screen brightness mode 1, brightness 30", "touch panel NS2009 on /dev/input/event2",
                             "system screen_brightness = 30"}));
    EXPECT_TRUE(in_order(s, {"script  sensor off", "no acknowledgement from the sensor",
                             "bus     -> /ui/sensor/ps ps=-1"}));
    EXPECT_EQ(s.find("rejected:"), std::string::npos) << s.trace;
}

TEST(Simulator, AScriptEndsAtTheFirstFailureWithItsReason)
{
    struct Case {
        const char* line;
        int code;
        const char* why;
    } cases[] = {
        {"expect \"never printed\" 300", 1, "error: expect: no trace line with \"never printed\" within 300 ms"},
        {"frobnicate 1", 2, "error: unknown command \"frobnicate\""},
        {"key E", 2, "error: the door station's keys are"},
        {"post /ui/w350/key data=5", 2, "error: post sends to the daemon"},
        {"post /control/led led", 2, "error: \"led\" is not key=value"},
        {"post /control/led led=1 0", 2, "error: post /control/PATH [key=value ...] [MS]: MS is 1 to an hour"},
        {"server text \"unterminated", 2, "error: unterminated double quote"},
        {"input 3 1", 2, "error: the door station's alarm zones"},
        {"server card add 1 1-2-3", 2, "error: a room is building-unit-floor-family"},
        {"server late soon", 2, "late MS | stray"},
        {"post /control/no/such/path a=1", 1, "error: /control/no/such/path was answered 400 (the daemon has no handler"},
    };
    for (const Case& c : cases) {
        Session s = script("door", std::string("expect ready 30000\n") + c.line + "\nkey 1\n");
        EXPECT_EQ(s.code, c.code) << c.line << "\n" << s.trace;
        EXPECT_TRUE(in_order(s, {c.why, "failed: ", "daemon stopped"})) << c.line;
        EXPECT_EQ(s.find("script  key 1"), std::string::npos) << c.line << ": the script went on";
    }
}

// The help lists the topics with their commands, and tells a topic's commands or one
// command's; a name that is neither is refused with the topics.
TEST(Simulator, HelpByTopic)
{
    Session s = script("door", "help\nhelp boards\nhelp exit\nhelp key\nhelp frobnicate\nkey 1\n");
    EXPECT_EQ(s.code, 2) << s.trace;
    EXPECT_TRUE(in_order(s, {"by topic:\n", "  keys       key call button input inputs adc eio ir proximity light sensor touch\n",
                             "  requests   server post replay\n",
                             "  session    setting mcu daemon status wait expect help quit\n",
                             "\"help TOPIC\" lists a topic's commands, \"help COMMAND\" tells one.\n"}));
    // A topic: its commands' help, those of other topics not.
    size_t boards = s.find("boards: the RS485 boards");
    size_t exit_help = s.find("  quit                   end the simulator");
    ASSERT_NE(boards, std::string::npos) << s.trace;
    ASSERT_NE(exit_help, std::string::npos) << s.trace;
    std::string topic = s.trace.substr(boards, exit_help - boards);
    EXPECT_NE(topic.find("  board N hook off|on    slave IO board N's handset"), std::string::npos) << topic;
    EXPECT_NE(topic.find("  bridge HEX             a local application sends bus bytes"), std::string::npos) << topic;
    EXPECT_EQ(topic.find("  key K [down|up]"), std::string::npos) << topic;
    EXPECT_EQ(topic.find("post /control/PATH"), std::string::npos) << topic;
    // Another name of a verb tells the verb's help; a verb alone, its own.
    EXPECT_TRUE(in_order(s, {"  quit                   end the simulator", "  key K [down|up]        press key K",
                             "error: no topic or command \"frobnicate\"; the topics are keys cards boards requests "
                             "network time session",
                             "failed: "}));
    EXPECT_EQ(s.find("  call [V]"), std::string::npos) << "help key told more than the key verb\n" << s.trace;
    EXPECT_EQ(s.find("script  key 1"), std::string::npos) << "the script went on";
}

TEST(Simulator, BadInvocationsAreRefusedBeforeAnythingStarts)
{
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"--profile", "no-such-profile"}, "no profile \"no-such-profile\" (shipped: door, indoor"},
        {{"--script", "/nonexistent/script"}, "cannot read the script /nonexistent/script"},
        {{"--free", "/control"}, "--free takes an endpoint other than /control"},
        {{"--relay", "/nowhere"}, "--relay takes an endpoint, such as /ui"},
        {{"--relay", "/ui", "--free", "/ui"}, "/ui cannot be both free and relayed"},
        {{"--bogus"}, "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SimRun run(argv);
        EXPECT_EQ(run.finish(), 2) << c.args[0];
        EXPECT_NE(run.output().find(c.why), std::string::npos) << run.output();
        EXPECT_EQ(run.output().find("daemon started"), std::string::npos);
    }
    SimRun list({kSim, "--list"});
    EXPECT_EQ(list.finish(), 0);
    EXPECT_NE(list.output().find("door       Door station"), std::string::npos) << list.output();
    EXPECT_NE(list.output().find("indoor     Indoor unit"), std::string::npos) << list.output();
}

// A person's session ends with quit, with the end of input or with a signal, and
// nothing of the sandbox stays behind on the host.
TEST(Simulator, InteractiveSessionsEndCleanlyEveryWay)
{
    for (const char* how : {"quit", "eof", "sigterm", "sigint"}) {
        std::string pid_file = temp_path(std::string("pid.") + how);
        SimRun run({kSim, "--profile", "indoor", "--pid-file", pid_file}, true);
        ASSERT_TRUE(run.wait_output("ready: the daemon talks to the MCU")) << how << "\n" << run.output();
        FILE* f = fopen(pid_file.c_str(), "r");
        ASSERT_NE(f, nullptr) << how;
        int inner = 0;
        ASSERT_EQ(fscanf(f, "%d", &inner), 1);
        fclose(f);
        std::string ns = link_of("/proc/" + std::to_string(inner) + "/ns/pid");
        ASSERT_FALSE(ns.empty()) << how;
        ASSERT_NE(ns, link_of("/proc/self/ns/pid")) << how;
        // The daemon, the emulators' helpers and the simulator itself.
        EXPECT_GE(processes_in(ns).size(), 2u) << how;

        run.type("key 7");
        ASSERT_TRUE(run.wait_output("/ui/key/mcu key=7 onoff=0")) << how << "\n" << run.output();
        std::string h = how;
        if (h == "quit")
            run.type("quit");
        else if (h == "eof")
            run.close_input();
        else
            kill(run.pid(), h == "sigterm" ? SIGTERM : SIGINT);
        EXPECT_EQ(run.finish(), 0) << how << "\n" << run.output();
        EXPECT_NE(run.output().find("daemon stopped"), std::string::npos) << how << "\n" << run.output();
        EXPECT_NE(run.output().find("the simulated terminal has ended"), std::string::npos) << how;
        EXPECT_TRUE(processes_in(ns).empty()) << how << ": processes of the sandbox outlived it";
        struct stat st;
        EXPECT_NE(stat(pid_file.c_str(), &st), 0) << how << ": the pid file stayed";
    }
}

// The bus tool reaches a running simulator from the host: its post reaches the daemon,
// and it can stand in for an application at an endpoint left free.
TEST(Simulator, BusToolPostsToAndListensInARunningSimulator)
{
    std::string pid_file = temp_path("pid.vkbus");
    std::string path = temp_path("script.vkbus");
    ASSERT_TRUE(vsim::write_file(path, "expect \"MCU_D_LIGHT index 0 on\" 60000\n"
                                 "key 5\n"
                                 "expect \"MCU_D_KEY key 5\"\n"
                                 "wait 2000\n", 0644));
    SimRun sim({kSim, "--profile", "door", "--script", path, "--pid-file", pid_file, "--free", "/ui"});
    ASSERT_TRUE(sim.wait_output("ready: the daemon talks to the MCU")) << sim.output();

    SimRun listen({kBus, "--pid-file", pid_file, "listen", "/ui"});
    ASSERT_TRUE(listen.wait_output("listening on 127.0.0.1:9801")) << listen.output();
    SimRun post({kBus, "--pid-file", pid_file, "post", "/control/w350/light", "index=0", "onoff=1"});
    EXPECT_EQ(post.finish(), 0) << post.output();
    EXPECT_EQ(post.output(), "200\n");
    // A path that only begins with an endpoint's letters reaches its application, which
    // has no handler for it and says so in the trace.
    SimRun stray({kBus, "--pid-file", pid_file, "post", "/talkative", "x=1"});
    EXPECT_EQ(stray.finish(), 1) << stray.output();
    EXPECT_EQ(stray.output(), "400\n");

    EXPECT_TRUE(listen.wait_output("/ui/w350/key data=5\n")) << listen.output();
    kill(listen.pid(), SIGTERM);
    EXPECT_EQ(listen.finish(), 0) << listen.output();
    EXPECT_EQ(sim.finish(), 0) << sim.output();
    // The tool's request is in the trace like any application's.
    EXPECT_TRUE(in_order({0, sim.output()}, {"bus     <- /control/w350/light index=0 onoff=1",
                                             "bus     -> 200 answers /control/w350/light"}));
    EXPECT_NE(sim.output().find("mcu     -> MCU_D_LIGHT index 0 on"), std::string::npos);
    EXPECT_NE(sim.output().find("bus     rejected at /talk: path /talkative is not below /talk (answered 400)"),
              std::string::npos)
        << sim.output();
    // Nothing answered at the free endpoint in the simulator's stead.
    EXPECT_EQ(sim.output().find("bus     -> /ui/w350/key"), std::string::npos) << sim.output();
    unlink(path.c_str());

    // Without a simulator the tool says so instead of posting on the host.
    SimRun lost({kBus, "--pid-file", pid_file, "post", "/control/led"});
    EXPECT_EQ(lost.finish(), 2);
    EXPECT_NE(lost.output().find("no simulator is running"), std::string::npos) << lost.output();
}

// An application on this machine takes /ui through the bus relay: the daemon's key
// posts reach it and its answers go back to the daemon; it posts to the terminal's
// /control at this machine's 127.0.0.1:9804. The other endpoints stay emulated.
TEST(Simulator, ApplicationsOnThisMachineThroughTheBusRelay)
{
    vsim::BusPeer ui(9801);  // in this machine's network, outside the sandbox
    ASSERT_TRUE(ui.ok());
    std::string path = temp_path("script.relay");
    ASSERT_TRUE(vsim::write_file(path, "key 5\n"
                                 "expect \"<- /ui on this machine answered\"\n"
                                 "expect \"MCU_LED led 1 on\" 60000\n"
                                 "status\n", 0644));
    SimRun sim({kSim, "--profile", "indoor", "--script", path, "--pid-file", temp_path("pid.relay"), "--relay", "/ui"});
    ASSERT_TRUE(sim.wait_output("ready: the daemon talks to the MCU")) << sim.output();
    vsim::BusMessage key;
    ASSERT_TRUE(ui.wait("/ui/key/mcu", &key, kTimeoutMs)) << sim.output();
    EXPECT_NE(key.body.find("<key>5</key>"), std::string::npos) << key.body;
    SimRun post({kBus, "post", "/control/led", "led=1", "onoff=1"});
    EXPECT_EQ(post.finish(), 0) << post.output();
    EXPECT_EQ(post.output(), "200\n");
    EXPECT_EQ(sim.finish(), 0) << sim.output();
    EXPECT_TRUE(in_order({0, sim.output()}, {"/ui is the application at 127.0.0.1:9801 here",
                                             "relay   -> /ui on this machine: \"POST /ui/key/mcu MSG/1.0\" key=5 onoff=1",
                                             "relay   <- /ui on this machine answered: \"MSG/1.0 200 OK\""}));
    // The post from this machine follows the key's request; the answer may come either side of it.
    EXPECT_TRUE(in_order({0, sim.output()}, {"relay   -> /ui on this machine: \"POST /ui/key/mcu MSG/1.0\" key=5 onoff=1",
                                             "relay   <- from this machine's 127.0.0.1:"}));
    // The daemon's endpoint is watched on its own: its lines come a little later.
    EXPECT_NE(sim.output().find("bus     <- /control/led led=1 onoff=1"), std::string::npos);
    EXPECT_NE(sim.output().find("mcu     -> MCU_LED led 1 on"), std::string::npos);
    EXPECT_NE(sim.output().find("bus applications: /talk /ui (on this machine) /monitor"), std::string::npos);
    EXPECT_EQ(ui.rejects().entries(), std::vector<std::string>());
    unlink(path.c_str());

    // A port that another program holds ends the start with the reason.
    vsim::BusPeer taken(9804);
    ASSERT_TRUE(taken.ok());
    std::string refused_pid_file = temp_path("pid.refused");
    SimRun refused({kSim, "--profile", "indoor", "--relay", "/control", "--pid-file", refused_pid_file});
    EXPECT_EQ(refused.finish(), 2);
    EXPECT_NE(refused.output().find("cannot relay /control from this machine: 127.0.0.1:9804 is taken"),
              std::string::npos)
        << refused.output();
    struct stat st;
    EXPECT_NE(stat(refused_pid_file.c_str(), &st), 0) << "a refused start left its pid file";
}

// On a terminal the bus tool works as it is: here on the host's loopback, at an
// endpoint that nothing else on a development machine uses.
TEST(Simulator, BusToolOnItsOwn)
{
    SimRun listen({kBus, "listen", "/face", "--code", "201"});
    ASSERT_TRUE(listen.wait_output("listening on 127.0.0.1:9861")) << listen.output();
    SimRun post({kBus, "post", "/face/detect", "id=7", "name=a b"});
    EXPECT_EQ(post.finish(), 1) << post.output();  // answered, but not 200
    EXPECT_EQ(post.output(), "201\n");
    SimRun raw({kBus, "post", "/face/raw", "--body", "<params><x>1</x></params>"});
    EXPECT_EQ(raw.finish(), 1) << raw.output();
    EXPECT_TRUE(listen.wait_output("/face/raw x=1\n")) << listen.output();
    EXPECT_NE(listen.output().find("/face/detect id=7 name=\"a b\"\n"), std::string::npos) << listen.output();
    kill(listen.pid(), SIGTERM);
    EXPECT_EQ(listen.finish(), 0);

    // An answer the bus does not allow is shown, not taken.
    {
        vsim::BusPeer face(9861);
        ASSERT_TRUE(face.ok());
        face.set_raw_answer("MSG/1.0 200 Fine\r\n\r\n");
        SimRun bad({kBus, "post", "/face/x"});
        EXPECT_EQ(bad.finish(), 3) << bad.output();
        EXPECT_NE(bad.output().find("malformed answer: the status line \"MSG/1.0 200 Fine\""), std::string::npos)
            << bad.output();
        EXPECT_EQ(bad.output().find("200\n"), std::string::npos) << bad.output();
    }

    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"post", "/nowhere/x"}, "names no bus endpoint"},
        {{"post", "/control/led", "led"}, "\"led\" is not key=value"},
        {{"post", "/control/led", "led=1", "--body", "<params/>"}, "--body takes one text"},
        {{"post", "control/led"}, "post needs a path"},
        {{"listen", "/face", "--count", "0"}, "--count takes a number"},
        {{"frob"}, "usage: vkbus"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kBus};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SimRun run(argv);
        EXPECT_EQ(run.finish(), 2) << c.why;
        EXPECT_NE(run.output().find(c.why), std::string::npos) << run.output();
    }
}

namespace {

// The dissected frames of a session's capture that the filter takes.
std::vector<vtest::Row> dissected(const std::string& capture, const std::string& filter,
                                  std::vector<std::string> fields)
{
    fields.push_back("_ws.expert.message");
    std::vector<vtest::Row> rows;
    EXPECT_TRUE(vtest::tshark_fields(capture, fields, filter, &rows)) << filter;
    return rows;
}

// The words of the trace's first line that holds text, from just after it to the end
// of the line.
std::string after(const Session& s, const std::string& text)
{
    size_t at = s.find(text);
    if (at == std::string::npos)
        return std::string();
    at += text.size();
    return s.trace.substr(at, s.trace.find('\n', at) - at);
}

const char VESKO_FRAMES[] = "vesko_bus || vesko_server || vesko_mcu || vesko_rs485 || vesko_bridge";

// Every frame of a capture is one that the dissectors read, or an SNTP exchange, and
// none of the dissectors' frames is marked.
void every_frame_decoded(const std::string& capture)
{
    EXPECT_EQ(dissected(capture, std::string("!(") + VESKO_FRAMES + " || ntp)", {"frame.number"}).size(), 0u);
    std::vector<vtest::Row> all = dissected(capture, VESKO_FRAMES, {"frame.number"});
    EXPECT_GT(all.size(), 10u);
    for (vtest::Row& r : all)
        EXPECT_EQ(r["_ws.expert.message"], "") << "frame " << r["frame.number"];
    std::string verbose;
    ASSERT_TRUE(vtest::tshark_verbose(capture, &verbose));
    EXPECT_EQ(verbose.find("Lua Error"), std::string::npos);
    EXPECT_EQ(verbose.find("Malformed Packet"), std::string::npos);
}

// The text of the element of an XML file, or an empty text.
std::string element_of(const std::string& path, const std::string& name)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return std::string();
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    size_t at = text.find("<" + name + ">");
    if (at == std::string::npos)
        return std::string();
    at += name.size() + 2;
    return text.substr(at, text.find('<', at) - at);
}

}  // namespace

// A door-station session written to a capture and read back with tshark and the
// dissectors: the MCU's frames, the bus requests both ways, the server's datagrams and
// an elevator command carry the values that the trace shows and the profile holds.
TEST(Simulator, DoorStationSessionCapturedForTshark)
{
    ASSERT_TRUE(vtest::tshark_installed()) << "tshark is missing (scripts/setup installs it)";
    std::string capture = temp_path("door.pcap");
    Session s = script("door",
                       "expect \"server  <- heartbeat answer\" 30000\n"
                       "key 5\n"
                       "expect \"/ui/w350/key data=5\"\n"
                       "post /control/w350/lock onoff=1 index=0\n"
                       "expect \"MCU_D_LOCK2 on\"\n"
                       "server text \"hello there\"\n"
                       "expect \"/apps/center/text\"\n"
                       "post /control/elevator/permit ip=192.168.12.40 elev=0\n"
                       "expect \"an elevator command went to the server\"\n",
                       {"--pcap", capture});
    ASSERT_EQ(s.code, 0) << s.trace;

    std::vector<vtest::Row> key = dissected(capture, "vesko_mcu.name == \"MCU_D_KEY\"",
                                            {"vesko_capture.port", "vesko_capture.direction", "vesko_mcu.key",
                                             "vesko_mcu.key_index"});
    ASSERT_EQ(key.size(), 1u);
    EXPECT_EQ(key[0]["vesko_capture.port"], "/dev/ttyS3");
    EXPECT_EQ(key[0]["vesko_capture.direction"], "0");
    EXPECT_EQ(key[0]["vesko_mcu.key"], "5");
    EXPECT_EQ(key[0]["vesko_mcu.key_index"], "9");
    std::vector<vtest::Row> lock = dissected(capture, "vesko_mcu.name == \"MCU_D_LOCK2\"",
                                             {"vesko_capture.direction", "vesko_mcu.onoff"});
    ASSERT_EQ(lock.size(), 1u);
    EXPECT_EQ(lock[0]["vesko_capture.direction"], "1");
    EXPECT_EQ(lock[0]["vesko_mcu.onoff"], "1");
    EXPECT_FALSE(dissected(capture, "vesko_mcu.name == \"MCU_D_HEART\" && vesko_capture.direction == 0", {}).empty());

    std::vector<vtest::Row> posted = dissected(capture, "vesko_bus.path == \"/ui/w350/key\"",
                                               {"vesko_bus.kind", "vesko_bus.endpoint", "vesko_bus.key",
                                                "vesko_bus.value"});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["vesko_bus.kind"], "request");
    EXPECT_EQ(posted[0]["vesko_bus.endpoint"], "/ui");
    EXPECT_EQ(posted[0]["vesko_bus.key"], "/params/data");
    EXPECT_EQ(posted[0]["vesko_bus.value"], "5");
    std::vector<vtest::Row> taken = dissected(capture, "vesko_bus.path == \"/control/w350/lock\"",
                                              {"vesko_bus.endpoint", "vesko_bus.key", "vesko_bus.value"});
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]["vesko_bus.endpoint"], "/control");
    EXPECT_EQ(taken[0]["vesko_bus.key"], "/params/onoff,/params/index");
    EXPECT_EQ(taken[0]["vesko_bus.value"], "1,0");
    std::vector<vtest::Row> answers = dissected(capture, "vesko_bus.kind == \"answer\" && vesko_bus.endpoint == \"/control\"",
                                                {"vesko_bus.code", "vesko_bus.reason"});
    ASSERT_EQ(answers.size(), 2u);  // the lock and the elevator
    EXPECT_EQ(answers[0]["vesko_bus.code"], "200");
    EXPECT_EQ(answers[0]["vesko_bus.reason"], "OK");

    // "heartbeat: from M00010100000 defence 0 ..." and "interval 30 s, date 2026-..."
    std::string host = after(s, "server  -> heartbeat: from ");
    host = host.substr(0, host.find(' '));
    std::vector<vtest::Row> heartbeats = dissected(capture, "vesko_server.cmd == 4 && vesko_server.type == 1",
                                                   {"vesko_server.cid", "vesko_server.host", "vesko_server.modules",
                                                    "vesko_server.zone"});
    ASSERT_FALSE(heartbeats.empty());
    EXPECT_EQ(heartbeats[0]["vesko_server.cid"], "XXXCID");
    EXPECT_EQ(heartbeats[0]["vesko_server.host"], host);
    EXPECT_EQ(heartbeats[0]["vesko_server.modules"], "1");
    EXPECT_EQ(heartbeats[0]["vesko_server.zone"], "0,0,0,0,0,0,0,0");
    std::string answer = after(s, "server  <- heartbeat answer: interval ");
    std::vector<vtest::Row> acks = dissected(capture, "vesko_server.cmd == 4 && vesko_server.type == 2",
                                             {"vesko_server.timeout", "vesko_server.date"});
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks[0]["vesko_server.timeout"] + " s, date " + acks[0]["vesko_server.date"], answer);
    // "text message 1: seq 1 type 0 "hello there""
    std::string text = after(s, "server  <- text message ");
    std::vector<vtest::Row> texts = dissected(capture, "vesko_server.cmd == 3",
                                              {"vesko_server.type", "vesko_server.seq", "vesko_server.msg.type",
                                               "vesko_server.msg.length", "vesko_server.msg.text"});
    ASSERT_EQ(texts.size(), 2u);  // the message and the terminal's echo
    for (vtest::Row& t : texts) {
        EXPECT_NE(text.find(": seq " + t["vesko_server.seq"] + " type " + t["vesko_server.msg.type"] + " \"" +
                            t["vesko_server.msg.text"] + "\""),
                  std::string::npos)
            << text;
        EXPECT_EQ(t["vesko_server.msg.text"], "hello there");
        EXPECT_EQ(t["vesko_server.msg.length"], "11");
    }
    EXPECT_EQ(texts[0]["vesko_server.type"], "1");
    EXPECT_EQ(texts[1]["vesko_server.type"], "2");

    std::string cfg = std::string(VSIM_SOURCE_DIR) + "/sim/profiles/door/vesko/cfg/sys.xml";
    std::string floor = element_of(cfg, "floor"), family = element_of(cfg, "family");
    ASSERT_FALSE(floor.empty() || family.empty());
    std::vector<vtest::Row> elevator = dissected(capture, "vesko_server.cmd == 171",
                                                 {"ip.dst", "udp.dstport", "vesko_elev.factory", "vesko_elev.function",
                                                  "vesko_elev.floor", "vesko_elev.floor_bcd", "vesko_elev.family"});
    ASSERT_EQ(elevator.size(), 1u);
    EXPECT_EQ(elevator[0]["ip.dst"], "192.168.12.40");
    EXPECT_EQ(elevator[0]["udp.dstport"], "8300");
    EXPECT_EQ(elevator[0]["vesko_elev.factory"], "1");
    EXPECT_EQ(elevator[0]["vesko_elev.function"], "3");
    EXPECT_EQ(elevator[0]["vesko_elev.floor"], floor);
    EXPECT_EQ(elevator[0]["vesko_elev.floor_bcd"], floor);
    EXPECT_EQ(elevator[0]["vesko_elev.family"], family);

    every_frame_decoded(capture);
    unlink(capture.c_str());
}

namespace {

// A capture's frame time ("1765463517.123456000") in microseconds; -1 when there is none.
int64_t epoch_us(const std::string& text)
{
    size_t dot = text.find('.');
    if (text.empty() || dot == std::string::npos)
        return -1;
    std::string frac = (text.substr(dot + 1) + "000000").substr(0, 6);
    return atoll(text.substr(0, dot).c_str()) * 1000000 + atoll(frac.c_str());
}

// The times of the frames that the filter takes, in the capture's order.
std::vector<int64_t> times_of(const std::string& capture, const std::string& filter)
{
    std::vector<int64_t> out;
    for (vtest::Row& r : dissected(capture, filter, {"frame.time_epoch"}))
        out.push_back(epoch_us(r["frame.time_epoch"]));
    return out;
}

// A trace line's stamp of a moment: "13:05:09.120", in local time.
std::string trace_stamp(int64_t us)
{
    time_t sec = time_t(us / 1000000);
    struct tm tm;
    char buf[32] = "";
    if (localtime_r(&sec, &tm))
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, int(us % 1000000 / 1000));
    return buf;
}

// Milliseconds of the day of a moment, in local time.
long day_ms_of(int64_t us)
{
    time_t sec = time_t(us / 1000000);
    struct tm tm;
    if (!localtime_r(&sec, &tm))
        return -1;
    return ((tm.tm_hour * 60L + tm.tm_min) * 60 + tm.tm_sec) * 1000 + long(us % 1000000 / 1000);
}

// Milliseconds of the day of the trace's first line holding text; -1 when none does.
long trace_ms(const Session& s, const std::string& text)
{
    size_t at = s.find(text);
    if (at == std::string::npos)
        return -1;
    size_t start = s.trace.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    int h, m, sec, ms;
    if (sscanf(s.trace.c_str() + start, "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60 + sec) * 1000 + ms;
}

// The difference a - b of two times of the day, across midnight.
long day_diff_ms(long a, long b)
{
    long d = (a - b) % 86400000L;
    if (d > 43200000L)
        d -= 86400000L;
    if (d < -43200000L)
        d += 86400000L;
    return d;
}

}  // namespace

// The commands of a newcomer's first session typed at once after ready, then the clock
// moved an hour (the time service stopped, so that it stays) and the door closed: each
// record of the capture is stamped with its event, not with when the simulator read
// it. The key's frame comes before the post it causes and the lock request before the
// two MCU lock commands; nothing before the clock move carries the moved clock; the
// records are written in time order; and the capture's times are the trace's: the
// same moment for an MCU frame, the kernel's stamps (within a millisecond of rounding)
// for a datagram.
TEST(Simulator, CaptureAndTraceCarryTheMomentsOfTheEvents)
{
    ASSERT_TRUE(vtest::tshark_installed()) << "tshark is missing (scripts/setup installs it)";
    std::string capture = temp_path("moments.pcap");
    Session s = script("door",
                       "key 5\n"
                       "post /control/w350/lock onoff=1 index=0\n"
                       "expect \"MCU_D_LOCK2 on\"\n"
                       "ntp off\n"
                       "clock +3600\n"
                       "post /control/w350/lock onoff=0 index=0\n"
                       "expect \"MCU_D_LOCK2 off\"\n",
                       {"--pcap", capture});
    ASSERT_EQ(s.code, 0) << s.trace;

    std::vector<int64_t> key = times_of(capture, "vesko_mcu.name == \"MCU_D_KEY\"");
    std::vector<int64_t> posted = times_of(capture, "vesko_bus.path == \"/ui/w350/key\" && vesko_bus.kind == \"request\"");
    std::vector<int64_t> lock = times_of(capture, "vesko_bus.path == \"/control/w350/lock\"");
    std::vector<int64_t> mcu_lock = times_of(capture, "vesko_mcu.name == \"MCU_D_LOCK\"");
    std::vector<int64_t> mcu_lock2 = times_of(capture, "vesko_mcu.name == \"MCU_D_LOCK2\"");
    ASSERT_EQ(key.size(), 1u);
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(lock.size(), 2u);
    ASSERT_EQ(mcu_lock.size(), 2u);
    ASSERT_EQ(mcu_lock2.size(), 2u);
    EXPECT_LE(key[0], posted[0]);
    EXPECT_LE(lock[0], mcu_lock[0]);
    EXPECT_LE(mcu_lock[0], mcu_lock2[0]);
    EXPECT_LE(lock[1], mcu_lock[1]);
    EXPECT_LE(mcu_lock[1], mcu_lock2[1]);
    // The door was open before the clock moved on: an hour lies between.
    EXPECT_GE(lock[1] - mcu_lock2[0], int64_t(3600) * 1000000) << s.trace;
    EXPECT_LT(lock[1] - lock[0], int64_t(3600 + 600) * 1000000) << s.trace;

    std::vector<int64_t> all = times_of(capture, "");
    ASSERT_GT(all.size(), 10u);
    for (size_t i = 1; i < all.size(); i++)
        EXPECT_LE(all[i - 1], all[i]) << "frame " << i + 1 << " of " << capture;

    EXPECT_NE(s.find(trace_stamp(key[0]) + " mcu     <- MCU_D_KEY key 5"), std::string::npos)
        << trace_stamp(key[0]) << "\n" << s.trace;
    EXPECT_NE(s.find(trace_stamp(mcu_lock2[0]) + " mcu     -> MCU_D_LOCK2 on"), std::string::npos)
        << trace_stamp(mcu_lock2[0]) << "\n" << s.trace;
    long shown = trace_ms(s, "bus     -> /ui/w350/key data=5");
    ASSERT_GE(shown, 0) << s.trace;
    EXPECT_LE(labs(day_diff_ms(shown, day_ms_of(posted[0]))), 1L) << trace_stamp(posted[0]) << "\n" << s.trace;
    // The trace's stamps too are in the order of the events, whichever source noticed
    // them first (a line read late on a busy machine may be shown a little out of
    // place, never stamped so); what the lock did before the clock moved keeps the
    // time before the move.
    auto stamped_in_order = [&](const std::vector<std::string>& lines) {
        for (size_t i = 1; i < lines.size(); i++) {
            long a = trace_ms(s, lines[i - 1]), b = trace_ms(s, lines[i]);
            EXPECT_TRUE(a >= 0 && b >= 0 && day_diff_ms(b, a) >= 0) << lines[i - 1] << " / " << lines[i] << "\n" << s.trace;
        }
    };
    stamped_in_order({"mcu     <- MCU_D_KEY key 5", "bus     -> /ui/w350/key data=5"});
    stamped_in_order({"bus     <- /control/w350/lock onoff=1", "mcu     -> MCU_D_LOCK on", "mcu     -> MCU_D_LOCK2 on",
                      "bus     <- /control/w350/lock onoff=0", "mcu     -> MCU_D_LOCK off", "mcu     -> MCU_D_LOCK2 off"});
    EXPECT_TRUE(in_order(s, {"script  key 5", "mcu     <- MCU_D_KEY key 5"}));
    long closed = trace_ms(s, "bus     <- /control/w350/lock onoff=0");
    for (const char* before : {"stderr  door: open by /control/w350/lock index 0", "gpio    -> rk/lock = 1",
                               "bus     -> 200 answers /control/w350/lock"}) {
        long at = trace_ms(s, before);
        EXPECT_TRUE(at >= 0 && day_diff_ms(closed, at) >= 3600L * 1000) << before << "\n" << s.trace;
    }
    EXPECT_EQ(s.find("rejected"), std::string::npos) << s.trace;
    unlink(capture.c_str());
}

// The indoor unit's MCU carries the RS485 bus: its frames and the bus's, a board's
// reply with a bad checksum marked in both, and a capture file that cannot be written
// refused before anything starts.
TEST(Simulator, IndoorUnitSessionCapturedForTshark)
{
    ASSERT_TRUE(vtest::tshark_installed()) << "tshark is missing (scripts/setup installs it)";
    std::string capture = temp_path("indoor.pcap");
    Session s = script("indoor", "expect \"<- MCU_SYS kind 2\" 30000\n"
                                 "clock +11\n"
                                 "expect \"__slaves: 1 exist.\" 15000\n"
                                 "board 0 corrupt 1\n"
                                 "post /control/slaves/ringing\n"
                                 "expect \"CMD_RING board 0: done (bad checksum)\"\n"
                                 "expect \"<- CMD_RING board 1: done\"\n",
                       {"--pcap", capture});
    ASSERT_EQ(s.code, 0) << s.trace;

    std::vector<vtest::Row> kind = dissected(capture, "vesko_mcu.name == \"MCU_SYS\" && vesko_capture.direction == 0",
                                             {"vesko_mcu.variant", "vesko_mcu.kind"});
    ASSERT_FALSE(kind.empty());
    EXPECT_EQ(kind[0]["vesko_mcu.variant"], "standard");
    EXPECT_EQ(kind[0]["vesko_mcu.kind"], "2");

    // Each ring request and its reply on the bus, and in the MCU's frames that carry them.
    for (const char* port : {"rs485", "/dev/ttyS3"}) {
        std::vector<vtest::Row> ring =
            dissected(capture, "vesko_rs485.command == 5 && vesko_capture.port == \"" + std::string(port) + "\"",
                      {"vesko_capture.direction", "vesko_rs485.address", "vesko_rs485.direction"});
        ASSERT_GE(ring.size(), 4u) << port;
        EXPECT_EQ(ring[0]["vesko_capture.direction"] + ring[0]["vesko_rs485.address"] + ring[0]["vesko_rs485.direction"],
                  "100") << port;
        EXPECT_EQ(ring[1]["vesko_capture.direction"] + ring[1]["vesko_rs485.address"] + ring[1]["vesko_rs485.direction"],
                  "001") << port;
        EXPECT_NE(ring[1]["_ws.expert.message"].find("Checksum does not match"), std::string::npos) << port;
        // The daemon asks again as it sees fit; board 1's reply comes last, whole.
        vtest::Row& last = ring.back();
        EXPECT_EQ(last["vesko_capture.direction"] + last["vesko_rs485.address"] + last["vesko_rs485.direction"], "011")
            << port;
        EXPECT_EQ(last["_ws.expert.message"], "") << port;
    }
    std::vector<vtest::Row> marked = dissected(capture, "_ws.expert", {"vesko_rs485.command"});
    EXPECT_EQ(marked.size(), 2u);  // the corrupt reply on the bus and in its MCU frame

    // Every frame is still one that the dissectors read.
    EXPECT_EQ(dissected(capture, std::string("!(") + VESKO_FRAMES + " || ntp)", {"frame.number"}).size(), 0u);
    unlink(capture.c_str());

    Session refused = script("indoor", "quit\n", {"--pcap", "/nonexistent/dir/x.pcap"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.find("vesko-sim: cannot write /nonexistent/dir/x.pcap"), std::string::npos) << refused.trace;
}

// A session captured by the simulator plays again into a fresh simulated terminal with
// every answer as captured; a capture taken on a terminal (tcpdump -i any) whose
// answers are not today's has each difference named, and a capture that cannot be
// read is refused before anything starts.
TEST(Simulator, ReplayOfCapturedSessions)
{
    std::string capture = temp_path("recorded.pcap");
    Session recorded = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                                      "server text \"hello there\"\n"
                                      "expect \"/apps/center/text\"\n"
                                      "post /control/w350/lock onoff=1 index=0\n"
                                      "expect \"MCU_D_LOCK2 on\"\n"
                                      "server card add 9876543 1-2-3-4\n"
                                      "expect \"/ui/center/card2\"\n",
                              {"--pcap", capture});
    ASSERT_EQ(recorded.code, 0) << recorded.trace;
    Session again = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                                   "replay\n",
                           {"--replay", capture});
    EXPECT_EQ(again.code, 0) << again.trace;
    EXPECT_TRUE(in_order(again, {"replay  step 1/3 text message 1 from the server: answered as captured",
                                 "replay  step 2/3 /control/w350/lock: answered as captured",
                                 "replay  step 3/3 card addition from the server: answered as captured",
                                 "replay  3 steps, 3 as captured, 0 differ"}));
    EXPECT_TRUE(in_order(again, {"script  replay", "bus     -> /apps/center/text type=0 data=\"hello there\"",
                                 "bus     -> /ui/center/card2 c0/d=9876543"}));
    unlink(capture.c_str());

    // A terminal at 10.1.2.3 with its server at 10.1.2.4: a heartbeat, a text message
    // whose captured echo differs at one byte, a request to /control/led answered 400
    // (today's daemon answers 200; the loopback capture holds the request twice, sent
    // and received), and one whose answer the capture lacks.
    const char* terminal = "10.1.2.3";
    const char* server = "10.1.2.4";
    const int port = vsim::server::PORT;
    const size_t changed = 40;
    std::vector<uint8_t> heartbeat = vsim::ServerEmu::header(vsim::server::HEARTBEAT, vsim::server::REQUEST, "M1");
    heartbeat.resize(vsim::server::PACKET);
    std::vector<uint8_t> text = vsim::ServerEmu::text_packet(0, 7, "captured");
    std::vector<uint8_t> echo = text;
    echo[offsetof(vsim::server::Header, type)] = vsim::server::ANSWER;
    echo[changed] ^= 0x20;
    std::string led = vsim::bus::request("/control/led", "<params><led>1</led><onoff>1</onoff></params>");
    std::vector<uint8_t> request(led.begin(), led.end());
    std::string old = vsim::bus::answer(400, "");
    std::vector<uint8_t> answer(old.begin(), old.end());
    const unsigned HOST = 0, OUTGOING = 4, ETHER = 1, LOOPBACK = 772;
    struct Record {
        int64_t us;
        std::vector<uint8_t> bytes;
    } records[] = {
        {0, vtest::cooked_udp(OUTGOING, ETHER, terminal, port, server, port, heartbeat)},
        {20000, vtest::cooked_udp(HOST, ETHER, server, port, terminal, port, text)},
        {21000, vtest::cooked_udp(OUTGOING, ETHER, terminal, port, server, port, echo)},
        {400000, vtest::cooked_udp(OUTGOING, LOOPBACK, "127.0.0.1", 41000, "127.0.0.1", 9804, request)},
        {400000, vtest::cooked_udp(HOST, LOOPBACK, "127.0.0.1", 41000, "127.0.0.1", 9804, request)},
        {401000, vtest::cooked_udp(HOST, LOOPBACK, "127.0.0.1", 9804, "127.0.0.1", 41000, answer)},
        {600000, vtest::cooked_udp(HOST, LOOPBACK, "127.0.0.1", 41001, "127.0.0.1", 9804, request)},
    };
    std::string field = temp_path("field.pcap");
    pcap_t* dead = pcap_open_dead(DLT_LINUX_SLL, 65535);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dump = pcap_dump_open(dead, field.c_str());
    ASSERT_NE(dump, nullptr) << pcap_geterr(dead);
    for (const Record& r : records) {
        pcap_pkthdr h;
        h.ts.tv_sec = time_t(1765000000 + r.us / 1000000);
        h.ts.tv_usec = suseconds_t(r.us % 1000000);
        h.caplen = h.len = uint32_t(r.bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(dump), &h, r.bytes.data());
    }
    pcap_dump_close(dump);
    pcap_close(dead);
    Session differ = script("door", "expect \"server  <- heartbeat answer\" 30000\n"
                                    "replay\n",
                            {"--replay", field});
    EXPECT_EQ(differ.code, 1) << differ.trace;
    EXPECT_TRUE(in_order(differ, {"replay  step 1/3 text message 7 from the server differs: captured 512 bytes, now "
                                  "512; first difference at byte " + std::to_string(changed),
                                  "replay  step 2/3 /control/led differs: captured \"MSG/1.0 400 OK\", now "
                                  "\"MSG/1.0 200 OK\"",
                                  "replay  step 3/3 /control/led differs: the capture holds no answer, now "
                                  "\"MSG/1.0 200 OK\"",
                                  "replay  3 steps, 0 as captured, 3 differ", "failed: replay"}));
    unlink(field.c_str());

    Session none = script("door", "replay\n");
    EXPECT_EQ(none.code, 1) << none.trace;
    EXPECT_NE(none.find("no capture to replay: start the simulator with --replay FILE"), std::string::npos)
        << none.trace;
    std::string bogus = temp_path("bogus.pcap");
    ASSERT_TRUE(vsim::write_file(bogus, "not a capture", 0644));
    Session refused = script("door", "replay\n", {"--replay", bogus});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.find("vesko-sim: cannot replay " + bogus), std::string::npos) << refused.trace;
    unlink(bogus.c_str());
}
