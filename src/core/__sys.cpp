/*
 * Holds the system configuration behind two locks: m_writer keeps loads and setters from
 * interleaving, and m_lock guards the sys_t and the identity text that readers copy out. load
 * starts from the configuration in force, overlays values from the XML at m_url, rebuilds the
 * identity, swaps both in under m_lock and then tells the listener. loadExFiles reads three more
 * switches from their own files into atomics and publishes the Ethernet/Wi-Fi mode as a status
 * file.
 */
#include "__sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dxml.h"
#include "StatusFile.h"
#include "sys_board.h"

static const char SYS_ETH_WIFI_XML[] = "/vesko/cfg/eth_wifi.xml";
static const char SYS_ETH_WIFI_STATE[] = "/var/etc/eth_wifi";

// Copies at most size - 1 characters and the terminator; a null text changes nothing.
static void sys_copy_text(char* dst, size_t size, const char* src)
{
    if (!src)
        return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

static void sys_load_int(dxml& doc, const char* key, int* member)
{
    *member = doc.getInt(key, *member);
}

// When getText gives null, sys_copy_text leaves the member as it was.
static void sys_load_text(dxml& doc, const char* key, char* member, size_t size)
{
    sys_copy_text(member, size, doc.getText(key));
}

static int sys_clamp(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The whole array is copied, terminator included, so the result never points into the guarded
// data.
template <size_t N>
static sys_text_t<N> sys_text(const char (&member)[N])
{
    sys_text_t<N> t;
    memcpy(t.text, member, N);
    return t;
}

// The server reads the identity by position, so every field keeps its width: a value
// beyond it is held at the nearest value that fits instead of shifting the fields
// behind it.
static void sys_build_identity(const sys_t& d, char* out, size_t size)
{
    // A building of 12345, for example, is held at 9999 instead of being written as five digits.
    int building = sys_clamp(d.talk.building, 0, 9999);
    int unit = sys_clamp(d.talk.unit, 0, 99);
    int floor = sys_clamp(d.talk.floor, 0, 99);
    int family = sys_clamp(d.talk.family, 0, 99);
    int index = d.panel.index;
    char id[64];
    if (sys_mode == SYS_PANEL) {
        // An index of 1 to 10 becomes the character '0' to '9' (index + 47): building 1, unit 1
        // and index 3 give "M00010120000".
        if (d.panel.mode == 0)
            snprintf(id, sizeof(id), "M%04d%02d%c0000", building, unit, sys_clamp(index, 1, 10) + 47);
        else if (d.panel.mode == 1)
            snprintf(id, sizeof(id), "W00%02d", sys_clamp(index, 0, 99));
        else
            snprintf(id, sizeof(id), "H%04d%02d%02d%02d%d", building, unit, floor, family,
                     sys_clamp(index, 1, 10) - 1);
    } else {
        // The constructor's defaults (building 1, unit 1, floor 11, family 11, dcode 0) give
        // "S00010111110", which is 12 characters and within SYS_IDENTITY_MAX.
        snprintf(id, sizeof(id), "S%04d%02d%02d%02d%c", building, unit, floor, family,
                 sys_clamp(d.talk.dcode, 0, 9) + 48);
    }
    sys_copy_text(out, size, id);
}

// m_data is zeroed first, so every field the list below does not set starts at 0; m_identity stays
// empty until the first load.
__sys::__sys(identity_listener_t on_identity)
    : m_eIO(0), m_eth_wifi(0), m_talk_net(0), m_on_identity(on_identity)
{
    memset(&m_data, 0, sizeof(m_data));
    m_data.talk.building = 1;
    m_data.talk.unit = 1;
    m_data.talk.floor = 11;
    m_data.talk.family = 11;
    m_data.talk.dcode = 0;
    sys_copy_text(m_data.talk.sync, sizeof(m_data.talk.sync), "740918");
    sys_copy_text(m_data.talk.server, sizeof(m_data.talk.server), "192.168.12.40");
    sys_copy_text(m_data.talk.passwd, sizeof(m_data.talk.passwd), "740918");
    m_data.talk.enable = 1;
    m_data.talk.onu_arp = 0;
    m_data.talk.q210 = 0;
    m_data.panel.mode = 0;
    m_data.panel.index = 1;
    memset(m_url, 0, sizeof(m_url));
    sys_copy_text(m_url, sizeof(m_url), "/vesko/cfg/sys.xml");
    memset(m_identity, 0, sizeof(m_identity));
}

sys_t __sys::config() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_data;
}

sys_text_t<SYS_IDENTITY_MAX + 1> __sys::identity() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return sys_text(m_identity);
}

sys_text_t<SYS_SYNC_SIZE> __sys::getTalkSync() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return sys_text(m_data.talk.sync);
}

sys_text_t<SYS_SERVER_SIZE> __sys::getTalkServer() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return sys_text(m_data.talk.server);
}

sys_text_t<SYS_PASSWD_SIZE> __sys::getTalkPasswd() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return sys_text(m_data.talk.passwd);
}

// m_writer is taken before m_lock, the same order load uses, so a setter and a load cannot
// deadlock. Setters change only the copy in memory, and the identity is not rebuilt until the next
// load.
template <class Change>
void __sys::change(Change c)
{
    std::lock_guard<std::mutex> writer(m_writer);
    std::lock_guard<std::mutex> lock(m_lock);
    c(m_data);
}

void __sys::setTalkBuilding(int v)
{
    change([v](sys_t& d) { d.talk.building = v; });
}

