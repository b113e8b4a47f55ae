// The modem's AT channel in process: sys_at polls an emulated modem on a pty in the
// sandbox and publishes what it heard in the radio status file; the answer evaluation
// on its own with the answers a modem or a broken line may give.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ModemAtEmu.h"
#include "ModemAtProto.h"
#include "Posix.h"
#include "__sys_at.h"
#include "dxml.h"
#include "sys_net_link.h"
#include "vsim_test.h"

namespace wire = vsim::modem;
using vsim::ModemAtEmu;
using Lines = std::vector<std::string>;

namespace {

const char kPort[] = "/dev/ttyUSB1";

// The radio status file as a reader sees it.
struct Radio {
    bool present = false;
    int cpin = -1;
    int rssi = -1;
    std::string imei, imsi, number;
};

// An empty text is an empty element: every element must stand in the file.
Radio radio()
{
    Radio r;
    dxml x;
    std::string text;
    vsim::read_file(SYS_NET_RADIO_FILE, &text);
    r.present = x.loadFile(SYS_NET_RADIO_FILE);
    for (const char* tag : {"<cpin", "<rssi", "<imei", "<imsi", "<number"})
        r.present = r.present && text.find(tag) != std::string::npos;
    r.cpin = x.getInt("/sys/cpin", -1);
    r.rssi = x.getInt("/sys/rssi", -1);
    r.imei = x.getText("/sys/imei", "");
    r.imsi = x.getText("/sys/imsi", "");
    r.number = x.getText("/sys/number", "");
    return r;
}

const Lines kPoll = {wire::kEchoOff, wire::kSimState, wire::kImei,  wire::kImsi,
                     wire::kPhonebookWrite, wire::kOwnNumber, wire::kSignal};

}  // namespace

// A whole poll: the commands in their order, each answer evaluated, the file written
// whole with mode 0777; the port closed after it. The modem starts with echo on, so
// the answers after ATE0 come without it.
TEST(SysAt, PollPublishesEachAnswer)
{
    struct Case {
        bool sim_ready;
        int rssi;
        const char* error;  // a command answering ERROR
        int cpin, want_rssi;
        const char* imsi;
        const char* number;
    };
    const Case cases[] = {
        {true, 23, nullptr, 1, 23, "262011234567890", "+4915112345678"},
        {false, 7, nullptr, 0, 7, "", ""},
        {true, 31, wire::kSignal, 1, 99, "262011234567890", "+4915112345678"},
        {true, 0, wire::kOwnNumber, 1, 0, "262011234567890", ""},
        {true, 99, wire::kSimState, 0, 99, "262011234567890", "+4915112345678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sim_ready ? "ready" : "pin") + " rssi " + std::to_string(c.rssi));
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            ModemAtEmu modem(sb, kPort);
            ASSERT_TRUE(modem.ok());
            modem.set_sim_ready(c.sim_ready);
            modem.set_rssi(c.rssi);
            if (c.error != nullptr)
                modem.set_error(c.error, true);
            __sys_at at;
            at.process();
            EXPECT_EQ(modem.commands(), kPoll);
            EXPECT_EQ(at.m_tty, -1);
            Radio r = radio();
            ASSERT_TRUE(r.present);
            EXPECT_EQ(r.cpin, c.cpin);
            EXPECT_EQ(r.rssi, c.want_rssi);
            EXPECT_EQ(r.imei, "867530912345678");
            EXPECT_EQ(r.imsi, c.imsi);
            EXPECT_EQ(r.number, c.number);
            struct stat st;
            ASSERT_EQ(stat(SYS_NET_RADIO_FILE, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0777u);
            EXPECT_TRUE(vsim_nothing_rejected(modem.rejects()));
        });
    }
}

// The port's line: 115200 baud, 8 bits, receiver on, modem lines ignored, raw, reads
// returning at once.
TEST(SysAt, PortSettings)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ModemAtEmu modem(sb, kPort);
        ASSERT_TRUE(modem.ok());
        __sys_at at;
        ASSERT_EQ(at.open(), 0);
        termios t;
        ASSERT_EQ(tcgetattr(at.m_tty, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
        EXPECT_TRUE((t.c_cflag & CREAD) && (t.c_cflag & CLOCAL));
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(fcntl(at.m_tty, F_GETFL) & O_NONBLOCK, 0);
        at.close();
        EXPECT_EQ(at.m_tty, -1);
        EXPECT_EQ(modem.commands(), Lines{wire::kEchoOff});
    });
}

