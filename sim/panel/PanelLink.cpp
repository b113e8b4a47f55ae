/*
 * Runs the simulator's end of the panel link on its own thread. loop polls a wake pipe and the
 * SOCK_SEQPACKET link. Trace lines arrive through the tap in on_line, are queued under
 * m_lines_mutex, and are sent by pass_lines from the thread. COMMAND messages are filtered by
 * PanelCommand, run under m_sim_mutex, and answered with a RESULT carrying the same id. After
 * every round, send_state builds a JSON snapshot and sends it only if it differs from the last one
 * sent. start installs the tap and thread; stop removes the tap before joining.
 */
#include "PanelLink.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "GpioBoard.h"
#include "PanelCommand.h"
#include "PanelWire.h"
#include "Posix.h"
#include "SandboxPaths.h"
#include "Simulator.h"
#include "Trace.h"

namespace vsim {

namespace {

// JSON object keys must be strings, so {2: 1} becomes {"2": 1}.
nlohmann::json map_of(const std::map<int, int>& m)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& kv : m)
        out[std::to_string(kv.first)] = kv.second;
    return out;
}

// Whether the terminal's daemon scans the zones and inputs wired to the processor.
bool scans_zones(const Profile& profile)
{
    // True if any of the board families found in the profile's cpuinfo is one whose daemon scans
    // the zones.
    GpioBoard board = GpioBoard::of_cpuinfo(profile.cpuinfo);
    for (int family : board.board_families())
        if (ZoneInputsEmu::scanned(family, profile.w350))
            return true;
    return false;
}

}  // namespace

PanelLink::PanelLink(int link, Trace& trace) : m_link(link), m_trace(trace) {}

PanelLink::~PanelLink()
{
    // The thread is joined before the link is closed, so it never uses a closed descriptor.
    stop();
    if (m_link >= 0)
        close(m_link);
}

bool PanelLink::start()
{
    if (m_link < 0 || !m_wake.ok())
        return false;
    // The tap goes in before the thread starts; lines written in between wait in the queue.
    m_trace.set_tap([this](const std::string& line) { on_line(line); });
    m_thread = std::thread(&PanelLink::loop, this);
    return true;
}

void PanelLink::attach(Simulator* sim)
{
    {
        std::lock_guard<std::mutex> lock(m_sim_mutex);
        m_sim = sim;
        // The flag is computed alongside m_sim under the same lock, so state() always sees a
        // matching pair.
        m_zones_scanned = sim && scans_zones(sim->m_profile);
    }
    // The wake makes the loop send the new simulator's state without waiting for other traffic.
    m_wake.wake();
}

void PanelLink::stop()
{
    if (!m_thread.joinable())
        return;
    // The tap is removed first so that no more lines are queued. m_stop is set before the wake so
    // the loop sees it on its next check.
    m_trace.set_tap(nullptr);
    m_stop = true;
    m_wake.wake();
    m_thread.join();
}

// Under the trace's lock: only queues the line.
void PanelLink::on_line(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        // When a line arrives with KEEP_LINES already queued, the oldest is dropped and counted,
        // keeping the queue at KEEP_LINES.
        m_lines.push_back(line.size() > MAX_LINE ? line.substr(0, MAX_LINE) : line);
        if (m_lines.size() > KEEP_LINES) {
            m_lines.pop_front();
            m_dropped++;
        }
    }
    m_wake.wake();
}

