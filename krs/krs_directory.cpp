#include "krs/krs_directory.h"

// Offsets are kept in 64 bits so that a length close to 2^32 can never wrap the walk back to
// entry 0.

void WalkDirectory(uint8_t* dir, uint32_t length, const std::function<WalkStep(KrsEntry)>& visit) {
    if (dir == nullptr) return;
    for (uint64_t offset = 0; offset < length; offset += kKrsEntrySize) {
        KrsEntry entry(dir + offset);
        if (!entry.InUse()) return;
        if (visit(entry) == WalkStep::Stop) return;
    }
}

std::optional<KrsEntry> FindSmbrEntry(uint8_t* dir, uint32_t length, const KrsEntry& sought) {
    if (dir == nullptr) return std::nullopt;
    for (uint64_t offset = 0; offset < length; offset += kKrsEntrySize) {
        KrsEntry entry(dir + offset);
        if (!entry.InUse()) return std::nullopt;
        if (entry.SameName(sought)) return entry;
    }
    return std::nullopt;
}
