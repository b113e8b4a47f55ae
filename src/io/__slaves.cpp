#include "__slaves.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "__sys.h"
#include "VeskoMisc.h"
#include "__sys_rs485.h"
#include "dmsg.h"
#include "dxml.h"
#include "sys_board.h"

enum {
    SLAVES_POLL_MS = 80,
    SLAVES_GAP_MS = 40,       // between commands to several boards
    SLAVES_TALK_GAP_MS = 80,  // between the talk key and the audio device
    SLAVES_START_MS = 10000,  // before the first search
    SLAVES_SEARCH_S = 300,    // between searches for boards not yet found
    SLAVES_ZONES = 16,        // of the alarm-input message
    SLAVES_FIRST_ZONE = 8,    // board 0's first input; board 1 follows
    SLAVES_REPORTED = 2,      // boards whose inputs are reported
};

__slaves::__slaves() : m_intb(0), m_ring(0), m_stop(0), m_answer(0), m_hooter(-1), m_ring_st(0)
{
    for (int a = 0; a < SLAVES_MAX; a++) {
        m_exist[a] = 0;
        m_hook[a] = 0;
        m_used[a] = 0;
        for (int j = 0; j < SLAVES_INPUTS; j++)
            m_io[a][j] = -1;
    }
}

int __slaves::start()
{
    // The door station has no IO boards: its bus is never addressed from here.
    if (sys_mode == SYS_PANEL)
        return 0;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread, this);
    if (rc != 0) {
        errno = rc;
        perror("__slaves::start pthread_create");
        return 0;
    }
    pthread_setname_np(tid, "slaves");
    pthread_detach(tid);
    return 0;
}

void* __slaves::thread(void* arg)
{
    static_cast<__slaves*>(arg)->process();
    return nullptr;
}

static void post_int(const char* url, const char* key, int value)
{
    dxml body;
    body.setInt(key, value);
    dmsg msg;
    msg.request(url, body.data());
}

int __slaves::tx(int addr, uint8_t cmd, const uint8_t* payload, uint8_t size)
{
    // The length byte counts the whole frame.
    if ((size > 0 && payload == nullptr) || size > 255 - SLAVES_FRAME_EXTRA)
        return -1;
    uint8_t frame[255];
    frame[0] = SYNC1;
    frame[1] = SYNC2;
    frame[2] = uint8_t(size + SLAVES_FRAME_EXTRA);
    frame[3] = cmd;
    frame[4] = uint8_t(addr);
    frame[5] = REQUEST;
    if (size > 0)
        memcpy(frame + 6, payload, size);
    uint8_t sum = 0;
    for (int i = 0; i < 6 + size; i++)
        sum = uint8_t(sum + frame[i]);
    frame[6 + size] = sum;
    sys_rs485.tx(frame, size + SLAVES_FRAME_EXTRA);
    return size;
}

int __slaves::take(slaves_reply_t* reply, const uint8_t* chunk, int length, int addr, uint8_t cmd,
                   uint8_t* buffer, uint8_t size)
{
    if (reply == nullptr || reply->have < 0 || reply->have > SLAVES_REPLY_MAX)
        return RX_FAILED;
    if (chunk != nullptr && length > 0) {
        int room = SLAVES_REPLY_MAX - reply->have;
        int n = length < room ? length : room;
        memcpy(reply->buf + reply->have, chunk, size_t(n));
        reply->have += n;
    }
    for (;;) {
        if (reply->have <= 6)
            return RX_MORE;
        const uint8_t* b = reply->buf;
        // No search for a later sync: bytes that do not begin a frame are not the reply.
        if (b[0] != SYNC1 || b[1] != SYNC2)
            return RX_FAILED;
        int total = b[2];
        // Shorter than head and checksum, or longer than the buffer: no reply can be read.
        if (total < SLAVES_FRAME_EXTRA || total > SLAVES_REPLY_MAX)
            return RX_FAILED;
        if (reply->have < total)
            return RX_MORE;
        uint8_t sum = 0;
        for (int i = 0; i < total - 1; i++)
            sum = uint8_t(sum + b[i]);
        if (sum != b[total - 1])
            return RX_FAILED;
        if (b[3] == cmd && b[4] == uint8_t(addr) && b[5] == REPLY) {
            int n = total - SLAVES_FRAME_EXTRA;
            if (n > size)
                n = size;
            if (buffer != nullptr && n > 0)
                memcpy(buffer, b + 6, size_t(n));
            return n;
        }
        // A sound frame of another exchange (a unit's own report passed on by the MCU, or
        // the request heard back) came first: the board's reply may still follow it, and
        // asking again now would talk over it on the half-duplex bus.
        reply->have -= total;
        memmove(reply->buf, reply->buf + total, size_t(reply->have));
    }
}

