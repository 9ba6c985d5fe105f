// A KRS directory: entry 0 describes the directory itself (its size bounds every walk and
// search), entry 1 the whole KRS copy. The walk rule is kept once here, for a buffer as ReadKRDir
// returns it and for entries read one by one from a file.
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
// Sectors a buffer from ReadKRDir holds for a directory of this length (at least one).
inline uint64_t DirectoryBufferSectors(uint32_t length) { return BufferSectors(length); }

// What a walk visitor tells the walk.
enum class WalkStep { Continue, Stop };

// The walk rule: from entry 0, each entry that starts before length, up to the first one not in
// use. entryAt(index) gives the entry's 32 bytes, or null when they cannot be had (the walk then
// returns false); visit(index, bytes) says whether to go on. Offsets are 64-bit so that a length
// close to 2^32 can never wrap the walk back to entry 0.
template <typename EntryAtIndex, typename Visit>
bool WalkEntriesBy(uint32_t length, EntryAtIndex&& entryAt, Visit&& visit) {
    for (uint64_t offset = 0; offset < length; offset += kKrsEntrySize) {
        const auto index = static_cast<uint32_t>(offset / kKrsEntrySize);
        uint8_t* bytes = entryAt(index);
        if (bytes == nullptr) return false;
        if (!FlagsInUse(bytes[0])) return true;
        if (visit(index, bytes) == WalkStep::Stop) return true;
    }
    return true;
}

// Hands each used entry that starts before length to visit, in order, from entry 0; stops at the
// first entry not in use, at the length, or when visit says Stop.
void WalkDirectory(uint8_t* dir, uint32_t length, const std::function<WalkStep(KrsEntry)>& visit);

// The first entry of dir (bounded by length and by the first free entry) whose name equals the
// sought entry's name, or nothing.
std::optional<KrsEntry> FindSmbrEntry(uint8_t* dir, uint32_t length, const KrsEntry& sought);

// Reads entry index of a directory into out (32 bytes); false when it cannot be read.
using EntryReader = std::function<bool(uint32_t index, uint8_t* out)>;

// The same walk over entries read one at a time, its length taken from entry 0 as read. Returns
// false when an entry could not be read.
bool WalkEntries(const EntryReader& read, const std::function<WalkStep(const KrsEntryRecord&)>& visit);
