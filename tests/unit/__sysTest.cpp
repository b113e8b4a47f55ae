/*
 * Tests the __sys configuration holder inside a vsim sandbox, where each vsim_run body sees its
 * own files under /vesko and /var. load() reads talk and panel values from the file named by m_url
 * and then runs loadEx(). loadEx() takes one key from each of three files and publishes the Wi-Fi
 * mode to a state file. identity() builds a fixed-width code from the loaded values and the global
 * sys_mode. setEthWifi() replaces the Wi-Fi file and updates memory and the state file. sys_mode
 * and sys_qding are globals that tests set before constructing a __sys.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "__sys.h"
#include "sys_board.h"
#include "vsim_test.h"

namespace {

const char SYS_XML[] = "/vesko/cfg/sys.xml";
const char ETH_WIFI_XML[] = "/vesko/cfg/eth_wifi.xml";
const char EMODE_XML[] = "/vesko/bin/eMode.xml";
// State file loadEx writes the Wi-Fi mode to, as decimal text followed by a newline.
const char ETH_WIFI_STATE[] = "/var/etc/eth_wifi";

// A configuration file with the given talk and panel elements.
std::string sys_xml(const std::string& talk, const std::string& panel = "")
{
    // With the default empty panel argument the file still has a <panel> element, just with no
    // children.
    return "<sys><talk>" + talk + "</talk><panel>" + panel + "</panel></sys>";
}

// Values a __sys holds from construction until a load changes them; the failure tests reuse this
// to show that a broken file changes nothing.
void expect_defaults(const __sys& s)
{
    EXPECT_EQ(s.getTalkBuilding(), 1);
    EXPECT_EQ(s.getTalkUnit(), 1);
    EXPECT_EQ(s.getTalkFloor(), 11);
    EXPECT_EQ(s.getTalkFamily(), 11);
    EXPECT_EQ(s.getTalkDcode(), 0);
    EXPECT_STREQ(s.getTalkSync().c_str(), "740918");
    EXPECT_STREQ(s.getTalkServer().c_str(), "192.168.12.40");
    EXPECT_STREQ(s.getTalkPasswd().c_str(), "740918");
    EXPECT_EQ(s.getTalkCmsEnable(), 1);
    EXPECT_EQ(s.getTalkOnuArp(), 0);
    EXPECT_EQ(s.getTalkQ210(), 0);
    EXPECT_EQ(s.getPanelMode(), 0);
    EXPECT_EQ(s.getPanelIndex(), 1);
}

TEST(Sys, DefaultsBeforeAnyLoad)
{
    __sys s;
    expect_defaults(s);
    // m_url is a writable buffer; the reload test copies other paths into it to point load at
    // other files.
    EXPECT_STREQ(s.m_url, "/vesko/cfg/sys.xml");
    EXPECT_EQ(s.m_eIO, 0);
    EXPECT_EQ(s.m_eth_wifi, 0);
    EXPECT_EQ(s.m_talk_net, 0);
}

// The identity expectation is worked from these values: S, building 21 as 0021, unit 04, floor 07,
// family 03, dcode 2.
TEST(Sys, LoadsEveryKey)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write(SYS_XML,
                             sys_xml("<building>21</building><unit>4</unit><floor>7</floor>"
                                     "<family>3</family><dcode>2</dcode><sync>123456</sync>"
                                     "<server>10.1.2.3</server><passwd>secret</passwd>"
                                     "<cms_enable>0</cms_enable><onu_arp>1</onu_arp><q210>1</q210>"
                                     "<net>1</net>",
                                     "<mode>2</mode><index>3</index>")));
        __sys s;
        EXPECT_TRUE(s.load());
        EXPECT_EQ(s.getTalkBuilding(), 21);
        EXPECT_EQ(s.getTalkUnit(), 4);
        EXPECT_EQ(s.getTalkFloor(), 7);
        EXPECT_EQ(s.getTalkFamily(), 3);
        EXPECT_EQ(s.getTalkDcode(), 2);
        EXPECT_STREQ(s.getTalkSync().c_str(), "123456");
        EXPECT_STREQ(s.getTalkServer().c_str(), "10.1.2.3");
        EXPECT_STREQ(s.getTalkPasswd().c_str(), "secret");
        EXPECT_EQ(s.getTalkCmsEnable(), 0);
        EXPECT_EQ(s.getTalkOnuArp(), 1);
        EXPECT_EQ(s.getTalkQ210(), 1);
        EXPECT_EQ(s.getPanelMode(), 2);
        EXPECT_EQ(s.getPanelIndex(), 3);
        EXPECT_EQ(s.m_talk_net, 1);
        EXPECT_STREQ(s.identity().c_str(), "S00210407032");
    });
}

TEST(Sys, MissingOrBrokenFileKeepsTheValues)
{
    const struct {
        const char* name;
        const char* text;  // null: no file
    } cases[] = {
        {"no file", nullptr},
        {"not XML", "building=3"},
        {"unterminated", "<sys><talk><building>3</building>"},
    };
    // The sandbox persists across loop iterations, so each case removes the file first and starts
    // from the state it describes.
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sb.remove(SYS_XML);
            if (c.text) {
                ASSERT_TRUE(sb.write(SYS_XML, c.text));
            }
            __sys fresh;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(fresh.load());
            // The failure message is compared whole, so any extra output on stderr during a failed
            // load fails the case.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "__sys::load err!\n");
            expect_defaults(fresh);
            EXPECT_STREQ(fresh.identity().c_str(), "S00010111110");
            // loadEx still runs.
            EXPECT_EQ(sb.read(ETH_WIFI_STATE), "0\n");

            // A load that worked, then a broken one: the values of the first stay.
            ASSERT_TRUE(sb.write(SYS_XML, sys_xml("<building>12</building><server>10.0.0.9</server>")));
            // Second half of each case: a good load of building 12, then the broken file; building
            // 12 must survive and appear in the identity.
            __sys s;
            ASSERT_TRUE(s.load());
            sb.remove(SYS_XML);
            if (c.text) {
                ASSERT_TRUE(sb.write(SYS_XML, c.text));
            }
            testing::internal::CaptureStderr();
            EXPECT_FALSE(s.load());
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(s.getTalkBuilding(), 12);
            EXPECT_STREQ(s.getTalkServer().c_str(), "10.0.0.9");
            EXPECT_STREQ(s.identity().c_str(), "S00120111110");
        }
    });
}

// A key that is missing or has empty text keeps the previous value, while a key whose text has no
// digits is still parsed and yields 0.
TEST(Sys, ReloadKeepsValuesWhoseKeysVanished)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write(SYS_XML, sys_xml("<building>5</building><server>10.9.8.7</server>"
                                              "<passwd>abc</passwd><dcode>3</dcode>",
                                              "<index>4</index>")));
        __sys s;
        ASSERT_TRUE(s.load());
        // server gone, passwd empty, dcode now a text without digits, the panel group gone.
        ASSERT_TRUE(sb.write(SYS_XML, "<sys><talk><building>6</building><passwd></passwd>"
                                      "<dcode>x</dcode></talk></sys>"));
        ASSERT_TRUE(s.load());
        EXPECT_EQ(s.getTalkBuilding(), 6);
        EXPECT_STREQ(s.getTalkServer().c_str(), "10.9.8.7");
        EXPECT_STREQ(s.getTalkPasswd().c_str(), "abc");
        EXPECT_EQ(s.getTalkDcode(), 0);
        EXPECT_EQ(s.getPanelIndex(), 4);
        // unit was never in either file, so it keeps its constructor default.
        EXPECT_EQ(s.getTalkUnit(), 1);
    });
}

// Expectations follow atoi-style parsing: leading blanks skipped, trailing junk ignored, a sign
// allowed, leading zeros read as decimal rather than octal.
TEST(Sys, NumbersAreDecimalTexts)
{
    const struct {
        const char* text;
        int building;
    } cases[] = {
        {"12", 12}, {" 12x", 12}, {"abc", 0}, {"-4", -4}, {"007", 7},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            ASSERT_TRUE(sb.write(SYS_XML, sys_xml(std::string("<building>") + c.text + "</building>")));
            __sys s;
            ASSERT_TRUE(s.load());
            EXPECT_EQ(s.getTalkBuilding(), c.building);
        }
    });
}

// sync keeps at most 15 characters and server and passwd at most 31, both when loaded and when set
// through the setters.
TEST(Sys, OverlongTextsAreCut)
{
    const std::string long_text(200, '7');
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        ASSERT_TRUE(sb.write(SYS_XML, sys_xml("<sync>" + long_text + "</sync><server>" + long_text +
                                              "</server><passwd>" + long_text + "</passwd>"
                                              "<cms_enable>5</cms_enable>")));
        __sys s;
        ASSERT_TRUE(s.load());
        EXPECT_EQ(std::string(s.getTalkSync().c_str()), std::string(15, '7'));
        EXPECT_EQ(std::string(s.getTalkServer().c_str()), std::string(31, '7'));
        EXPECT_EQ(std::string(s.getTalkPasswd().c_str()), std::string(31, '7'));
        // The members behind the texts are untouched.
        EXPECT_EQ(s.getTalkCmsEnable(), 5);
        EXPECT_EQ(s.getTalkOnuArp(), 0);

        // A shorter text afterwards leaves no trace of the longer one.
        ASSERT_TRUE(sb.write(SYS_XML, sys_xml("<server>10.0.0.1</server>")));
        ASSERT_TRUE(s.load());
        EXPECT_STREQ(s.getTalkServer().c_str(), "10.0.0.1");

        s.setTalkSync(long_text.c_str());
        s.setTalkServer(long_text.c_str());
        s.setTalkPasswd("pw");
        EXPECT_EQ(std::string(s.getTalkSync().c_str()), std::string(15, '7'));
        EXPECT_EQ(std::string(s.getTalkServer().c_str()), std::string(31, '7'));
        EXPECT_STREQ(s.getTalkPasswd().c_str(), "pw");
        // A null text leaves the stored server unchanged instead of clearing it.
        s.setTalkServer(nullptr);
        EXPECT_EQ(std::string(s.getTalkServer().c_str()), std::string(31, '7'));
    });
}

// sys_mode is copied into the global sys_mode before the __sys is built; talk and panel are the
// inner XML of the two groups.
struct IdentityCase {
    int sys_mode;
    std::string talk;
    std::string panel;
    const char* identity;
};

// Layouts shown by the cases: sys_mode other than 1 gives S + building(4) + unit(2) + floor(2) +
// family(2) + dcode(1). With sys_mode 1, panel mode 0 gives M + building + unit + one digit of
// index minus 1 + 0000, so index 10 gives 9. Panel mode 1 gives W + index(4) held to 0..99. Any
// other panel mode gives the S layout under H with index minus 1 as the last digit. Each field is
// held to its range, so building 123456 gives 9999 and -3 gives 0000.
TEST(Sys, IdentityOfEveryVariantAndPanelMode)
{
    const IdentityCase cases[] = {
        {0, "", "", "S00010111110"},
        {0, "<building>12</building><unit>3</unit>", "", "S00120311110"},
        {0, "<floor>5</floor><family>2</family><dcode>7</dcode>", "", "S00010105027"},
        {2, "", "<mode>1</mode>", "S00010111110"},
        {3, "<dcode>1</dcode>", "", "S00010111111"},
        {1, "", "", "M00010100000"},
        {1, "<building>42</building><unit>9</unit>", "<mode>0</mode><index>2</index>", "M00420910000"},
        {1, "", "<mode>0</mode><index>10</index>", "M00010190000"},
        {1, "", "<mode>1</mode><index>2</index>", "W0002"},
        {1, "", "<mode>1</mode><index>57</index>", "W0057"},
        {1, "", "<mode>2</mode><index>1</index>", "H00010111110"},
        {1, "<floor>3</floor><family>4</family>", "<mode>7</mode><index>5</index>", "H00010103044"},
        {1, "", "<mode>-1</mode><index>2</index>", "H00010111111"},
        // Fields beyond their width are held at the nearest value that fits.
        {0, "<building>123456</building>", "", "S99990111110"},
        {0, "<building>-3</building><unit>100</unit>", "", "S00009911110"},
        {0, "<floor>250</floor><family>-1</family>", "", "S00010199000"},
        {0, "<dcode>12</dcode>", "", "S00010111119"},
        {0, "<dcode>-1</dcode>", "", "S00010111110"},
        {0, "<building>99999999999</building>", "", "S99990111110"},
        {1, "", "<mode>0</mode><index>0</index>", "M00010100000"},
        {1, "", "<mode>0</mode><index>11</index>", "M00010190000"},
        {1, "", "<mode>1</mode><index>1000</index>", "W0099"},
        {1, "", "<mode>1</mode><index>-5</index>", "W0000"},
        {1, "<building>10000</building><unit>100</unit><floor>100</floor><family>100</family>",
         "<mode>2</mode><index>-2147483648</index>", "H99999999990"},
        {1, "", "<mode>2</mode><index>12</index>", "H00010111119"},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.sys_mode) + " " + c.talk + " " + c.panel);
            ASSERT_TRUE(sb.write(SYS_XML, sys_xml(c.talk, c.panel)));
            sys_mode = c.sys_mode;
            __sys s;
            ASSERT_TRUE(s.load());
            EXPECT_STREQ(s.identity().c_str(), c.identity);
            // Whatever the case, the code must fit the bound that callers size their buffers by.
            EXPECT_LE(strlen(s.identity().c_str()), (size_t)SYS_IDENTITY_MAX);
        }
    });
}

// Null file texts mean the file is absent; qding goes into the global sys_qding; the last four
// fields are the expected values after loadEx.
struct LoadExCase {
    const char* name;
    const char* sys_xml;
    const char* emode_xml;
    const char* eth_wifi_xml;
    int qding;
    int talk_net;
    int eio;
    int eth_wifi;
};

TEST(Sys, LoadExReadsEachFileIntoAFreshDocument)
{
    const LoadExCase cases[] = {
        {"no files", nullptr, nullptr, nullptr, 0, 0, 0, 0},
        {"every file", "<sys><talk><net>1</net></talk></sys>", "<sys><io>1</io></sys>",
         "<sys><eth_wifi>2</eth_wifi></sys>", 0, 1, 1, 2},
        {"keys of other files are not taken",
         "<sys><io>4</io><eth_wifi>3</eth_wifi><talk><net>1</net></talk></sys>", nullptr, nullptr, 0, 1,
         0, 0},
        {"eMode keys only", nullptr, "<sys><io>2</io><eth_wifi>3</eth_wifi><talk><net>1</net></talk></sys>",
         nullptr, 0, 0, 2, 0},
        {"qding forces Wi-Fi mode 1", nullptr, nullptr, "<sys><eth_wifi>2</eth_wifi></sys>", 1, 0, 0, 1},
        {"qding without file", nullptr, nullptr, nullptr, 5, 0, 0, 1},
        {"truncated eth_wifi file keeps what was parsed", nullptr, nullptr, "<sys><eth_wifi>2</eth_wifi>", 0,
         0, 0, 2},
        {"eth_wifi file not XML", nullptr, nullptr, "eth_wifi=2", 0, 0, 0, 0},
    };
    vsim_run(vsim::Options(), [&](vsim::Sandbox& sb) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::pair<const char*, const char*> files[] = {
                {SYS_XML, c.sys_xml}, {EMODE_XML, c.emode_xml}, {ETH_WIFI_XML, c.eth_wifi_xml}};
            for (const auto& f : files) {
                sb.remove(f.first);
                if (f.second) {
                    ASSERT_TRUE(sb.write(f.first, f.second));
                }
            }
            // A longer old state must not leave a tail behind.
            ASSERT_TRUE(sb.write(ETH_WIFI_STATE, "123456789\n", 0600));
            sys_qding = c.qding;
            __sys s;
            // Presetting each member to 9 shows that loadEx resets it to 0 when its file or key is
            // absent, rather than leaving the old value.
            s.m_eIO = 9;
            s.m_eth_wifi = 9;
            s.m_talk_net = 9;
            s.loadEx();
            EXPECT_EQ(s.m_talk_net, c.talk_net);
            EXPECT_EQ(s.m_eIO, c.eio);
            EXPECT_EQ(s.m_eth_wifi, c.eth_wifi);
            EXPECT_EQ(sb.read(ETH_WIFI_STATE), std::to_string(c.eth_wifi) + "\n");
            EXPECT_EQ(sb.mode(ETH_WIFI_STATE), 0777);
        }
        // sys_qding is global, so it is reset here to keep later tests from inheriting the last
        // case's value.
        sys_qding = 0;
    });
}

TEST(Sys, PublishedModeIsCreatedWithMode0777)
{
    // Unlike the previous test, the state file does not exist beforehand, so this covers its
    // creation rather than a rewrite.
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sb.remove(ETH_WIFI_STATE);
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>3</eth_wifi></sys>"));
        __sys s;
        s.loadEx();
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "3\n");
        EXPECT_EQ(sb.mode(ETH_WIFI_STATE), 0777);
    });
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const char* dir)
{
    // Used after saves to show that no temporary or backup file stays beside the configuration.
    std::vector<std::string> out;
    DIR* d = opendir(dir);
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Fills the file system of dir until a write fails for want of space.
void fill(const std::string& dir)
{
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    ssize_t n;
    // Writes 4 KiB blocks until a write returns 0 or -1; errno is then expected to report a full
    // device rather than another error.
    while ((n = write(fd, block, sizeof(block))) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

// The elements directly below the root of a saved file, as name=text.
std::vector<std::string> saved_elements(const std::string& text, std::string* root)
{
    // More than one root element, or none, adds a "roots=N" entry, so the comparison catches a
    // file that kept an old second root.
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    std::vector<std::string> out;
    int roots = 0;
    for (TiXmlElement* r = doc.FirstChildElement(); r; r = r->NextSiblingElement()) {
        roots++;
        *root = r->Value();
        for (TiXmlElement* e = r->FirstChildElement(); e; e = e->NextSiblingElement())
            out.push_back(std::string(e->Value()) + "=" + (e->GetText() ? e->GetText() : ""));
    }
    if (roots != 1)
        out.push_back("roots=" + std::to_string(roots));
    return out;
}

TEST(Sys, SetEthWifiReplacesTheFileWhole)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // The old file has an extra element and a second root; after the save only a single sys
        // root with eth_wifi must remain.
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>1</eth_wifi><other>5</other></sys>\n"
                                           "<net><eth_wifi>1</eth_wifi></net>\n"));
        sys_qding = 0;
        __sys s;
        s.setEthWifi(2);
        std::string root;
        EXPECT_EQ(saved_elements(sb.read(ETH_WIFI_XML), &root), std::vector<std::string>{"eth_wifi=2"});
        EXPECT_EQ(root, "sys");
        EXPECT_EQ(s.m_eth_wifi, 2);
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "2\n");
        EXPECT_EQ(sb.mode(ETH_WIFI_STATE), 0777);
        EXPECT_EQ(names_in("/vesko/cfg"), std::vector<std::string>{"eth_wifi.xml"});

        // What was stored is what the next start reads.
        __sys next;
        next.loadEx();
        EXPECT_EQ(next.m_eth_wifi, 2);
    });
}

TEST(Sys, SetEthWifiUpdatesMemoryAndStateWhenTheFileCannotBeSaved)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sb.remove(ETH_WIFI_XML);
        // Making the file's path a directory causes the save to fail; the directory and its
        // content must survive untouched.
        ASSERT_TRUE(sb.write(std::string(ETH_WIFI_XML) + "/keep", "x"));
        __sys s;
        testing::internal::CaptureStderr();
        s.setEthWifi(3);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.m_eth_wifi, 3);
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "3\n");
        EXPECT_EQ(sb.read(std::string(ETH_WIFI_XML) + "/keep"), "x");
        EXPECT_EQ(names_in("/vesko/cfg"), std::vector<std::string>{"eth_wifi.xml"});
    });
}

// On a full file system the buffered text fails only when it is flushed: the stored
// mode stays as it was, no temporary is left, the next start reads the old mode.
TEST(Sys, SetEthWifiOnAFullDiskKeepsTheStoredMode)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // A 16 KiB tmpfs over /vesko/cfg inside the sandbox; the old file is written before
        // filling, so only the new save lacks space.
        ASSERT_EQ(mount("tmpfs", "/vesko/cfg", "tmpfs", 0, "size=16k"), 0);
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>2</eth_wifi></sys>\n"));
        fill("/vesko/cfg");
        __sys s;
        testing::internal::CaptureStderr();
        s.setEthWifi(1);
        std::string err = testing::internal::GetCapturedStderr();
        // The exact error text is checked, including the file path and the system's message for
        // ENOSPC.
        EXPECT_EQ(err, "dxml::saveFile /vesko/cfg/eth_wifi.xml: No space left on device\n");
        EXPECT_EQ(s.m_eth_wifi, 1);
        EXPECT_EQ(sb.read(ETH_WIFI_STATE), "1\n");
        EXPECT_EQ(sb.read(ETH_WIFI_XML), "<sys><eth_wifi>2</eth_wifi></sys>\n");
        // Only the old file and the filler remain, so the failed save left no partial file behind.
        EXPECT_EQ(names_in("/vesko/cfg"), (std::vector<std::string>{"eth_wifi.xml", "filler"}));
        __sys next;
        next.loadEx();
        EXPECT_EQ(next.m_eth_wifi, 2);
    });
}

TEST(Sys, UnwritableStateFileIsSkipped)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        sb.remove(ETH_WIFI_STATE);
        // The state path is a directory, so writing the state fails; loadEx and setEthWifi must
        // still update m_eth_wifi.
        ASSERT_TRUE(sb.write(std::string(ETH_WIFI_STATE) + "/keep", "x"));
        ASSERT_TRUE(sb.write(ETH_WIFI_XML, "<sys><eth_wifi>2</eth_wifi></sys>"));
        __sys s;
        s.loadEx();
        EXPECT_EQ(s.m_eth_wifi, 2);
        s.setEthWifi(1);
        EXPECT_EQ(s.m_eth_wifi, 1);
        EXPECT_EQ(sb.read(std::string(ETH_WIFI_STATE) + "/keep"), "x");
    });
}

}  // namespace

namespace {

// Reloads between two files whose server addresses differ in length while another
// thread reads the configuration; every read must be one file's whole value.
TEST(Sys, ReloadPublishesTheConfigurationWhole)
{
    vsim_run(vsim::Options(), [](vsim::Sandbox& sb) {
        // The two files differ in server length (10 and 8 characters) and in floor; floor equals
        // family within each file, so a snapshot mixing both files shows a mismatch.
        ASSERT_TRUE(sb.write("/vesko/cfg/a.xml", sys_xml("<server>10.0.0.100</server><floor>1</floor><family>1</family>")));
        ASSERT_TRUE(sb.write("/vesko/cfg/b.xml", sys_xml("<server>10.0.0.2</server><floor>22</floor><family>22</family>")));
        __sys s;
        strcpy(s.m_url, "/vesko/cfg/a.xml");
        ASSERT_TRUE(s.load());
        std::atomic<bool> done(false);
        std::atomic<int> reads(0);
        std::atomic<int> wrong(0);
        // Only the reader thread appends here; the main thread reads it after join, so no lock is
        // needed.
        std::vector<std::string> torn;  // the reader's until it is joined
        std::thread reader([&] {
            while (!done.load() && wrong.load() < 5) {
                std::string server = s.getTalkServer().c_str();
                sys_t config = s.config();
                std::string whole = config.talk.server;
                // Mixed when floor and family disagree, or when the server says b but the floor is
                // not b's 22, or the reverse.
                bool mixed = config.talk.floor != config.talk.family ||
                             (whole == "10.0.0.2") != (config.talk.floor == 22);
                if ((server != "10.0.0.100" && server != "10.0.0.2") || mixed) {
                    torn.push_back(server + " " + whole + " " + std::to_string(config.talk.floor) + " " +
                                   std::to_string(config.talk.family));
                    wrong++;
                }
                reads++;
            }
        });
        // Alternates the two files up to 20000 times, stopping early once five wrong reads have
        // been seen.
        for (int i = 0; i < 20000 && wrong.load() < 5; i++) {
            strcpy(s.m_url, i % 2 ? "/vesko/cfg/a.xml" : "/vesko/cfg/b.xml");
            s.load();
        }
        done = true;
        reader.join();
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(torn, std::vector<std::string>{});
    });
}

}  // namespace
