// What one check-and-sync run asks for and what it has found so far, shared by the parts of the
// check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the user asked of one check-and-sync run.
struct SyncRequest {
    bool syncRequested = false;
    int32_t syncDirection = 0;  // 0 Mirror=>SMBR, 1 SMBR=>Mirror
    bool consoleVerbose = false;
};

// A sync write the tool would not make: where it would have landed and why not.
struct RefusedWrite {
    uint16_t disk = 0;
    uint64_t sector = 0;
    uint64_t count = 0;
    std::string reason;
};

// The running values of one check-and-sync run.
struct CheckState {
    uint32_t status = 0;            // the mode's status
    int32_t ret = 0;                // 0 no mismatch, 1 last mismatch in a directory entry, 2 in key-file data
    bool autoBootMismatch = false;  // a mismatch was found in ABOOT001DBK
    uint32_t syncStatus = 0;        // result of the sync writes: the first failure sticks
    bool syncWriteFailed = false;
    int32_t session = -1;  // token session handle, -1 = none
    // Every refused write, in order, for callers that plan a sync rather than read its log.
    std::vector<RefusedWrite> refusedWrites{};

    // Takes the result of one sync write. Once a write has failed its result is kept, so a later
    // good write cannot make a partial sync read as done.
    void RecordSyncWrite(uint32_t result) {
        if (syncWriteFailed) return;
        syncStatus = result;
        syncWriteFailed = result != 0;
    }
};
