#include "platform/image_drive/image_sectors.h"

#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/image_file_io.h"

namespace imagedrive {

uint32_t CheckSectors(ImageStore& store, uint64_t sector, uint64_t count, std::string& problem) {
    uint64_t size = 0;
    if (!store.Size(size)) {
        problem = SystemProblem("cannot be examined");
        return kDriveIoError;
    }
    return SectorsFit(size, sector, count) ? 0 : kDriveOutOfRange;
}

uint32_t ReadSectors(ImageStore& store, void* buffer, uint64_t sector, uint64_t count,
                     std::string& problem) {
    if (const uint32_t status = CheckSectors(store, sector, count, problem)) return status;
    if (store.Read(buffer, count * kSectorBytes, sector * kSectorBytes)) return 0;
    problem = SystemProblem("cannot be read");
    return kDriveIoError;
}

uint32_t WriteSectors(ImageStore& store, const void* buffer, uint64_t sector, uint64_t count,
                      std::string& problem) {
    if (const uint32_t status = CheckSectors(store, sector, count, problem)) return status;
    // The store reserves the range first, so a full disk fails the write before any byte lands,
    // and reports success only once the bytes are on the disk.
    if (store.Write(buffer, count * kSectorBytes, sector * kSectorBytes)) return 0;
    problem = SystemProblem("cannot be written");
    return kDriveIoError;
}

uint64_t DirectorySectors(const uint8_t* firstSector) {
    const uint32_t length = static_cast<uint32_t>(firstSector[20]) |
                            static_cast<uint32_t>(firstSector[21]) << 8 |
                            static_cast<uint32_t>(firstSector[22]) << 16 |
                            static_cast<uint32_t>(firstSector[23]) << 24;
    const uint64_t sectors = (static_cast<uint64_t>(length) + kSectorBytes - 1) / kSectorBytes;
    return sectors == 0 ? 1 : sectors;
}

}  // namespace imagedrive
