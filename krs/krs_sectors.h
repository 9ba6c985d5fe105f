// Sector arithmetic of the KRS: every size is a 32-bit byte count, every position a 64-bit
// sector number, and all sums are made in 64 bits so that no size near 2^32 wraps.
#pragma once

#include <cstdint>

constexpr uint32_t kSectorSize = 512;

// Sectors that cover size bytes, rounded up: a size within 511 of 2^32 needs 0x800000 sectors,
// where a 32-bit sum would wrap to none.
constexpr uint64_t SectorsCovering(uint64_t size) { return (size + kSectorSize - 1) / kSectorSize; }

// Sectors a buffer read for a directory of this length holds: the length in whole sectors, and
// never less than one (a length of 0 still reads the sector that says so).
constexpr uint64_t BufferSectors(uint32_t length) {
    const uint64_t sectors = SectorsCovering(length);
    return sectors == 0 ? 1 : sectors;
}

// The largest key-file size whose buffer of whole sectors still fits in 32 bits; a larger one
// is refused rather than read.
constexpr uint32_t kLargestKeyFileSize = 0xFFFFFE00u;
