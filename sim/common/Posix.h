#pragma once

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Small POSIX helpers that the sandbox, the emulators and the simulator share.
namespace vsim {

int64_t monotonic_us();  // CLOCK_MONOTONIC
int64_t monotonic_ms();
// The terminal's wall clock as this process sees it: moved with the sandbox's clock
// where the interposition library is loaded.
int64_t wall_us();
// The host's own real-time clock, past the interposition that moves the terminal's.
int64_t host_realtime_us();
// What clock_us() read at the moment CLOCK_MONOTONIC read monotonic. Each try reads
// clock_us() between two monotonic readings, and the narrowest bracket is taken: a
// thread preempted between the readings would otherwise date the moment early by as
// long as it waited, and put an event before its cause.
int64_t clock_at_monotonic(int64_t (*clock_us)(), int64_t monotonic);

// Sets SO_TIMESTAMPNS on fd so that its datagrams carry the kernel's arrival stamp.
// The kernel turns arrival stamping on for the first such socket of the machine only
// later, from a work queue, and until then stamps a datagram when it is read, which
// bunches the datagrams of a late reader together: the first call in a process waits
// (up to a second) until datagrams come stamped on arrival, and keeps a socket of its
// own with the option, so that the stamping stays on. False when the option cannot
// be set.
bool stamp_arrivals(int fd);

// One datagram of a socket with SO_TIMESTAMPNS set, and how long ago the kernel took
// it in (*late_us, 0 without a stamp): read together with the clocks at once, so that
// a receiving thread that got to it late, or work done after, is not counted.
ssize_t recv_stamped(int fd, void* buf, size_t size, int flags, sockaddr_in* from, socklen_t* from_len,
                     int64_t* late_us);
// The same for any kind of address: *from_len is the room at from, then the length.
ssize_t recv_stamped(int fd, void* buf, size_t size, int flags, sockaddr* from, socklen_t* from_len,
                     int64_t* late_us);

// 127.0.0.1:port.
sockaddr_in loopback_address(int port);

// Bytes waiting in the receive queue of the UDP socket bound to port in this thread's
// network namespace, or -1 when none is bound to it.
long udp_queued(int port);
// UDP sockets bound to port in the calling thread's network namespace, as the kernel
// lists them; -1 when the list cannot be read.
int udp_sockets_on(int port);
const int DHCP_SERVER_PORT = 67;
// A dotted IPv4 address as a number in host order; 0 for text that is no address.
uint32_t ipv4_host_order(const std::string& dotted);
// The first of candidates that can be executed, or "".
std::string find_program(const std::vector<const char*>& candidates);

// Adds O_NONBLOCK to fd's flags; false when they cannot be read or set.
bool set_nonblocking(int fd);
// Writes all of data, restarting on signals; false on an error.
bool write_all(int fd, const void* data, size_t length);
// The whole file into *text; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string* text);
// Creates or truncates path with mode and writes text; false on any failure.
bool write_file(const std::string& path, const std::string& text, int mode);
// Writes text to a file that must exist (a kernel file that takes it in one write).
bool write_existing(const std::string& path, const std::string& text);
// Creates path and its parents with mode; existing ones are fine.
bool mkdir_p(const std::string& path, int mode);
// "/a/b" of "/a/b/c"; "/" for a top-level name.
std::string parent_of(const std::string& path);

// Waits for a child, restarting on signals; returns the wait status or -1.
int wait_child(pid_t pid);
// The exit code of a wait status: 128 + signal when killed, VSIM_SANDBOX_FAILED when
// the status is -1 or neither.
int exit_code(int status);

// "vsim: cannot <step> <what>: <errno text>" on standard error, errno kept.
void report(const std::string& step, const std::string& what = std::string());

// Polls cond every few milliseconds until it holds or timeout_ms pass.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);

}  // namespace vsim