int __slaves::rx(int addr, uint8_t cmd, uint8_t* buffer, uint8_t size)
{
    slaves_reply_t reply;
    reply.have = 0;
    for (int i = 0; i < SLAVES_READS; i++) {
        uint8_t chunk[SLAVES_REPLY_MAX];
        int n = sys_rs485.rx(chunk, SLAVES_REPLY_MAX - reply.have, SLAVES_READ_MS);
        int rc = take(&reply, chunk, n, addr, cmd, buffer, size);
        if (rc != RX_MORE)
            return rc;
    }
    return -1;
}

int __slaves::exchange(int addr, uint8_t cmd, const uint8_t* payload, uint8_t size, uint8_t* reply,
                       uint8_t reply_size)
{
    for (int i = 0; i < SLAVES_TRIES; i++) {
        tx(addr, cmd, payload, size);
        int n = rx(addr, cmd, reply, reply_size);
        if (n >= 0)
            return n;
    }
    return -1;
}

int __slaves::query_intb(int addr, uint64_t* word)
{
    uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (exchange(addr, CMD_INT, nullptr, 0, b, sizeof(b)) < 0)
        return -1;
    uint64_t w = 0;
    for (int i = 0; i < 8; i++)
        w |= uint64_t(b[i]) << (8 * i);
    if (word != nullptr)
        *word = w;
    return 0;
}

int __slaves::query_io(int addr)
{
    if (addr < 0 || addr >= SLAVES_MAX)
        return -1;
    // A query that fails leaves the states at "unchanged", which no input ever reads.
    uint8_t states[SLAVES_INPUTS] = {SLAVES_IO_NONE, SLAVES_IO_NONE, SLAVES_IO_NONE, SLAVES_IO_NONE};
    exchange(addr, CMD_IO, nullptr, 0, states, sizeof(states));
    int report[SLAVES_INPUTS];
    int changed = 0;
    for (int j = 0; j < SLAVES_INPUTS; j++) {
        report[j] = SLAVES_IO_NONE;
        if (m_io[addr][j] != -1 && m_io[addr][j] != states[j]) {
            report[j] = states[j];
            changed++;
        }
        m_io[addr][j] = states[j];
    }
    if (changed == 0 || addr >= SLAVES_REPORTED)
        return changed;
    dxml body;
    char key[32];
    for (int i = 0; i < SLAVES_ZONES; i++) {
        snprintf(key, sizeof(key), "/params/io%d", i);
        body.setInt(key, SLAVES_IO_NONE);
    }
    for (int j = 0; j < SLAVES_INPUTS; j++) {
        snprintf(key, sizeof(key), "/params/io%d", SLAVES_FIRST_ZONE + addr * SLAVES_INPUTS + j);
        body.setInt(key, report[j]);
    }
    dmsg msg;
    msg.request(sys.m_eIO ? "/exApp/io" : "/security/io", body.data());
    return changed;
}

void __slaves::search()
{
    for (int a = 0; a < SLAVES_MAX; a++) {
        if (m_exist[a])
            continue;
        uint64_t word;
        if (query_intb(a, &word) < 0)
            continue;
        m_exist[a] = 1;
        query_io(a);
        fprintf(stderr, "__slaves: %d exist.\n", a);
    }
}

