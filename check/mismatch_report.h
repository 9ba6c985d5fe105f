// How the check counts and shows one mismatch.
#pragma once

#include <cstdint>

#include "check/check_state.h"
#include "krs/krs_entry.h"

// Kinds of mismatch, as the result code ret reports the most recent one.
constexpr int32_t kDirectoryMismatch = 1;
constexpr int32_t kKeyFileMismatch = 2;

// Counts one mismatch in the pair's state and, when the console is verbose, prints consoleHeading
// and both directory entries in hex: the entries tell the user which item differs.
void ReportMismatch(int32_t kind, const char* consoleHeading, const KrsEntry& mirrorEntry, const KrsEntry& smbrEntry,
                    const SyncRequest& request, CheckState& state);
