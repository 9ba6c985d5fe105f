#pragma once

#include <cstdint>

#include "check/check_state.h"
#include "check/sync_writer.h"
#include "krs/boot_drive.h"
#include "krs/krs_entry.h"

struct SyncRequest {
    bool syncRequested = false;
    int32_t syncDirection = 0;  // 0 Mirror=>SMBR, 1 SMBR=>Mirror
    bool consoleVerbose = false;
};

// Compares (and on request syncs) the key-file data behind one matched pair of entries.
// Returns 0 to let the walk go on, else the status that ends it. A sync's write goes through writer.
uint32_t CheckKeyFileData(const KrsEntry& mirrorEntry, const KrsEntry& smbrEntry, const BootDrive& drive,
                          const SyncRequest& request, CheckState& state, SyncWriter& writer);
