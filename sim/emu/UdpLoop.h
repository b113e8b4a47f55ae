#pragma once

#include <netinet/in.h>

#include <thread>

#include "WakePipe.h"

namespace vsim {

// The socket and thread of an emulated UDP peer. udp_loop_open binds the socket
// (closing it on failure, or when the wake pipe could not be made); udp_loop_close
// wakes the thread, joins it and closes the socket. The thread polls the socket and
// wake.fd() and returns once wake.fd() is readable.
bool udp_loop_open(int socket, const sockaddr_in& address, const WakePipe& wake);
void udp_loop_close(std::thread& thread, int socket, const WakePipe& wake);

}  // namespace vsim
