// The MCU's reports through the real daemon to the bus applications that listen for
// them: every event to its path with its keys in order, the alarm-input destinations,
// the restart, the keypad table, and input that must be ignored safely.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "BusPeer.h"
#include "McuTest.h"
#include "dmsg.h"
#include "vsim_test.h"

using mcutest::Bytes;
using mcutest::Fields;
using vsim::BusMessage;
using vsim::BusPeer;
using vsim::McuEmu;
using vsim::McuFrame;
using namespace vsim::mcu;

namespace {

// Bus ports the peers listen on: the user interface, the security application and the external-IO
// application. Each test binds a BusPeer to every port it expects messages on, or to all of them
// when it must show that one stayed quiet.
const int kUi = 9801, kSecurity = 9830, kExApp = 9850;

// Brings up the daemon against an emulated MCU on /dev/ttyS3. The door-station setup and the
// emulator are both made before the daemon starts, so the daemon sees them from its first read.
// The emulator is stored before any assertion, so a caller that goes on after a failed boot still
// holds one.
void boot(vsim::Sandbox& sb, bool w350, std::unique_ptr<McuEmu>* mcu)
{
    if (w350)
        mcutest::make_door_station(sb);
    mcu->reset(new McuEmu(sb.serial("/dev/ttyS3"), "/dev/ttyS3", w350));
    // A result of zero or less counts as a daemon that did not start.
    ASSERT_GT(sb.start_daemon(), 0);
    // Connected: the standard variant asks for the kind, the w350 one answers a heartbeat.
    if (w350)
        ASSERT_TRUE((*mcu)->wait_frame(MCU_D_HEART, 10000));
    else
        ASSERT_TRUE((*mcu)->wait_frame(MCU_SYS, 10000));
}

// One row of expect_events: the name for the failure trace, the action that makes the emulator
// send (false when it could not), the port that picks the peer, and the path and the keys expected
// in order.
struct Event {
    const char* name;
    std::function<bool(McuEmu&)> send;
    int port;
    const char* path;
    Fields fields;
};

// Sends each event and checks the one message it posts, keys in order.
void expect_events(McuEmu& mcu, std::map<int, BusPeer*>& peers, const std::vector<Event>& events)
{
    // Each event is checked on its own. The peer's message count is read before sending, so a
    // message left over from an earlier event cannot satisfy the wait.
    for (const Event& e : events) {
        SCOPED_TRACE(e.name);
        // at rather than []: a port missing from the map throws instead of adding a null peer.
        BusPeer& peer = *peers.at(e.port);
        size_t from = peer.messages().size();
        ASSERT_TRUE(e.send(mcu));
        BusMessage m;
        ASSERT_TRUE(peer.wait(e.path, &m, 3000, from));
        EXPECT_EQ(m.method, "POST");
        EXPECT_EQ(mcutest::fields(m.body), e.fields) << m.body;
        // Exactly one new message: a duplicate post, or an extra one on the same peer, fails here.
        EXPECT_EQ(peer.messages().size(), from + 1);
        EXPECT_TRUE(vsim_nothing_rejected(peer.rejects()));
    }
}

}  // namespace

