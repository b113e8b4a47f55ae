// Configuration files missing, empty, cut short, not XML, zero-filled and huge, read by
// the real daemon at start-up and on "/control/reload": what it keeps, what it falls back
// to, and how a repaired file is taken up again (by the reload, or by a restart for the
// files read once). Seen from outside: the identity in the server's heartbeats, the
// Ethernet/Wi-Fi mode the daemon publishes in /var/etc/eth_wifi and the form of the
// card numbers it posts.
#include <string>

#include "BleEmu.h"
#include "BlePhone.h"
#include "BleProto.h"
#include "BusClient.h"
#include "BusPeer.h"
#include "Iso14443aCard.h"
#include "McuTest.h"
#include "RfTest.h"
#include "ServerTest.h"

using namespace servertest;
using mcutest::count_text;

namespace {

const char LOAD_ERR[] = "__sys::load err!\n";
const char ETH_WIFI_XML[] = "/vesko/cfg/eth_wifi.xml";
const char ETH_WIFI_STATE[] = "/var/etc/eth_wifi";
const char SYS_XML[] = "/vesko/cfg/sys.xml";
// Unanswered heartbeats come every 10 s.
const int64_t HEARTBEAT_STEP_US = 11 * 1000000LL;
const size_t HUGE_SIZE = 8 << 20;

int post(const std::string& path, const std::string& body)
{
    vsim::BusClient bus(2000);
    return bus.request(path, body);
}

// Reloads the configuration and waits until the reload has been done: the bus thread
// handles one request at a time, so the answer to the next one comes after it. That
// answer is the event waited for, however long a broken file of megabytes takes to
// parse (ten times longer under qemu-user), not a bound on the daemon's speed.
void reload()
{
    ASSERT_EQ(post("/control/reload", ""), 200);
    vsim::BusClient bus(30000);
    ASSERT_EQ(bus.request("/control/eth_wifi/read", ""), 200);
}

// The identity the next heartbeat carries; empty when none came.
std::string next_identity(vsim::Sandbox& sb, vsim::ServerEmu& server)
{
    size_t from = server.count();
    sb.clock_advance(HEARTBEAT_STEP_US);
    vsim::ServerDatagram d;
    if (!server.wait(is_heartbeat, &d, WAIT_MS, from) || !settle(server))
        return "";
    return d.host();
}

// A well-formed configuration: building b, unit 4, floor 7, flat 3, device 2.
std::string good_sys(int building, const std::string& padding = "")
{
    return "<sys><talk><building>" + std::to_string(building) +
           "</building><unit>4</unit><floor>7</floor><family>3</family><dcode>2</dcode><server>" + SERVER +
           "</server></talk>" + padding + "</sys>";
}

std::string identity_of(int building)
{
    char id[16];
    snprintf(id, sizeof(id), "S%04d0407032", building);
    return id;
}

struct Broken {
    const char* what;
    std::string text;  // the file's content; "missing" removes it
};

std::vector<Broken> broken_files()
{
    return {
        {"missing", ""},
        {"empty", ""},
        {"cut short", good_sys(55).substr(0, 40)},
        {"not XML", "building=55\nunit=4\n"},
        {"zero-filled", std::string(64 << 10, '\0')},
        {"huge and unclosed", "<sys><talk><building>55</building>" + std::string(HUGE_SIZE, 'x')},
    };
}

void put(vsim::Sandbox& sb, const char* path, const Broken& b)
{
    if (std::string(b.what) == "missing")
        sb.remove(path);
    else
        ASSERT_TRUE(sb.write(path, b.text)) << path;
}

}  // namespace

