#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RejectLog.h"
#include "ServerProto.h"
#include "WakePipe.h"

namespace vsim {

class Sandbox;
class ServerCheck;

// One datagram of the server protocol as an emulated peer received or sent it. The
// field readers take offsets from the start of the datagram and read zero past its
// end, so a test reads the wire exactly as it came.
struct ServerDatagram {
    std::vector<uint8_t> bytes;
    bool outgoing = false;  // sent by the emulator
    std::string peer;       // the other side's address
    int peer_port = 0;
    int64_t t_us = 0;     // CLOCK_MONOTONIC at arrival in the socket, comparable with BusMessage::t_us
    int64_t wall_us = 0;  // the terminal's wall clock (the sandbox's view) at that moment

    size_t size() const { return bytes.size(); }
    uint8_t u8(size_t off) const;
    uint16_t le16(size_t off) const;
    uint32_t le32(size_t off) const;
    uint32_t be32(size_t off) const;
    std::string text(size_t off, size_t max) const;  // up to the first NUL within max bytes
    std::vector<uint8_t> slice(size_t off, size_t n) const;
    bool cid_ok() const { return server::cid_ok(bytes.data(), bytes.size()); }
    uint8_t cmd() const { return u8(offsetof(server::Header, cmd)); }
    uint8_t type() const { return u8(offsetof(server::Header, type)); }
    std::string host() const { return text(offsetof(server::Header, host), server::HOST_SIZE); }
    // The datagram as one of the protocol's records, zeros past its end.
    template <typename Record>
    Record record() const
    {
        return server::record_of<Record>(bytes.data(), bytes.size());
    }
};

// A date as the server writes it: its local time.
struct ServerDate {
    int year = 2024;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

struct ServerCard {
    uint32_t card = 0;
    std::string host;  // room identity, "S" building(4) unit(2) floor(2) family(2) "0"
};

struct ServerZone {
    std::string name;  // identity
    std::string addr;  // dotted IPv4
};

// The building-management server on UDP 8300 at its address in the sandbox's LAN
// namespace. It records every datagram of the terminal with its time, answers
// heartbeats with its interval and its date, acknowledges reports, answers address
// queries from its directory and keeps the card list the terminal last uploaded. It
// sends what a server sends on its own: text messages, card additions and removals,
// card-list requests, and requests the terminal does not know. What the terminal
// sends is checked as the server takes it (ServerCheck); what it would not take is
// in rejects().
class ServerEmu {
public:
    // Binds address:port in the LAN namespace; requests go to terminal:port.
    ServerEmu(Sandbox& sb, const std::string& address, const std::string& terminal,
              int port = server::PORT);
    // A building's server: binds address:port in the caller's network namespace and
    // serves every terminal that writes to it. Answers go to their sender; each
    // terminal's datagrams are checked, and its card list kept, on their own; the
    // server's own requests go to the terminal chosen with set_terminal.
    explicit ServerEmu(const std::string& address, int port = server::PORT);
    ~ServerEmu();
    ServerEmu(const ServerEmu&) = delete;
    ServerEmu& operator=(const ServerEmu&) = delete;

    bool ok() const { return m_socket >= 0; }
    const std::string& address() const { return m_address; }

    // Where the server's own requests go from now on.
    void set_terminal(const std::string& address);

    // Heartbeat answers: the interval, and the date as the server's clock (the
    // terminal's clock moved by offset seconds) or a fixed date.
    void set_timeout(uint16_t seconds);
    void set_date_offset(int64_t seconds);
    void set_date(const ServerDate& date);
    void set_weather(int8_t a, int8_t b, int8_t c);
    void set_heartbeat_silent(bool silent);
    // Reports (alarm, cancel, card and call logs) are acknowledged unless silent.
    void set_report_silent(bool silent);
    // Replaces the model's own answer: when it returns true, reply is sent instead
    // (nothing when empty).
    void set_responder(std::function<bool(const ServerDatagram& in, std::vector<uint8_t>* reply)> fn);
    // The next answer to a request the terminal waits on (heartbeat or report) goes
    // delay_ms after the request, past the terminal's wait when that is over 100.
    void answer_late(int delay_ms);
    // When the next request the terminal waits on arrives, this datagram goes to the
    // terminal at once, before the server's own answer: it arrives during the wait.
    void stray_in_next_wait(const std::vector<uint8_t>& datagram);

    // The directory the address queries are answered from: the entries whose name
    // begins with the identity asked for, at most eight.
    void set_directory(const std::vector<ServerZone>& zones);

    // Every datagram, both ways, with its decoded name, for a live trace.
    void set_trace(std::function<void(const ServerDatagram&, const std::string& what)> fn);

