#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WakePipe.h"

namespace vsim {

// One half of a relay of bus datagrams between two network namespaces: the terminal's
// loopback in the sandbox and this machine's. Each half listens on 127.0.0.1 at the
// ports it is given; a datagram that arrives there from a local sender goes across the
// link and is sent on from the other half's loopback to the same port, from a socket
// the other half keeps for that sender (a conversation). What comes back to that socket
// (the answer) goes across again and leaves the listening port toward the sender, so
// that on both sides the bus looks as it does without the relay: an answer comes from
// the port the request went to. The halves are the same class: the one in the sandbox
// listens at the endpoints that applications on this machine take ("/ui"), the one on
// this machine at the endpoints of the terminal that they may post to ("/control").
class BusRelay {
public:
    // A datagram the relay passed on, for the trace.
    struct Event {
        bool inbound = false;  // arrived over the link (false: taken on this loopback)
        bool answer = false;   // an answer to a request that crossed the other way
        int port = 0;          // the listening port the exchange is about
        int peer = 0;          // the sender's port on the side that listens
        std::string datagram;
    };

    // link: one end of a SOCK_SEQPACKET pair whose other end the other half has; taken
    // over (closed by the destructor).
    explicit BusRelay(int link);
    ~BusRelay();
    BusRelay(const BusRelay&) = delete;
    BusRelay& operator=(const BusRelay&) = delete;

    // Binds 127.0.0.1:port in this process's network namespace; false (and why) when
    // the port is taken. Before start().
    bool listen(int port, std::string* error);
    // Called on the relay's thread for each datagram it passes on.
    void set_callback(std::function<void(const Event&)> fn);
    bool start();
    // Ends the thread; the other half sees the link close and ends too.
    void stop();
    size_t conversations() const;

    // A sender's conversation is closed after this long without traffic, and the oldest
    // one when a new sender would exceed the limit: a requester waits 400 ms at most, so
    // only a stale conversation is ever closed.
    enum { IDLE_MS = 60000, MAX_CONVERSATIONS = 64 };
    // Kind (1 byte), listening port and sender's port (2 bytes each, most significant
    // first), then the datagram.
    enum { HEADER = 5, REQUEST = 1, ANSWER = 2 };

private:
    struct Conversation {
        int socket = -1;
        int64_t used_us = 0;
    };
    using Key = std::pair<int, int>;  // listening port, sender's port

    void loop();
    void from_listener(int socket, int port);
    void from_link();
    void from_conversation(const Key& key, int socket);
    Conversation* conversation(const Key& key);
    void close_idle(int64_t now_us);
    void send_link(uint8_t kind, int port, int peer, const uint8_t* data, size_t n);
    void report(bool inbound, bool answer, int port, int peer, const uint8_t* data, size_t n);

    int m_link;
    WakePipe m_wake;
    std::map<int, int> m_listeners;  // port -> socket
    std::map<Key, Conversation> m_conversations;
    mutable std::mutex m_mutex;  // m_conversations' size for conversations()
    std::function<void(const Event&)> m_callback;
    std::thread m_thread;
    std::vector<uint8_t> m_buffer;
};

}  // namespace vsim
