// KRS directory entries as the offline tools read them from files: decoded copies, not views into
// a drive buffer, so that a directory can be walked straight from a dump or an image.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace krsoffline {

constexpr uint64_t kSector = 512;
constexpr uint32_t kEntryBytes = 32;

using EntryName = std::array<uint8_t, 11>;  // 8 base + 3 extension bytes, compared raw

struct DirEntry {
    uint32_t index = 0;  // position in its directory
    uint8_t flags = 0;
    EntryName name{};
    uint64_t secStart = 0;
    uint32_t size = 0;

    bool InUse() const { return (flags & 0x80) != 0; }
    bool IsKeyFile() const { return flags == 0x84; }
    bool IsDbk() const { return name[8] == 'D' && name[9] == 'B' && name[10] == 'K'; }
};

DirEntry DecodeEntry(const uint8_t* bytes, uint32_t index);

// The name as text: bytes 0x20..0x7D as they are, any other byte as '.'.
std::string PrintableName(const EntryName& name);
// The name's 11 bytes as 22 lower-case hex digits.
std::string NameHex(const EntryName& name);

// Bytes the drive returns for a directory whose entry 0 gives this size: the larger of one sector
// and the size rounded up to whole sectors (64-bit, so no size wraps).
uint64_t DirectoryReadBytes(uint32_t entry0Size);
// Whole sectors that hold size bytes, in 64-bit arithmetic.
inline uint64_t SectorsHolding(uint64_t size) { return (size + kSector - 1) / kSector; }

// Reads entry index of the directory into out (32 bytes); false when it cannot be read.
using EntryReader = std::function<bool(uint32_t index, uint8_t* out)>;

// Hands each in-use entry to visit, from entry 0, while the entry's first byte lies before the
// directory length (entry 0's size); ends at the first entry not in use. Returns false when an
// entry could not be read. visit returns false to stop early.
bool WalkEntries(const EntryReader& read, const std::function<bool(const DirEntry&)>& visit);

}  // namespace krsoffline
