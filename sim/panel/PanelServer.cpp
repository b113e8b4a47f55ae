#include "PanelServer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "PanelWire.h"
#include "Posix.h"

namespace vsim {

namespace {

const char kLoopback[] = "127.0.0.1";

// The page's files: nothing else under www is served.
struct PageFile {
    const char* url;
    const char* file;
    const char* type;
};
// Each URL maps to one file under m_www and its content type.
const PageFile kFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/panel.css", "panel.css", "text/css; charset=utf-8"},
    {"/panel.js", "panel.js", "text/javascript; charset=utf-8"},
};

// An event; a trace line carries its number, which a page that reconnects sends back
// (Last-Event-ID) so that it gets only what it missed.
std::string sse(const char* event, const std::string& data, uint64_t id = 0)
{
    // The id line appears only for a nonzero id. For example, sse("trace", "x", 7) gives "event:
    // trace\nid: 7\ndata: x\n\n".
    return std::string("event: ") + event + "\n" + (id ? "id: " + std::to_string(id) + "\n" : "") + "data: " + data +
           "\n\n";
}

}  // namespace

PanelServer::PanelServer(int link, const std::string& www)
    : m_link(link), m_www(www), m_http(new httplib::Server())
{
    // The library's default shares the port (SO_REUSEPORT) with any later server of the
    // same user, which would then get part of the page's connections: the port is
    // taken alone, and reusable only from connections that are closing.
    m_http->set_socket_options([](socket_t sock) {
        // Only SO_REUSEADDR is set, replacing the library's own socket options.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
}

PanelServer::~PanelServer()
{
    stop();
    if (m_link >= 0)
        close(m_link);
}

bool PanelServer::listen(int port, std::string* error)
{
    // Port 0 lets the library pick a free port, whose number it returns; a negative value means
    // failure.
    if (port == 0)
        m_port = m_http->bind_to_any_port(kLoopback);
    else
        m_port = m_http->bind_to_port(kLoopback, port) ? port : -1;
    if (m_port < 0) {
        *error = std::string(kLoopback) + ":" + std::to_string(port) + " cannot be bound (" + strerror(errno) + ")";
        return false;
    }
    routes();
    return true;
}

bool PanelServer::local_host(const std::string& host) const
{
    const std::string port = ":" + std::to_string(m_port);
    return host == kLoopback + port || host == "localhost" + port;
}

void PanelServer::routes()
{
    // Every open page holds a thread with its event stream.
    m_http->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Bodies of up to twice MAX_COMMAND are accepted, so a line at the command limit still fits
    // with its JSON quoting; longer lines are refused later by PanelCommand.
    m_http->set_payload_max_length(2 * panel::MAX_COMMAND);
    m_http->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (local_host(req.get_header_value("Host")))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("the panel answers only pages of 127.0.0.1 and localhost\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const PageFile& f : kFiles) {
        std::string path = m_www + "/" + f.file;
        std::string type = f.type;
        // The file is read on every request, so edits under www show on reload.
        m_http->Get(f.url, [path, type](const httplib::Request&, httplib::Response& res) {
            std::string text;
            if (!read_file(path, &text)) {
                res.status = 500;
                res.set_content("cannot read " + path + "\n", "text/plain");
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(text, type.c_str());
        });
    }
    m_http->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // A missing or non-numeric Last-Event-ID gives 0, which sends the whole kept trace. The
        // shared counters carry one stream's position between provider calls.
        auto next = std::make_shared<uint64_t>(strtoull(req.get_header_value("Last-Event-ID").c_str(), nullptr, 10));
        auto state_seen = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider("text/event-stream", [this, next, state_seen](size_t, httplib::DataSink& sink) {
            std::string out;
            // Returning false ends the stream; events does that once stop begins.
            if (!events(next.get(), state_seen.get(), &out))
                return false;
            return sink.write(out.data(), out.size());
        });
    });
    m_http->Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
        // Parsing does not throw; bad JSON gives a value that is not an object. The Content-Type
        // is matched by prefix, so "application/json; charset=utf-8" passes.
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (req.get_header_value("Content-Type").compare(0, 16, "application/json") != 0 || !body.is_object() ||
            !body.contains("line") || !body["line"].is_string()) {
            res.status = 400;
            res.set_content("{\"error\":\"a JSON object with the command line in \\\"line\\\"\"}", "application/json");
            return;
        }
        int result = command(body["line"].get<std::string>());
        nlohmann::json answer = {{"result", result}, {"text", panel::result_name(result)}};
        res.set_content(answer.dump(), "application/json");
    });
}

