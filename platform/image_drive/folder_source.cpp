/*
 * Builds a DriveSource whose callbacks each capture a path by value and do their file work only
 * when called. openImages opens disk.img and smbr.img once and leaves them with the caller.
 * datastore.img is reopened at every read, and reserve.json is handed by path to the reserve
 * functions. The trace callback holds one TraceFile through a shared_ptr, so every copy of the
 * source appends through the same descriptor.
 */
#include "platform/image_drive/folder_source.h"
#include "platform/system_error_text.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "platform/input_file.h"
#include "platform/image_drive/drive_folder.h"
#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/drive_trace.h"
#include "platform/image_drive/image_file_io.h"
#include "platform/image_drive/image_sectors.h"
#include "platform/image_drive/reserve_store.h"

namespace imagedrive {
namespace {

bool Fail(LoadFailure& failure, uint32_t status, const std::filesystem::path& file, std::string problem) {
    failure = {status, file, std::move(problem)};
    return false;
}

// Opens an image for reading and writing, or for reading only when that is all the file allows
// (its writes then fail one by one).
std::unique_ptr<ImageStore> OpenImage(const std::filesystem::path& folder, const char* name,
                                      LoadFailure& failure) {
    const std::filesystem::path path = folder / name;
    InputFile image = OpenInputFile(path.c_str(), InputAccess::kReadWriteIfAllowed);
    if (image.fd < 0) {
        Fail(failure, kDriveImageInvalid, path, image.problem);
        return nullptr;
    }
    return std::make_unique<FileImageStore>(image.fd, image.writeError);
}

bool OpenImages(const std::filesystem::path& folder, DriveImages& images, LoadFailure& failure) {
    // The first image that cannot be opened sets failure and stops the sequence, so a folder
    // missing both images reports disk.img. images.disk stays set when smbr.img then fails.
    images.disk = OpenImage(folder, "disk.img", failure);
    if (!images.disk) return false;
    images.smbr = OpenImage(folder, "smbr.img", failure);
    if (!images.smbr) return false;
    // datastore.img is only examined here, never opened; a missing one passes.
    return CheckDataStoreFile(folder, failure);
}

// Opened at each read, since the file is optional and may come and go.
uint32_t ReadDataStore(const std::filesystem::path& folder, void* buffer, uint64_t sector, uint64_t count,
                       std::string& problem) {
    const InputFile dataStore = OpenInputFile((folder / "datastore.img").c_str(), InputAccess::kReadOnly);
    if (dataStore.fd < 0) {
        // A missing file maps to kDriveNoDataStore with problem left empty, so Logged writes
        // nothing. Any other open failure becomes an I/O error carrying the system's reason.
        if (dataStore.error == ENOENT) return kDriveNoDataStore;
        problem = dataStore.problem;
        return kDriveIoError;
    }
    FileImageStore store(dataStore.fd);
    return ReadSectors(store, buffer, sector, count, problem);
}

}  // namespace

std::filesystem::path ImageDriveFolder() {
    const char* folder = std::getenv("KR_DRIVE");
    // An empty KR_DRIVE counts as unset, so setting it to nothing falls back to the relative path
    // "drive".
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path("drive");
}

DriveSource FolderSource(std::filesystem::path folder) {
    DriveSource source;
    source.folder = folder;
    source.readConfig = [folder](std::string& text, LoadFailure& failure) {
        return ReadDriveFolderText(folder, text, failure);
    };
    source.openImages = [folder](DriveImages& images, LoadFailure& failure) {
        return OpenImages(folder, images, failure);
    };
    source.readDataStore = [folder](void* buffer, uint64_t sector, uint64_t count, std::string& problem) {
        return ReadDataStore(folder, buffer, sector, count, problem);
    };
    // The reserve path is worked out once and captured in place of the folder.
    const std::filesystem::path reserve = folder / "reserve.json";
    source.readReserve = [reserve](uint32_t attr, int32_t& value, std::string& problem) {
        return ReadReserveAttribute(reserve, attr, value, problem);
    };
    source.writeReserve = [reserve](uint32_t attr, int32_t value, std::string& problem) {
        return WriteReserveAttribute(reserve, attr, value, problem);
    };
    // The TraceFile is made even when drive.json turns the trace off. It opens calls.log only at
    // the first appended line, so an untraced drive creates no file.
    auto trace = std::make_shared<TraceFile>(folder / "calls.log");
    source.trace = [trace](const std::string& line) { trace->Append(line); };
    return source;
}

}  // namespace imagedrive
