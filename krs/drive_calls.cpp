/*
 * Wraps two drive-service calls that several modes share: starting the disk and token libraries in
 * that order, and a sector read that names its copy in the failure log. Both hand back the
 * service's status unchanged.
 */
#include "krs/drive_calls.h"

#include "platform/drive_access.h"
#include "platform/log_service.h"

namespace {

// The tool always reads with this flag.
constexpr uint16_t kSectorReadFlag = 1;

}  // namespace

uint32_t InitDriveServices() {
    uint32_t status = InitKRDiskDLL();
    if (status != 0) {
        TsLogAudit(2, "InitKRDiskDLL() failed with status 0x%x.", status);
        return status;
    }
    // Reached only after the disk library succeeded, so the status returned is always that of the
    // first library that failed.
    status = InitKRTokiDLL();
    if (status != 0) TsLogAudit(2, "InitKRTokiDLL() failed with status 0x%x.", status);
    return status;
}

uint32_t ReadCopySectors(CopyRead copy, uint16_t diskId, void* buffer, uint64_t secStart, uint32_t secNum) {
    const uint32_t result = SectorRead(diskId, buffer, secStart, secNum, kSectorReadFlag);
    if (result != 0) {
        const bool mirror = copy == CopyRead::Mirror;
        TsLogAudit(2, "%s(%s:%x, secStart:0x%llx, secNum:%x) failed with status 0x%x.",
                   mirror ? "SectorRead" : "SectorRead_SED", mirror ? "bootDiskId" : "bootSedId",
                   static_cast<unsigned>(diskId), static_cast<unsigned long long>(secStart), secNum, result);
    }
    return result;
}
