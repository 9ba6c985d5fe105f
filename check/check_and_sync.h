// The check-and-sync mode, the tool's default: compares the mirror and SMBR copies of the KRS
// entry by entry and key file by key file, reports what differs, and with --sync copies the
// differing items of one copy over the other.
#pragma once

#include <cstdint>
#include <vector>

#include "check/check_state.h"

// How one run ended, beyond the status: what the final report said and which sync writes were
// refused. For callers that plan a sync on a drive of their own; the tool itself needs the status.
struct CheckOutcome {
    uint32_t status = 0;
    int32_t ret = 0;
    bool autoBootMismatch = false;
    std::vector<RefusedWrite> refusedWrites;
};

// The whole mode, final report included, on the drive the services serve now.
CheckOutcome CheckAndSync(bool syncRequested, int32_t syncValue, bool consoleVerbose);

// Compares both KRS copies, syncs them when asked, prints the final report; returns the status.
// The tool's entry to CheckAndSync.
// syncValue: 0 copies Mirror=>SMBR, any other value SMBR=>Mirror.
uint32_t RunCheckAndSync(bool syncRequested, int32_t syncValue, bool consoleVerbose);
