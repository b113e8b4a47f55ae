#include "__sys_aio.h"

#include <stdio.h>
#include <string.h>

#include "AutoMutex.h"
#include "__sys.h"
#include "__sys_rs485.h"
#include "dmsg.h"
#include "dxml.h"

__sys_aio::__sys_aio() : m_rx(EXIO_FIFO), m_init(0), m_init_ex(0)
{
    memset(m_io, 0, sizeof(m_io));
    memset(m_io_ex, 0, sizeof(m_io_ex));
    pthread_mutex_init(&m_mutex, nullptr);
}

__sys_aio::~__sys_aio()
{
    pthread_mutex_destroy(&m_mutex);
}

uint16_t __sys_aio::checksum(const uint8_t* data, int length)
{
    uint16_t sum = 0;
    for (int i = 0; i < length; i++)
        sum = uint16_t(sum + data[i]);
    return uint16_t(sum ^ EXIO_CHECK_XOR);
}

void __sys_aio::query_frame(uint8_t* out)
{
    out[0] = EXIO_SYNC1;
    out[1] = EXIO_SYNC2;
    out[EXIO_LENGTH_AT] = EXIO_MIN;
    out[3] = 0;
    out[4] = EXIO_QUERY_BUS;
    out[EXIO_ADDRESS_AT] = EXIO_QUERY_ADDRESS;
    out[EXIO_COMMAND_AT] = uint8_t(EXIO_QUERY >> 8);
    out[EXIO_COMMAND_AT + 1] = uint8_t(EXIO_QUERY & 0xFF);
    uint16_t sum = checksum(out, EXIO_MIN - EXIO_CHECKSUM);
    out[EXIO_MIN - 2] = uint8_t(sum >> 8);
    out[EXIO_MIN - 1] = uint8_t(sum & 0xFF);
}

int __sys_aio::query()
{
    uint8_t frame[EXIO_MIN];
    query_frame(frame);
    return sys_rs485.tx(frame, sizeof(frame));
}

void __sys_aio::rx(const uint8_t* data, int size)
{
    if (data == nullptr || size <= 0)
        return;
    AutoMutex lock(&m_mutex);
    if (size >= 2 && data[0] == EXIO_SYNC1 && data[1] == EXIO_SYNC2)
        m_rx.flush();
    // A frame is at most EXIO_FRAME_MAX bytes: whatever would overflow the buffer
    // belongs to none.
    if (m_rx.put(data, size) != size) {
        m_rx.flush();
        return;
    }
    process();
}

void __sys_aio::process()
{
    // A block can hold several frames (two units answering back to back): each whole
    // one is taken in turn, and what follows the last stays for the next block.
    while (process_frame()) {
    }
}

bool __sys_aio::process_frame()
{
    uint8_t frame[EXIO_FRAME_MAX];
    int held = m_rx.used();
    if (held <= 0)
        return false;
    int head = held < EXIO_LENGTH_AT + 1 ? held : EXIO_LENGTH_AT + 1;
    m_rx.copy(frame, head);
    if (frame[0] != EXIO_SYNC1 || (head > 1 && frame[1] != EXIO_SYNC2)) {
        m_rx.flush();
        return false;
    }
    if (held <= 2)
        return false;
    int length = frame[EXIO_LENGTH_AT];
    // A length shorter than the header cannot hold a command or its checksum.
    if (length < EXIO_MIN) {
        m_rx.flush();
        return false;
    }
    if (held < length)
        return false;
    m_rx.get(frame, length);
    uint16_t sum = checksum(frame, length - EXIO_CHECKSUM);
    if (sum != (frame[length - 2] << 8 | frame[length - 1])) {
        fprintf(stderr, "__sys_aio::process checksum err!\n");
        // The length byte itself may be what is damaged: nothing after it can be trusted.
        m_rx.flush();
        return false;
    }
    int command = frame[EXIO_COMMAND_AT] << 8 | frame[EXIO_COMMAND_AT + 1];
    // A report too short for its sixteen zones is no report.
    if (command != EXIO_ALARM || length < EXIO_ALARM_MIN)
        return true;
    bool extension = frame[EXIO_ADDRESS_AT] == EXIO_ADDRESS_EXTENSION;
    uint8_t* io = extension ? m_io_ex : m_io;
    int* init = extension ? &m_init_ex : &m_init;
    const uint8_t* zones = frame + EXIO_ZONES_AT;
    if (*init) {
        dxml body;
        body.setInt("/params/mcu", 1);
        if (extension)
            body.setInt("/params/orcomm/ex", 1);
        for (int i = 0; i < EXIO_ZONES; i++) {
            char key[32];
            snprintf(key, sizeof(key), "/params/io%d", i);
            body.setInt(key, zones[i] == io[i] ? int(EXIO_UNCHANGED) : int(zones[i]));
        }
        const char* text = body.data();
        fprintf(stderr, "__sys_aio::process /security/io %s\n", text ? text : "");
        dmsg msg;
        msg.request(sys.m_eIO ? "/exApp/io" : "/security/io", text);
    } else {
        *init = 1;
    }
    memcpy(io, zones, EXIO_ZONES);
    return true;
}
