// Sector transfers on an image store, each kept inside its image, with the system's reason for a
// failure in words for the log.
#pragma once

#include "krs/krs_sectors.h"

#include <cstdint>
#include <string>

#include "platform/image_drive/image_store.h"

namespace imagedrive {

constexpr uint64_t kSectorBytes = kSectorSize;

// 0 when count sectors from sector all lie inside the image, else kDriveOutOfRange, or
// kDriveIoError with problem set when the image's size cannot be taken.
uint32_t CheckSectors(ImageStore& store, uint64_t sector, uint64_t count, std::string& problem);

// Reads count sectors from sector, only when all of them lie inside the image. A failure of the
// system gives kDriveIoError with problem set ("cannot be read (...)").
uint32_t ReadSectors(ImageStore& store, void* buffer, uint64_t sector, uint64_t count,
                     std::string& problem);

// Writes count sectors at sector, only when all of them lie inside the image: the range is checked
// before any byte moves, so a write never extends or half-fills an image.
uint32_t WriteSectors(ImageStore& store, const void* buffer, uint64_t sector, uint64_t count,
                      std::string& problem);

// The sectors a directory takes by the size of entry 0 in its first sector (at least one).
uint64_t DirectorySectors(const uint8_t* firstSector);

}  // namespace imagedrive
