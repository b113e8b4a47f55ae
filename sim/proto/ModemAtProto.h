#pragma once

// The cellular modem's AT command port (3GPP TS 27.007 / V.250 text commands): the
// terminal sends one command line ended by CR LF; the modem echoes the line while
// echo is on, then answers with result lines framed by CR LF and a final "OK" or
// "ERROR" (or "+CME ERROR: <text>"). Lines the modem sends by itself (unsolicited
// result codes such as "+CREG: 1") may come at any time.

#include <string>

namespace vsim {
namespace modem {

const char kLineEnd[] = "\r\n";
const char kCr = '\r';

// The commands the terminal sends, without their line end.
const char kEchoOff[] = "ATE0";
const char kSimState[] = "AT+CPIN?";
const char kImei[] = "AT+CGSN";
const char kImsi[] = "AT+CIMI";
const char kPhonebookWrite[] = "AT+CPBW=1";
const char kOwnNumber[] = "AT+CNUM";
const char kSignal[] = "AT+CSQ";
const char kHangUp[] = "ATH";

const char kOk[] = "OK";
const char kError[] = "ERROR";
const char kSimPinError[] = "+CME ERROR: SIM PIN required";
const char kSimReady[] = "+CPIN: READY";
const char kSimPin[] = "+CPIN: SIM PIN";
const char kSignalPrefix[] = "+CSQ: ";
const char kNumberPrefix[] = "+CNUM: ";

// +CSQ's rssi field: 0 to 31, or 99 for not known; the bit error rate likewise.
const int kRssiMax = 31;
const int kRssiUnknown = 99;
const int kBerUnknown = 99;
// The number type of an international number (TS 24.008 type of address).
const int kNumberInternational = 145;

// A result line framed as the modem sends it: "\r\n<line>\r\n".
inline std::string framed(const std::string& line)
{
    return kLineEnd + line + kLineEnd;
}

// Text as a trace shows it: CR and LF as \r and \n, other control and non-ASCII
// bytes as \xNN.
inline std::string shown(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7F || c == '\\')
            out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        else
            out += char(c);
    }
    return out;
}

}  // namespace modem
}  // namespace vsim
