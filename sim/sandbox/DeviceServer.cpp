/*
 * Serves the emulated GPIO, I2C, ADC and serial controls over Unix stream sockets in one
 * directory. Each add_ call, or the first set_serial, binds a listener that remembers its device
 * pointers. One thread, started by start, polls a wake descriptor, every listener and every
 * accepted client. A client takes the pointers of its listener; serve reads one request, checks
 * its magic and lengths, and dispatches on which pointer is set (none means serial); the serve_
 * helpers turn the argument into a device call and reply through answer. A false result closes
 * that client. m_mutex guards the listeners and the stop flag, m_serial_mutex the serial controls.
 */
#include "DeviceServer.h"

#include <pthread.h>
#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "vsim_proto.h"

namespace vsim {

namespace {

// A client that stops in the middle of a message is dropped after this long, so it
// cannot stall the other devices.
const int k_stall_s = 2;

// The answer and its data in one message: a round trip is a few system calls on
// each side, and a door station's input scan makes thousands a second.
bool answer(int fd, int result, int err, const uint8_t* data, uint32_t length)
{
    // An error answer carries the errno and no data; a success carries errno 0 and the given
    // length.
    vsim_answer a = {VSIM_MAGIC, result, result < 0 ? err : 0, result < 0 ? 0u : length};
    struct iovec iov[2] = {{&a, sizeof(a)}, {const_cast<uint8_t*>(data), a.length}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    // With no data only the header iovec is sent, so a null data pointer with length 0 is never
    // passed.
    msg.msg_iovlen = a.length == 0 ? 1 : 2;
    ssize_t n;
    do
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    // Finishes a short send: if sendmsg stopped 10 bytes into the header, the rest of the header
    // and then all the data follow. If it stopped 5 bytes into the data, sent becomes 5 and the
    // remaining a.length - 5 bytes follow.
    size_t sent = size_t(n);
    if (sent < sizeof(a))
        return vsim_send_all(fd, reinterpret_cast<const char*>(&a) + sent, sizeof(a) - sent) &&
               (a.length == 0 || vsim_send_all(fd, data, a.length));
    sent -= sizeof(a);
    return sent == a.length || vsim_send_all(fd, data + sent, a.length - sent);
}

bool serve_gpio(int fd, GpioEmu& gpio, const vsim_request& req, std::vector<uint8_t>& arg)
{
    uint32_t size = vsim_gpio_arg_size(req.request);
    // The argument must be exactly the size that this request's record has. resize then extends
    // it, zero-filled, to a full record for handle, and only size bytes go back.
    if (req.length != size)
        return false;
    arg.resize(VSIM_GPIO_RECORD_SIZE, 0);  // unknown requests get a zeroed record
    int err = 0;
    int rc = gpio.handle(req.request, arg.data(), req.t_us, &err);
    return answer(fd, rc, err, arg.data(), size);
}

bool serve_rdwr(int fd, I2cEmu& i2c, const std::vector<uint8_t>& arg)
{
    // Layout: a uint32 count, then count vsim_i2c_msg records, then the bytes of every write
    // message in order; read messages bring no data, and their bytes return concatenated. For
    // example, count 2 with a 1-byte write and a 2-byte read gives 4 + 2*sizeof(vsim_i2c_msg) + 1
    // argument bytes and 2 answer bytes.
    uint32_t count = 0;
    if (arg.size() < sizeof(count))
        return false;
    memcpy(&count, arg.data(), sizeof(count));
    size_t head = sizeof(count) + static_cast<size_t>(count) * sizeof(vsim_i2c_msg);
    // head is computed in size_t, and count is bounded before msgs is allocated.
    if (count > VSIM_I2C_MAX_MSGS || arg.size() < head)
        return false;
    std::vector<vsim_i2c_msg> msgs(count);
    if (count > 0)
        memcpy(msgs.data(), arg.data() + sizeof(count), count * sizeof(vsim_i2c_msg));
    size_t writes = 0;
    size_t reads = 0;
    for (const vsim_i2c_msg& m : msgs) {
        if (m.len > VSIM_I2C_MAX_LEN)
            return false;
        (m.flags & VSIM_I2C_M_RD ? reads : writes) += m.len;
    }
    // An exact match is required: a missing or extra write byte rejects the request.
    if (arg.size() != head + writes)
        return false;

    std::vector<uint8_t> data(arg.begin() + static_cast<long>(head), arg.end());
    std::vector<uint8_t> in(reads);
    std::vector<i2c_msg> kmsgs(count);
    size_t w = 0;
    size_t r = 0;
    // Each kernel message points into in or data at the running offset for its direction, so the
    // device writes read results straight into in, in message order.
    for (uint32_t i = 0; i < count; ++i) {
        const vsim_i2c_msg& m = msgs[i];
        bool read = (m.flags & VSIM_I2C_M_RD) != 0;
        uint8_t* buf = read ? in.data() + r : data.data() + w;
        (read ? r : w) += m.len;
        kmsgs[i] = i2c_msg{m.addr, m.flags, m.len, buf};
    }
    i2c_rdwr_ioctl_data rdwr = {kmsgs.data(), count};
    int err = 0;
    int rc = i2c.handle(I2C_RDWR, &rdwr, &err);
    return answer(fd, rc, err, in.data(), static_cast<uint32_t>(in.size()));
}

bool serve_i2c(int fd, I2cEmu& i2c, const vsim_request& req, const std::vector<uint8_t>& arg)
{
    if (req.request == VSIM_I2C_RDWR)
        return serve_rdwr(fd, i2c, arg);
    int err = 0;
    if (req.request == VSIM_I2C_FUNCS) {
        if (!arg.empty())
            return false;
        unsigned long funcs = 0;
        int rc = i2c.handle(req.request, &funcs, &err);
        // Widened to 64 bits, so the wire width does not depend on the build's unsigned long.
        uint64_t wire = funcs;
        return answer(fd, rc, err, reinterpret_cast<const uint8_t*>(&wire), sizeof(wire));
    }
    int32_t value = 0;
    // Requests that take an int carry exactly 4 bytes; all others carry none.
    if (vsim_i2c_int_arg(req.request)) {
        if (arg.size() != sizeof(value))
            return false;
        memcpy(&value, arg.data(), sizeof(value));
    } else if (!arg.empty()) {
        return false;
    }
    int v = value;
    int rc = i2c.handle(req.request, &v, &err);
    return answer(fd, rc, err, nullptr, 0);
}

bool serve_adc(int fd, AdcEmu& adc, const vsim_request& req, const std::vector<uint8_t>& arg)
{
    uint32_t length = 0;
    // The argument is the number of bytes wanted, at most VSIM_ADC_READ_MAX; the size of out, not
    // length, is what goes back.
    if (req.request != VSIM_ADC_READ || arg.size() != sizeof(length))
        return false;
    memcpy(&length, arg.data(), sizeof(length));
    if (length > VSIM_ADC_READ_MAX)
        return false;
    std::vector<uint8_t> out;
    int err = 0;
    int rc = adc.handle(length, &out, &err);
    return answer(fd, rc, err, out.data(), uint32_t(out.size()));
}

}  // namespace

DeviceServer::DeviceServer(const std::string& dir) : m_dir(dir) {}

DeviceServer::~DeviceServer()
{
    // The loop thread is joined first, so closing the descriptors cannot race with it; socket
    // files are unlinked.
    stop();
    for (const Listener& l : m_listeners) {
        close(l.fd);
        unlink(l.path.c_str());
    }
    for (const auto& c : m_clients)
        close(c.first);
}

std::string DeviceServer::gpio_path() const
{
    return m_dir + "/" VSIM_GPIO_SOCKET;
}

std::string DeviceServer::adc_path() const
{
    return m_dir + "/" VSIM_ADC_SOCKET;
}

std::string DeviceServer::serial_path() const
{
    return m_dir + "/" VSIM_SERIAL_SOCKET;
}

std::string DeviceServer::i2c_path(int bus) const
{
    char name[32];
    snprintf(name, sizeof(name), VSIM_I2C_SOCKET_FORMAT, bus);
    return m_dir + "/" + name;
}

bool DeviceServer::add_gpio(GpioEmu& gpio)
{
    return listen_on(gpio_path(), &gpio, nullptr);
}

bool DeviceServer::add_i2c(I2cEmu& i2c)
{
    return listen_on(i2c_path(i2c.bus()), nullptr, &i2c);
}

bool DeviceServer::add_adc(AdcEmu& adc)
{
    return listen_on(adc_path(), nullptr, nullptr, &adc);
}

bool DeviceServer::set_serial(uint64_t rdev, SerialControl control)
{
    {
        // An empty control removes its device. The flag is set under the lock before binding, so
        // concurrent first calls bind only once; if binding fails, the flag and this device's
        // entry are undone. Once bound, the socket stays even if every control is removed.
        std::lock_guard<std::mutex> lock(m_serial_mutex);
        if (!control) {
            m_serial.erase(rdev);
            return true;
        }
        m_serial[rdev] = std::move(control);
        if (m_serial_listening)
            return true;
        m_serial_listening = true;
    }
    if (listen_on(serial_path(), nullptr, nullptr))
        return true;
    std::lock_guard<std::mutex> lock(m_serial_mutex);
    m_serial_listening = false;
    m_serial.erase(rdev);
    return false;
}

bool DeviceServer::serve_serial(int fd, uint32_t request, int64_t t_us, const std::vector<uint8_t>& arg)
{
    vsim_serial_arg a;
    if (arg.size() != sizeof(a))
        return false;
    memcpy(&a, arg.data(), sizeof(a));
    int err = ENOTTY;
    int rc = -1;
    {
        // The control runs under m_serial_mutex, so it must not call set_serial. An unknown rdev,
        // or any request other than these three, answers -1 with ENOTTY.
        std::lock_guard<std::mutex> lock(m_serial_mutex);
        auto it = m_serial.find(a.rdev);
        if (it != m_serial.end() && (request == TIOCSERGETLSR || request == TCFLSH || request == TCSETS))
            rc = it->second(request, a.value, a.flags, t_us, &err);
    }
    if (rc < 0 || request != TIOCSERGETLSR)
        return answer(fd, rc < 0 ? -1 : 0, err, nullptr, 0);
    // The control answers with the microseconds the transmitter still needs.
    vsim_serial_status status = {};
    // For example, rc 1200 gives status 0 and busy_us 1200, while rc 0 gives TIOCSER_TEMT.
    status.status = rc == 0 ? TIOCSER_TEMT : 0;
    status.busy_us = uint32_t(rc);
    return answer(fd, 0, 0, reinterpret_cast<const uint8_t*>(&status), sizeof(status));
}

bool DeviceServer::listen_on(const std::string& path, GpioEmu* gpio, I2cEmu* i2c, AdcEmu* adc)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second listener on the same path is refused with EEXIST rather than replacing the
        // first.
        for (const Listener& l : m_listeners) {
            if (l.path == path) {
                errno = EEXIST;
                return false;
            }
        }
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    unlink(path.c_str());  // left over from an earlier server
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
        // errno is saved because close may change it; callers read errno when the result is false.
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listeners.push_back(Listener{fd, gpio, i2c, adc, path});
    }
    // Wakes a running loop so it rebuilds its poll set with the new listener.
    m_wake.wake();
    return true;
}

