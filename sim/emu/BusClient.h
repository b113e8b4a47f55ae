#pragma once

#include <string>

#include "BusProto.h"

namespace vsim {

// The answer to a request, as it came.
struct BusAnswer {
    int code = 0;
    bool has_body = false;  // the blank line was there
    std::string body;
    std::string raw;  // the whole datagram
};

// A requester on the message bus, as any application of the terminal is: one request
// datagram from a fresh socket to 127.0.0.1 and the port of the path's endpoint, then
// one answer datagram awaited for at most the given time. Written from the protocol
// alone, so that a daemon that listens on another port or answers in another form is
// found out rather than understood.
class BusClient {
public:
    enum Result {
        BAD_PATH = -1,     // not a path the request line can carry
        NO_ENDPOINT = -2,  // no endpoint's path is a prefix of it
        TOO_LONG = -3,     // the request does not fit one datagram
        NO_SOCKET = -4,
        NO_ANSWER = -5,    // nothing came within the wait
        MALFORMED = -6,    // the answer is not "MSG/1.0 <code> OK", a blank line and a body
                           // that is empty or an XML document with the root "params"
    };

    explicit BusClient(int wait_ms = bus::ANSWER_WAIT_MS) : m_wait_ms(wait_ms) {}

    // Sends the request (an empty body is sent as none) and returns the answer's code,
    // or a Result. After an answer, answer() holds it, MALFORMED ones included.
    int request(const std::string& path, const std::string& body);
    const BusAnswer& answer() const { return m_answer; }

    // Why a Result came, in words ("no answer within 400 ms"); for MALFORMED, what is
    // wrong with the last answer.
    std::string why(int result) const;

private:
    int m_wait_ms;
    BusAnswer m_answer;
    std::string m_fault;
};

}  // namespace vsim
