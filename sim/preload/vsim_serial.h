#pragma once

// The UART line status of a sandbox's serial port, which is a pty: asked of the device
// server, whose emulator of the port knows when the last byte has left the line.

namespace vsim_preload {

// For ioctl(fd, TIOCSERGETLSR, arg): true, with the ioctl's result in *result, when
// the device server answered for fd; false when the request is not its to answer
// (outside the sandbox, not a character device, no server), so the kernel's.
bool serial_line_status(int fd, void* arg, int* result);
// fd is closed: what was known of its port no longer holds.
void serial_forget(int fd);

}  // namespace vsim_preload
