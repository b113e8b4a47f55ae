#pragma once

#include <stdint.h>

// The Bluetooth LE module on the reader thread: started with it and after a reader
// power reset, served once a pass, and handed the numbers for the Wiegand output.
// The module itself is not driven by this build: start() finds no module, so a pass
// does nothing and no number reaches a Wiegand output, as on a board without one.
class sys_rf_ble {
public:
    int start();
    void stop();
    void process();
    void wiegand_out(const uint8_t* c, int clen);
};

extern sys_rf_ble rf_ble;