// The standard link: key frames and key helpers go to the user interface, input reports to the
// security application.
TEST(McuEvent, StandardEvents)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi), security(kSecurity);
        ASSERT_TRUE(ui.ok() && security.ok());
        std::map<int, BusPeer*> peers = {{kUi, &ui}, {kSecurity, &security}};
        std::unique_ptr<McuEmu> mcu;
        boot(sb, false, &mcu);
        // The first row is a key frame given byte for byte, 7 bytes long with 0x07 in its second
        // byte. The others use the emulator's helpers. 0x1234 shows as 4660, and 0xFFFF as 65535
        // rather than -1, so the ADC value is read unsigned.
        std::vector<Event> events = {
            {"key frame as written", [](McuEmu& m) { return m.send_raw({SYNC, 0x07, 0x00, MCU_KEY, 0x05, 0x01, 0xA6}); },
             kUi, "/ui/key/mcu", {{"key", "5"}, {"onoff", "1"}}},
            {"key released", [](McuEmu& m) { return m.release_key(5); }, kUi, "/ui/key/mcu",
             {{"key", "5"}, {"onoff", "0"}}},
            {"key 255", [](McuEmu& m) { return m.press_key(255); }, kUi, "/ui/key/mcu",
             {{"key", "255"}, {"onoff", "1"}}},
            {"adc", [](McuEmu& m) { return m.send_adc(0x1234); }, kUi, "/ui/mcu/adc", {{"data", "4660"}}},
            {"adc unsigned", [](McuEmu& m) { return m.send_adc(0xFFFF); }, kUi, "/ui/mcu/adc", {{"data", "65535"}}},
            {"extended input", [](McuEmu& m) { return m.send_eio(3, 200); }, kUi, "/ui/mcu/eio",
             {{"io", "3"}, {"data", "200"}}},
            {"four inputs", [](McuEmu& m) { return m.set_inputs({0, 1, 16, 2}); }, kSecurity, "/security/io",
             {{"mcu", "1"}, {"io0", "0"}, {"io1", "1"}, {"io2", "16"}, {"io3", "2"}}},
            {"eight inputs", [](McuEmu& m) { return m.set_inputs({1, 1, 1, 1, 0, 0, 0, 255}); }, kSecurity,
             "/security/io",
             {{"mcu", "1"}, {"io0", "1"}, {"io1", "1"}, {"io2", "1"}, {"io3", "1"}, {"io4", "0"},
              {"io5", "0"}, {"io6", "0"}, {"io7", "255"}}},
        };
        expect_events(*mcu, peers, events);
        // Waited for after the events, with its own longer timeout, on the daemon's standard
        // output.
        EXPECT_TRUE(sb.wait_stdout("sys_mcu: 0\n", 10000));
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}

// The w350 link: every report goes to the user interface under /ui/w350. 40000 is above 32767, so
// a signed 16-bit reading of the ADC would fail the row.
TEST(McuEvent, DoorStationEvents)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        std::map<int, BusPeer*> peers = {{kUi, &ui}};
        std::unique_ptr<McuEmu> mcu;
        boot(sb, true, &mcu);
        std::vector<Event> events = {
            {"exit button", [](McuEmu& m) { return m.press_exit(1); }, kUi, "/ui/w350/btn",
             {{"btn", "0"}, {"data", "1"}}},
            {"door sensor", [](McuEmu& m) { return m.send_sensor(0); }, kUi, "/ui/w350/btn",
             {{"btn", "1"}, {"data", "0"}}},
            {"emergency call", [](McuEmu& m) { return m.press_ecall(1); }, kUi, "/ui/w350/btn",
             {{"btn", "2"}, {"data", "1"}}},
            {"call key", [](McuEmu& m) { return m.press_call(3); }, kUi, "/ui/w350/keyCall", {{"data", "3"}}},
            {"analogue key", [](McuEmu& m) { return m.press_akey(2, 1); }, kUi, "/ui/w350/ekey",
             {{"io", "2"}, {"data", "1"}}},
            {"adc", [](McuEmu& m) { return m.send_adc(1023); }, kUi, "/ui/w350/adc", {{"data", "1023"}}},
            {"adc unsigned", [](McuEmu& m) { return m.send_adc(40000); }, kUi, "/ui/w350/adc", {{"data", "40000"}}},
            {"extended input", [](McuEmu& m) { return m.send_eio(1, 0); }, kUi, "/ui/w350/eio",
             {{"io", "1"}, {"data", "0"}}},
        };
        expect_events(*mcu, peers, events);

        // The IR report is checked apart from the table: its message has a body that is present
        // but empty. has_body tells that apart from a message with no body.
        size_t from = ui.messages().size();
        ASSERT_TRUE(mcu->send_ir_detect());
        BusMessage m;
        ASSERT_TRUE(ui.wait("/ui/ir/detect", &m, 3000, from));
        EXPECT_TRUE(m.has_body);
        EXPECT_EQ(m.body, "");
        EXPECT_TRUE(sb.wait_stderr("ir detect.......\n", 2000));
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// The keypad: the index is the position in "ABCD147*2580369#".
TEST(McuEvent, DoorStationKeyTable)
{
    // Each of the 16 key indexes must post the table's character: index 4 posts "1", 7 posts "*"
    // and 15 posts "#".
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        std::unique_ptr<McuEmu> mcu;
        boot(sb, true, &mcu);
        const char table[] = "ABCD147*2580369#";
        for (int i = 0; i < 16; i++) {
            SCOPED_TRACE(i);
            size_t from = ui.messages().size();
            ASSERT_TRUE(mcu->press_key(i));
            BusMessage m;
            ASSERT_TRUE(ui.wait("/ui/w350/key", &m, 3000, from));
            EXPECT_EQ(mcutest::fields(m.body), Fields({{"data", std::string(1, table[i])}}));
        }
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// The alarm inputs go to the centre's user interface, the external-IO application or
// the security application, in that order of precedence.
TEST(McuEvent, AlarmInputDestination)
{
    // qding and eio decide which settings files are written before boot. The expected port and
    // path show precedence: qding wins whether or not eio is set.
    struct {
        const char* name;
        bool qding, eio;
        int port;
        const char* path;
    } rows[] = {
        {"plain", false, false, kSecurity, "/security/io"},
        {"external IO", false, true, kExApp, "/exApp/io"},
        {"qding", true, false, kUi, "/ui/security/io"},
        {"qding and external IO", true, true, kUi, "/ui/security/io"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // One sandbox per row, so one row's settings files never reach the next. The lambda
        // captures the row by reference, which holds because vsim_run returns before the loop
        // moves on.
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            // Written before boot starts the daemon.
            if (r.qding)
                sb.write("/vesko/bin/special.xml", "<sys><qding>1</qding></sys>\n");
            if (r.eio)
                sb.write("/vesko/bin/eMode.xml", "<sys><io>1</io></sys>\n");
            BusPeer ui(kUi), security(kSecurity), exapp(kExApp);
            ASSERT_TRUE(ui.ok() && security.ok() && exapp.ok());
            std::unique_ptr<McuEmu> mcu;
            boot(sb, false, &mcu);
            // Two inputs, so the message carries io0 and io1 only.
            ASSERT_TRUE(mcu->set_inputs({1, 0}));
            std::map<int, BusPeer*> peers = {{kUi, &ui}, {kSecurity, &security}, {kExApp, &exapp}};
            BusMessage m;
            ASSERT_TRUE(peers[r.port]->wait(r.path, &m, 3000));
            EXPECT_EQ(mcutest::fields(m.body), Fields({{"mcu", "1"}, {"io0", "1"}, {"io1", "0"}}));
            // Only there: the other endpoints saw no input message.
            for (auto& p : peers)
                for (const BusMessage& other : p.second->messages())
                    EXPECT_TRUE(other.path == r.path) << other.path;
            EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
            for (auto& p : peers)
                EXPECT_TRUE(vsim_nothing_rejected(p.second->rejects()));
        });
    }
}

