#pragma once

#include <mutex>
#include <string>

// The cellular modem's AT command port: the SIM's state, the modem's IMEI, the SIM's
// IMSI and own number and the signal quality are asked with 3GPP AT commands and
// published in the radio status file. The port is open only during a poll or a
// hang-up; link supervision drives both.
enum {
    AT_ANSWER_SIZE = 2048,
    AT_ANSWER_WAIT_MS = 1000,
    AT_RSSI_UNKNOWN = 99,  // +CSQ's "not known or not detectable"
};

#define AT_DEVICE_DEFAULT "/dev/ttyUSB1"

class __sys_at {
public:
    __sys_at();

    int open();
    void close();
    int tx(const char* s);
    int rx(char* s, int sz);

    void CPIN();
    void CGSN();
    void CIMI();
    void CNUM();
    void CSQ();
    void ATH();
    void process();

    // The port the modem profile names; empty keeps the current one.
    void set_device(const char* dev);
    std::string device() const;

    // The evaluation of each answer (case ignored; an answer without "OK" counts as
    // none): the SIM is ready; the first blank-separated word; the quoted second field
    // of the number answer; the number after "+CSQ: ", AT_RSSI_UNKNOWN without one.
    static int cpin_of(const char* answer);
    static std::string word_of(const char* answer);
    static std::string number_of(const char* answer);
    static int rssi_of(const char* answer);

    int m_tty;
    int m_cpin;
    int m_rssi;
    std::string m_imei;
    std::string m_imsi;
    std::string m_number;

private:
    // A hang-up from the bus thread during a poll would take the poll's descriptor
    // (and its commands could reach whatever file reuses the number): the port is
    // used by one of them at a time.
    std::mutex m_port_lock;
    // The supervision sets the port while the bus thread's hang-up may open it.
    mutable std::mutex m_device_lock;
    std::string m_device;
};

extern __sys_at sys_at;