bool DeviceServer::start()
{
    if (m_thread.joinable())
        return true;
    // Without the wake descriptor stop could not reach the thread, so EMFILE is reported instead.
    if (!m_wake.ok()) {
        errno = EMFILE;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Resetting the flag lets start run again after a stop.
        m_stop = false;
    }
    m_thread = std::thread([this] { loop(); });
    pthread_setname_np(m_thread.native_handle(), "vsim-devices");
    return true;
}

void DeviceServer::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The wake comes after m_stop is set, so poll returns and the loop sees the flag.
    m_wake.wake();
    m_thread.join();
}

void DeviceServer::loop()
{
    std::vector<struct pollfd> fds;
    std::vector<Listener> listeners;
    for (;;) {
        {
            // The lock covers only the flag and the copy; poll runs on the local copy, so
            // listen_on can add listeners while the loop waits. An equal count means an equal
            // list.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            // Listeners are only ever added.
            if (listeners.size() != m_listeners.size())
                listeners = m_listeners;
        }
        fds.clear();
        // Order matters to the indexes below: the wake descriptor at 0, listeners at 1..n, then
        // the clients.
        fds.push_back({m_wake.fd(), POLLIN, 0});
        for (const Listener& l : listeners)
            fds.push_back({l.fd, POLLIN, 0});
        for (const auto& c : m_clients)
            fds.push_back({c.first, POLLIN, 0});
        // Any poll failure other than EINTR ends the thread, and nothing is served after that.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            m_wake.drain();
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (!(fds[1 + i].revents & POLLIN))
                continue;
            int fd = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The timeouts make a stalled vsim_recv_all or send fail after 2 s, so serve returns
            // false and the client is dropped.
            struct timeval tv = {k_stall_s, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            // A new client is polled from the next round on.
            m_clients[fd] = Client{listeners[i].gpio, listeners[i].i2c, listeners[i].adc};
        }
        for (size_t i = 1 + listeners.size(); i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            // Clients accepted in this round are not yet in fds; erasing one entry leaves the
            // other map entries valid.
            auto it = m_clients.find(fds[i].fd);
            if (it != m_clients.end() && !serve(it->first, it->second)) {
                close(it->first);
                m_clients.erase(it);
            }
        }
    }
}

