#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RejectLog.h"
#include "WakePipe.h"

namespace vsim {

class Sandbox;

// A USB cellular modem's AT command port on a pty. It takes the commands the terminal
// sends (ModemAtProto.h) and answers each as a modem does: echo first while echo is on
// (ATE0 turns it off), then the result lines and OK. The SIM may be ready or want its
// PIN (then the SIM's questions answer "+CME ERROR"); the signal is set by hand.
//
// For the terminal's hard cases an answer may come in two pieces (PIECE_GAP_MS apart),
// after an unsolicited line, as ERROR, as any bytes a test chooses, or not at all.
//
// It is strict: a line that is none of the terminal's commands, or one longer than a
// modem's line buffer, is answered ERROR and reported in rejects().
class ModemAtEmu {
public:
    // Makes the port dev ("/dev/ttyUSB1") in the sandbox.
    ModemAtEmu(Sandbox& sb, const std::string& dev);
    ~ModemAtEmu();
    ModemAtEmu(const ModemAtEmu&) = delete;
    ModemAtEmu& operator=(const ModemAtEmu&) = delete;

    enum { PIECE_GAP_MS = 100 };

    bool ok() const { return m_master >= 0; }
    const std::string& dev() const { return m_dev; }

    void set_sim_ready(bool ready);
    bool sim_ready() const;
    int rssi() const;
    bool silent() const;
    void set_rssi(int rssi);
    void set_identity(const std::string& imei, const std::string& imsi, const std::string& number);
    void set_silent(bool on);
    void set_pieces(bool on);
    // Sent before each answer, in the same write; empty sends none.
    void set_unsolicited(const std::string& line);
    // These commands answer ERROR.
    void set_error(const std::string& command, bool on);
    // The bytes this command is answered with instead of its own answer; empty restores it.
    void set_reply(const std::string& command, const std::string& bytes);

    // Every command line the terminal sent, without its line end.
    std::vector<std::string> commands() const;
    bool wait_commands(size_t n, int timeout_ms) const;
    void clear_commands();
    // What crosses the port: ("<-", command) from the terminal, ("->", bytes) to it.
    void set_trace(std::function<void(const std::string& dir, const std::string& text)> trace);
    RejectLog& rejects() { return m_rejects; }

private:
    void loop();
    void take(const char* bytes, size_t n);
    void answer(const std::string& line);
    std::string answer_of(const std::string& command);
    void send(const std::string& bytes);

    const std::string m_dev;
    int m_master = -1;
    WakePipe m_wake;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    bool m_stop = false;
    bool m_echo = true;
    bool m_sim_ready = true;
    int m_rssi = 23;
    std::string m_imei = "867530912345678";
    std::string m_imsi = "262011234567890";
    std::string m_number = "+4915112345678";
    bool m_silent = false;
    bool m_pieces = false;
    std::string m_unsolicited;
    std::set<std::string> m_errors;
    std::map<std::string, std::string> m_replies;
    std::string m_line;  // the command line being received
    std::vector<std::string> m_commands;
    std::function<void(const std::string&, const std::string&)> m_trace;
    RejectLog m_rejects{"modem"};
};

}  // namespace vsim
