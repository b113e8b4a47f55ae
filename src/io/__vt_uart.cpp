/*
 * Bridges local UDP and the RS485 bus that the MCU link carries. start binds one datagram socket
 * on the loopback port and hands it to a detached thread. That thread's process loop receives each
 * datagram, screens lock-board frames by sender and passes the datagram to forward, which writes
 * it through the uart object either whole or in pieces. Bus bytes come back through rx, which
 * gives them to sys_rs485 while its request waits and otherwise sends them to both listener ports.
 * m_uart is the one shared state, and rx sends nothing to the listeners until start has set it.
 */
#include "__vt_uart.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "__sys_rs485.h"
#include "sys_board.h"
#include "sys_uart.h"
#include "vesko_door.h"

// -1 until start has bound the socket; every failure path in start puts it back to -1.
__vt_uart::__vt_uart() : m_uart(-1)
{
}

static sockaddr_in loopback(int port)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // The cast keeps the low 16 bits of the port, which goes out in network byte order.
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int __vt_uart::start()
{
    // SOCK_CLOEXEC keeps the socket from passing into programs the daemon executes.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "__vt_uart::start socket error!\n");
        return -1;
    }
    sockaddr_in addr = loopback(VT_UART_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        fprintf(stderr, "__vt_uart::start bind error!");
        ::close(fd);
        m_uart = -1;
        return -1;
    }
    // Set before the thread exists, because process uses it from its first recvfrom.
    m_uart = fd;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread, this);
    if (rc != 0) {
        // pthread_create returns its error instead of setting errno, so it is copied there for
        // perror.
        errno = rc;
        perror("__vt_uart::start pthread_create");
        ::close(fd);
        m_uart = -1;
        return -1;
    }
    pthread_setname_np(tid, "vt_uart");
    pthread_detach(tid);
    return 0;
}

void* __vt_uart::thread(void* arg)
{
    static_cast<__vt_uart*>(arg)->process();
    return nullptr;
}

bool __vt_uart::whole(int cpu, int mode)
{
    // Only normal mode on these four processor families writes in one call; every other case goes
    // through the piece loop in forward.
    return mode == SYS_NORMAL &&
           (cpu == SYS_RK3368 || cpu == SYS_X10 || cpu == SYS_RK3368_10 || cpu == SYS_RK3588);
}

int __vt_uart::forward(const uint8_t* data, int length)
{
    if (data == nullptr || length <= 0 || length > VT_UART_DATAGRAM)
        return 0;
    // The daemon's own request owns the bus until its answer is in.
    if (sys_rs485.busy())
        return 0;
    __sys_rs485::trace("--> ", data, length);
    if (whole(sys_cpu(), sys_mode)) {
        uart.uart_w(data, length);
        return length;
    }
    // A 70-byte datagram goes out as 30, 30 and 10 bytes, with a 10 ms pause before the second and
    // third pieces.
    for (int done = 0; done < length;) {
        if (done > 0)
            usleep(VT_UART_PIECE_GAP_MS * 1000);
        int part = length - done > VT_UART_PIECE ? VT_UART_PIECE : length - done;
        uart.uart_w(data + done, part);
        done += part;
    }
    return length;
}

// Whether the bytes hold a whole lock-board frame (AC, length, command, payload, XOR)
// of a lock command: the bridge carries any bytes, and these are the ones that open the
// door.
static bool vt_uart_lock_frame(const uint8_t* data, int length)
{
    const uint8_t SYNC = 0xAC, LOCK = 1, DLOCK = 6;
    // Every offset with room for a four-byte frame is tried, so a lock frame anywhere in the
    // datagram counts.
    for (int i = 0; i + 4 <= length; i++) {
        // The length byte counts the whole frame from sync to check byte; a frame that would run
        // past the datagram is skipped.
        int len = data[i + 1];
        if (data[i] != SYNC || len < 4 || i + len > length)
            continue;
        // The check is the XOR of every earlier byte, sync included: AC 05 01 02 needs the check
        // byte AA.
        uint8_t check = 0;
        for (int j = 0; j < len - 1; j++)
            check ^= data[i + j];
        if (check == data[i + len - 1] && (data[i + 2] == LOCK || data[i + 2] == DLOCK))
            return true;
    }
    return false;
}

void __vt_uart::process()
{
    for (;;) {
        uint8_t buf[VT_UART_DATAGRAM];
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        // MSG_TRUNC gives a longer datagram's whole length: cut short it would put a
        // corrupt frame on the bus, so it is dropped instead.
        ssize_t n = recvfrom(m_uart, buf, sizeof(buf), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) {
            // Other errors pause one piece gap, so a failing socket does not spin the thread.
            if (errno != EINTR)
                usleep(VT_UART_PIECE_GAP_MS * 1000);
            continue;
        }
        if (n > VT_UART_DATAGRAM) {
            fprintf(stderr, "__vt_uart::process %d bytes are more than a datagram holds\n", int(n));
            continue;
        }
        // Only lock frames are checked against the sender; the sender's port goes to
        // vesko_door_udp_uid, and other datagrams reach forward unchecked.
        if (vt_uart_lock_frame(buf, int(n))) {
            int port = ntohs(from.sin_port);
            int uid = vesko_door_udp_uid(port);
            if (!vesko_door_allowed(uid)) {
                fprintf(stderr, "door: lock-board command on the bridge from port %d uid %d not in %s, dropped\n", port,
                        uid, VESKO_DOOR_UIDS_FILE);
                continue;
            }
            fprintf(stderr, "door: lock-board command on the bridge from port %d uid %d\n", port, uid);
        }
        forward(buf, int(n));
    }
}

void __vt_uart::rx(const uint8_t* data, int length)
{
    if (data == nullptr || length <= 0)
        return;
    // While the daemon's own request waits, its answer goes to sys_rs485's capture and no listener
    // sees it.
    if (sys_rs485.busy()) {
        sys_rs485.capture(data, length);
        return;
    }
    if (m_uart < 0)
        return;
    __sys_rs485::trace("<-- ", data, length);
    const int ports[2] = {VT_UART_LISTENER1, VT_UART_LISTENER2};
    // One datagram per listener, sent from the bound socket, so listeners see port 10060 as the
    // source.
    for (int port : ports) {
        sockaddr_in addr = loopback(port);
        sendto(m_uart, data, size_t(length), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
}