// A restart report: the message, then the stored RS485 mode and, after the variant's
// pause, the line settings.
TEST(McuEvent, RestartResendsRs485Settings)
{
    // The least pause expected between the RS485 mode frame and the line frame after a restart: 40
    // ms on the standard link, 100 ms on the w350 one.
    struct {
        bool w350;
        int64_t gap_us;
    } rows[] = {{false, 40000}, {true, 100000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.w350 ? "w350" : "standard");
        vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
            std::unique_ptr<McuEmu> mcu;
            boot(sb, r.w350, &mcu);
            // The 3 matches the three restart messages awaited below. The bounds come to 20000 µs
            // for the standard link and 80000 µs for w350, so a 40 ms pause read on time does not
            // pass as the w350's.
            McuFrame mode, line;
            // The emulator stamps a frame when it reads it: 20 ms of the pause are margin for
            // a late read, and still tell the variants' pauses apart.
            EXPECT_GE(mcutest::widest_restart_gap(*mcu, 3, &mode, &line), r.gap_us - 20000);
            // The expected frames are built with the variant's sync byte and compared as hex, so a
            // failure prints readable bytes.
            uint8_t sync = sync_of(r.w350);
            // The defaults: mode 1, line payload {0, 3}. The outputs below show the two line bytes
            // land as rs485_pb and rs485_br.
            EXPECT_EQ(mcutest::hex(mode.raw), mcutest::hex(frame(sync, MCU_RS485_M, {1})));
            EXPECT_EQ(mcutest::hex(line.raw), mcutest::hex(frame(sync, MCU_RS485_C, {0, 3})));
            EXPECT_TRUE(vsim::wait_until(
                [&] { return mcutest::count_text(sb.daemon_stderr(), "MCU system reboot.......\n") == 3; }, 2000));
            vsim::McuOutputs o = mcu->outputs();
            EXPECT_EQ(o.rs485_m, 1);
            EXPECT_EQ(o.rs485_pb, 0);
            EXPECT_EQ(o.rs485_br, 3);
            EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        });
    }
}

