#include "tools/krs_offline/dump_import.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "krs/krs_directory.h"
#include "platform/image_drive/drive_config_writer.h"
#include "platform/output_file.h"
#include "tools/krs_offline/image_file.h"

namespace krsoffline {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowSystem(const std::string& what, const fs::path& file) {
    throw std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

// A new owner-only file, closed on every path. Messages name it where it is going to be (shown),
// not in the temporary folder where it is made.
class NewFile {
public:
    NewFile(const fs::path& file, const fs::path& shown) : path_(shown) {
        // In a private folder just made, so no older file or link can be in the way.
        if (!output_.Create(file.c_str())) {
            throw std::runtime_error("cannot create " + shown.string() + ": " + output_.Reason());
        }
        fd_ = output_.Fd();
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Sets the length without writing: the file stays sparse.
    void SetLength(uint64_t bytes) {
        if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) ThrowSystem("cannot make a sparse image of " + std::to_string(bytes) + " bytes:", path_);
    }
    void WriteAt(uint64_t offset, const uint8_t* data, size_t length) {
        if (!WriteAll(fd_, data, length, offset)) ThrowSystem("cannot write", path_);
    }
    void Finish() {
        fd_ = -1;
        if (!output_.Finish(true)) {
            errno = output_.Error();
            ThrowSystem("cannot flush", path_);
        }
    }

private:
    ReplacementFile output_;
    fs::path path_;
    int fd_ = -1;
};

// Copies all of source into target from byte offset on. All-zero chunks are skipped: the target
// is sparse and already reads as zeros there.
void CopyInto(const ImageFile& source, NewFile& target, uint64_t offset) {
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t done = 0; done < source.Size();) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, source.Size() - done));
        if (!source.ReadAt(done, chunk.data(), length)) {
            throw std::runtime_error("cannot read " + source.Path().string());
        }
        const bool zeros = std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length),
                                       [](uint8_t b) { return b == 0; });
        if (!zeros) target.WriteAt(offset + done, chunk.data(), length);
        done += length;
    }
}

// The image for one copy: just long enough to hold the file at the copy's first sector.
void WriteCopyImage(const DumpedCopy& copy, const fs::path& image, const fs::path& shown) {
    const ImageFile source(copy.file);
    NewFile target(image, shown);
    target.SetLength((copy.copyStart + copy.fileSectors) * kSectorSize);
    CopyInto(source, target, copy.copyStart * kSectorSize);
    target.Finish();
}

void CheckPlacement(const DumpedCopy& copy, const std::string& what) {
    constexpr uint64_t kMaxSectors = kMaxImageBytes / kSectorSize;
    if (copy.copyStart > kMaxSectors || copy.fileSectors > kMaxSectors - copy.copyStart) {
        char text[160];
        std::snprintf(text, sizeof text,
                      ": the copy starts at drive sector 0x%" PRIx64
                      "; an image that holds it there would be larger than the 8 TiB limit for sparse images",
                      copy.copyStart);
        throw ImportRefused(what + " dump " + copy.file.string() + text);
    }
}

// A folder that may become the drive: absent, or an empty folder (rename replaces it).
void CheckTarget(const fs::path& folder) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status) || !fs::is_empty(folder, ec) || ec) {
        throw ImportRefused(folder.string() + " exists and is not an empty folder; nothing written");
    }
}

// Removes the temporary folder unless it was renamed into place.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& target) {
        fs::path parent = target.parent_path();
        if (parent.empty()) parent = ".";
        // Built by appending: GCC 12 at -O3 warns falsely about "." + std::string.
        std::string name = ".";
        name += target.filename().string();
        name += ".import-XXXXXX";
        std::string templ = (parent / name).string();
        if (::mkdtemp(templ.data()) == nullptr) ThrowSystem("cannot create a temporary folder next to", target);
        path_ = templ;
    }
    ~TemporaryFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const fs::path& Path() const { return path_; }
    void RenameTo(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) ThrowSystem("cannot move the new drive into place:", target);
        path_.clear();
    }

private:
    fs::path path_;
};

}  // namespace

ImportedDrive ImportDumps(const ImportRequest& request) {
    if (request.folder.empty()) throw ImportRefused("no drive folder given");
    // A trailing slash would leave the folder with no name of its own.
    const fs::path folder = request.folder.has_filename() ? request.folder : request.folder.parent_path();
    CheckTarget(folder);

    ImportedDrive drive{LocateDumpedCopy(request.mirrorDump, "mirror"), LocateDumpedCopy(request.smbrDump, "SMBR"),
                        request.dataStoreDump.has_value()};
    CheckPlacement(drive.mirror, "mirror");
    CheckPlacement(drive.smbr, "SMBR");
    std::optional<ImageFile> dataStore;
    if (request.dataStoreDump) {
        try {
            dataStore.emplace(*request.dataStoreDump);
        } catch (const std::runtime_error& e) {
            throw ImportRefused(std::string("DataStore dump ") + e.what());
        }
        if (dataStore->Size() != kDataStoreDumpBytes) {
            throw ImportRefused("DataStore dump " + request.dataStoreDump->string() + ": the file holds " +
                                std::to_string(dataStore->Size()) + " bytes; a DataStore dump is 0x100000 bytes");
        }
    }

    TemporaryFolder building(folder);
    WriteCopyImage(drive.mirror, building.Path() / "disk.img", folder / "disk.img");
    WriteCopyImage(drive.smbr, building.Path() / "smbr.img", folder / "smbr.img");
    if (dataStore) {
        NewFile target(building.Path() / "datastore.img", folder / "datastore.img");
        target.SetLength(dataStore->Size());
        CopyInto(*dataStore, target, 0);
        target.Finish();
    }
    imagedrive::DriveConfigKeys config;
    config.mirrorDirSector = drive.mirror.dirSector;
    config.smbrDirSector = drive.smbr.dirSector;
    const std::string text = imagedrive::DriveConfigText(config);
    {
        NewFile target(building.Path() / "drive.json", folder / "drive.json");
        target.WriteAt(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        target.Finish();
    }
    building.RenameTo(folder);
    return drive;
}

}  // namespace krsoffline