// Without the port the file holds the initial values until a poll succeeds, then the
// last poll's values whenever the port is gone again.
TEST(SysAt, MissingPortKeepsValues)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        __sys_at at;
        testing::internal::CaptureStderr();
        at.process();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "__sys_at::open /dev/ttyUSB1 error.\n");
        Radio r = radio();
        ASSERT_TRUE(r.present);
        EXPECT_EQ(r.cpin, 0);
        EXPECT_EQ(r.rssi, 0);
        EXPECT_EQ(r.imei + r.imsi + r.number, "");

        ModemAtEmu modem(sb, "/dev/ttyUSB2");
        ASSERT_TRUE(modem.ok());
        modem.set_rssi(17);
        at.set_device("/dev/ttyUSB2");
        at.process();
        EXPECT_EQ(radio().rssi, 17);
        at.set_device("/dev/ttyUSB7");
        at.process();
        r = radio();
        EXPECT_EQ(r.cpin, 1);
        EXPECT_EQ(r.rssi, 17);
        EXPECT_EQ(r.imei, "867530912345678");
        EXPECT_EQ(r.number, "+4915112345678");
    });
}

// An answer is judged on what one read brings: an answer in two pieces lacks its OK
// (reset value), lines the modem adds in the same read do not matter, a silent modem
// leaves the reset values after a second's wait.
TEST(SysAt, AnswersInPiecesUnsolicitedAndSilence)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ModemAtEmu modem(sb, kPort);
        ASSERT_TRUE(modem.ok());
        modem.set_rssi(12);
        __sys_at at;
        ASSERT_EQ(at.open(), 0);
        at.CSQ();
        EXPECT_EQ(at.m_rssi, 12);

        modem.set_unsolicited(wire::framed("+CREG: 1"));
        at.CSQ();
        EXPECT_EQ(at.m_rssi, 12);
        modem.set_unsolicited("");

        modem.set_pieces(true);
        at.CSQ();
        EXPECT_EQ(at.m_rssi, 99);
        char rest[AT_ANSWER_SIZE];
        ASSERT_GT(at.rx(rest, sizeof(rest)), 0);
        EXPECT_NE(strstr(rest, "OK"), nullptr) << "the second piece: " << rest;
        modem.set_pieces(false);
        at.CGSN();
        EXPECT_EQ(at.m_imei, "867530912345678");

        modem.set_silent(true);
        at.CGSN();
        EXPECT_EQ(at.m_imei, "");
        at.close();
        EXPECT_TRUE(vsim_nothing_rejected(modem.rejects()));
    });
}

// The hang-up opens the port, sends ATH and closes it again; without a port it does
// nothing.
TEST(SysAt, HangUp)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        __sys_at at;
        testing::internal::CaptureStderr();
        at.ATH();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(sb.exists(SYS_NET_RADIO_FILE));
        ModemAtEmu modem(sb, kPort);
        ASSERT_TRUE(modem.ok());
        at.ATH();
        EXPECT_EQ(modem.commands(), (Lines{wire::kEchoOff, wire::kHangUp}));
        EXPECT_EQ(at.m_tty, -1);
        EXPECT_TRUE(vsim_nothing_rejected(modem.rejects()));
    });
}

// A hang-up from another thread during a poll waits for the poll's end: the commands
// never mix, and the poll keeps its port to the last query. The modem is silent, so
// the poll takes a second per command.
TEST(SysAt, HangUpDuringPollWaits)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ModemAtEmu modem(sb, kPort);
        ASSERT_TRUE(modem.ok());
        modem.set_silent(true);
        __sys_at at;
        std::thread poll([&] { at.process(); });
        ASSERT_TRUE(modem.wait_commands(1, 5000));
        at.ATH();
        poll.join();
        Lines want = kPoll;
        want.push_back(wire::kEchoOff);
        want.push_back(wire::kHangUp);
        EXPECT_EQ(modem.commands(), want);
        EXPECT_EQ(at.m_tty, -1);
    });
}

