/*
 * Checks a drive folder and its files with stat before anything is opened, and turns each problem
 * into a LoadFailure of status, file and wording. ReadDriveFolderText checks the folder, then
 * reads drive.json. ReadDriveFolderConfig builds on it and flattens any failure into one "path:
 * problem" string, adding the parser's reason when the text does not parse. CheckDataStoreFile
 * lets a missing datastore.img pass.
 */
#include "platform/image_drive/drive_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/image_file_io.h"
#include "platform/system_error_text.h"

namespace imagedrive {
namespace {

// Sets all three fields of failure in one assignment and returns false, so each failure path is a
// single return.
bool Fail(LoadFailure& failure, uint32_t status, const std::filesystem::path& file, std::string problem) {
    failure = {status, file, std::move(problem)};
    return false;
}

}  // namespace

bool ReadDriveFolderText(const std::filesystem::path& folder, std::string& text, LoadFailure& failure) {
    struct stat info {};
    // stat follows links, so a link to a folder passes. ENOENT gets its own wording; any other
    // errno is reported through its system text.
    if (stat(folder.c_str(), &info) != 0) {
        return Fail(failure, kDriveFolderInvalid, folder,
                    errno == ENOENT ? std::string("folder not found") : SystemErrorText("cannot be examined", errno));
    }
    if (!S_ISDIR(info.st_mode)) return Fail(failure, kDriveFolderInvalid, folder, "is not a folder");

    const std::filesystem::path file = folder / "drive.json";
    std::string problem;
    switch (ReadSmallTextFile(file, text, problem)) {
        case TextFileResult::Missing:
            return Fail(failure, kDriveConfigInvalid, file, "file not found");
        case TextFileResult::Failed:
            return Fail(failure, kDriveConfigInvalid, file, problem);
        case TextFileResult::Ok:
            break;
    }
    return true;
}

bool ReadDriveFolderConfig(const std::filesystem::path& folder, DriveConfig& config, std::string& problem) {
    std::string text;
    LoadFailure failure;
    if (!ReadDriveFolderText(folder, text, failure)) {
        problem = failure.file.string() + ": " + failure.problem;
        return false;
    }
    std::string reason;
    if (ParseDriveConfig(text, config, reason)) return true;
    // The path is rebuilt here because failure is filled only by ReadDriveFolderText; a parse
    // error carries just the reason.
    problem = (folder / "drive.json").string() + ": " + reason;
    return false;
}

bool CheckDataStoreFile(const std::filesystem::path& folder, LoadFailure& failure) {
    const std::filesystem::path file = folder / "datastore.img";
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) {
        // A missing datastore.img is not an error here; each DataStore read reports it on its own.
        if (errno == ENOENT) return true;
        return Fail(failure, kDriveImageInvalid, file, SystemErrorText("cannot be examined", errno));
    }
    if (!S_ISREG(info.st_mode)) return Fail(failure, kDriveImageInvalid, file, "is not a regular file");
    return true;
}

}  // namespace imagedrive
