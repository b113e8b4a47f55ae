#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RejectLog.h"
#include "WakePipe.h"

namespace vsim {

// A request that reached an emulated bus application.
struct BusMessage {
    std::string method;
    std::string path;
    bool has_body = false;  // the blank line was there
    std::string body;
    std::string raw;  // the whole datagram as it arrived
    int64_t t_us = 0;  // CLOCK_MONOTONIC, microseconds
};

// An application at one endpoint of the message bus ("/ui", "/security", ...): binds
// 127.0.0.1 and the endpoint's port, records every request and answers it with the
// configured code (200 unless told otherwise, or no answer at all).
//
// It takes what a real application takes, and reports in rejects() whatever the
// protocol does not allow, answering it as a real application's bus would: a datagram
// that is no POST request is dropped unanswered; a path that is not below this
// endpoint has no handler and is answered 400; a request line other than
// "POST <path> MSG/1.0", a missing blank line or a body that is neither empty nor an
// XML document with the root "params" still reach the handler, which answers as
// configured.
class BusPeer {
public:
    explicit BusPeer(int port);
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool ok() const { return m_socket >= 0; }
    int port() const { return m_port; }
    // The endpoint's path ("/ui"); empty for a port that no endpoint has, where any
    // path is taken.
    const std::string& endpoint() const { return m_endpoint; }
    RejectLog& rejects() { return m_rejects; }

    void set_answer(int code, const std::string& body = std::string());
    // Answers every request with exactly these bytes (which need not be a well-formed
    // acknowledgement) until set_answer is called again.
    void set_raw_answer(const std::string& datagram);
    void set_silent(bool silent);

    // The requests recorded, from index from on.
    std::vector<BusMessage> messages(size_t from = 0) const;
    void clear();
    // Waits for the first recorded request to path (exact) at or after index from.
    bool wait(const std::string& path, BusMessage* out, int timeout_ms, size_t from = 0);

private:
    enum Reply {
        UNREAD,      // no request line: neither recorded nor answered
        DROPPED,     // recorded, not answered
        NO_HANDLER,  // answered 400
        HANDLER,     // answered as configured
    };

    void loop();
    // Records what arrived in *m, reports what the protocol forbids and says how the
    // bus answers it.
    Reply judge(const std::string& datagram, BusMessage* m);

    int m_port;
    std::string m_endpoint;
    RejectLog m_rejects;
    int m_socket = -1;
    WakePipe m_wake;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<BusMessage> m_messages;
    int m_code = 200;
    std::string m_answer;
    bool m_raw = false;
    bool m_silent = false;
};

// Splits one bus datagram into its request line and body; false when the first line
// has fewer than three words.
bool bus_parse(const std::string& datagram, BusMessage* out);

// A body as the protocol allows it: empty, or one XML document with the root element
// "params". Otherwise false, with *why set.
bool bus_body_well_formed(const std::string& body, std::string* why);

}  // namespace vsim