bool PanelServer::start()
{
    // Fails unless listen bound a port and the link is open.
    if (m_port < 0 || m_link < 0)
        return false;
    m_link_thread = std::thread(&PanelServer::read_link, this);
    m_http_thread = std::thread([this] { m_http->listen_after_bind(); });
    return true;
}

void PanelServer::stop()
{
    {
        // m_stop is set under the lock so that waiting predicates cannot miss it before
        // notify_all.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    if (m_http_thread.joinable()) {
        m_http->stop();
        m_http_thread.join();
    }
    if (m_link_thread.joinable()) {
        // Shutting down the link makes the blocked recv return, so read_link can finish.
        shutdown(m_link, SHUT_RDWR);
        m_link_thread.join();
    }
}

void PanelServer::read_link()
{
    std::vector<uint8_t> buf(panel::MAX_MESSAGE + 1);
    for (;;) {
        ssize_t n = recv(m_link, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The body is everything after the kind byte.
        std::string body(reinterpret_cast<const char*>(buf.data()) + 1, size_t(n) - 1);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (buf[0] == panel::LINE) {
            // Each line gets the next sequence number. Beyond KEEP_LINES the oldest is dropped,
            // and a reconnecting page simply never sees it.
            m_lines.push_back({m_next_seq++, body});
            if (m_lines.size() > KEEP_LINES)
                m_lines.pop_front();
        } else if (buf[0] == panel::STATE) {
            m_state = body;
            m_state_version++;
        } else if (buf[0] == panel::RESULT && body.size() == panel::ID_SIZE + 1) {
            auto it = m_results.find(panel::get_id(reinterpret_cast<const uint8_t*>(body.data())));
            if (it != m_results.end())
                it->second = uint8_t(body[panel::ID_SIZE]);
        }
        m_cond.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // After the link ends, new commands return -1 at once, and streams get a final line.
    m_link_open = false;
    m_lines.push_back({m_next_seq++, "(the simulated terminal has ended)"});
    m_cond.notify_all();
}

int PanelServer::command(const std::string& line)
{
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_link_open)
            return -1;
        id = m_next_id++;
        // -1 marks a pending result; an answer arrives as a uint8_t and so is always 0 or more.
        m_results[id] = -1;
    }
    std::string msg(1, char(panel::COMMAND));
    panel::put_id(&msg, id);
    msg += line;
    bool sent;
    {
        // Sends from concurrent commands are serialised on their own mutex, outside m_mutex, so a
        // slow send never holds up the link reader or the streams.
        std::lock_guard<std::mutex> lock(m_send_mutex);
        sent = ::send(m_link, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size());
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The command waits only if the send went through. On timeout, stop or link loss, the result
    // stays -1. The entry is erased either way, so a late RESULT finds nothing to fill.
    if (sent)
        m_cond.wait_for(lock, std::chrono::milliseconds(COMMAND_TIMEOUT_MS),
                        [&] { return m_results[id] >= 0 || m_stop || !m_link_open; });
    int result = m_results[id];
    m_results.erase(id);
    return result;
}

bool PanelServer::events(uint64_t* next, uint64_t* state_seen, std::string* out)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A page of an earlier simulator: it gets the whole trace kept.
    if (*next >= m_next_seq)
        *next = 0;  // a page of an earlier simulator: it gets the whole trace kept
    // m_next_seq > *next + 1 means a line numbered above *next exists, the newest being m_next_seq
    // - 1.
    auto fresh = [&] { return m_stop || m_next_seq > *next + 1 || m_state_version != *state_seen; };
    m_cond.wait_for(lock, std::chrono::milliseconds(KEEP_ALIVE_MS), fresh);
    if (m_stop)
        return false;
    // Only the latest state is sent; versions that came and went during the wait are skipped.
    if (m_state_version != *state_seen) {
        *out += sse("state", m_state);
        *state_seen = m_state_version;
    }
    for (const Event& e : m_lines)
        if (e.seq > *next) {
            *out += sse("trace", e.text, e.seq);
            *next = e.seq;
        }
    // An SSE comment line, which pages ignore, keeps the connection alive after each KEEP_ALIVE_MS
    // with nothing new.
    if (out->empty())
        *out = ": idle\n\n";
    return true;
}

}  // namespace vsim
