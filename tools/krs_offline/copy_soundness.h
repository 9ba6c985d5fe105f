// Whether one KRS copy may be the source of a sync: a sync from a broken copy also ends in two
// equal copies, equal to the broken one. A copy is sound when entry 0's sector holds its
// directory, the directory lies inside the copy that entry 1 describes, and every "DBK" key file
// (0x84) lies, by its own size, inside the copy, off the directory and clear of every other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krsoffline {

// Reads count sectors of an image from sector into bytes; false when it cannot.
using ImageSectorReader = std::function<bool(uint64_t sector, uint64_t count, uint8_t* bytes)>;

// Empty when the copy whose directory starts at dirSector of an image of imageSectors whole
// sectors is sound; else its first fault in words (entry names shown as printable ASCII).
std::string FirstCopyFault(uint64_t imageSectors, const ImageSectorReader& read, uint64_t dirSector);
// The same for an image held in memory.
std::string FirstCopyFault(const std::vector<uint8_t>& image, uint64_t dirSector);

}  // namespace krsoffline
