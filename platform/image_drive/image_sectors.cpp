#include <cerrno>
#include "platform/image_drive/image_sectors.h"
#include "platform/system_error_text.h"

#include "krs/krs_entry.h"
#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/image_file_io.h"

namespace imagedrive {

uint32_t CheckSectors(ImageStore& store, uint64_t sector, uint64_t count, std::string& problem) {
    uint64_t size = 0;
    if (!store.Size(size)) {
        problem = SystemErrorText("cannot be examined", errno);
        return kDriveIoError;
    }
    return SectorsFit(size, sector, count) ? 0 : kDriveOutOfRange;
}

uint32_t ReadSectors(ImageStore& store, void* buffer, uint64_t sector, uint64_t count,
                     std::string& problem) {
    if (const uint32_t status = CheckSectors(store, sector, count, problem)) return status;
    if (store.Read(buffer, count * kSectorBytes, sector * kSectorBytes)) return 0;
    problem = SystemErrorText("cannot be read", errno);
    return kDriveIoError;
}

uint32_t WriteSectors(ImageStore& store, const void* buffer, uint64_t sector, uint64_t count,
                      std::string& problem) {
    if (const uint32_t status = CheckSectors(store, sector, count, problem)) return status;
    // The store reserves the range first, so a full disk fails the write before any byte lands,
    // and reports success only once the bytes are on the disk.
    if (store.Write(buffer, count * kSectorBytes, sector * kSectorBytes)) return 0;
    problem = SystemErrorText("cannot be written", errno);
    return kDriveIoError;
}

uint64_t DirectorySectors(const uint8_t* firstSector) { return BufferSectors(DecodeKrsEntry(firstSector, 0).size); }

}  // namespace imagedrive
