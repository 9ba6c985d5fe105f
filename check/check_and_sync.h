// The check-and-sync mode, the tool's default: compares the mirror and SMBR copies of the KRS
// entry by entry and key file by key file, reports what differs, and with --sync copies the
// differing items of one copy over the other.
#pragma once

#include <cstdint>

// Compares both KRS copies, syncs them when asked, prints the final report; returns the status.
// syncValue: 0 copies Mirror=>SMBR, any other value SMBR=>Mirror.
uint32_t RunCheckAndSync(bool syncRequested, int32_t syncValue, bool consoleVerbose);
