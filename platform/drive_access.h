// Services of the product's disk-access library and its crypto and Opal library, declared as the
// tool calls them. On Linux they are served by the image drive (platform/image_drive/); another
// backend would be a folder beside it, chosen by the build (CHECKKRS_DRIVE_BACKEND).
#pragma once

#include <cstdint>

// ---- disk-access library ----

// Must succeed before any other disk service.
uint32_t InitKRDiskDLL();
// The boot disk's number; addresses the mirror copy of the KRS.
uint16_t GetBootDiskNumber();
// The one-based boot disk; the caller subtracts 1 to get the drive number.
uint16_t GetBootDisk();
// Reads the KRS directory of one copy. On success *dir designates a buffer that stays valid and
// writable until the process ends; the caller never releases it.
uint32_t ReadKRDir(uint16_t diskId, uint8_t** dir);
// Reads secCount 512-byte sectors from secStart into buffer. The tool always passes 1 as flag.
uint32_t SectorRead(uint16_t diskId, void* buffer, uint64_t secStart, uint32_t secCount, uint16_t flag);
// Writes secCount 512-byte sectors of buffer at secStart; 0 means they are on the disk.
uint32_t SectorWrite(uint16_t diskId, const void* buffer, uint64_t secStart, uint32_t secCount);
// Reads (write == 0) or writes (write == 1) one 32-bit attribute of the reserve area.
// *size must hold 4.
uint32_t ReadWriteAttInReserve(uint32_t attr, int32_t* value, uint32_t* size, uint8_t write);

// ---- crypto and Opal library ----

// Must succeed before KR_HWEIdentify, the two Opal reads and ReadWriteAttInReserve.
uint32_t InitKRTokiDLL();
// Opens a token session; *session must be -1 on entry, context 8 bytes of zeros.
uint32_t InitTTOKI(uint32_t code, int32_t* session, uint8_t* context);
// Closes a session opened by InitTTOKI.
uint32_t KRC_C_CloseSession(int32_t session);
// Fills the drive's device and status flag words.
uint32_t KR_HWEIdentify(uint16_t bootDiskNo, uint32_t* HWEDevice, uint32_t* HWEStatus);
// With write == 0 reads secCount sectors of the drive's shadow MBR area from secStart.
uint32_t OPAL_SectorReadWrite(uint16_t bootDiskNo, void* buffer, uint32_t secStart, uint32_t secCount,
                              void* reserved, uint8_t write);
// With write == 0 reads secCount sectors of the drive's Opal DataStore table from secStart.
uint32_t OPAL_SectorReadWriteDS(uint16_t bootDiskNo, void* buffer, uint32_t secStart, uint32_t secCount,
                                void* reserved, uint8_t write);