void __slaves::process_intb(int addr, uint64_t word)
{
    if (addr < 0 || addr >= SLAVES_MAX)
        return;
    uint8_t ignored;
    if (word & (uint64_t(1) << INT_HK_ON)) {
        m_hook[addr] = 1;
        m_used[addr] = 1;
        exchange(addr, CMD_ANSWER, nullptr, 0, &ignored, 1);
        if (m_ring_st) {
            post_int("/talk/audio/device", "/params/mode", 1);
            post_int("/ui/key/answer", "/params/onoff", 1);
        }
    }
    if (word & (uint64_t(1) << INT_HK_OFF)) {
        int in_use = 0;
        for (int a = 0; a < SLAVES_MAX; a++)
            in_use += m_used[a] ? 1 : 0;
        if (in_use == 1 && m_used[addr])
            post_int("/ui/key/answer", "/params/onoff", 0);
        m_hook[addr] = 0;
        m_used[addr] = 0;
    }
    if ((word & (uint64_t(1) << INT_UNLOCK)) && m_hook[addr])
        post_int("/ui/key/open", "/params/onoff", 1);
    if ((word & (uint64_t(1) << INT_CALL)) && m_hook[addr]) {
        dmsg active;
        if (active.request("/talk/active", nullptr) == 200) {
            dxml doc(active.body());
            if (doc.getInt("/params/data", 0) == 0) {
                m_used[addr] = 1;
                exchange(addr, CMD_ANSWER, nullptr, 0, &ignored, 1);
                post_int("/ui/key/talk", "/params/onoff", 1);
                usleep(SLAVES_TALK_GAP_MS * 1000);
                post_int("/talk/audio/device", "/params/mode", 1);
            }
        }
    }
    if (word & (uint64_t(1) << INT_IO))
        query_io(addr);
}

void __slaves::ringing()
{
    uint8_t ignored;
    for (int a = 0; a < SLAVES_MAX; a++) {
        if (!m_exist[a])
            continue;
        exchange(a, CMD_RING, nullptr, 0, &ignored, 1);
        usleep(SLAVES_GAP_MS * 1000);
    }
    for (int a = 0; a < SLAVES_MAX; a++)
        m_used[a] = 0;
    m_ring_st = 1;
}

void __slaves::stop()
{
    uint8_t ignored;
    if (m_ring_st) {
        for (int a = 0; a < SLAVES_MAX; a++) {
            if (!m_exist[a])
                continue;
            exchange(a, CMD_STOP, nullptr, 0, &ignored, 1);
            usleep(SLAVES_GAP_MS * 1000);
        }
    }
    for (int a = 0; a < SLAVES_MAX; a++)
        m_used[a] = 0;
    m_ring_st = 0;
}

void __slaves::answer()
{
    uint8_t ignored;
    for (int a = 0; a < SLAVES_MAX; a++) {
        if (!m_exist[a])
            continue;
        // The handsets taking part in the call keep talking; the others fall silent.
        if (!m_used[a])
            exchange(a, CMD_STOP, nullptr, 0, &ignored, 1);
        usleep(SLAVES_GAP_MS * 1000);
    }
    m_ring_st = 0;
}

void __slaves::hooter(int state)
{
    uint8_t ignored;
    uint8_t value = uint8_t(state);
    for (int a = 0; a < SLAVES_MAX; a++) {
        if (!m_exist[a])
            continue;
        exchange(a, CMD_HOOTER, &value, 1, &ignored, 1);
        usleep(SLAVES_GAP_MS * 1000);
    }
}

// Measured on the wall clock, like the search period after it, so that a clock moved
// forward also ends it.
void __slaves::start_delay()
{
    wall_clock_wait_ms(SLAVES_START_MS, SLAVES_POLL_MS);
}

void __slaves::process()
{
    start_delay();
    time_t last_search = 0;
    for (;;) {
        time_t now = time(nullptr);
        // Only that kind of MCU has the boards' bus: elsewhere none is ever found.
        if (__atomic_load_n(&sys_mcu, __ATOMIC_ACQUIRE) == SYS_MCU_EAUD &&
            labs(long(now - last_search)) > SLAVES_SEARCH_S) {
            search();
            last_search = now;
        }
        if (m_intb.exchange(0)) {
            for (int a = 0; a < SLAVES_MAX; a++) {
                uint64_t word;
                if (m_exist[a] && query_intb(a, &word) == 0)
                    process_intb(a, word);
            }
        }
        if (m_ring.exchange(0))
            ringing();
        if (m_stop.exchange(0))
            stop();
        if (m_answer.exchange(0))
            answer();
        int state = m_hooter.exchange(-1);
        if (state != -1)
            hooter(state);
        usleep(SLAVES_POLL_MS * 1000);
    }
}
