// A command of the front panel's page, as the panel's web server takes it and the
// simulator's end of the panel's link judges it. The input's first byte chooses the
// request's Host (this machine's or another) and Content-Type (JSON or not); the rest is
// the request's body. What comes of it is narrow:
//
// - a request that names another host, that is no JSON, or whose body is not a JSON
//   object with a text "line" is refused and sends nothing to the simulator;
// - any other sends the simulator exactly that line, once, and answers with the
//   simulator's result and its name;
// - the link refuses the line when it is longer than a command or its first word (as
//   the simulator reads it) ends the simulator or belongs to scripts;
// - the words of the line as the command language reads them come back the same from
//   the line written anew (each word quoted), and from the line with a CR at its end;
// - the numbers, rooms, hex bytes and card lists read from the words stay in their
//   ranges and read back the same from their own text.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommandLine.h"
#include "FuzzJail.h"
#include "FuzzPlatform.h"
#include "PanelCommand.h"
#include "PanelServer.h"
#include "PanelWire.h"
#include "ServerEmu.h"
#include "ServerProto.h"

namespace {

const char CPUINFO[] = "processor\t: 0\nHardware\t: Rockchip RK3288\n";
const char LOOPBACK[] = "127.0.0.1";
const char OTHER_HOST[] = "intercom.example";
const size_t INPUT_LIMIT = 4096;
const int REQUEST_TIMEOUT_MS = 10000;
// 127.0.0.0/8, and how many of its addresses the requests come from.
const uint32_t LOOPBACK_NET = 0x7f000000;
const uint32_t SOURCES = 1 << 20;
const int HTTP_FORBIDDEN = 403, HTTP_BAD_REQUEST = 400, HTTP_OK = 200;
// Results the simulator's end gives: every one of the link, and one past them.
const int RESULTS = vsim::panel::NOT_READY + 2;
const long long CARD_MAX = 4294967295LL;

int g_port = -1;
int g_simulator_end = -1;
std::mutex g_mutex;
std::vector<std::string> g_lines;  // the lines the simulator got in this input

int result_for(const std::string& line)
{
    return vsim::PanelCommand::refused(line) ? int(vsim::panel::REFUSED) : int(line.size() % RESULTS);
}

// The simulator's end of the link: it notes every line and answers at once.
void simulator_end()
{
    std::vector<uint8_t> buf(vsim::panel::MAX_MESSAGE + 1);
    for (;;) {
        ssize_t n = recv(g_simulator_end, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;  // libFuzzer's timer
        if (n <= 0)
            return;
        if (buf[0] != vsim::panel::COMMAND || size_t(n) < 1 + vsim::panel::ID_SIZE)
            FuzzPlatform::fail("panel_command: a message of kind %d and %zd bytes on the link\n", buf[0], n);
        std::string line(reinterpret_cast<const char*>(buf.data()) + 1 + vsim::panel::ID_SIZE,
                         size_t(n) - 1 - vsim::panel::ID_SIZE);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.push_back(line);
        }
        std::string answer(1, char(vsim::panel::RESULT));
        answer.append(reinterpret_cast<const char*>(buf.data()) + 1, vsim::panel::ID_SIZE);
        answer += char(result_for(line));
        send(g_simulator_end, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
}

std::vector<std::string> lines_sent()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

// The line the page's body carries, as the panel takes it; false when it carries none.
bool page_line(const std::string& body, std::string* line)
{
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("line") || !j["line"].is_string())
        return false;
    *line = j["line"].get<std::string>();
    return true;
}

// libFuzzer's timer signal may cut a call short: a connection under way goes on by itself.
bool connected(int s, const sockaddr_in& to)
{
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0)
        return true;
    if (errno != EINTR)
        return false;
    pollfd p = {s, POLLOUT, 0};
    int ready;
    while ((ready = poll(&p, 1, REQUEST_TIMEOUT_MS)) < 0 && errno == EINTR) {
    }
    int error = ETIMEDOUT;
    socklen_t size = sizeof(error);
    if (ready > 0)
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size);
    errno = error;
    return error == 0;
}

