// Two-copy drives for the stress tests: each copy is a directory (entry 0, entry 1 for the whole
// copy, then the items) followed by each item's data in its own run of sectors, so every byte of a
// drive can be traced back to the entry it belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/call_trace.h"
#include "tools/drive_builder/drive_builder.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSectorBytes = 512;

struct CopyItem {
    std::string name;   // 11 bytes, blank-padded
    uint8_t flags = 0x80;
    uint32_t size = 0;
    Bytes data;         // put at the item's sectors; at most its sector run
};

// Where an item landed in its copy.
struct Extent {
    uint64_t sector = 0;
    uint64_t count = 0;
    bool Covers(uint64_t s) const { return s >= sector && s < sector + count; }
};

struct LaidOutCopy {
    krsdrive::KrsImage image{0};
    uint64_t dirSector = 0;
    uint64_t dirSectors = 0;          // sectors entry 0's size covers
    std::vector<Extent> itemExtents;  // one per item, in order
};

// Lays out one copy in an image of imageSectors: the directory at dirSector, the data from the
// first sector after it plus gap.
LaidOutCopy LayOutCopy(uint64_t imageSectors, uint64_t dirSector, const std::vector<CopyItem>& items,
                       uint64_t gap = 1);

struct LaidOutPair {
    krsdrive::DriveSpec drive;
    LaidOutCopy mirror;
    LaidOutCopy smbr;
};

// Both copies, a 1 MiB DataStore, a reserve with attribute 7, "trace": true.
LaidOutPair LayOutPair(uint64_t imageSectors, uint64_t mirrorDirSector, const std::vector<CopyItem>& mirror,
                       uint64_t smbrDirSector, const std::vector<CopyItem>& smbr);

// Bytes that differ from one seed to the next and look like nothing in particular.
Bytes KeyBytes(size_t length, uint32_t seed);

// The 11-byte name of base and extension, blank-padded.
std::string EntryName(const std::string& base, const std::string& extension);

}  // namespace e2e
