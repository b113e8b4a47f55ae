// One datagram to the daemon's bus endpoint "/control" on 127.0.0.1:9804, taken by the
// real receiving thread and handed to the real handler table. Every request line with
// the method POST gets exactly one answer (200, or 400 for a path without handler),
// anything else none; a body in an answer is a document that parses. The handlers'
// actions stay inside the jail: shell commands and clock settings are only checked and
// logged, the daemon's files are a tmpfs, GPIO and the MCU port are absent, and the
// server link has no socket.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tinyxml.h>

#include "FuzzBus.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "__sys.h"
#include "dmsg.h"
#include "dxml.h"
#include "vesko_control.h"

namespace {

// Family 10: the handlers with the most board-specific branches (LED and monitor-lock
// lines).
const char CPUINFO[] = "processor\t: 0\nHardware\t: sun50iw10p1\n";
const char SYS_XML[] =
    "<sys><talk><building>1</building><unit>2</unit><floor>3</floor><family>4</family>"
    "<server>127.0.0.2</server><q210>1</q210></talk><lcd><portrait>1</portrait></lcd></sys>";
const int CONTROL_PORT_INDEX = 4;
const int THREAD_STACK_BYTES = 1024 * 1024;
const int SYNC_WAIT_S = 20;
// The request that marks the end of an input's handling: the endpoint takes datagrams
// one at a time, so its answer comes after every answer to the input.
const char SYNC_REQUEST[] = "POST /fuzz/sync MSG/1.0\r\n\r\n";

int input_socket = -1;
int sync_socket = -1;
sockaddr_in control_addr;

int client_socket()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        FuzzPlatform::fail("control_datagram: no client socket\n");
    return s;
}

struct Token {
    const char* start;
    size_t length;
};

// Blank-separated words of a request line, as any reader of the bus splits them.
const char* next_token(const char* p, Token* t)
{
    while (*p && isspace(static_cast<unsigned char>(*p)))
        p++;
    t->start = p;
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        p++;
    t->length = size_t(p - t->start);
    return p;
}

bool token_is(const Token& t, const char* text)
{
    return t.length == strlen(text) && memcmp(t.start, text, t.length) == 0;
}

void check_answer(const std::string& answer, bool long_path)
{
    const char* text = answer.c_str();
    const char prefix[] = "MSG/1.0 ";
    const char reason[] = " OK\r\n\r\n";
    char* end = nullptr;
    long code = strncmp(text, prefix, strlen(prefix)) == 0 ? strtol(text + strlen(prefix), &end, 10) : 0;
    if (end == nullptr || end == text + strlen(prefix) || strncmp(end, reason, strlen(reason)) != 0)
        FuzzPlatform::fail("control_datagram: malformed answer [%s]\n", text);
    if (code != 200 && code != 400)
        FuzzPlatform::fail("control_datagram: answer code %ld\n", code);
    if (long_path && code != 400)
        FuzzPlatform::fail("control_datagram: a path longer than a token was handled (%ld)\n", code);
    const char* body = end + strlen(reason);
    if (*body) {
        TiXmlDocument doc;
        doc.Parse(body, nullptr, TIXML_ENCODING_LEGACY);
        if (doc.Error())
            FuzzPlatform::fail("control_datagram: answer body does not parse: %s\n[%s]\n", doc.ErrorDesc(), body);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    FuzzJail::write("/vesko/cfg/sys.xml", SYS_XML);
    sys.load();
    FuzzPlatform::set_tool_output("MME firmware 1.2\nGet mac 00:b0:52:12:34:56\n");
    FuzzBus::start();
    // The receiving thread gets the stack the terminal's platform gives its threads.
    rlimit saved;
    getrlimit(RLIMIT_STACK, &saved);
    rlimit product = saved;
    product.rlim_cur = THREAD_STACK_BYTES;
    setrlimit(RLIMIT_STACK, &product);
    int rc = dmsg_init("/control");
    setrlimit(RLIMIT_STACK, &saved);
    if (rc < 0)
        FuzzPlatform::fail("control_datagram: the endpoint did not open\n");
    vesko_control_setup();
    input_socket = client_socket();
    sync_socket = client_socket();
    timeval wait = {SYNC_WAIT_S, 0};
    setsockopt(sync_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    control_addr.sin_family = AF_INET;
    control_addr.sin_port = htons(uint16_t(msg_port[CONTROL_PORT_INDEX].port));
    control_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > DMSG_DATAGRAM_MAX)
        return -1;
    // What the receiving thread sees: the text up to its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strlen(text.c_str()));
    Token method, path;
    next_token(next_token(text.c_str(), &method), &path);
    FuzzPlatform::Input input;
    FuzzBus::take();
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&control_addr);
    if (sendto(input_socket, data, size, 0, to, sizeof(control_addr)) != ssize_t(size) ||
        sendto(sync_socket, SYNC_REQUEST, strlen(SYNC_REQUEST), 0, to, sizeof(control_addr)) < 0)
        FuzzPlatform::fail("control_datagram: send failed\n");
    // libFuzzer's timer signal may cut the wait short; it is taken up again.
    char sync_answer[256];
    ssize_t got;
    do
        got = recv(sync_socket, sync_answer, sizeof(sync_answer), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        FuzzPlatform::fail("control_datagram: the endpoint stopped answering\n");

    std::vector<std::string> answers;
    static char buf[DMSG_BUFFER];
    for (;;) {
        ssize_t n = recv(input_socket, buf, sizeof(buf) - 1, MSG_DONTWAIT);
        if (n < 0)
            break;
        answers.emplace_back(buf, size_t(n));
    }
    size_t expected = size > 0 && token_is(method, "POST") ? 1 : 0;
    if (answers.size() != expected)
        FuzzPlatform::fail("control_datagram: %zu answers where %zu were due\n", answers.size(), expected);
    for (const std::string& a : answers)
        check_answer(a, path.length > DMSG_TOKEN);
    return 0;
}