bool PanelLink::send(uint8_t kind, const std::string& body)
{
    std::string msg(1, char(kind));
    // The body is cut to MAX_MESSAGE - 1 bytes, so with the kind byte the message never exceeds
    // MAX_MESSAGE. A seqpacket send either takes the whole message or fails, so any non-negative n
    // counts as sent. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    msg += body.size() < panel::MAX_MESSAGE ? body : body.substr(0, panel::MAX_MESSAGE - 1);
    for (;;) {
        ssize_t n = ::send(m_link, msg.data(), msg.size(), MSG_NOSIGNAL);
        if (n >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void PanelLink::pass_lines()
{
    std::deque<std::string> lines;
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        // Everything queued is taken in one swap, and sending happens outside the lock so trace
        // writers never wait on the socket.
        lines.swap(m_lines);
        dropped = m_dropped;
        m_dropped = 0;
    }
    // The drop notice goes before the kept lines because the dropped ones were older.
    if (dropped)
        send(panel::LINE, "(" + std::to_string(dropped) + " trace lines were not shown here)");
    for (const std::string& l : lines)
        send(panel::LINE, l);
}

void PanelLink::loop()
{
    // One byte above MAX_MESSAGE lets a message of MAX_MESSAGE bytes arrive whole.
    std::vector<uint8_t> buf(panel::MAX_MESSAGE + 1);
    while (!m_stop) {
        pollfd p[2] = {{m_wake.fd(), POLLIN, 0}, {m_link, POLLIN, 0}};
        // Waits without a timeout; other threads interrupt it only through the wake pipe.
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[0].revents & POLLIN)
            m_wake.drain();
        // Queued lines go out on every round, whichever descriptor woke the poll.
        pass_lines();
        if (p[1].revents & (POLLHUP | POLLERR))
            return;  // the web server has gone
        if (p[1].revents & POLLIN) {
            ssize_t n = recv(m_link, buf.data(), buf.size(), 0);
            if (n == 0)
                return;
            // Only COMMAND messages are acted on; other kinds are ignored.
            if (n > 0 && buf[0] == panel::COMMAND)
                command(buf.data() + 1, size_t(n) - 1);
            pass_lines();
        }
        send_state();
    }
}

void PanelLink::command(const uint8_t* data, size_t n)
{
    // A message too short to hold an id gets no answer.
    if (n < panel::ID_SIZE)
        return;
    std::string answer;
    panel::put_id(&answer, panel::get_id(data));
    std::string line(reinterpret_cast<const char*>(data) + panel::ID_SIZE, n - panel::ID_SIZE);
    uint8_t result;
    // Refused lines never take the simulator lock or reach the trace.
    if (PanelCommand::refused(line)) {
        result = panel::REFUSED;
    } else {
        // execute runs while m_sim_mutex is held, so attach(nullptr) waits for a command already
        // under way.
        std::lock_guard<std::mutex> lock(m_sim_mutex);
        if (!m_sim) {
            result = panel::NOT_READY;
        } else {
            m_trace.line("panel", line);
            result = uint8_t(m_sim->execute(line));
        }
    }
    answer += char(result);
    send(panel::RESULT, answer);
}

void PanelLink::send_state()
{
    std::string s;
    {
        std::lock_guard<std::mutex> lock(m_sim_mutex);
        if (!m_sim)
            return;
        s = state();
    }
    // m_state changes only when the send succeeds, so a state that failed to send is tried again
    // on the next round.
    if (s != m_state && send(panel::STATE, s))
        m_state = s;
}

// What the panel shows, from the emulators' own state.
std::string PanelLink::state()
{
    // Called only from send_state, with m_sim non-null and m_sim_mutex held.
    Simulator& sim = *m_sim;
    const Profile& profile = sim.m_profile;
    nlohmann::json j;
    nlohmann::json& pj = j["profile"];
    pj["title"] = profile.title;
    pj["dir"] = profile.dir;
    pj["door"] = profile.w350;
    pj["mcu"] = bool(sim.m_mcu);
    pj["reader"] = profile.reader_bus >= 0;
    pj["boards"] = profile.boards;
    // A negative bus or event number counts as absent and is shown as false or an empty name.
    pj["touch"] = profile.touch_event >= 0 ? profile.touch_name : std::string();
    pj["sensor"] = profile.stk3x3x_bus >= 0;
    pj["server"] = sim.m_server ? profile.server : std::string();
    pj["relayed"] = sim.m_relayed;
    pj["ble"] = bool(sim.m_phone);
    // Zones appear only when the emulator exists and the daemon also scans them.
    pj["zones"] = sim.m_zones && m_zones_scanned;
    pj["exio"] = nlohmann::json::array();
    pj["lockboard"] = sim.m_bus && sim.m_bus->has_lock_board();
    if (sim.m_bus)
        for (int a : profile.exio)
            if (sim.m_bus->has_exio(a))
                pj["exio"].push_back(a);
    j["daemon"] = sim.daemon_up();
    if (sim.m_mcu) {
        McuOutputs o = sim.m_mcu->outputs();
        nlohmann::json& mj = j["mcu"];
        mj["lock"] = o.lock;
        mj["lock2"] = o.lock2;
        mj["light"] = map_of(o.light);
        mj["rgb"] = o.rgb;
        mj["led"] = map_of(o.led);
        mj["hooter"] = o.hooter;
        mj["medical"] = map_of(o.medical);
        mj["power"] = o.power;
        // The input map is included only when an MCU is present.
        j["inputs"] = sim.m_commands->inputs();
    }
    j["boards"] = nlohmann::json::array();
    if (sim.m_bus)
        for (int a : sim.m_bus->addresses()) {
            SlaveBoardState b = sim.m_bus->board(a);
            nlohmann::json bj;
            bj["address"] = a;
            bj["handset_up"] = b.handset_up;
            bj["ringing"] = b.ringing;
            bj["talking"] = b.talking;
            bj["hooter"] = b.hooter;
            bj["inputs"] = std::vector<int>(b.inputs, b.inputs + rs485::INPUTS);
            j["boards"].push_back(bj);
        }
    if (sim.m_bus) {
        j["exio"] = nlohmann::json::object();
        for (int a : profile.exio)
            if (sim.m_bus->has_exio(a))
                j["exio"][std::to_string(a)] = sim.m_bus->exio_zones(a);
        if (sim.m_bus->has_lock_board()) {
            j["lockboard"] = nlohmann::json::array();
            for (int c = 0; c < eac::CHANNELS; c++)
                j["lockboard"].push_back(sim.m_bus->lock_channel(c));
        }
    }
    if (sim.m_zones) {
        nlohmann::json& zj = j["zones"];
        for (int z = 0; z < ZoneInputsEmu::ZONES; z++)
            zj["zones"].push_back(sim.m_zones->zone(z));
        for (int k = 0; k < ZoneInputsEmu::INPUTS; k++)
            zj["din"].push_back(sim.m_zones->input(k));
        zj["ain"] = sim.m_sb.adc().value();
    }
    std::vector<std::string> names;
    if (DIR* d = opendir(VSIM_STATUS_DIR)) {
        while (dirent* e = readdir(d))
            if (e->d_type == DT_REG && names.size() < MAX_FILES)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    j["files"] = nlohmann::json::array();
    for (const std::string& n : names) {
        std::string path = std::string(VSIM_STATUS_DIR) + "/" + n;
        std::string text;
        // Unreadable files are skipped, and each text is cut to MAX_FILE_TEXT bytes.
        if (!read_file(path, &text))
            continue;
        if (text.size() > MAX_FILE_TEXT)
            text.resize(MAX_FILE_TEXT);
        j["files"].push_back({{"path", path}, {"text", text}});
    }
    // Bytes that are not UTF-8 (a status file may hold any) are replaced, not refused.
    std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The message must fit in one link message with its kind byte.
    if (out.size() < panel::MAX_MESSAGE)
        return out;
    // Escaped control characters can make the files too large for one message: their
    // names still go.
    for (nlohmann::json& f : j["files"])
        f["text"] = "(not shown: the status files are too large for the panel)";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vsim
