// The key-file part of the check: the data behind a matched pair of entries, compared and on
// request synced.
#pragma once

#include <cstdint>

#include "check/check_state.h"
#include "check/sync_writer.h"
#include "krs/boot_drive.h"
#include "krs/krs_entry.h"

// Compares (and on request syncs) the key-file data behind one matched pair of entries.
// Returns 0 to let the walk go on, else the status that ends it. A sync's write goes through writer.
uint32_t CheckKeyFileData(const KrsEntry& mirrorEntry, const KrsEntry& smbrEntry, const BootDrive& drive,
                          const SyncRequest& request, CheckState& state, SyncWriter& writer);
