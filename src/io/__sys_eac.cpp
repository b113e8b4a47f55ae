/*
 * Builds frames made of a sync byte, the total length, the command, the payload and an XOR check
 * byte, and sends them on the RS485 bus. frame() checks the payload and lays the frame out in a
 * caller's buffer. tx() builds one on the stack and hands it to sys_rs485. lock() sends the
 * two-byte lock command through tx() and logs when nothing went out.
 */
#include "__sys_eac.h"

#include <stdio.h>

#include "__sys_rs485.h"

int __sys_eac::frame(int cmd, const uint8_t* data, int length, uint8_t* out, int size)
{
    if (length < 0 || length > EAC_PAYLOAD_MAX || (length > 0 && data == nullptr) || out == nullptr ||
        size < length + EAC_OVERHEAD)
        return -1;
    // Returns this size, or -1 before anything is written when the payload is too long, missing or
    // would not fit in size bytes.
    int n = length + EAC_OVERHEAD;
    out[0] = EAC_SYNC;
    out[1] = uint8_t(n);
    out[2] = uint8_t(cmd);
    for (int i = 0; i < length; i++)
        out[3 + i] = data[i];
    uint8_t check = 0;
    // The check byte is the XOR of every byte before it, sync and length included, so the XOR of a
    // whole frame is 0.
    for (int i = 0; i < n - 1; i++)
        check ^= out[i];
    out[n - 1] = check;
    return n;
}

int __sys_eac::tx(int cmd, const uint8_t* data, int length)
{
    uint8_t out[EAC_FRAME_MAX];
    int n = frame(cmd, data, length, out, sizeof(out));
    if (n < 0)
        return -1;
    // The bus's own result is passed back; lock() reads 0 as a busy bus.
    return sys_rs485.tx(out, n);
}

int __sys_eac::lock(uint8_t index, uint8_t onoff)
{
    const uint8_t payload[2] = {index, onoff};
    int rc = tx(EACC_LOCK, payload, sizeof(payload));
    // The bus drops what is sent while it is busy; a lock command must not vanish unseen.
    if (rc == 0)
        fprintf(stderr, "__sys_eac::lock bus busy, lock %d onoff %d dropped\n", index, onoff);
    return rc;
}
