#pragma once

#include <stdint.h>

// Lock-board commands.
enum {
    EACC_NONE = 0,
    EACC_LOCK = 1,
    EACC_QUERY = 2,
    EACC_CALL = 3,
    EACC_STOP = 4,
    EACC_DSTOP = 5,
    EACC_DLOCK = 6,
};

enum {
    EAC_SYNC = 0xAC,
    EAC_OVERHEAD = 4,  // sync, length, command and the check byte
    // The length byte counts the whole frame.
    EAC_PAYLOAD_MAX = 255 - EAC_OVERHEAD,
    EAC_FRAME_MAX = 255,
};

// The lock board on the RS485 bus: commands framed as sync, length, command, payload
// and an XOR check, sent without waiting for an answer.
class __sys_eac {
public:
    // Sends EACC_LOCK with {index, onoff}.
    int lock(uint8_t index, uint8_t onoff);
    // Frames and sends any command; the result of the bus's tx, or -1 for a payload
    // that no frame can carry.
    int tx(int cmd, const uint8_t* data, int length);
    // Writes the frame of a command into out (size bytes); its length, or -1.
    static int frame(int cmd, const uint8_t* data, int length, uint8_t* out, int size);
};

extern __sys_eac sys_eac;