    // Requests and answers of the server itself.
    bool send_text(uint16_t type, uint32_t seq, const std::string& text);
    bool add_cards(uint32_t seq, uint32_t idx, const std::vector<ServerCard>& cards);
    bool remove_cards(uint32_t seq, uint32_t idx, const std::vector<uint32_t>& cards);
    bool request_card_list(uint32_t seq = 1);
    bool send_request(uint8_t cmd, const std::vector<uint8_t>& payload = {});
    bool send_raw(const std::vector<uint8_t>& bytes);
    // Datagrams to the terminal in one system call, so that they arrive together
    // however late this thread is scheduled between them; false unless all left.
    bool send_burst(const std::vector<std::vector<uint8_t>>& datagrams);

    // Builders of the server's records, for tests that bend them before send_raw.
    static std::vector<uint8_t> header(uint8_t cmd, uint8_t type, const std::string& host = "SERVER");
    static std::vector<uint8_t> card_list_request(uint32_t seq);
    static std::vector<uint8_t> text_packet(uint16_t type, uint32_t seq, const std::string& text);
    // total_card defaults to the number of cards; the record is server::RECORD bytes.
    static std::vector<uint8_t> card_packet(uint8_t cmd, uint32_t seq, uint32_t idx,
                                            const std::vector<ServerCard>& cards,
                                            int64_t total_card = -1);
    static std::vector<uint8_t> query_answer(const std::string& h_addr,
                                             const std::vector<ServerZone>& zones, int ips = -1);

    // What the terminal sent.
    std::vector<ServerDatagram> datagrams() const;
    size_t count() const;
    void clear();
    bool wait(const std::function<bool(const ServerDatagram&)>& pred, ServerDatagram* out,
              int timeout_ms, size_t from = 0);
    bool wait_cmd(uint8_t cmd, uint8_t type, ServerDatagram* out, int timeout_ms, size_t from = 0);

    // The list of the last complete upload (every page 1 to max seen), in page order.
    std::vector<ServerCard> card_list() const;
    // The same of the terminal at address (a building's server).
    std::vector<ServerCard> card_list(const std::string& from) const;
    int card_uploads() const;  // complete uploads seen

    // "heartbeat", "alarm", "text message echo", "card list page 2/3", ...
    static std::string describe(const ServerDatagram& d);

    // What the terminal sent that the server would not take.
    RejectLog& rejects() { return m_rejects; }

private:
    struct Later {
        int64_t due_us;  // CLOCK_MONOTONIC
        std::string to;
        std::vector<uint8_t> bytes;
    };
    // A card-list upload being received: pages by number.
    struct Upload {
        std::map<uint32_t, std::vector<ServerCard>> pages;
        uint32_t max = 0;
    };

    void open(int s, const std::string& address, int port);
    std::string terminal() const;
    bool send_to(const std::string& to, const std::vector<uint8_t>& bytes);
    ServerCheck& check_of(const std::string& peer);
    void loop();
    int next_due_ms();
    void send_due();
    void handle(const ServerDatagram& d);
    void collect_page(const ServerDatagram& d);
    bool send_locked(const std::string& to, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> heartbeat_answer(const ServerDatagram& in);
    std::vector<uint8_t> query_reply(const ServerDatagram& in);
    void trace(const ServerDatagram& d);

    std::string m_address;
    std::string m_terminal;  // under m_mutex
    int m_port;
    bool m_building = false;
    int m_socket = -1;
    WakePipe m_wake;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<ServerDatagram> m_received;
    uint16_t m_timeout = 30;
    bool m_fixed_date = false;
    ServerDate m_date;
    int64_t m_date_offset = 0;
    int8_t m_weather[3] = {21, -4, 2};
    bool m_heartbeat_silent = false;
    bool m_report_silent = false;
    std::function<bool(const ServerDatagram&, std::vector<uint8_t>*)> m_responder;
    std::function<void(const ServerDatagram&, const std::string&)> m_trace;
    std::vector<ServerZone> m_directory;
    int m_late_ms = 0;
    std::vector<uint8_t> m_stray;
    std::vector<Later> m_later;  // answers held back, sent by the loop when due
    RejectLog m_rejects{"server"};
    std::unique_ptr<ServerCheck> m_check;
    std::map<std::string, std::unique_ptr<ServerCheck>> m_checks;  // a building's, by terminal

    Upload m_upload;
    std::map<std::string, Upload> m_uploads_of;  // a building's, by terminal
    std::vector<ServerCard> m_card_list;
    std::map<std::string, std::vector<ServerCard>> m_card_lists;
    int m_uploads = 0;
};

// Shared by the emulated peers of the server protocol: receive one datagram with its
// kernel arrival time.
bool server_receive(int fd, ServerDatagram* out);

}  // namespace vsim