// Serves one request; false ends the connection (closed by the client, or a message
// that breaks the protocol).
bool DeviceServer::serve(int fd, const Client& client)
{
    // A client sends a request with its argument in one message and waits for the
    // answer before its next, so one read mostly takes the whole of it; anything past
    // the request's own length breaks the protocol.
    vsim_request req;
    // Allocated once, on the first request, and reused.
    if (m_buffer.empty())
        m_buffer.resize(VSIM_MAX_LENGTH);
    uint8_t* buffer = m_buffer.data();
    struct iovec iov[2] = {{&req, sizeof(req)}, {buffer, m_buffer.size()}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do
        n = recvmsg(fd, &msg, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    size_t got = size_t(n);
    // If fewer bytes than the header arrived, the rest of the header is read and no argument bytes
    // are counted yet.
    if (got < sizeof(req) && !vsim_recv_all(fd, reinterpret_cast<char*>(&req) + got, sizeof(req) - got))
        return false;
    got = got < sizeof(req) ? 0 : got - sizeof(req);
    // got > req.length means the client sent more before its answer, which ends the connection.
    // With 6 of 10 argument bytes received, the remaining 4 are read to buffer + 6.
    if (req.magic != VSIM_MAGIC || req.length > VSIM_MAX_LENGTH || got > req.length)
        return false;
    if (got < req.length && !vsim_recv_all(fd, buffer + got, req.length - got))
        return false;
    std::vector<uint8_t> arg(buffer, buffer + req.length);
    // A client of the serial listener has all three pointers null.
    if (client.gpio)
        return serve_gpio(fd, *client.gpio, req, arg);
    if (client.i2c)
        return serve_i2c(fd, *client.i2c, req, arg);
    if (client.adc)
        return serve_adc(fd, *client.adc, req, arg);
    return serve_serial(fd, req.request, req.t_us, arg);
}

}  // namespace vsim
