#pragma once

#include <stdint.h>
#include <termios.h>

namespace vsim {

// The bit rate a termios speed code stands for; 0 for the codes no terminal uses.
inline int32_t baud_of(speed_t s)
{
    static const struct {
        speed_t code;
        int32_t baud;
    } rates[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                 {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    for (const auto& r : rates)
        if (r.code == s)
            return r.baud;
    return 0;
}

}  // namespace vsim
