#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdcEmu.h"
#include "GpioEmu.h"
#include "I2cEmu.h"
#include "WakePipe.h"

namespace vsim {

// The far side of the device nodes that only answer ioctls. The interposition library
// turns open("/dev/gpio") into a connection to <dir>/gpio.sock and open("/dev/i2c-N")
// into one to <dir>/i2c-N.sock (open("/dev/adc") to <dir>/adc.sock, whose reads come
// here), and each ioctl on such a descriptor into one request
// on it; this server answers them from the emulators on one thread of its own.
//
// Serial ports are ptys that the kernel serves; only their line-status request and
// input flushes come here (serial.sock), for the emulator that holds the port.
//
// Inside the sandbox dir is "/sim/run"; a test of the server alone may use any short
// directory. The emulators are not owned and must outlive the server. Devices may be
// added before or after start(); an adapter that was never added does not exist for
// the terminal (its open fails with ENOENT, as a missing device node does).
class DeviceServer {
public:
    explicit DeviceServer(const std::string& dir);
    ~DeviceServer();  // stop(), and the socket files are removed
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Each returns false (errno set) when the socket cannot be made.
    bool add_gpio(GpioEmu& gpio);
    bool add_i2c(I2cEmu& i2c);
    bool add_adc(AdcEmu& adc);

    // Answers TIOCSERGETLSR (the microseconds the transmitter still needs, 0 when it
    // is empty, or -1 with *err) and hears TCFLSH (its
    // queue in value) and TCSETS (the output baud rate in value, c_cflag in flags) for
    // the port whose pty slave has this device number; t_us is the caller's
    // CLOCK_MONOTONIC. Runs on the server's thread while the caller waits.
    typedef std::function<int(uint32_t request, int value, uint32_t flags, int64_t t_us, int* err)> SerialControl;
    // Replaces the port's control; a null one takes it away, and once that returns the
    // control taken away is no longer running.
    bool set_serial(uint64_t rdev, SerialControl control);

    bool start();  // false (errno set) when the thread cannot be made
    void stop();

    const std::string& dir() const { return m_dir; }
    std::string gpio_path() const;
    std::string i2c_path(int bus) const;
    std::string serial_path() const;
    std::string adc_path() const;

private:
    struct Listener {
        int fd;
        GpioEmu* gpio;  // at most one of gpio, i2c and adc is set; none: the serial ports
        I2cEmu* i2c;
        AdcEmu* adc;
        std::string path;
    };
    struct Client {
        GpioEmu* gpio;
        I2cEmu* i2c;
        AdcEmu* adc;
    };

    bool listen_on(const std::string& path, GpioEmu* gpio, I2cEmu* i2c, AdcEmu* adc = nullptr);
    void loop();
    bool serve(int fd, const Client& client);
    bool serve_serial(int fd, uint32_t request, int64_t t_us, const std::vector<uint8_t>& arg);

    std::string m_dir;
    std::mutex m_mutex;  // m_listeners and m_stop; the thread alone touches m_clients
    std::vector<Listener> m_listeners;
    std::map<int, Client> m_clients;
    std::vector<uint8_t> m_buffer;  // the thread's, for a request's argument: sized once
    // Held while a serial control runs, so that one taken away is never called after.
    std::mutex m_serial_mutex;
    std::map<uint64_t, SerialControl> m_serial;
    bool m_serial_listening = false;
    bool m_stop = false;
    WakePipe m_wake;
    std::thread m_thread;
};

}  // namespace vsim
