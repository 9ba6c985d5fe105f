// An image drive's files in a folder (drive.json, disk.img, smbr.img, optional datastore.img and
// reserve.json, calls.log for the trace): the source the shipped tool serves its drive from.
#pragma once

#include <filesystem>

#include "platform/image_drive/drive_source.h"

namespace imagedrive {

// The folder of the tool's drive: $KR_DRIVE, or ./drive when that is unset or empty.
std::filesystem::path ImageDriveFolder();

// The drive in folder. Nothing is opened until the drive first asks for it.
DriveSource FolderSource(std::filesystem::path folder);

}  // namespace imagedrive
