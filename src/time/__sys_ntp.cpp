#include "__sys_ntp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#include "VeskoMisc.h"
#include "__sys.h"
#include "__sys_rtc.h"
#include "vesko_command.h"

static const char NTP_BOOT_END_FILE[] = "/var/etc/boot_end";

int __sys_ntp::start()
{
    pthread_t t;
    int rc = pthread_create(&t, nullptr, thread, this);
    if (rc != 0) {
        errno = rc;
        perror("__sys_ntp::start pthread_create");
        return -1;
    }
    pthread_setname_np(t, "sys_ntp");
    pthread_detach(t);
    return 0;
}

void* __sys_ntp::thread(void* arg)
{
    static_cast<__sys_ntp*>(arg)->process();
    return nullptr;
}

int __sys_ntp::answerTime(const ntp_packet& answer, int length, int64_t* unix_time)
{
    // Only a whole answer of a server (or of one that broadcasts) carries its time: a
    // client's or a peer's packet, our own request sent back among them, holds none,
    // and a kiss-of-death's timestamps mean nothing. A zero transmit timestamp is "not
    // known".
    int mode = answer.li_vn_mode & NTP_MODE_MASK;
    if (length < NTP_PACKET_SIZE || (mode != NTP_MODE_SERVER && mode != NTP_MODE_BROADCAST) ||
        answer.stratum == NTP_STRATUM_KISS || (answer.tx_ts_secs == 0 && answer.tx_ts_fraq == 0))
        return -1;
    // The era is not on the wire: seconds with the high bit set lie between 1968 and
    // 2036, the others after 2036-02-07 06:28:16 UTC, in era 1.
    uint32_t secs = ntohl(answer.tx_ts_secs);
    int64_t t = int64_t(secs) - int64_t(NTP_UNIX_EPOCH);
    if ((secs & NTP_ERA0_BIT) == 0)
        t += NTP_ERA_SECONDS;
    // Before 1970, or beyond what this system's clock can hold, is no time to set.
    if (t < 0 || t > int64_t(std::numeric_limits<time_t>::max()) - 1)
        return -1;
    // Half a second or more rounds up.
    if ((ntohl(answer.tx_ts_fraq) >> 24) >= 0x80)
        t++;
    *unix_time = t;
    return 0;
}

int __sys_ntp::doClient(const char* ip, int port)
{
    in_addr_t addr = 0;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(ip, nullptr, &hints, &found);
    if (rc != 0) {
        // getaddrinfo reports through its result, not through h_errno.
        fprintf(stderr, "%s: %s\n", ip, gai_strerror(rc));
    } else {
        addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
    }
    if (addr == 0 || addr == INADDR_BROADCAST)
        return -1;

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = addr;

    ntp_packet packet;
    memset(&packet, 0, sizeof(packet));
    packet.li_vn_mode = NTP_REQUEST_MODE;
    packet.orig_ts_secs = htonl(NTP_UNIX_EPOCH);

    // Connected, the socket takes datagrams only from the address and port asked.
    int result = -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
        send(s, &packet, sizeof(packet), 0) == ssize_t(sizeof(packet))) {
        if (poll_readable(s, NTP_ANSWER_WAIT_MS) > 0) {
            ssize_t n = recv(s, &packet, sizeof(packet), 0);
            int64_t t;
            if (n > 0 && answerTime(packet, int(n), &t) == 0) {
                result = 0;
                if (llabs(t - int64_t(time(nullptr))) > NTP_TOLERANCE_S) {
                    timeval tv;
                    tv.tv_sec = time_t(t);
                    tv.tv_usec = 0;
                    // The hardware clocks are written only from a system clock that took the time.
                    if (settimeofday(&tv, nullptr) < 0) {
                        perror("__sys_ntp::doClient settimeofday");
                    } else {
                        vesko_hwclock_write();
                        sys_rtc.hwclock();
                    }
                }
            }
        }
    }
    close(s);
    return result;
}

void __sys_ntp::process()
{
    sys_rtc.start();
    for (int i = 0; i < NTP_BOOT_WAIT_TRIES; i++) {
        if (access(NTP_BOOT_END_FILE, F_OK) == 0)
            break;
        sleep(1);
    }
    sleep(NTP_AFTER_BOOT_S);

    // The first exchange comes right after the wait, whatever the clock reads: a clock
    // near 1970 (no chip) would otherwise be within 300 s of "never".
    bool exchanged = false;
    int64_t last = 0;
    for (;;) {
        int64_t t0 = time(nullptr);
        if ((!exchanged || llabs(t0 - last) > NTP_EXCHANGE_S) && sys.getTalkCmsEnable() != 0) {
            exchanged = true;
            sys_text_t<SYS_SERVER_SIZE> server = sys.getTalkServer();
            if (doClient(server.c_str(), NTP_PORT_SERVER) < 0)
                doClient(server.c_str(), NTP_PORT);
            last = time(nullptr);
        }
        sleep(NTP_LOOP_PAUSE_S);
        // Someone else set the clock during the loop: the chip follows.
        if (llabs(int64_t(time(nullptr)) - t0) > NTP_JUMP_S)
            sys_rtc.hwclock();
    }
}
