#pragma once

// Where the sandbox keeps its own files inside the terminal, and how it says that it
// could not be made. Macros, so that the interposition library (which links nothing of
// the simulator's) and the string literals built from them share one spelling. The
// platform tool stubs are shell scripts and spell the command log themselves.

#define VSIM_RUN_DIR "/sim/run"
#define VSIM_LOG_DIR "/sim/log"
#define VSIM_BIN_DIR "/sim/bin"
#define VSIM_SETTINGS_DIR "/sim/settings"
#define VSIM_COMMAND_LOG VSIM_LOG_DIR "/commands.log"
#define VSIM_DAEMON_STDOUT VSIM_LOG_DIR "/daemon.stdout"
#define VSIM_DAEMON_STDERR VSIM_LOG_DIR "/daemon.stderr"
// One line per interface query refused for want of the interface: its name.
#define VSIM_MISSING_INTERFACES_LOG VSIM_LOG_DIR "/missing-interfaces.log"

// The search path of everything started inside: the stubs first, then the terminal's
// and the host's tools.
#define VSIM_SEARCH_PATH VSIM_BIN_DIR ":/system/bin:/usr/sbin:/usr/bin:/sbin:/bin"

// libudev (through which libusb enumerates USB devices) takes device directories only
// from a sysfs unless this is in the environment; the sandbox's USB bus is a tmpfs.
#define VSIM_UDEV_ANY_FS "SYSTEMD_DEVICE_VERIFY_SYSFS=0"

// The platform's system properties: one file per property, its value shorter than
// VSIM_PROPERTY_VALUE_MAX bytes, which the property tool stubs write and the daemon reads.
#define VSIM_PROPERTY_DIR "/dev/__properties__"
#define VSIM_PROPERTY_VALUE_MAX 92

// The status files the daemon writes for the platform and the other applications.
#define VSIM_STATUS_DIR "/var/etc"

// Exit status of a sandbox that could not be made (the reason is on standard error),
// distinct from any result of the function run inside.
#define VSIM_SANDBOX_FAILED 125
