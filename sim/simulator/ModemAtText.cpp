/*
 * Renders the traffic on the modem's AT port as trace text. command matches a whole line against
 * the kCommands table and prefixes "->". answer splits the modem's bytes into lines and passes
 * each through line_text. line_text adds the SIM state or the signal strength in dBm where it
 * recognises them. Nothing is kept between calls.
 */
#include "ModemAtText.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ModemAtProto.h"

namespace vsim {

using namespace modem;

namespace {

struct Meaning {
    const char* command;
    const char* what;
};

// Each entry pairs an exact command line with what it asks. command compares whole lines, so a
// line with any extra character falls through to the "not a command" text.
const Meaning kCommands[] = {
    {kEchoOff, "echo off"},          {kSimState, "SIM state"},     {kImei, "IMEI"},
    {kImsi, "IMSI"},                 {kPhonebookWrite, "phonebook entry 1 cleared"},
    {kOwnNumber, "own number"},      {kSignal, "signal quality"},  {kHangUp, "hang up"},
};

// +CSQ's rssi 0 to 31 stands for -113 dBm and up in steps of 2 dBm.
const int kRssiBaseDbm = -113;
const int kRssiStepDbm = 2;

// Appends a reading to the line's shown text. The SIM ready and PIN lines are matched whole, and a
// signal line is matched by its prefix.
std::string line_text(const std::string& line)
{
    std::string text = shown(line);
    if (line == kSimReady)
        return text + " (SIM ready)";
    if (line == kSimPin)
        return text + " (SIM wants its PIN)";
    if (line.compare(0, strlen(kSignalPrefix), kSignalPrefix) == 0) {
        const char* p = line.c_str() + strlen(kSignalPrefix);
        char* end = nullptr;
        // strtol reads only the leading number after the prefix and stops at the first character
        // that is no digit. With no digits at all the line is returned without a note.
        long rssi = strtol(p, &end, 10);
        if (end == p)
            return text;
        // A value in range maps linearly: rssi 10 gives -113 + 2 * 10 = -93 dBm. Values neither in
        // range nor equal to kRssiUnknown get no note.
        if (rssi >= 0 && rssi <= kRssiMax)
            return text + " (" + std::to_string(kRssiBaseDbm + kRssiStepDbm * rssi) + " dBm)";
        if (rssi == kRssiUnknown)
            return text + " (no signal measured)";
    }
    return text;
}

}  // namespace

std::string ModemAtText::command(const std::string& line)
{
    for (const Meaning& m : kCommands)
        if (line == m.command)
            return "-> " + line + " (" + m.what + ")";
    return "-> " + shown(line) + " (not a command of the terminal's)";
}

std::string ModemAtText::answer(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::string cur;
    // CR and LF both end a line and empty lines are dropped, so CRLF pairs and blank lines between
    // answers leave no empty parts.
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            if (!cur.empty())
                lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    // Bytes made only of CR and LF, or no bytes at all, read as blank.
    if (lines.empty())
        return "<- (blank)";
    std::string out = "<- ";
    for (size_t i = 0; i < lines.size(); i++)
        out += (i ? " | " : "") + line_text(lines[i]);
    return out;
}

}  // namespace vsim
