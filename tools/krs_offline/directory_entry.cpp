/*
 * Decodes 32-byte KRS directory entries from raw bytes, renders their names as text or hex, and
 * walks a directory through a caller's entry reader. WalkEntries reads entry 0 first to learn the
 * directory length, then decodes and visits each entry until that length, the first free entry, or
 * a false from visit.
 */
#include "tools/krs_offline/directory_entry.h"

#include <algorithm>
#include <cstdio>

namespace krsoffline {

namespace {

uint64_t LittleEndian(const uint8_t* at, int width) {
    uint64_t value = 0;
    // Builds from the highest byte down, so bytes 34 12 with width 2 give 0x1234.
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

}  // namespace

DirEntry DecodeEntry(const uint8_t* bytes, uint32_t index) {
    DirEntry entry;
    entry.index = index;
    entry.flags = bytes[0];
    std::copy(bytes + 1, bytes + 12, entry.name.begin());
    entry.secStart = LittleEndian(bytes + 12, 8);
    entry.size = static_cast<uint32_t>(LittleEndian(bytes + 20, 4));
    return entry;
}

std::string PrintableName(const EntryName& name) {
    std::string text;
    for (uint8_t b : name) text += (b >= 0x20 && b <= 0x7D) ? static_cast<char>(b) : '.';
    return text;
}

std::string NameHex(const EntryName& name) {
    std::string text;
    char digits[3];
    for (uint8_t b : name) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// Size 0 still gives 512; size 600 gives 2 sectors, 1024 bytes.
uint64_t DirectoryReadBytes(uint32_t entry0Size) { return std::max<uint64_t>(kSector, SectorsHolding(entry0Size) * kSector); }

bool WalkEntries(const EntryReader& read, const std::function<bool(const DirEntry&)>& visit) {
    uint8_t bytes[kEntryBytes];
    if (!read(0, bytes)) return false;
    const uint32_t length = DecodeEntry(bytes, 0).size;
    // 64-bit offsets: a length close to 2^32 must not wrap the walk back to entry 0.
    for (uint64_t offset = 0; offset < length; offset += kEntryBytes) {
        const auto index = static_cast<uint32_t>(offset / kEntryBytes);
        // Entry 0's bytes are still in the buffer, so it is not read twice.
        if (index != 0 && !read(index, bytes)) return false;
        const DirEntry entry = DecodeEntry(bytes, index);
        // A free entry ends the walk as a success, not a read failure.
        if (!entry.InUse()) return true;
        if (!visit(entry)) return true;
    }
    return true;
}

}  // namespace krsoffline
