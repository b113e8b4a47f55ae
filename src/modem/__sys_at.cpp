/*
 * Talks to the cellular modem's AT port. open sets the tty to raw 115200 8N1 and turns command
 * echo off; tx flushes pending input and writes one command; rx waits up to AT_ANSWER_WAIT_MS and
 * reads what has arrived. process holds m_port_lock while it opens the port, runs CPIN, CGSN,
 * CIMI, CNUM and CSQ in turn and closes it. It then writes the fields to the radio status file
 * even when open failed, in which case they keep their earlier values. Each query resets its own
 * field first, so an answer that fails leaves the field empty or unknown. ATH takes the same lock
 * to open the port, hang up and close it.
 */
#include "__sys_at.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "dxml.h"
#include "sys_net_link.h"

namespace {

// File mode passed to saveFile for the radio status file.
const mode_t RADIO_FILE_MODE = 0777;

bool has_ok(const char* answer)
{
    // A case-blind substring search, so "OK" anywhere in the answer counts.
    return strcasestr(answer, "OK") != nullptr;
}

}  // namespace

// m_tty of -1 marks the port closed, and tx and rx refuse to work in that state.
__sys_at::__sys_at() : m_tty(-1), m_cpin(0), m_rssi(0), m_device(AT_DEVICE_DEFAULT) {}

void __sys_at::set_device(const char* dev)
{
    if (dev == nullptr || dev[0] == 0)
        return;
    std::lock_guard<std::mutex> lock(m_device_lock);
    m_device = dev;
}

std::string __sys_at::device() const
{
    std::lock_guard<std::mutex> lock(m_device_lock);
    return m_device;
}

int __sys_at::open()
{
    std::string dev = device();
    // Opened non-blocking so that the open itself does not wait on the modem; the flag is cleared
    // at once so that writes block.
    int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "__sys_at::open %s error.\n", dev.c_str());
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct termios t;
    memset(&t, 0, sizeof(t));
    // Every other flag is left zero, which gives raw input and output with no echo or translation;
    // CLOCAL ignores the modem control lines.
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    // Reads return at once with what is there; rx waits with poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &t);
    m_tty = fd;
    char answer[AT_ANSWER_SIZE];
    // With echo off, an answer does not start with the command, which word_of would otherwise take
    // as its first word.
    tx("ATE0\r\n");
    rx(answer, sizeof(answer));
    return 0;
}

void __sys_at::close()
{
    if (m_tty > 0)
        ::close(m_tty);
    m_tty = -1;
}

