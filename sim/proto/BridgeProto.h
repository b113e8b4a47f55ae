#pragma once

// The terminal's UART bridge: local applications put raw RS485 bytes on the bus by
// sending them, without any header, as a UDP datagram to 127.0.0.1:TO_BUS, and hear
// what the bus says as datagrams to 127.0.0.1:LISTENER1 and LISTENER2 (both get each).

#include <stddef.h>

namespace vsim {
namespace bridge {

const int TO_BUS = 10060;
const int LISTENER1 = 10061;
const int LISTENER2 = 10062;
const size_t DATAGRAM_MAX = 1024;  // the bridge takes no longer datagram

}  // namespace bridge
}  // namespace vsim