void __sys::setTalkUnit(int v)
{
    change([v](sys_t& d) { d.talk.unit = v; });
}

void __sys::setTalkFloor(int v)
{
    change([v](sys_t& d) { d.talk.floor = v; });
}

void __sys::setTalkFamily(int v)
{
    change([v](sys_t& d) { d.talk.family = v; });
}

void __sys::setTalkDcode(int v)
{
    change([v](sys_t& d) { d.talk.dcode = v; });
}

// A null v changes nothing; a longer text keeps only its first 15 characters.
void __sys::setTalkSync(const char* v)
{
    change([v](sys_t& d) { sys_copy_text(d.talk.sync, sizeof(d.talk.sync), v); });
}

void __sys::setTalkServer(const char* v)
{
    change([v](sys_t& d) { sys_copy_text(d.talk.server, sizeof(d.talk.server), v); });
}

void __sys::setTalkPasswd(const char* v)
{
    change([v](sys_t& d) { sys_copy_text(d.talk.passwd, sizeof(d.talk.passwd), v); });
}

void __sys::setTalkCmsEnable(int v)
{
    change([v](sys_t& d) { d.talk.enable = v; });
}

void __sys::setTalkOnuArp(int v)
{
    change([v](sys_t& d) { d.talk.onu_arp = v; });
}

void __sys::setTalkQ210(int v)
{
    change([v](sys_t& d) { d.talk.q210 = v; });
}

void __sys::setPanelMode(int v)
{
    change([v](sys_t& d) { d.panel.mode = v; });
}

void __sys::setPanelIndex(int v)
{
    change([v](sys_t& d) { d.panel.index = v; });
}

bool __sys::load()
{
    std::lock_guard<std::mutex> writer(m_writer);
    // The new configuration is built apart, from the one in force, and put in place
    // whole at the end.
    sys_t d = config();
    // When the read fails, ok is false and the configuration in force is kept, but the extra files
    // are still read, the identity is rebuilt and the listener is still called.
    bool ok;
    {
        dxml doc;
        ok = doc.loadFile(m_url);
        if (!ok) {
            fprintf(stderr, "__sys::load err!\n");
        } else {
            sys_load_int(doc, "/sys/talk/building", &d.talk.building);
            sys_load_int(doc, "/sys/talk/unit", &d.talk.unit);
            sys_load_int(doc, "/sys/talk/floor", &d.talk.floor);
            sys_load_int(doc, "/sys/talk/family", &d.talk.family);
            sys_load_int(doc, "/sys/talk/dcode", &d.talk.dcode);
            sys_load_text(doc, "/sys/talk/sync", d.talk.sync, sizeof(d.talk.sync));
            sys_load_text(doc, "/sys/talk/server", d.talk.server, sizeof(d.talk.server));
            sys_load_text(doc, "/sys/talk/passwd", d.talk.passwd, sizeof(d.talk.passwd));
            sys_load_int(doc, "/sys/talk/cms_enable", &d.talk.enable);
            sys_load_int(doc, "/sys/talk/onu_arp", &d.talk.onu_arp);
            sys_load_int(doc, "/sys/talk/q210", &d.talk.q210);
            sys_load_int(doc, "/sys/panel/mode", &d.panel.mode);
            sys_load_int(doc, "/sys/panel/index", &d.panel.index);
        }
    }
    loadExFiles();
    char id[SYS_IDENTITY_MAX + 1];
    sys_build_identity(d, id, sizeof(id));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_data = d;
        memcpy(m_identity, id, sizeof(m_identity));
    }
    // The listener is called after m_lock is released, so it may call identity() or config()
    // itself.
    if (m_on_identity)
        m_on_identity(id);
    return ok;
}

// loadExFiles takes no lock of its own, so each of its callers holds m_writer.
void __sys::loadEx()
{
    std::lock_guard<std::mutex> writer(m_writer);
    loadExFiles();
}

void __sys::loadExFiles()
{
    // Each file gets a fresh document: a missing one must give the default, never a
    // value of the file read before it.
    {
        dxml doc;
        doc.loadFile(m_url);
        // m_talk_net comes from the same file at m_url that load reads.
        m_talk_net = doc.getInt("/sys/talk/net", 0);
    }
    {
        dxml doc;
        doc.loadFile("/vesko/bin/eMode.xml");
        m_eIO = doc.getInt("/sys/io", 0);
    }
    int eth_wifi;
    {
        dxml doc;
        doc.loadFile(SYS_ETH_WIFI_XML);
        eth_wifi = doc.getInt("/sys/eth_wifi", 0);
    }
    // When sys_qding is nonzero, the mode is 1 whatever the file says.
    m_eth_wifi = sys_qding ? 1 : eth_wifi;
    publishEthWifi();
}

void __sys::setEthWifi(int val)
{
    std::lock_guard<std::mutex> writer(m_writer);
    // The file is replaced whole or not at all; either way the mode is taken.
    dxml doc;
    doc.setInt("/sys/eth_wifi", val);
    doc.saveFile(SYS_ETH_WIFI_XML);
    system("sync");
    m_eth_wifi = val;
    publishEthWifi();
}

void __sys::publishEthWifi()
{
    char text[16];
    // The status file holds the number and a newline, e.g. "1\n"; a failure is reported on
    // standard error by StatusFile::write and does not stop the caller.
    snprintf(text, sizeof(text), "%d\n", m_eth_wifi.load());
    StatusFile::write(SYS_ETH_WIFI_STATE, text, SYS_STATUS_FILE_MODE);
}
