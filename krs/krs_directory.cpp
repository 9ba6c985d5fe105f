/*
 * Applies the one walk rule of WalkEntriesBy to a directory buffer in memory and to entries
 * fetched one at a time. It also searches a buffer for the first used entry with a given name.
 */
#include "krs/krs_directory.h"

void WalkDirectory(uint8_t* dir, uint32_t length, const std::function<WalkStep(KrsEntry)>& visit) {
    if (dir == nullptr) return;
    WalkEntriesBy(
        length, [dir](uint32_t index) { return EntryAt(dir, index).Bytes(); },
        [&visit](uint32_t, uint8_t* bytes) { return visit(KrsEntry(bytes)); });
}

std::optional<KrsEntry> FindSmbrEntry(uint8_t* dir, uint32_t length, const KrsEntry& sought) {
    std::optional<KrsEntry> found;
    WalkDirectory(dir, length, [&](KrsEntry entry) {
        if (!entry.SameName(sought)) return WalkStep::Continue;
        found = entry;
        return WalkStep::Stop;
    });
    return found;
}

bool WalkEntries(const EntryReader& read, const std::function<WalkStep(const KrsEntryRecord&)>& visit) {
    uint8_t bytes[kKrsEntrySize];
    // Entry 0 is read before the walk because its size sets the length. The walk then reuses these
    // bytes for index 0 rather than reading them again.
    if (!read(0, bytes)) return false;
    const uint32_t length = KrsEntry(bytes).Size();
    return WalkEntriesBy(
        length, [&](uint32_t index) { return index == 0 || read(index, bytes) ? bytes : nullptr; },
        [&](uint32_t index, uint8_t* entry) { return visit(DecodeKrsEntry(entry, index)); });
}
