#pragma once

// The terminal's local message bus as its applications speak it: one UDP datagram on
// 127.0.0.1 carries one request, addressed to a path below one of the thirteen
// endpoints, and the endpoint answers it with one acknowledgement datagram. Both are
// text: a first line, a blank line (CR LF CR LF) and a body, which is empty or a small
// XML document with the root element "params".

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

namespace vsim {
namespace bus {

const char METHOD[] = "POST";
const char VERSION[] = "MSG/1.0";
const char REASON[] = "OK";  // whatever the code
const char SEPARATOR[] = "\r\n\r\n";
const size_t SEPARATOR_LEN = 4;
const char BODY_ROOT[] = "params";
const char CONTROL[] = "/control";  // the daemon's own endpoint

enum Code {
    HANDLED = 200,     // every handler's answer
    NO_HANDLER = 400,  // no handler for the path
};

// A path is one token of at most this many characters.
const size_t PATH_MAX_LEN = 127;
// An endpoint receives into 64 KiB; a loopback UDP datagram carries at most this much.
const size_t BUFFER_SIZE = 65536;
const size_t DATAGRAM_MAX = 65507;
// A requester waits this long for the answer to its request.
const int ANSWER_WAIT_MS = 400;

struct Endpoint {
    const char* path;
    uint16_t port;
};

const Endpoint ENDPOINTS[] = {
    {"/talk", 9800},     {"/ui", 9801},       {"/monitor", 9802}, {"/upgrade", 9803}, {"/control", 9804},
    {"/media", 9805},    {"/security", 9830}, {"/smart", 9831},   {"/apps", 9832},    {"/settings", 9833},
    {"/exApp", 9850},    {"/wx", 9860},       {"/face", 9861},
};
const size_t ENDPOINT_COUNT = sizeof(ENDPOINTS) / sizeof(ENDPOINTS[0]);
static_assert(ENDPOINT_COUNT == 13, "the bus has thirteen endpoints");

// The endpoint a request to path goes to: the first in the table whose path is a
// prefix of it, byte for byte ("/uix" goes to "/ui" as well); null for none.
inline const Endpoint* endpoint_of(const std::string& path)
{
    for (const Endpoint& e : ENDPOINTS)
        if (path.compare(0, std::string(e.path).size(), e.path) == 0)
            return &e;
    return nullptr;
}

// The endpoint whose name is exactly path; null for none.
inline const Endpoint* endpoint_named(const std::string& path)
{
    for (const Endpoint& e : ENDPOINTS)
        if (path == e.path)
            return &e;
    return nullptr;
}

// The endpoint listening on port; null for none.
inline const Endpoint* endpoint_at(int port)
{
    for (const Endpoint& e : ENDPOINTS)
        if (e.port == port)
            return &e;
    return nullptr;
}

// A path addressed below the endpoint: its name, a slash and more.
inline bool below(const Endpoint& e, const std::string& path)
{
    std::string prefix = std::string(e.path) + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// A path the request line can carry: starts with '/', one token of printable
// characters, at most PATH_MAX_LEN of them.
inline bool valid_path(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.size() > PATH_MAX_LEN)
        return false;
    for (char c : path)
        if ((unsigned char)c <= ' ' || c == 0x7f)
            return false;
    return true;
}

// A request; with an empty body it still ends with the blank line.
inline std::string request(const std::string& path, const std::string& body)
{
    return std::string(METHOD) + " " + path + " " + VERSION + SEPARATOR + body;
}

inline std::string answer(int code, const std::string& body)
{
    return std::string(VERSION) + " " + std::to_string(code) + " " + REASON + SEPARATOR + body;
}

// A datagram cut at its first blank line: the head before it, the body after it.
struct Split {
    std::string head;
    bool has_body = false;  // the blank line is there (the body may still be empty)
    std::string body;
};

inline Split split(const std::string& datagram)
{
    Split s;
    size_t sep = datagram.find(SEPARATOR);
    s.has_body = sep != std::string::npos;
    s.head = s.has_body ? datagram.substr(0, sep) : datagram;
    s.body = s.has_body ? datagram.substr(sep + SEPARATOR_LEN) : std::string();
    return s;
}

// The first three blank-separated words of a head; false when there are fewer.
inline bool words(const std::string& head, std::string* first, std::string* second, std::string* third)
{
    std::string* out[3] = {first, second, third};
    size_t at = 0;
    for (std::string* w : out) {
        while (at < head.size() && (unsigned char)head[at] <= ' ')
            at++;
        size_t end = at;
        while (end < head.size() && (unsigned char)head[end] > ' ')
            end++;
        if (end == at)
            return false;
        *w = head.substr(at, end - at);
        at = end;
    }
    return true;
}

// A code as the status line writes it: decimal digits only (at most nine, so that it
// fits an int).
inline bool parse_code(const std::string& text, int* code)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    *code = atoi(text.c_str());
    return true;
}

// A request's head exactly as the protocol writes it.
inline bool request_head(const std::string& head, const std::string& path)
{
    return head == std::string(METHOD) + " " + path + " " + VERSION;
}

// An answer's head exactly as the protocol writes it, and its code.
inline bool answer_head(const std::string& head, int* code)
{
    std::string version, number, reason;
    return words(head, &version, &number, &reason) && version == VERSION && reason == REASON &&
           parse_code(number, code) && head == version + " " + number + " " + reason;
}

}  // namespace bus
}  // namespace vsim
