#pragma once

#include <cstdint>

// Compares both KRS copies, syncs them when asked, prints the final report; returns the status.
// syncValue: 0 copies Mirror=>SMBR, any other value SMBR=>Mirror.
uint32_t RunCheckAndSync(bool syncRequested, int32_t syncValue, bool consoleVerbose);
