// A KRS directory buffer as ReadKRDir returns it: entry 0 describes the directory itself (its
// size bounds every walk and search), entry 1 the whole KRS copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "krs/krs_entry.h"

// Entry i of a directory buffer, in place.
inline KrsEntry EntryAt(uint8_t* dir, uint32_t index) { return KrsEntry(dir + kKrsEntrySize * index); }
// The directory's length in bytes: the size of entry 0.
inline uint32_t DirectoryLength(uint8_t* dir) { return EntryAt(dir, 0).Size(); }
// Sectors the directory occupies when written back.
inline uint64_t DirectorySectorCount(uint8_t* dir) { return SectorsCovering(DirectoryLength(dir)); }
// Sectors a buffer from ReadKRDir holds for a directory of this length: the length in whole
// sectors, and never less than one.
inline uint64_t DirectoryBufferSectors(uint32_t length) {
    const uint64_t sectors = SectorsCovering(length);
    return sectors == 0 ? 1 : sectors;
}

// What a walk visitor tells the walk.
enum class WalkStep { Continue, Stop };

// Hands each used entry that starts before length to visit, in order, from entry 0; stops at the
// first entry not in use, at the length, or when visit says Stop.
void WalkDirectory(uint8_t* dir, uint32_t length, const std::function<WalkStep(KrsEntry)>& visit);

// The first entry of dir (bounded by length and by the first free entry) whose name equals the
// sought entry's name, or nothing.
std::optional<KrsEntry> FindSmbrEntry(uint8_t* dir, uint32_t length, const KrsEntry& sought);