// The system configuration and the Ethernet/Wi-Fi mode broken in each way: a reload
// says so on standard error, keeps every talk value of the last good load (the
// identity does not change), and the mode falls back to 0. The repaired files are
// taken by the next reload. At start-up a broken file leaves the defaults.
TEST(ConfigFaults, SystemConfigurationBrokenThenRepaired)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write(SYS_XML, good_sys(21).substr(0, 50)));
        // Cut after its value: what was parsed before the cut is taken.
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>2</eth"));
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        server.set_heartbeat_silent(true);
        vsim::ServerDatagram first;
        ASSERT_TRUE(start(sb, server, &first));
        EXPECT_EQ(first.host(), "S00010111110") << "the defaults";
        EXPECT_EQ(count_text(sb.daemon_stderr(), LOAD_ERR), 1u);
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "2\n");

        int building = 30;
        for (const Broken& b : broken_files()) {
            SCOPED_TRACE(b.what);
            // Repaired: the reload takes both files.
            building++;
            std::string mode = building % 2 ? "1\n" : "2\n";
            ASSERT_TRUE(sb.write(SYS_XML, good_sys(building)));
            ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>" + mode.substr(0, 1) + "</eth_wifi></sys>"));
            reload();
            EXPECT_TRUE(vsim::wait_until([&] { return sb.read(ETH_WIFI_STATE) == mode; }, WAIT_MS));
            EXPECT_EQ(next_identity(sb, server), identity_of(building));

            // Broken: the talk values stay, the mode falls back.
            size_t errors = count_text(sb.daemon_stderr(), LOAD_ERR);
            put(sb, SYS_XML, b);
            put(sb, ETH_WIFI_XML, b);
            reload();
            EXPECT_TRUE(vsim::wait_until([&] { return sb.read(ETH_WIFI_STATE) == "0\n"; }, WAIT_MS));
            EXPECT_EQ(count_text(sb.daemon_stderr(), LOAD_ERR), errors + 1);
            EXPECT_EQ(next_identity(sb, server), identity_of(building));
        }

        // A huge file that is well-formed is read whole and taken.
        ASSERT_TRUE(sb.write(SYS_XML, good_sys(77, "<note>" + std::string(HUGE_SIZE, 'y') + "</note>")));
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>1</eth_wifi></sys>"));
        size_t errors = count_text(sb.daemon_stderr(), LOAD_ERR);
        reload();
        EXPECT_TRUE(vsim::wait_until([&] { return sb.read(ETH_WIFI_STATE) == "1\n"; }, WAIT_MS));
        EXPECT_EQ(next_identity(sb, server), identity_of(77));
        EXPECT_EQ(count_text(sb.daemon_stderr(), LOAD_ERR), errors);
        EXPECT_TRUE(sb.daemon_running());
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

// The product variant ("/vesko/bin/limit") and the feature flags
// ("/vesko/bin/special.xml") are read once, at start-up: broken, they leave the
// standard variant and no flags; repaired, a reload does not see them and the next
// start does.
TEST(ConfigFaults, FilesReadOnceAtStartTakeEffectAfterARestart)
{
    vsim_run(terminal(), [](vsim::Sandbox& sb) {
        mcutest::make_door_station(sb);
        ASSERT_TRUE(sb.write(SYS_XML, good_sys(21)));
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>2</eth_wifi></sys>"));
        ASSERT_TRUE(sb.write("/vesko/bin/limit", "door station\n"));
        ASSERT_TRUE(sb.write("/vesko/bin/special.xml", "qding=1\n"));
        vsim::ServerEmu server(sb, SERVER, TERMINAL);
        ASSERT_TRUE(server.ok());
        server.set_heartbeat_silent(true);
        vsim::ServerDatagram first;
        ASSERT_TRUE(start(sb, server, &first));
        EXPECT_EQ(first.host(), identity_of(21)) << "the standard variant";
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "2\n") << "no flag overrides the mode";

        ASSERT_TRUE(sb.write("/vesko/bin/limit", "970\n"));
        ASSERT_TRUE(sb.write("/vesko/bin/special.xml", "<sys><qding>1</qding></sys>"));
        ASSERT_EQ(post("/control/reload", ""), 200);
        EXPECT_EQ(next_identity(sb, server), identity_of(21));
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "2\n");

        sb.stop_daemon();
        size_t from = server.count();
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(server.wait(is_heartbeat, &first, 20000, from));
        EXPECT_EQ(first.host(), "M00210400000") << "the door station";
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "1\n") << "the flag forces the mode";
        EXPECT_TRUE(vsim_nothing_rejected(server.rejects()));
    });
}

