/*
 * Builds the name index with the same walk FindSmbrEntry uses, so each lookup finds the entry that
 * search would find.
 */
#include "krs/smbr_name_index.h"

#include "krs/krs_directory.h"

SmbrNameIndex::SmbrNameIndex(uint8_t* dir, uint32_t length) {
    WalkDirectory(dir, length, [this](KrsEntry entry) {
        first_.Add(entry.Name(), entry.Bytes());
        return WalkStep::Continue;
    });
}

std::optional<KrsEntry> SmbrNameIndex::Find(const KrsEntry& sought) const {
    uint8_t* const* found = first_.Find(sought.Name());
    if (found == nullptr) return std::nullopt;
    return KrsEntry(*found);
}