// Frames too short for their code, key indexes beyond the keypad, codes whose work
// belongs to devices not on this link, and lengths no buffer can hold: no message,
// no overrun, and the next key still arrives.
TEST(McuEvent, DoorStationBadInput)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi);
        ASSERT_TRUE(ui.ok());
        std::unique_ptr<McuEmu> mcu;
        boot(sb, true, &mcu);

        // Presses the key up to five times, waiting 800 ms for each, so a press that posts nothing
        // does not fail by itself. The first key message after the press decides: it must carry
        // the expected character.
        auto probe = [&](int index, const char* key) {
            for (int i = 0; i < 5; i++) {
                size_t from = ui.messages().size();
                mcu->press_key(index);
                BusMessage m;
                if (ui.wait("/ui/w350/key", &m, 800, from))
                    return mcutest::fields(m.body) == Fields({{"data", key}});
            }
            return false;
        };
        struct {
            const char* name;
            int code;
            Bytes payload;
        } frames[] = {
            {"key index 16", MCU_D_KEY, {16}},
            {"key index 255", MCU_D_KEY, {255}},
            {"key without index", MCU_D_KEY, {}},
            {"exit without value", MCU_D_EXIT, {}},
            {"sensor without value", MCU_D_SENSOR, {}},
            {"call without value", MCU_D_CALL, {}},
            {"analogue key short", MCU_D_AKEY, {1}},
            {"emergency short", MCU_D_ECALL, {}},
            {"adc short", MCU_D_ADC, {1}},
            {"input short", MCU_D_EIO, {1}},
            {"version short", MCU_D_VERSION, {1, 2}},
            {"IR reading", MCU_D_IR2, {1, 0}},
            {"RS485 bytes", MCU_D_RS485_RW, {1, 2, 3}},
            {"LCD", MCU_D_LCD, {1}},
            {"EEPROM reply", MCU_D_EE_RD, {1, 2}},
        };
        for (const auto& f : frames) {
            SCOPED_TRACE(f.name);
            ASSERT_TRUE(mcu->send_event(f.code, f.payload));
            // Index 11 is "0" in the keypad table.
            EXPECT_TRUE(probe(11, "0"));
        }
        // A frame longer than the decoder's 2048 bytes, and one shorter than a header.
        Bytes huge = frame(D_SYNC, MCU_D_RS485_RW, Bytes(2044, 0x11));
        ASSERT_EQ(huge.size(), 2049u);
        mcu->send_raw(huge);
        EXPECT_TRUE(probe(15, "#"));
        Bytes tiny = frame(D_SYNC, MCU_D_KEY, {});
        // Byte 1 holds the frame's total length. An empty key frame is 5 bytes long; 3 claims less
        // than its header.
        tiny[1] = 3;
        mcu->send_raw(tiny);
        EXPECT_TRUE(probe(0, "A"));

        // Every message the daemon posted was a probe's key.
        for (const BusMessage& m : ui.messages())
            EXPECT_EQ(m.path, "/ui/w350/key");
        // None of the bad frames may have created this file.
        EXPECT_FALSE(sb.exists("/var/etc/mcu"));

        // A Wiegand card of any length is traced whole.
        Bytes card(20);
        for (size_t i = 0; i < card.size(); i++)
            card[i] = uint8_t(0xF0 + i);
        ASSERT_TRUE(mcu->send_card(card));
        // The expected line joins each byte as mcutest::hex prints it, the same "XX " form as the
        // three-byte card below.
        std::string line = "wiegand input raw data[20]: ";
        for (uint8_t b : card)
            line += mcutest::hex({b});
        EXPECT_TRUE(sb.wait_stderr(line + "\n", 3000)) << sb.daemon_stderr();
        ASSERT_TRUE(mcu->send_card({0x12, 0x34, 0x56}));
        EXPECT_TRUE(sb.wait_stderr("wiegand input raw data[3]: 12 34 56 \n", 3000));
        // After the cards the keypad still works and the daemon is still running.
        EXPECT_TRUE(probe(4, "1"));
        EXPECT_TRUE(sb.daemon_running());
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// The standard link's counterpart of DoorStationBadInput. Here a probe must post the pressed key's
// own number with onoff 1.
TEST(McuEvent, StandardBadInput)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        BusPeer ui(kUi), security(kSecurity);
        ASSERT_TRUE(ui.ok() && security.ok());
        std::unique_ptr<McuEmu> mcu;
        boot(sb, false, &mcu);

        auto probe = [&](int key) {
            for (int i = 0; i < 5; i++) {
                size_t from = ui.messages().size();
                mcu->press_key(key);
                BusMessage m;
                if (ui.wait("/ui/key/mcu", &m, 800, from))
                    return mcutest::fields(m.body) == Fields({{"key", std::to_string(key)}, {"onoff", "1"}});
            }
            return false;
        };
        struct {
            const char* name;
            int code;
            Bytes payload;
        } frames[] = {
            {"key without state", MCU_KEY, {5}},
            {"key empty", MCU_KEY, {}},
            {"adc short", MCU_ADC, {1}},
            {"input short", MCU_EIO, {7}},
            {"kind empty", MCU_SYS, {}},
            {"version short", MCU_VERSION, {1, 2}},
            {"rate empty", MCU_I2S_SR, {}},
            {"interrupt", MCU_EX_INT, {}},
            {"RS485 bytes", MCU_RS485_RW, {1, 2}},
            {"restart request", MCU_REBOOT, {}},
            {"I2S reset", MCU_I2S_RESET, {}},
        };
        for (const auto& f : frames) {
            SCOPED_TRACE(f.name);
            ASSERT_TRUE(mcu->send_event(f.code, f.payload));
            // Key 9 after every bad frame.
            EXPECT_TRUE(probe(9));
        }
        // Longer than the 128-byte frame buffer, among them an EEPROM reply of 300 bytes.
        mcu->send_raw(frame(SYNC, MCU_EE_RD, Bytes(300, 0x22)));
        EXPECT_TRUE(probe(10));
        // 124 + 5 = 129 bytes, one past the buffer.
        mcu->send_raw(frame(SYNC, MCU_RS485_RW, Bytes(124, 0x22)));
        EXPECT_TRUE(probe(11));

        for (const BusMessage& m : ui.messages())
            EXPECT_EQ(m.path, "/ui/key/mcu");
        // The short input frame posted nothing to security.
        EXPECT_TRUE(security.messages().empty());
        EXPECT_FALSE(sb.exists("/var/etc/mcu"));
        // Only the start-up line: the empty kind frame added no second one. No restart message
        // either, so the empty restart request was not taken as a restart.
        EXPECT_EQ(mcutest::count_text(sb.daemon_stdout(), "sys_mcu:"), 1u);
        EXPECT_EQ(mcutest::count_text(sb.daemon_stderr(), "MCU system reboot"), 0u);
        EXPECT_TRUE(sb.daemon_running());
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(security.rejects()));
    });
}

