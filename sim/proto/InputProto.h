#pragma once

// The Linux input-event interface as a reader of /dev/input/eventN sees it. Each read
// gives whole records, in the machine's own byte order (the kernel and its reader
// share a machine):
//
//   offset 0          seconds       a C long of the machine
//   offset L          microseconds  a C long
//   offset 2L         type          16 bits
//   offset 2L + 2     code          16 bits
//   offset 2L + 4     value         signed 32 bits
//
// L is 4 on 32-bit ARM, where a record is the terminal's 16 bytes, and 8 on 64-bit
// machines (24 bytes). The reader's L counts, not the writer's: an emulator on a
// 64-bit machine writes 16-byte records for a 32-bit daemon under qemu-user. A device reports what happened as events followed by a
// synchronisation event (type SYN, code REPORT) that closes the report.
//
// The names are not those of <linux/input.h>, whose macros would replace them.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace vsim {
namespace input {

const size_t LONG_SIZE = sizeof(long);
const size_t SEC_AT = 0;
const size_t USEC_AT = LONG_SIZE;
const size_t TYPE_AT = 2 * LONG_SIZE;
const size_t CODE_AT = TYPE_AT + 2;
const size_t VALUE_AT = TYPE_AT + 4;
const size_t RECORD_SIZE = TYPE_AT + 8;

// The size of a record whose reader's C long has long_size bytes (4 or 8).
inline size_t record_size(size_t long_size)
{
    return 2 * long_size + 8;
}

// Event types.
enum Type : uint16_t {
    SYN = 0x00,
    KEY = 0x01,
    REL = 0x02,
    ABS = 0x03,
    MSC = 0x04,
};

// Codes of SYN.
enum SynCode : uint16_t {
    REPORT = 0,
    MT_REPORT = 2,
    DROPPED = 3,
};

// A code of KEY: contact with the panel (value 1 touching, 0 released).
const uint16_t TOUCH = 0x14a;

// Codes of ABS: a multi-touch panel reports the contact's size and position.
enum AbsCode : uint16_t {
    POSITION_X = 0x00,  // single-touch position
    POSITION_Y = 0x01,
    MT_TOUCH_MAJOR = 0x30,  // size of the contact; 0 when the finger has left
    MT_POSITION_X = 0x35,
    MT_POSITION_Y = 0x36,
    MT_TRACKING_ID = 0x39,
};

struct Event {
    int64_t sec = 0;
    int64_t usec = 0;
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
};

inline Event event(int64_t t_us, uint16_t type, uint16_t code, int32_t value)
{
    Event e;
    e.sec = t_us / 1000000;
    e.usec = t_us % 1000000;
    if (e.usec < 0) {
        e.usec += 1000000;
        e.sec -= 1;
    }
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

// The record of an event for a reader whose C long has long_size bytes (4 or 8),
// appended to out. Times a 4-byte long cannot hold are cut as that reader's own C
// library would cut them.
inline void encode(const Event& e, std::vector<uint8_t>* out, size_t long_size = LONG_SIZE)
{
    uint8_t r[2 * 8 + 8];
    size_t type_at = 2 * long_size;
    if (long_size == 4) {
        int32_t sec = int32_t(e.sec);
        int32_t usec = int32_t(e.usec);
        memcpy(r, &sec, 4);
        memcpy(r + 4, &usec, 4);
    } else {
        int64_t sec = e.sec;
        int64_t usec = e.usec;
        memcpy(r, &sec, 8);
        memcpy(r + 8, &usec, 8);
    }
    memcpy(r + type_at, &e.type, 2);
    memcpy(r + type_at + 2, &e.code, 2);
    memcpy(r + type_at + 4, &e.value, 4);
    out->insert(out->end(), r, r + record_size(long_size));
}

// The event of a whole record of a reader whose C long has long_size bytes; false
// when fewer than record_size(long_size) bytes are given.
inline bool decode(const uint8_t* r, size_t n, Event* e, size_t long_size = LONG_SIZE)
{
    if (n < record_size(long_size))
        return false;
    size_t type_at = 2 * long_size;
    if (long_size == 4) {
        int32_t sec, usec;
        memcpy(&sec, r, 4);
        memcpy(&usec, r + 4, 4);
        e->sec = sec;
        e->usec = usec;
    } else {
        int64_t sec, usec;
        memcpy(&sec, r, 8);
        memcpy(&usec, r + 8, 8);
        e->sec = sec;
        e->usec = usec;
    }
    memcpy(&e->type, r + type_at, 2);
    memcpy(&e->code, r + type_at + 2, 2);
    memcpy(&e->value, r + type_at + 4, 4);
    return true;
}

// "ABS_MT_POSITION_X", "SYN_REPORT", "BTN_TOUCH" ..., or "type 5 code 7".
inline std::string name_of(uint16_t type, uint16_t code)
{
    switch (type) {
    case SYN:
        switch (code) {
        case REPORT:
            return "SYN_REPORT";
        case MT_REPORT:
            return "SYN_MT_REPORT";
        case DROPPED:
            return "SYN_DROPPED";
        }
        break;
    case KEY:
        if (code == TOUCH)
            return "BTN_TOUCH";
        break;
    case ABS:
        switch (code) {
        case POSITION_X:
            return "ABS_X";
        case POSITION_Y:
            return "ABS_Y";
        case MT_TOUCH_MAJOR:
            return "ABS_MT_TOUCH_MAJOR";
        case MT_POSITION_X:
            return "ABS_MT_POSITION_X";
        case MT_POSITION_Y:
            return "ABS_MT_POSITION_Y";
        case MT_TRACKING_ID:
            return "ABS_MT_TRACKING_ID";
        }
        break;
    }
    return "type " + std::to_string(type) + " code " + std::to_string(code);
}

// Where the kernel shows an input device's name: the first line of this file.
inline std::string name_file(int event)
{
    return "/sys/class/input/event" + std::to_string(event) + "/device/name";
}

inline std::string device_node(int event)
{
    return "/dev/input/event" + std::to_string(event);
}

}  // namespace input
}  // namespace vsim
