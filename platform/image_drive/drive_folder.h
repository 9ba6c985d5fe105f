// An image drive's folder, its drive.json and its optional datastore.img, checked by the drive's
// own rules for every program that opens a drive folder: the same folders are refused for the
// same reasons.
#pragma once

#include <filesystem>
#include <string>

#include "platform/image_drive/drive_source.h"
#include "platform/image_drive/image_drive_config.h"

namespace imagedrive {

// Checks that folder is a folder and reads the text of its drive.json: a regular file (a FIFO in
// its place is refused at once, never waited on) of at most 1 MiB. On failure returns false with
// failure set: 0xD002 for the folder, 0xD003 for drive.json, the file and what is wrong.
bool ReadDriveFolderText(const std::filesystem::path& folder, std::string& text, LoadFailure& failure);

// The above, then drive.json parsed strictly. On failure returns false with problem set to the
// path and what is wrong ("drive/drive.json: unknown key \"x\"").
bool ReadDriveFolderConfig(const std::filesystem::path& folder, DriveConfig& config, std::string& problem);

// datastore.img is optional, but one that is there must be a regular file (or a link to one).
// Examined, not opened, so that a FIFO in its place cannot block. On failure returns false with
// failure set (0xD004, the file, what is wrong).
bool CheckDataStoreFile(const std::filesystem::path& folder, LoadFailure& failure);

}  // namespace imagedrive
