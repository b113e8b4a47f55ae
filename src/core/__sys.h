#pragma once

#include <stddef.h>

#include <atomic>
#include <mutex>

// The system configuration: talk identity, server address, switches, the
// Ethernet/Wi-Fi mode and the extended-IO switch.

enum {
    SYS_SYNC_SIZE = 16,
    SYS_SERVER_SIZE = 32,
    SYS_PASSWD_SIZE = 32,
};

struct sys_t {
    struct {
        int building;
        int unit;
        int floor;
        int family;
        int dcode;
        char sync[SYS_SYNC_SIZE];
        char server[SYS_SERVER_SIZE];
        char passwd[SYS_PASSWD_SIZE];
        int enable;
        int onu_arp;
        int q210;
    } talk;
    struct {
        int mode;
        int index;
    } panel;
};

enum { SYS_IDENTITY_MAX = 20 };

// A text of the configuration as it stood at one moment: a copy, so that a reload
// cannot change it while it is used.
template <size_t N>
struct sys_text_t {
    char text[N];
    const char* c_str() const { return text; }
};

// The configuration is published whole: a reload builds the new one apart and puts it
// in place under a lock, and every reader copies what it needs under that lock, so it
// sees the configuration of one load, never a mix or a text half rewritten.
class __sys {
public:
    // Told the identity after every load(): the building-server link reports under it,
    // and the configuration knows nothing of that link.
    typedef void (*identity_listener_t)(const char* id);

    explicit __sys(identity_listener_t on_identity = nullptr);

    identity_listener_t identity_listener() const { return m_on_identity; }

    bool load();
    void loadEx();
    void setEthWifi(int val);

    // Everything the last load() took, at one moment.
    sys_t config() const;

    // The identity string under which the terminal reports to the building server,
    // as built by the last load(); empty before the first. Every field is kept within
    // its width, so the text never exceeds SYS_IDENTITY_MAX characters.
    sys_text_t<SYS_IDENTITY_MAX + 1> identity() const;

    int getTalkBuilding() const { return config().talk.building; }
    void setTalkBuilding(int v);
    int getTalkUnit() const { return config().talk.unit; }
    void setTalkUnit(int v);
    int getTalkFloor() const { return config().talk.floor; }
    void setTalkFloor(int v);
    int getTalkFamily() const { return config().talk.family; }
    void setTalkFamily(int v);
    int getTalkDcode() const { return config().talk.dcode; }
    void setTalkDcode(int v);
    sys_text_t<SYS_SYNC_SIZE> getTalkSync() const;
    void setTalkSync(const char* v);
    sys_text_t<SYS_SERVER_SIZE> getTalkServer() const;
    void setTalkServer(const char* v);
    sys_text_t<SYS_PASSWD_SIZE> getTalkPasswd() const;
    void setTalkPasswd(const char* v);
    int getTalkCmsEnable() const { return config().talk.enable; }
    void setTalkCmsEnable(int v);
    int getTalkOnuArp() const { return config().talk.onu_arp; }
    void setTalkOnuArp(int v);
    int getTalkQ210() const { return config().talk.q210; }
    void setTalkQ210(int v);
    int getPanelMode() const { return config().panel.mode; }
    void setPanelMode(int v);
    int getPanelIndex() const { return config().panel.index; }
    void setPanelIndex(int v);

    char m_url[64];
    std::atomic<int> m_eIO;
    std::atomic<int> m_eth_wifi;
    std::atomic<int> m_talk_net;

private:
    template <class Change>
    void change(Change c);
    void loadExFiles();
    void publishEthWifi();

    // Held by whatever loads or stores (load, loadEx, setEthWifi, the setters), so
    // that two of them never interleave; taken before m_lock.
    std::mutex m_writer;
    // Guards m_data and m_identity.
    mutable std::mutex m_lock;
    sys_t m_data;
    char m_identity[SYS_IDENTITY_MAX + 1];
    const identity_listener_t m_on_identity;
};

extern __sys sys;
