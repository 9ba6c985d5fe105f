// Both KRS directories of an image drive side by side: one row per walked mirror entry, in walk
// order, matched by name with the SMBR copy as the check matches them, then the SMBR entries that
// no mirror entry has. Each row carries a verdict reached the way the check reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "krs/krs_directory.h"
#include "tools/krs_offline/sync_plan.h"

namespace krsoffline {

enum class Verdict {
    Same,
    DirectoryDiffers,         // flags or size differ
    DataDiffer,               // the key-file data differ
    DirectoryAndDataDiffer,
    DataUnreadable,           // a key-file read falls outside an image (or is too large to make)
    OnlyInMirror,
    OnlyInSmbr,
    SmbrDuplicate,            // a later SMBR entry of a name the mirror has: never compared
};

// Every verdict, in the order the summaries list them.
inline constexpr Verdict kVerdicts[] = {Verdict::Same,           Verdict::DirectoryDiffers, Verdict::DataDiffer,
                                        Verdict::DirectoryAndDataDiffer, Verdict::DataUnreadable,
                                        Verdict::OnlyInMirror,   Verdict::OnlyInSmbr,       Verdict::SmbrDuplicate};
inline constexpr size_t kVerdictCount = sizeof kVerdicts / sizeof kVerdicts[0];

// The verdict as the table and the JSON document print it.
const char* VerdictText(Verdict verdict);

struct ComparisonRow {
    KrsName name{};
    std::optional<KrsEntryRecord> mirror;
    std::optional<KrsEntryRecord> smbr;
    bool dbk = false;  // only "DBK" entries are compared by the check
    Verdict verdict = Verdict::Same;
};

// Whether the check compares this row: a "DBK" entry of the mirror directory, which the check
// walks up to its first free entry as the comparison does.
inline bool ComparedByCheck(const ComparisonRow& row) { return row.mirror.has_value() && row.dbk; }

struct DirectorySummary {
    std::string image;     // disk.img or smbr.img
    uint64_t sector = 0;   // where the directory starts
    uint32_t length = 0;   // entry 0's size
};

struct DriveComparison {
    DirectorySummary mirror;
    DirectorySummary smbr;
    std::vector<ComparisonRow> rows;
    // What a check without a sync of the folder reports, from the tool's own check.
    std::optional<CheckVerdict> check;
};

// Reads drive.json (as the drive reads it), disk.img and smbr.img of folder, and refuses a
// datastore.img that is not a regular file, as the drive does. Throws
// std::runtime_error naming the file and the problem when they cannot be read or a directory
// does not fit in its image.
DriveComparison CompareDrive(const std::filesystem::path& folder);

}  // namespace krsoffline
