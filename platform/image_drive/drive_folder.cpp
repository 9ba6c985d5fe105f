#include "platform/image_drive/drive_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/image_drive/image_file_io.h"

namespace imagedrive {

bool ReadDriveFolderConfig(const std::filesystem::path& folder, DriveConfig& config, std::string& problem) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        problem = folder.string() + ": " +
                  (errno == ENOENT ? std::string("folder not found") : SystemProblem("cannot be examined"));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        problem = folder.string() + ": is not a folder";
        return false;
    }
    const std::filesystem::path file = folder / "drive.json";
    std::string text;
    std::string reason;
    switch (ReadSmallTextFile(file, text, reason)) {
        case TextFileResult::Missing:
            reason = "file not found";
            break;
        case TextFileResult::Failed:
            break;
        case TextFileResult::Ok:
            if (ParseDriveConfig(text, config, reason)) return true;
            break;
    }
    problem = file.string() + ": " + reason;
    return false;
}

bool CheckDataStoreFile(const std::filesystem::path& folder, std::string& problem) {
    const std::filesystem::path file = folder / "datastore.img";
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        problem = file.string() + ": " + SystemProblem("cannot be examined");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = file.string() + ": is not a regular file";
        return false;
    }
    return true;
}

}  // namespace imagedrive
