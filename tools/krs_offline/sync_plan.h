// A dry run of the tool's own check and sync on a copy of a drive folder held in memory: what
// `CheckKRS --sync=N` would write, refuse and print there, and what a check run after it would
// say. The folder itself is only read; no file is written anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "check/check_state.h"

namespace krsoffline {

// What a check without a sync reports: the result code, whether the AutoBoot slots match, and
// the run's status.
struct CheckVerdict {
    int32_t ret = 0;
    bool autoBootMatch = true;
    uint32_t status = 0;
};

// One SectorWrite as the drive saw it, with the status it returned.
struct PlannedWrite {
    uint16_t disk = 0;
    uint64_t sector = 0;
    uint64_t count = 0;
    uint32_t status = 0;
};

struct SyncPlan {
    int sync = 0;                       // 0 mirror to SMBR, 1 SMBR to mirror
    std::vector<PlannedWrite> writes;   // in order
    std::vector<RefusedWrite> refused;  // in order
    std::vector<std::string> report;    // the console lines, the exit report line last
    CheckVerdict run;                   // how the sync run itself ended
    CheckVerdict after;                 // the check after it, as a new run sees the drive
};

struct SyncAdvice {
    std::array<SyncPlan, 2> plans;  // --sync=0, --sync=1
    std::optional<int> recommend;
    std::string why;                // one line
};

// Each throws std::runtime_error naming the file and the problem when folder cannot be read.
SyncPlan PlanSync(const std::filesystem::path& folder, int sync);
// Both directions and the direction to take, if one stands out.
SyncAdvice AdviseSync(const std::filesystem::path& folder);
// A check without a sync of folder.
CheckVerdict CheckFolder(const std::filesystem::path& folder);

}  // namespace krsoffline
