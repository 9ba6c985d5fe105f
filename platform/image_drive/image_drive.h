// The image drive: the drive services of platform/drive_access.h served from a folder of files
// (drive.json, disk.img, smbr.img, optional datastore.img and reserve.json). The folder is
// $KR_DRIVE, or ./drive when that is unset or empty; it is loaded at the first service call.
#pragma once

#include <filesystem>

// The folder the drive services use (or would use when first called).
std::filesystem::path ImageDriveFolder();

// Notes on the services as served here (platform/image_drive/drive_status.h lists the status codes):
// - GetBootDiskNumber and GetBootDisk return 0 until InitKRDiskDLL has succeeded.
// - InitTTOKI hands out handles 1, 2, ...; KRC_C_CloseSession of any other handle fails.
// - The flag of SectorRead and the reserved arguments of the Opal reads are ignored.
// - Tests and fuzzers can hold the drive in memory instead (platform/image_drive/test_hooks.h).
