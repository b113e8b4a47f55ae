#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "BridgeProto.h"
#include "WakePipe.h"

namespace vsim {

// A datagram the bridge sent to a local application.
struct BridgeDatagram {
    std::vector<uint8_t> bytes;
    int64_t t_us = 0;  // CLOCK_MONOTONIC, when it arrived
};

// A local application that uses the RS485 bus through the terminal's UART bridge: it
// listens on one of the bridge's listener ports (bridge::LISTENER1 or LISTENER2; 0 for
// none) and sends bus bytes to bridge::TO_BUS. It must be made inside the terminal's
// network namespace.
class BridgeClient {
public:
    explicit BridgeClient(int listen_port);
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    bool ok() const { return m_socket >= 0; }
    // Sends one datagram to the bridge; false when the socket refused it.
    bool send(const std::vector<uint8_t>& bytes);
    std::vector<BridgeDatagram> received() const;
    // Waits until more than count datagrams have arrived.
    bool wait_received(size_t count, int timeout_ms);

private:
    void loop();

    int m_socket = -1;
    WakePipe m_wake;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<BridgeDatagram> m_received;
};

}  // namespace vsim
