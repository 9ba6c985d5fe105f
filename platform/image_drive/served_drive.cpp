// The drive services of platform/drive_access.h, each forwarded to the served drive.

#include "platform/image_drive/served_drive.h"

#include "platform/drive_access.h"
#include "platform/image_drive/folder_source.h"

namespace imagedrive {

// A function-local static, so the slot is null before any caller can reach it, whatever the order
// of static initialisation.
ImageDrive*& ServedDriveSlot() {
    static ImageDrive* slot = nullptr;
    return slot;
}

ImageDrive& ServedDrive() {
    // A drive placed in the slot takes precedence, and the folder drive is not built while one is
    // there.
    if (ImageDrive* other = ServedDriveSlot()) return *other;
    // Never destroyed: directory buffers must outlive every static destructor that might run.
    static ImageDrive* const folderDrive = new ImageDrive(FolderSource(ImageDriveFolder()));
    return *folderDrive;
}

}  // namespace imagedrive

using imagedrive::ServedDrive;

// ---- disk-access library ----

uint32_t InitKRDiskDLL() { return ServedDrive().InitKRDiskDLL(); }
uint16_t GetBootDiskNumber() { return ServedDrive().GetBootDiskNumber(); }
uint16_t GetBootDisk() { return ServedDrive().GetBootDisk(); }
uint32_t ReadKRDir(uint16_t diskId, uint8_t** dir) { return ServedDrive().ReadKRDir(diskId, dir); }

uint32_t SectorRead(uint16_t diskId, void* buffer, uint64_t secStart, uint32_t secCount,
                    uint16_t /*flag: always 1, no meaning here*/) {
    return ServedDrive().SectorRead(diskId, buffer, secStart, secCount);
}

uint32_t SectorWrite(uint16_t diskId, const void* buffer, uint64_t secStart, uint32_t secCount) {
    return ServedDrive().SectorWrite(diskId, buffer, secStart, secCount);
}

uint32_t ReadWriteAttInReserve(uint32_t attr, int32_t* value, uint32_t* size, uint8_t write) {
    return ServedDrive().ReadWriteAttInReserve(attr, value, size, write);
}

// ---- crypto and Opal library ----

uint32_t InitKRTokiDLL() { return ServedDrive().InitKRTokiDLL(); }

// The context pointer is not passed on; only the code and the session pointer reach the drive.
uint32_t InitTTOKI(uint32_t code, int32_t* session, uint8_t* /*context*/) {
    return ServedDrive().InitTTOKI(code, session);
}

uint32_t KRC_C_CloseSession(int32_t session) { return ServedDrive().KRC_C_CloseSession(session); }

uint32_t KR_HWEIdentify(uint16_t bootDiskNo, uint32_t* HWEDevice, uint32_t* HWEStatus) {
    return ServedDrive().KR_HWEIdentify(bootDiskNo, HWEDevice, HWEStatus);
}

// Both Opal entries go to OpalRead and differ only in its first argument: false here, true in the
// DS entry. The reserved pointer is dropped, and the write flag is passed through, so writes take
// this path too.
uint32_t OPAL_SectorReadWrite(uint16_t bootDiskNo, void* buffer, uint32_t secStart, uint32_t secCount,
                              void* /*reserved*/, uint8_t write) {
    return ServedDrive().OpalRead(false, bootDiskNo, buffer, secStart, secCount, write);
}

uint32_t OPAL_SectorReadWriteDS(uint16_t bootDiskNo, void* buffer, uint32_t secStart, uint32_t secCount,
                                void* /*reserved*/, uint8_t write) {
    return ServedDrive().OpalRead(true, bootDiskNo, buffer, secStart, secCount, write);
}
