#include "platform/image_drive/memory_source.h"
#include "platform/read_all.h"
#include "platform/system_error_text.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <utility>

#include "platform/input_file.h"
#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/folder_source.h"
#include "platform/image_drive/image_file_io.h"
#include "platform/image_drive/image_sectors.h"
#include "platform/image_drive/reserve_store.h"

namespace imagedrive {
namespace {

// An image held in memory, through bytes that the caller owns. Its size never changes.
class MemoryImageStore final : public ImageStore {
public:
    explicit MemoryImageStore(std::vector<uint8_t>& bytes, int writeError = 0)
        : bytes_(bytes), writeError_(writeError) {}
    bool Size(uint64_t& size) override {
        size = bytes_.size();
        return true;
    }
    bool Read(void* buffer, uint64_t length, uint64_t offset) override {
        if (!Fits(length, offset)) return Refuse();
        if (length) std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    bool Write(const void* buffer, uint64_t length, uint64_t offset) override {
        if (writeError_ != 0 && length > 0) {
            // As the folder drive fails a write to an image it could open for reading only (one
            // of no bytes succeeds there too).
            errno = writeError_;
            return false;
        }
        if (!Fits(length, offset)) return Refuse();
        if (length) std::memcpy(bytes_.data() + offset, buffer, length);
        return true;
    }

private:
    bool Fits(uint64_t length, uint64_t offset) const {
        return length <= bytes_.size() && offset <= bytes_.size() - length;
    }
    static bool Refuse() {
        errno = EIO;
        return false;
    }
    std::vector<uint8_t>& bytes_;
    int writeError_;
};

// A whole image file, or false with problem set. access as the folder drive opens the file, so
// that what it refuses is refused here too; writeError (when given) is why it got the file for
// reading only, 0 when it could write it too. The file itself is only read.
bool ReadImage(const std::filesystem::path& file, std::vector<uint8_t>& bytes, std::string& problem,
               InputAccess access = InputAccess::kReadOnly, int* writeError = nullptr) {
    InputFile image = OpenInputFile(file.c_str(), access);
    if (image.fd < 0) {
        problem = file.string() + ": " + image.problem;
        return false;
    }
    if (writeError) *writeError = image.writeError;
    bytes.assign(static_cast<size_t>(image.size), 0);
    const bool read = ReadAll(image.fd, bytes.data(), bytes.size(), 0);
    if (!read) problem = file.string() + ": " + SystemErrorText("cannot be read", errno);
    close(image.fd);
    return read;
}

}  // namespace

DriveSource MemorySource(DriveFiles& files, std::filesystem::path folder) {
    DriveSource source;
    source.folder = std::move(folder);
    source.readConfig = [&files](std::string& text, LoadFailure&) {
        text = files.config;
        return true;
    };
    source.openImages = [&files](DriveImages& images, LoadFailure&) {
        images.disk = std::make_unique<MemoryImageStore>(files.disk, files.diskWriteError);
        images.smbr = std::make_unique<MemoryImageStore>(files.smbr, files.smbrWriteError);
        return true;
    };
    source.readDataStore = [&files](void* buffer, uint64_t sector, uint64_t count, std::string& problem) {
        if (!files.datastore) return kDriveNoDataStore;
        MemoryImageStore store(*files.datastore);
        return ReadSectors(store, buffer, sector, count, problem);
    };
    source.readReserve = [&files](uint32_t attr, int32_t& value, std::string& problem) {
        return ReadReserveAttributeText(files.reserve, attr, value, problem);
    };
    source.writeReserve = [&files](uint32_t attr, int32_t value, std::string& problem) {
        return WriteReserveAttributeText(files.reserve, attr, value, problem);
    };
    source.trace = [&files](const std::string& line) { files.trace.push_back(line); };
    return source;
}

uint32_t ReadDriveFiles(const std::filesystem::path& folder, DriveFiles& files, std::string& problem) {
    // The folder and drive.json by the folder drive's own rules.
    const DriveSource onFiles = FolderSource(folder);
    LoadFailure failure;
    if (!onFiles.readConfig(files.config, failure)) {
        problem = failure.file.string() + ": " + failure.problem;
        return failure.status;
    }
    constexpr InputAccess kAsTheDrive = InputAccess::kReadWriteIfAllowed;
    if (!ReadImage(folder / "disk.img", files.disk, problem, kAsTheDrive, &files.diskWriteError)) return kDriveImageInvalid;
    if (!ReadImage(folder / "smbr.img", files.smbr, problem, kAsTheDrive, &files.smbrWriteError)) return kDriveImageInvalid;
    const std::filesystem::path dataStore = folder / "datastore.img";
    std::error_code error;
    if (std::filesystem::exists(dataStore, error)) {
        if (!ReadImage(dataStore, files.datastore.emplace(), problem)) return kDriveImageInvalid;
    }
    std::string reserve;
    switch (ReadSmallTextFile(folder / "reserve.json", reserve, problem)) {
        case TextFileResult::Missing:
            files.reserve.reset();
            break;
        case TextFileResult::Failed:
            problem = (folder / "reserve.json").string() + ": " + problem;
            return kDriveReserveInvalid;
        case TextFileResult::Ok:
            files.reserve = std::move(reserve);
            break;
    }
    return 0;
}

}  // namespace imagedrive
