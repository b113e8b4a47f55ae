/*
 * Emulates an elevator controller on its own LAN address. The constructor adds the address to the
 * LAN device, binds a UDP socket in the LAN namespace and starts loop, which runs until the
 * destructor wakes it. loop takes each datagram, decodes it into an ElevatorCommand and passes it
 * with its description to the trace callback. It then logs every fault that faults finds and
 * records the command, waking wait. The controller sends nothing. decode, describe and faults are
 * static and work on any datagram on their own.
 */
#include "ElevatorEmu.h"

#include <pthread.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Posix.h"
#include "Sandbox.h"
#include "ServerCheck.h"
#include "UdpLoop.h"

namespace vsim {

ElevatorEmu::ElevatorEmu(Sandbox& sb, const std::string& address, const std::string& lan_dev, int prefix, int port)
    : m_address(address)
{
    // If any step fails, m_socket stays -1 and ok() reports false.
    if (!sb.lan().add_address(lan_dev, address, prefix))
        return;
    int s = sb.lan_socket(SOCK_DGRAM);
    if (s < 0)
        return;
    stamp_arrivals(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // A freshly added address may still be tentative for a moment; it is local at once.
    if (!udp_loop_open(s, a, m_wake))
        return;
    m_socket = s;
    m_thread = std::thread(&ElevatorEmu::loop, this);
    pthread_setname_np(m_thread.native_handle(), "vsim-elevator");
}

ElevatorEmu::~ElevatorEmu()
{
    udp_loop_close(m_thread, m_socket, m_wake);
}

using namespace server;

ElevatorCommand ElevatorEmu::decode(const ServerDatagram& d)
{
    ElevatorCommand c;
    // The record is read whatever the datagram's size. check_ok also requires the full record
    // size, so a short datagram is never counted as checked.
    ElevatorControl r = d.record<ElevatorControl>();
    c.datagram = d;
    c.host = text(r.head.host, HOST_SIZE);
    c.factory = r.factory;
    c.function = r.function;
    memcpy(c.data, r.data, ELEVATOR_DATA);
    c.check_ok = d.size() >= sizeof(r) && d.cmd() == ELEVATOR && elevator_check(r.data, r.function) == r.data[CHECK];
    // floor and family come out negative when their byte is not a BCD number; faults reports that
    // case.
    c.floor = from_bcd(r.data[FLOOR_BCD]);
    c.family = from_bcd(r.data[FAMILY_BCD]);
    // Only an appoint command sets elevator and direction, and otherwise they stay -1. A byte 1 of
    // 2 gives elevator 1.
    if (c.function == APPOINT) {
        c.elevator = r.data[ELEVATOR_NUMBER] - 1;
        c.direction = r.data[FLOOR_OR_DIRECTION];
    }
    return c;
}

std::string ElevatorEmu::describe(const ElevatorCommand& c)
{
    std::string what;
    if (c.function == PERMIT)
        what = "permit";
    else if (c.function == APPOINT)
        what = "appoint elevator " + std::to_string(c.elevator) + " direction " + std::to_string(c.direction);
    else
        what = "function " + std::to_string(c.function);
    // An appoint command then reads like "appoint elevator 1 direction 2 floor 12 flat 3".
    what += " floor " + std::to_string(c.floor) + " flat " + std::to_string(c.family);
    if (!c.check_ok)
        what += " (bad check byte)";
    return what;
}

static std::string hex_fault(const char* name, uint8_t got)
{
    char s[64];
    snprintf(s, sizeof(s), "%s 0x%02X", name, got);
    return s;
}

// For a got of 0x05 and a want of 0x07 this gives "factory 0x05, not 0x07".
static std::string byte_fault(const char* name, uint8_t got, uint8_t want)
{
    char s[16];
    snprintf(s, sizeof(s), ", not 0x%02X", want);
    return hex_fault(name, got) + s;
}

std::vector<std::string> ElevatorEmu::faults(const ServerDatagram& d)
{
    // Each check adds its own sentence independently, so one datagram can yield several faults.
    std::vector<std::string> out;
    ElevatorControl r = d.record<ElevatorControl>();
    if (d.peer_port != PORT)
        out.push_back("a command from port " + std::to_string(d.peer_port) + ", not " + std::to_string(PORT));
    if (d.size() != PACKET)
        out.push_back("a command of " + std::to_string(d.size()) + " bytes, not " + std::to_string(PACKET));
    if (!d.cid_ok())
        out.push_back(std::string("cid is not ") + CID);
    if (r.head.cmd != ELEVATOR)
        out.push_back("command " + std::to_string(r.head.cmd) + " is no elevator command");
    if (r.head.type != REQUEST)
        out.push_back("type " + std::to_string(r.head.type) + ", not a request");
    std::string host = ServerCheck::identity_fault(r.head.host, "host");
    if (!host.empty())
        out.push_back(host);
    if (r.factory != ELEVATOR_FACTORY)
        out.push_back(byte_fault("factory", r.factory, ELEVATOR_FACTORY));
    // An unknown function stops the checks here, because the lead and check bytes can only be
    // worked out for a known function.
    if (r.function != PERMIT && r.function != APPOINT) {
        out.push_back("function " + std::to_string(r.function) + " is neither permit (3) nor appoint (2)");
        return out;
    }
    const uint8_t* b = r.data;
    if (b[LEAD] != elevator_lead(r.function))
        out.push_back(byte_fault("data byte 0", b[LEAD], elevator_lead(r.function)));
    // Byte 1 is fixed only for permit; appoint uses it for the elevator number.
    if (r.function == PERMIT && b[ELEVATOR_NUMBER] != PERMIT_MARK)
        out.push_back(byte_fault("data byte 1", b[ELEVATOR_NUMBER], PERMIT_MARK));
    if (b[MARK3] != ELEVATOR_MARK3)
        out.push_back(byte_fault("data byte 3", b[MARK3], ELEVATOR_MARK3));
    if (b[MARK4] != ELEVATOR_MARK4)
        out.push_back(byte_fault("data byte 4", b[MARK4], ELEVATOR_MARK4));
    int floor = from_bcd(b[FLOOR_BCD]);
    if (floor < 0)
        out.push_back(hex_fault("the floor", b[FLOOR_BCD]) + " is no BCD number");
    else if (r.function == PERMIT && b[FLOOR_OR_DIRECTION] != floor)
        out.push_back(byte_fault("the binary floor", b[FLOOR_OR_DIRECTION], uint8_t(floor)) + " (BCD floor " +
                      std::to_string(floor) + ")");
    if (from_bcd(b[FAMILY_BCD]) < 0)
        out.push_back(hex_fault("the family", b[FAMILY_BCD]) + " is no BCD number");
    if (b[CHECK] != elevator_check(b, r.function))
        out.push_back(byte_fault("the check byte", b[CHECK], elevator_check(b, r.function)));
    // Only the first nonzero byte of the unused data is reported.
    for (size_t i = ELEVATOR_USED; i < ELEVATOR_DATA; i++)
        if (b[i]) {
            out.push_back("data byte " + std::to_string(i) + " is not zero");
            break;
        }
    // The bytes past the record, up to the datagram's size, must be zero too; only the first
    // nonzero one is reported.
    for (size_t i = sizeof(r); i < d.size(); i++)
        if (d.bytes[i]) {
            out.push_back("byte " + std::to_string(i) + " after the record is not zero");
            break;
        }
    return out;
}

std::vector<ElevatorCommand> ElevatorEmu::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

size_t ElevatorEmu::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands.size();
}

bool ElevatorEmu::wait(ElevatorCommand* out, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate guards against spurious wakeups. The result is the command at index from
    // itself, not a match, so a caller passes count() taken before it causes a command.
    bool got = m_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_commands.size() > from; });
    if (got && out)
        *out = m_commands[from];
    return got;
}

void ElevatorEmu::set_trace(std::function<void(const ElevatorCommand&, const std::string&)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace = std::move(fn);
}

void ElevatorEmu::loop()
{
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        ServerDatagram d;
        if (!server_receive(m_socket, &d))
            continue;
        ElevatorCommand c = decode(d);
        // The callback is copied under the lock and called outside it, so it may call set_trace,
        // commands or count without deadlock.
        std::function<void(const ElevatorCommand&, const std::string&)> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fn = m_trace;
        }
        if (fn)
            fn(c, describe(c));
        // Refusals are in before a test that waits for the command sees it.
        for (const std::string& fault : faults(d))
            m_rejects.add(fault);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A command is recorded even when it has faults, so commands() holds every datagram
            // received.
            m_commands.push_back(c);
        }
        m_cond.notify_all();
    }
}

}  // namespace vsim
