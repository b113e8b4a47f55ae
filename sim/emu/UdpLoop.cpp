/*
 * Binds an emulated UDP peer's socket, closing it if the wake pipe or the bind fails; on shutdown,
 * wakes and joins the thread before closing.
 */
#include "UdpLoop.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vsim {

bool udp_loop_open(int socket, const sockaddr_in& address, const WakePipe& wake)
{
    if (!wake.ok() || bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        close(socket);
        return false;
    }
    return true;
}

void udp_loop_close(std::thread& thread, int socket, const WakePipe& wake)
{
    // Only a started thread is woken and joined; a valid socket is closed either way.
    if (thread.joinable()) {
        wake.wake();
        thread.join();
    }
    if (socket >= 0)
        close(socket);
}

}  // namespace vsim