namespace {

const char CARD_SETTINGS[] = "/vesko/cfg/sys_secret.xml";

// The number the door station posts for a card of this identifier held to the reader;
// the card is then lifted for long enough to be forgotten. Empty when none came.
std::string card_number(vsim::Sandbox& sb, vsim::Pn512Emu& chip, vsim::BusPeer& ui, const std::vector<uint8_t>& uid)
{
    size_t from = ui.messages().size();
    chip.present(std::make_shared<vsim::Iso14443aCard>(uid, 0x08));
    vsim::BusMessage m;
    bool seen = ui.wait("/ui/w350/card", &m, WAIT_MS, from);
    chip.lift();
    rftest::wait_passes(chip, 2);
    sb.clock_advance(2000 * 1000);
    for (const auto& f : mcutest::fields(m.body))
        if (seen && f.first == "data")
            return f.second;
    return "";
}


}  // namespace

// The card settings broken in each way: every setting takes its default (cards are
// numbered in the default form) until the repaired file is reloaded.
TEST(ConfigFaults, CardSettingsBrokenThenRepaired)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        vsim::BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        rftest::Board board;
        const std::string repaired = rftest::settings(0, 1, 0, 0, 2, 1);
        rftest::boot(sb, &board, repaired);
        const std::vector<uint8_t> uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
        // The cascade tag and the first three bytes, reversed: the default form.
        const char* by_default = "10552456";
        const char* as_set = "F6E5D4C3B2A104";
        EXPECT_EQ(card_number(sb, *board.chip, ui, uid), as_set);

        for (const Broken& b : broken_files()) {
            SCOPED_TRACE(b.what);
            put(sb, CARD_SETTINGS, b);
            reload();
            EXPECT_EQ(card_number(sb, *board.chip, ui, uid), by_default);
            ASSERT_TRUE(sb.write(CARD_SETTINGS, repaired));
            reload();
            EXPECT_EQ(card_number(sb, *board.chip, ui, uid), as_set);
        }
        EXPECT_TRUE(vsim_nothing_rejected(board.chip->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}

// The phones' key table broken: the module is set up all the same and says that no
// phone can unlock, and a phone with a key of the right table is refused. The table is
// read when the module is set up: the repaired table is taken at the next start.
TEST(ConfigFaults, PhoneKeyTableBrokenThenRepaired)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        const char* keys_file = "/vesko/cfg/ble_keys.txt";
        const std::string keys = vsim::ble::make_keys();
        // Cut short: 19 keys and a half.
        ASSERT_TRUE(sb.write(keys_file, keys.substr(0, keys.size() / 20 * 19 + 8)));
        vsim::BusPeer ui(rftest::kUi);
        ASSERT_TRUE(ui.ok());
        auto module = std::make_shared<vsim::BleEmu>();
        sb.i2c(1).attach(vsim::ble::I2C_ADDR, module);
        vsim::BlePhone phone(*module, vsim::ble::parse_keys(keys));
        rftest::Board board;
        rftest::boot(sb, &board);
        ASSERT_TRUE(sb.wait_stderr("success to set ssid\n", 10000));
        EXPECT_TRUE(sb.wait_stderr("sys_rf_ble::load_keys /vesko/cfg/ble_keys.txt is not 20 keys", WAIT_MS));
        EXPECT_EQ(phone.unlock("3-2-501", 7, WAIT_MS), 1);
        EXPECT_EQ(ui.messages().size(), 0u);

        ASSERT_TRUE(sb.write(keys_file, keys));
        sb.stop_daemon();
        // Standard error starts anew with the daemon.
        ASSERT_GT(sb.start_daemon(), 0);
        ASSERT_TRUE(sb.wait_stderr("success to set ssid\n", 20000));
        EXPECT_EQ(sb.daemon_stderr().find("no phone can unlock"), std::string::npos);
        EXPECT_EQ(phone.unlock("3-2-501", 7, WAIT_MS), 0);
        vsim::BusMessage m;
        EXPECT_TRUE(ui.wait("/ui/w350/unlock", &m, WAIT_MS));
        EXPECT_TRUE(vsim_nothing_rejected(module->rejects()));
        EXPECT_TRUE(vsim_nothing_rejected(ui.rejects()));
    });
}