bool sent(int s, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// One HTTP exchange with the panel's server on a connection of its own: the answer's
// status and body. Each connection comes from another address of the loopback's
// network, so that the closed ones that the server's side keeps for a while never
// stand in the way of a new one.
void exchange(const std::string& request, int* status, std::string* body)
{
    static uint32_t source = 0;
    source = (source + 1) % SOURCES;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(LOOPBACK_NET + 2 + source);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 || !connected(s, a) ||
        !sent(s, request))
        FuzzPlatform::fail("panel_command: the panel's server takes no request (%s)\n", strerror(errno));
    std::string answer;
    for (;;) {
        pollfd p = {s, POLLIN, 0};
        int ready = poll(&p, 1, REQUEST_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            FuzzPlatform::fail("panel_command: no answer from the panel's server\n");
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    close(s);
    size_t end = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        FuzzPlatform::fail("panel_command: an answer that is no HTTP [%s]\n", answer.c_str());
    *status = atoi(answer.c_str() + 9);
    *body = answer.substr(end + 4);
}

// The request to the panel's server; the line the simulator got, if any.
void request(bool other_host, bool json, const std::string& body, std::string* line)
{
    std::string req = "POST /command HTTP/1.1\r\nHost: " + std::string(other_host ? OTHER_HOST : LOOPBACK) + ":" +
                      std::to_string(g_port) + "\r\nContent-Type: " + (json ? "application/json" : "text/plain") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    int status = 0;
    std::string answer_body;
    exchange(req, &status, &answer_body);
    std::vector<std::string> got = lines_sent();
    bool carries = page_line(body, line);
    if (other_host || !json || !carries) {
        int want = other_host ? HTTP_FORBIDDEN : HTTP_BAD_REQUEST;
        if (status != want || !got.empty())
            FuzzPlatform::fail("panel_command: status %d and %zu lines for a request to refuse (%d)\n", status,
                               got.size(), want);
        *line = body;
        return;
    }
    if (status != HTTP_OK || got.size() != 1 || got[0] != *line)
        FuzzPlatform::fail("panel_command: status %d, %zu lines for one\n", status, got.size());
    nlohmann::json answer = nlohmann::json::parse(answer_body, nullptr, false);
    int want = result_for(*line);
    if (!answer.is_object() || answer.value("result", -1) != want ||
        answer.value("text", std::string()) != vsim::panel::result_name(want))
        FuzzPlatform::fail("panel_command: the answer [%s], the result was %d\n", answer_body.c_str(), want);
}

std::string quoted(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) {
        line += line.empty() ? "\"" : " \"";
        for (char c : w) {
            if (c == '"' || c == '\\')
                line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

void check_words(const std::string& line, bool ok, const std::vector<std::string>& words)
{
    if (!ok)
        return;
    for (const std::string& w : words)
        for (char c : w)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                FuzzPlatform::fail("panel_command: a word holds the control character 0x%02x\n", c);
    std::vector<std::string> again;
    std::string error;
    if (!vsim::CommandLine::split(quoted(words), &again, &error) || again != words)
        FuzzPlatform::fail("panel_command: the words written anew read back otherwise (%s)\n", error.c_str());
    if (!line.empty() && line.back() != '\r') {
        if (!vsim::CommandLine::split(line + "\r", &again, &error) || again != words)
            FuzzPlatform::fail("panel_command: a CR at the end changes the words (%s)\n", error.c_str());
    }
}

void check_integer(const std::string& word, long long lo, long long hi)
{
    long long v = 0;
    if (vsim::CommandLine::integer(word, lo, hi, &v)) {
        long long again = 0;
        if (v < lo || v > hi || !vsim::CommandLine::integer(std::to_string(v), lo, hi, &again) || again != v)
            FuzzPlatform::fail("panel_command: %s read as %lld in [%lld, %lld]\n", word.c_str(), v, lo, hi);
    } else if (word == std::to_string(strtoll(word.c_str(), nullptr, 10))) {
        long long plain = strtoll(word.c_str(), nullptr, 10);
        if (plain >= lo && plain <= hi)
            FuzzPlatform::fail("panel_command: the number %s in [%lld, %lld] was refused\n", word.c_str(), lo, hi);
    }
}

void check_room(const std::string& word)
{
    int n[4];
    if (!vsim::CommandLine::room_numbers(word, n))
        return;
    const int high[4] = {9999, 99, 99, 99};
    for (int i = 0; i < 4; i++)
        if (n[i] < 0 || n[i] > high[i])
            FuzzPlatform::fail("panel_command: room %s has %d\n", word.c_str(), n[i]);
    std::string text = std::to_string(n[0]) + "-" + std::to_string(n[1]) + "-" + std::to_string(n[2]) + "-" +
                       std::to_string(n[3]);
    int again[4];
    std::string host;
    if (!vsim::CommandLine::room_numbers(text, again) || memcmp(again, n, sizeof(n)) != 0 ||
        !vsim::CommandLine::room(word, &host) || host != vsim::server::room_host(n[0], n[1], n[2], n[3]))
        FuzzPlatform::fail("panel_command: room %s reads back otherwise\n", word.c_str());
}

void check_hex(const std::vector<std::string>& words)
{
    std::vector<uint8_t> bytes;
    if (!vsim::CommandLine::hex_bytes(words, 1, &bytes))
        return;
    std::string digits;
    for (size_t i = 1; i < words.size(); i++)
        digits += words[i];
    std::string text;
    for (uint8_t b : bytes) {
        char h[3];
        snprintf(h, sizeof(h), "%02x", b);
        text += h;
    }
    for (char& c : digits)
        c = char(tolower(static_cast<unsigned char>(c)));
    if (bytes.empty() || bytes.size() > 2047 || text != digits)
        FuzzPlatform::fail("panel_command: %zu hex bytes read from %zu digits\n", bytes.size(), digits.size());
}

void check_cards(const std::vector<std::string>& words)
{
    std::vector<uint32_t> numbers;
    if (vsim::CommandLine::card_numbers(words, 1, &numbers).empty()) {
        if (numbers.size() != words.size() - 1)
            FuzzPlatform::fail("panel_command: %zu cards from %zu words\n", numbers.size(), words.size() - 1);
        for (size_t i = 0; i < numbers.size(); i++) {
            long long v = -1;
            if (!vsim::CommandLine::integer(words[i + 1], 0, CARD_MAX, &v) || uint32_t(v) != numbers[i])
                FuzzPlatform::fail("panel_command: card %s read as %u\n", words[i + 1].c_str(), numbers[i]);
        }
    }
    if ((words.size() - 1) % 2)
        return;
    std::vector<vsim::ServerCard> entries;
    if (!vsim::CommandLine::card_entries(words, 1, &entries).empty())
        return;
    if (entries.size() != (words.size() - 1) / 2)
        FuzzPlatform::fail("panel_command: %zu card entries from %zu words\n", entries.size(), words.size() - 1);
    for (size_t i = 0; i < entries.size(); i++) {
        long long v = -1;
        std::string host;
        if (!vsim::CommandLine::integer(words[1 + 2 * i], 0, CARD_MAX, &v) || uint32_t(v) != entries[i].card ||
            !vsim::CommandLine::room(words[2 + 2 * i], &host) || host != entries[i].host)
            FuzzPlatform::fail("panel_command: card entry %zu reads otherwise\n", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzJail::enter(CPUINFO);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        FuzzPlatform::fail("panel_command: no link\n");
    g_simulator_end = pair[1];
    static vsim::PanelServer server(pair[0], VSIM_PANEL_WWW);
    std::string error;
    if (!server.listen(0, &error) || !server.start())
        FuzzPlatform::fail("panel_command: the panel's server does not start: %s\n", error.c_str());
    g_port = server.port();
    std::thread(simulator_end).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > INPUT_LIMIT)
        return -1;
    FuzzPlatform::Input input;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
    }
    std::string line;
    request(data[0] & 1, !(data[0] & 2), std::string(reinterpret_cast<const char*>(data) + 1, size - 1), &line);

    std::vector<std::string> words;
    std::string error;
    bool ok = vsim::CommandLine::split(line, &words, &error);
    if (!ok && error.empty())
        FuzzPlatform::fail("panel_command: a line refused without a reason\n");
    static const char* const ending[] = {"quit", "exit", "wait", "expect"};
    bool refused = line.size() > vsim::panel::MAX_COMMAND;
    if (ok && !words.empty())
        for (const char* e : ending)
            refused = refused || words[0] == e;
    if (vsim::PanelCommand::refused(line) != refused)
        FuzzPlatform::fail("panel_command: the link refuses [%s]: %d\n", line.c_str(), !refused);

    check_words(line, ok, words);
    if (!ok || words.empty())
        return 0;
    for (const std::string& w : words) {
        check_integer(w, 0, 99);
        check_integer(w, -1000, 1000);
        check_integer(w, 0, CARD_MAX);
        check_room(w);
    }
    check_hex(words);
    check_cards(words);
    return 0;
}
