#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

// An I2C adapter of the fuzz jail whose transfers the fuzz target answers from its input:
// the adapter's node is made in the jail, and an I2C_RDWR on a descriptor of that node
// goes to the target's handler, any other request on it (the adapter's settings)
// succeeds and does nothing. Every other descriptor's ioctl goes to the C library.
class FuzzI2c {
public:
    // Returns the number of messages it answered, as the driver does.
    using Handler = int (*)(i2c_rdwr_ioctl_data* rdwr);

    // After FuzzJail::enter. Ends the process with a message naming who when the node
    // cannot be made.
    static void attach(const char* device, Handler handler, const char* who);
};
