/*
 * Sends one request to a bus endpoint over loopback UDP and checks the answer. It returns the
 * answer's status code, or one of the named failure values that why() explains. The checks run in
 * order: path syntax, endpoint lookup, datagram size, socket, one wait bounded by m_wait_ms, then
 * the status line, the blank line and the body. m_answer and m_fault are reset at the start of
 * each call, so they and why() always describe the last request.
 */
#include "BusClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "BusBody.h"
#include "BusPeer.h"
#include "Posix.h"

namespace vsim {

int BusClient::request(const std::string& path, const std::string& body)
{
    m_answer = BusAnswer();
    m_fault.clear();
    if (!bus::valid_path(path))
        return BAD_PATH;
    const bus::Endpoint* e = bus::endpoint_of(path);
    if (!e)
        return NO_ENDPOINT;
    std::string datagram = bus::request(path, body);
    if (datagram.size() > bus::DATAGRAM_MAX)
        return TOO_LONG;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return NO_SOCKET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(e->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The send result is not checked; a datagram that never left ends as NO_ANSWER once the wait
    // runs out.
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));

    int64_t until_us = monotonic_us() + int64_t(m_wait_ms) * 1000;
    pollfd p = {s, POLLIN, 0};
    int ready = 0;
    for (;;) {
        // The time left is rounded up to whole milliseconds, and the poll restarts with it after a
        // signal: with 3.8 ms left it polls for 4.
        int64_t left_ms = (until_us - monotonic_us() + 999) / 1000;
        ready = poll(&p, 1, left_ms > 0 ? int(left_ms) : 0);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    std::vector<char> buf(bus::BUFFER_SIZE);
    // Only the first datagram is read; on a timeout or a poll error, n is -1.
    ssize_t n = ready > 0 ? recv(s, buf.data(), buf.size(), 0) : -1;
    close(s);
    if (n <= 0)
        return NO_ANSWER;
    // The raw answer is kept before any check, so a caller can inspect an answer rejected as
    // malformed.
    m_answer.raw.assign(buf.data(), size_t(n));
    bus::Split split = bus::split(m_answer.raw);
    m_answer.has_body = split.has_body;
    m_answer.body = split.body;
    if (!bus::answer_head(split.head, &m_answer.code)) {
        m_fault = "the status line " + BusBody::quote(split.head) + " is not \"MSG/1.0 <code> OK\"";
        return MALFORMED;
    }
    if (!split.has_body) {
        m_fault = "no blank line after the status line";
        return MALFORMED;
    }
    std::string why;
    if (!bus_body_well_formed(split.body, &why)) {
        m_fault = why;
        return MALFORMED;
    }
    return m_answer.code;
}

std::string BusClient::why(int result) const
{
    switch (result) {
    case BAD_PATH:
        return "not a bus path (it begins with /, has no blanks and at most 127 characters)";
    case NO_ENDPOINT:
        return "the path names no bus endpoint";
    case TOO_LONG:
        return "the request does not fit one bus datagram";
    case NO_SOCKET:
        return "no socket for the request";
    case NO_ANSWER:
        return "no answer within " + std::to_string(m_wait_ms) + " ms";
    case MALFORMED:
        return "malformed answer: " + m_fault;
    // Any other result is a status code the endpoint answered with.
    default:
        return "answered " + std::to_string(result);
    }
}

}  // namespace vsim