int __sys_at::tx(const char* s)
{
    if (m_tty < 0 || s == nullptr)
        return -1;
    // Drops leftovers from an earlier answer, so that the next rx sees only this command's answer.
    tcflush(m_tty, TCIFLUSH);
    size_t len = strlen(s);
    size_t done = 0;
    // Partial writes are continued; an error stops the loop, and the count written so far is
    // returned.
    while (done < len) {
        ssize_t n = write(m_tty, s + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return int(done);
}

int __sys_at::rx(char* s, int sz)
{
    if (s == nullptr || sz <= 0)
        return -1;
    // The zeroed buffer and the read of at most sz - 1 bytes keep the answer NUL-terminated for
    // the strcasestr-based parsers.
    memset(s, 0, size_t(sz));
    if (m_tty < 0)
        return -1;
    struct pollfd p = {m_tty, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, AT_ANSWER_WAIT_MS);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return -1;
    // Only one read is made, so only what has arrived by then is returned.
    ssize_t n = read(m_tty, s, size_t(sz - 1));
    return n < 0 ? -1 : int(n);
}

int __sys_at::cpin_of(const char* answer)
{
    return has_ok(answer) && strcasestr(answer, "READY") != nullptr ? 1 : 0;
}

std::string __sys_at::word_of(const char* answer)
{
    if (!has_ok(answer))
        return std::string();
    const char* p = answer;
    // For "\r\n12345\r\n\r\nOK\r\n", leading blanks are skipped and "12345" is returned.
    while (*p != 0 && isspace((unsigned char)*p))
        p++;
    const char* end = p;
    while (*end != 0 && !isspace((unsigned char)*end))
        end++;
    return std::string(p, size_t(end - p));
}

std::string __sys_at::number_of(const char* answer)
{
    if (!has_ok(answer))
        return std::string();
    const char* first = strchr(answer, ',');
    const char* next = first ? strchr(first + 1, ',') : nullptr;
    if (next == nullptr)
        return std::string();
    // Between the quotes: a field shorter than its quotes gives nothing.
    const char* start = first + 2;
    const char* end = next - 1;
    if (end <= start)
        return std::string();
    return std::string(start, size_t(end - start));
}

int __sys_at::rssi_of(const char* answer)
{
    if (!has_ok(answer))
        return AT_RSSI_UNKNOWN;
    const char* p = strcasestr(answer, "+CSQ: ");
    if (p == nullptr)
        return AT_RSSI_UNKNOWN;
    p += strlen("+CSQ: ");
    if (!isdigit((unsigned char)*p))
        return AT_RSSI_UNKNOWN;
    // errno is reset so that an overflow can be told apart. strtol stops at the comma, so "+CSQ:
    // 23,99" gives 23.
    errno = 0;
    long v = strtol(p, nullptr, 10);
    if (errno != 0 || v > INT_MAX)
        return AT_RSSI_UNKNOWN;
    return int(v);
}

void __sys_at::CPIN()
{
    char answer[AT_ANSWER_SIZE];
    m_cpin = 0;
    tx("AT+CPIN?\r\n");
    if (rx(answer, sizeof(answer)) > 0)
        m_cpin = cpin_of(answer);
}

void __sys_at::CGSN()
{
    char answer[AT_ANSWER_SIZE];
    m_imei.clear();
    tx("AT+CGSN\r\n");
    if (rx(answer, sizeof(answer)) > 0)
        m_imei = word_of(answer);
}

void __sys_at::CIMI()
{
    char answer[AT_ANSWER_SIZE];
    m_imsi.clear();
    tx("AT+CIMI\r\n");
    if (rx(answer, sizeof(answer)) > 0)
        m_imsi = word_of(answer);
}

void __sys_at::CNUM()
{
    char answer[AT_ANSWER_SIZE];
    // This answer is read and dropped here, so that it is not taken for the CNUM answer.
    tx("AT+CPBW=1\r\n");
    rx(answer, sizeof(answer));
    m_number.clear();
    tx("AT+CNUM\r\n");
    if (rx(answer, sizeof(answer)) > 0)
        m_number = number_of(answer);
}

void __sys_at::CSQ()
{
    char answer[AT_ANSWER_SIZE];
    m_rssi = AT_RSSI_UNKNOWN;
    tx("AT+CSQ\r\n");
    if (rx(answer, sizeof(answer)) > 0)
        m_rssi = rssi_of(answer);
}

void __sys_at::ATH()
{
    // Holds the port lock so that a hang-up cannot open or close the descriptor while process is
    // using it.
    std::lock_guard<std::mutex> lock(m_port_lock);
    if (open() != 0)
        return;
    char answer[AT_ANSWER_SIZE];
    tx("ATH\r\n");
    rx(answer, sizeof(answer));
    close();
}

void __sys_at::process()
{
    std::lock_guard<std::mutex> lock(m_port_lock);
    if (open() == 0) {
        CPIN();
        CGSN();
        CIMI();
        CNUM();
        CSQ();
        close();
    }
    dxml x;
    x.setInt("/sys/cpin", m_cpin);
    x.setInt("/sys/rssi", m_rssi);
    x.setText("/sys/imei", m_imei.c_str());
    x.setText("/sys/imsi", m_imsi.c_str());
    x.setText("/sys/number", m_number.c_str());
    // Written after every poll, even a failed one.
    x.saveFile(SYS_NET_RADIO_FILE, RADIO_FILE_MODE);
}