// Whatever bytes the line brings, each answer is evaluated safely: no OK means no
// value; the number is the second field's text between its quotes (or what stands
// there when quotes are missing); the signal only as a decimal number in int's range.
TEST(SysAt, AnswerEvaluation)
{
    const std::string longline(3000, 'x');
    struct Case {
        std::string answer;
        int cpin;
        const char* word;
        const char* number;
        int rssi;
    };
    const Case cases[] = {
        {"\r\n+CPIN: READY\r\n\r\nOK\r\n", 1, "+CPIN:", "", 99},
        {"\r\n+cpin: ready\r\n\r\nok\r\n", 1, "+cpin:", "", 99},
        {"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", 0, "+CPIN:", "", 99},
        {"\r\n+CPIN: READY\r\n", 0, "", "", 99},
        {"\r\n+CNUM: \"\",\"+4915112345678\",145\r\n\r\nOK\r\n", 0, "+CNUM:", "+4915112345678", 99},
        {"\r\n+CNUM: ,4915112345678,145\r\n\r\nOK\r\n", 0, "+CNUM:", "91511234567", 99},
        {"\r\n+CNUM: \"\",\"\",145\r\n\r\nOK\r\n", 0, "+CNUM:", "", 99},
        {"\r\n+CNUM: ,,\r\n\r\nOK\r\n", 0, "+CNUM:", "", 99},
        {"\r\n+CNUM: \"\",\"+49151\r\n\r\nOK\r\n", 0, "+CNUM:", "", 99},
        {"\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 0, "+CSQ:", "", 23},
        {"\r\n+CSQ: 23,99\r\n\r\nERROR\r\n", 0, "", "", 99},
        {"\r\n+CSQ: ,99\r\n\r\nOK\r\n", 0, "+CSQ:", "", 99},
        {"\r\n+CSQ: 99999999999999999999\r\nOK\r\n", 0, "+CSQ:", "", 99},
        {"\r\n+CSQ:23,99\r\nOK\r\n", 0, "+CSQ:23,99", "", 99},
        {"\r\n867530912345678\r\n\r\nOK\r\n", 0, "867530912345678", "", 99},
        {"\r\nOK\r\n", 0, "OK", "", 99},
        {"", 0, "", "", 99},
        {longline + "\r\nOK\r\n", 0, longline.c_str(), "", 99},
        {std::string("\xff\x01\x80READY,\"1\",\r\n\xfeOK", 18), 1, "\xff\x01\x80READY,\"1\",", "1", 99},
        {std::string("\r\n+CSQ: 5\0OK\r\n", 14), 0, "", "", 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wire::shown(c.answer));
        EXPECT_EQ(__sys_at::cpin_of(c.answer.c_str()), c.cpin);
        EXPECT_EQ(__sys_at::word_of(c.answer.c_str()), c.word);
        EXPECT_EQ(__sys_at::number_of(c.answer.c_str()), c.number);
        EXPECT_EQ(__sys_at::rssi_of(c.answer.c_str()), c.rssi);
    }
}

// An answer longer than the buffer fills it without overrunning it and is judged on
// what one read brought: its OK lies beyond.
TEST(SysAt, OverLongAnswer)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ModemAtEmu modem(sb, kPort);
        ASSERT_TRUE(modem.ok());
        const std::string imsi(500, '5');
        modem.set_reply(wire::kImsi, wire::framed(imsi) + wire::framed(wire::kOk));
        modem.set_reply(wire::kImei, wire::framed(std::string(AT_ANSWER_SIZE + 500, '7')) + wire::framed(wire::kOk));
        __sys_at at;
        ASSERT_EQ(at.open(), 0);
        at.CIMI();
        EXPECT_EQ(at.m_imsi, imsi);
        at.CGSN();
        EXPECT_EQ(at.m_imei, "");
        at.close();
        EXPECT_TRUE(vsim_nothing_rejected(modem.rejects()));
    });
}
