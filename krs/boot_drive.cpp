/*
 * Probes the boot disk: it starts the drive services, works out the disk's three identifiers, and
 * identifies the drive through the Opal library. It accepts the drive only as an activated Opal
 * SED that is not an eDrive. It then reads the KRS directory of the mirror copy and of the SMBR
 * copy. Each failure is logged at its own level and ends the probe with its status, leaving drive
 * filled only up to that step.
 */
#include "krs/boot_drive.h"

#include "krs/drive_calls.h"
#include "krs/status_codes.h"
#include "platform/drive_access.h"
#include "platform/log_service.h"

namespace {

constexpr uint32_t kDeviceEDrive = 0x8000;
constexpr uint32_t kDeviceOpalSed = 0x200;
constexpr uint32_t kStatusActivated = 0x10;

}  // namespace

uint32_t ProbeBootDrive(BootDrive& drive) {
    // Reset first, so that after a failed probe every field it did not reach is zero or null.
    drive = BootDrive{};

    uint32_t status = InitDriveServices();
    if (status != 0) return status;

    drive.bootDiskId = GetBootDiskNumber();
    // GetBootDisk is one-based; 0 wraps to 0xFFFF, which the drive services then reject.
    drive.bootDiskNo = static_cast<uint16_t>(GetBootDisk() - 1);
    // For drive number 1 this gives 0x01 | 0xC0 = 0xC1.
    drive.bootSedId = static_cast<uint16_t>(drive.bootDiskNo | 0xC0);

    drive.HWEDevice = 0;
    drive.HWEStatus = 0;
    status = KR_HWEIdentify(drive.bootDiskNo, &drive.HWEDevice, &drive.HWEStatus);
    if (status != 0) {
        TsLogAudit(4, "Boot disk %d not detect as OPAL SED, status 0x%x ...", drive.bootDiskNo, status);
        return status;
    }
    TsLogAudit(5, "Boot disk (%d):  HWEDevice: 0x%x HWEStatus: 0x%x", drive.bootDiskNo, drive.HWEDevice,
               drive.HWEStatus);

    // An eDrive is refused as such even when it also reports itself as an activated Opal SED.
    if ((drive.HWEDevice & kDeviceEDrive) != 0) {
        TsLogAudit(4, "Boot disk detect as eDrive provisioned ...");
        return kStatusEDrive;
    }
    if ((drive.HWEDevice & kDeviceOpalSed) == 0 || (drive.HWEStatus & kStatusActivated) == 0) {
        TsLogAudit(4, "Boot disk not detect as OPAL SED, but not activated yet ...");
        return kStatusNotActivatedSed;
    }

    status = ReadKRDir(drive.bootDiskId, &drive.mirrorDir);
    if (status != 0) {
        TsLogAudit(2, "ReadKRDir(%x) failed with status 0x%x.", static_cast<unsigned>(drive.bootDiskId), status);
        return status;
    }
    status = ReadKRDir(drive.bootSedId, &drive.smbrDir);
    if (status != 0) {
        TsLogAudit(2, "ReadKRDir_SED(%x) failed with status 0x%x.", static_cast<unsigned>(drive.bootSedId),
                   status);
        return status;
    }
    // A zero status alone is not taken as proof that a buffer came back, so both directories must
    // be present.
    if (drive.mirrorDir == nullptr || drive.smbrDir == nullptr) {
        TsLogAudit(2, "Fail to read DIR.");
        return kStatusNoDirectory;
    }
    return 0;
}