// Settings given over the bus are what a later restart brings back.
TEST(McuEvent, RestartResendsSettingsGivenOverTheBus)
{
    // The daemon is set up over the bus; then the MCU restarts and is sent the new values.
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        std::unique_ptr<McuEmu> mcu;
        boot(sb, false, &mcu);
        // Marks the frames received so far, so each wait below sees only frames that arrive after
        // it.
        size_t from = mcu->received_count(-1);
        dmsg setup;
        // Parity 2, speed 6 and mode 0 all differ from the defaults 0, 3 and 1 checked in
        // RestartResendsRs485Settings.
        EXPECT_EQ(setup.request("/control/vt_uart/setup",
                                "<params><parity>2</parity><speed>6</speed><mode>0</mode></params>"),
                  200);
        // The line frame shows the daemon has taken the setup before the restart is sent.
        ASSERT_TRUE(mcu->wait_frame(MCU_RS485_C, 3000, nullptr, from));
        from = mcu->received_count(-1);
        ASSERT_TRUE(mcu->reboot());
        McuFrame mode, line;
        ASSERT_TRUE(mcu->wait_frame(MCU_RS485_M, 3000, &mode, from));
        ASSERT_TRUE(mcu->wait_frame(MCU_RS485_C, 3000, &line, from));
        // Mode 0 and line {2, 6}: the payload bytes are the setup's parity and speed, which the
        // emulator keeps as rs485_pb 2 and rs485_br 6.
        EXPECT_EQ(mode.payload, Bytes({0}));
        EXPECT_EQ(line.payload, Bytes({2, 6}));
        vsim::McuOutputs o = mcu->outputs();
        EXPECT_EQ(o.rs485_m, 0);
        EXPECT_EQ(o.rs485_pb, 2);
        EXPECT_EQ(o.rs485_br, 6);
        EXPECT_TRUE(vsim_nothing_rejected(mcu->rejects()));
    });
}
