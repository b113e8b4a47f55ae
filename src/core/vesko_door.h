#pragma once

// Who asks to open the door. Any local process may post to the bus and to the UART
// bridge; the owner of the socket a request came from is found through the kernel's
// socket table, and an optional list of uids ("/vesko/cfg/door_uids", one uid a line)
// names the only applications whose lock requests are carried out.

extern const char* const VESKO_DOOR_UIDS_FILE;

// The uid owning the UDP socket bound to port on this machine, from /proc/net/udp;
// -1 when no socket has that port.
int vesko_door_udp_uid(int port);

// Whether uid may open the door: always when the list file does not exist, otherwise
// only when it lists uid (an unknown uid, -1, never).
bool vesko_door_allowed(int uid);
