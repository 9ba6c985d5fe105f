// The SMBR directory's names, indexed once per run so that looking up every mirror entry costs
// no more than walking the SMBR directory once.
#pragma once

#include <cstdint>
#include <optional>

#include "krs/entry_name_index.h"
#include "krs/krs_entry.h"

class SmbrNameIndex {
public:
    // Indexes the used part of dir exactly as FindSmbrEntry searches it: from entry 0, up to the
    // first free entry or the length, the first entry of each name winning. The index points into
    // dir, which must outlive it and keep its names and in-use bits (a sync changes neither).
    SmbrNameIndex(uint8_t* dir, uint32_t length);

    // The same answer FindSmbrEntry(dir, length, sought) gives.
    std::optional<KrsEntry> Find(const KrsEntry& sought) const;

private:
    EntryNameIndex<uint8_t*> first_;  // name bytes -> entry
};
