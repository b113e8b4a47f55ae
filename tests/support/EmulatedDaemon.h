#pragma once

#include <string>

#include "Emulation.h"

// True when the tests run a daemon built for another machine (the build was configured
// with VESKO_TARGET_DAEMON), which the sandbox starts under qemu-user.
inline bool vsim_daemon_emulated()
{
    std::string target = vsim::Emulation::target_daemon();
    return !target.empty() && vsim::Emulation::foreign(target);
}

// Why a test of the daemon's ARP capture cannot run with such a daemon.
#define VSIM_NO_ARP_CAPTURE_UNDER_QEMU                                                                       \
    "the daemon runs under qemu-user, where its ARP capture cannot open (libpcap: TPACKET_V2 on a packet " \
    "socket is not supported there)"
