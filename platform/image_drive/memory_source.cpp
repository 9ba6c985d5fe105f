/*
 * Serves an image drive from memory. It builds image stores over caller-owned byte vectors or over
 * image files held open, and those held files keep every write in a per-sector overlay.
 * ReadDriveFiles fills a DriveFiles from a folder by the folder drive's rules, holding its images
 * open. MemorySource then hands out callbacks that read and change that DriveFiles by reference,
 * with StoreOf choosing the held file over the byte vector for each image. The DriveFiles must
 * therefore outlive the source and every store built from it.
 */
#include "platform/image_drive/memory_source.h"
#include "platform/read_all.h"
#include "platform/system_error_text.h"

#include <sys/stat.h>

#include <algorithm>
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
    // Keeps a reference only, so the vector must outlive the store. Since it only copies within
    // bounds, the vector's size never changes.
    explicit MemoryImageStore(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool Size(uint64_t& size) override {
        size = bytes_.size();
        return true;
    }
    bool Read(void* buffer, uint64_t length, uint64_t offset) override {
        // An out-of-range access fails with EIO, the same errno HeldImageFile gives past the end
        // of its file.
        if (!Fits(length, offset)) return Refuse();
        if (length) std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    bool Write(const void* buffer, uint64_t length, uint64_t offset) override {
        if (!Fits(length, offset)) return Refuse();
        if (length) std::memcpy(bytes_.data() + offset, buffer, length);
        return true;
    }

private:
    bool Fits(uint64_t length, uint64_t offset) const {
        // Compares length first, so the subtraction cannot underflow. With 1024 bytes, length 512
        // and offset 600 are refused because 600 > 512.
        return length <= bytes_.size() && offset <= bytes_.size() - length;
    }
    static bool Refuse() {
        errno = EIO;
        return false;
    }
    std::vector<uint8_t>& bytes_;
};

// An image file held open, through the object that the caller owns.
class HeldFileStore final : public ImageStore {
public:
    explicit HeldFileStore(HeldImageFile& image) : image_(image) {}
    bool Size(uint64_t& size) override { return image_.Size(size); }
    bool Read(void* buffer, uint64_t length, uint64_t offset) override { return image_.Read(buffer, length, offset); }
    // Writes land in the held file's overlay, never in the file itself.
    bool Write(const void* buffer, uint64_t length, uint64_t offset) override {
        return image_.Write(buffer, length, offset);
    }

private:
    HeldImageFile& image_;
};

// A held file wins over the bytes; without one, the vector is served even when it is empty.
std::unique_ptr<ImageStore> StoreOf(std::optional<HeldImageFile>& file, std::vector<uint8_t>& bytes) {
    if (file) return std::make_unique<HeldFileStore>(*file);
    return std::make_unique<MemoryImageStore>(bytes);
}

// Opens an image file as the folder drive opens it (access), so that what it refuses is refused
// here too, and holds it; false with problem set.
bool HoldImage(const std::filesystem::path& file, std::optional<HeldImageFile>& held, std::string& problem,
               InputAccess access) {
    // Uses the same access as the drive, so a file opened read-only yields a writeError instead of
    // a failure here.
    InputFile image = OpenInputFile(file.c_str(), access);
    if (image.fd < 0) {
        problem = file.string() + ": " + image.problem;
        return false;
    }
    held.emplace(image.fd, image.writeError);
    return true;
}

}  // namespace

HeldImageFile::Descriptor::~Descriptor() { close(fd); }

// The descriptor is shared, so copies of this object read the same file, and it is closed when the
// last copy goes.
HeldImageFile::HeldImageFile(int fd, int writeError)
    : file_(std::make_shared<const Descriptor>(fd)), writeError_(writeError) {}

bool HeldImageFile::Size(uint64_t& size) const {
    struct stat info {};
    if (fstat(file_->fd, &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

// Takes the file's size afresh on each call. An fstat failure leaves its own errno, while a range
// past the end sets EIO.
bool HeldImageFile::Fits(uint64_t length, uint64_t offset) const {
    uint64_t size = 0;
    if (!Size(size)) return false;
    if (length > size || offset > size - length) {
        errno = EIO;
        return false;
    }
    return true;
}

bool HeldImageFile::Read(void* buffer, uint64_t length, uint64_t offset) const {
    if (!Fits(length, offset)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = offset + length;
    uint64_t at = offset;
    // Each written sector is served from the overlay, and each gap is read from the file in one
    // ReadAll up to the next written sector. Say sectors are 512 bytes and sector 2 is written:
    // reading 2048 bytes from 0 reads 0 to 1024 from the file, then sector 2 from the overlay,
    // then 1536 to 2048 from the file.
    while (at < end) {
        const uint64_t sector = at / kSectorBytes;
        const auto held = written_.lower_bound(sector);
        if (held != written_.end() && held->first == sector) {
            // Only the first piece can start mid-sector; after it, at is always on a sector
            // boundary.
            const uint64_t within = at - sector * kSectorBytes;
            const uint64_t take = std::min(kSectorBytes - within, end - at);
            std::memcpy(out + (at - offset), held->second.data() + within, take);
            at += take;
            continue;
        }
        // From the file up to the next sector written, or to the end.
        const uint64_t upTo = held == written_.end() ? end : std::min(end, held->first * kSectorBytes);
        if (!ReadAll(file_->fd, out + (at - offset), upTo - at, at)) return false;
        at = upTo;
    }
    return true;
}

bool HeldImageFile::Write(const void* buffer, uint64_t length, uint64_t offset) {
    // Checked before Fits, so on a read-only image the log gives the open's reason even for an
    // out-of-range write.
    if (writeError_ != 0 && length > 0) {
        errno = writeError_;
        return false;
    }
    if (!Fits(length, offset)) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        const uint64_t sector = at / kSectorBytes;
        const uint64_t within = at - sector * kSectorBytes;
        const uint64_t take = std::min(kSectorBytes - within, end - at);
        auto held = written_.find(sector);
        // A whole-sector write starts from zeros, since every byte is replaced. A partial one
        // first copies the sector as currently seen.
        if (held == written_.end()) {
            Sector bytes{};
            // A sector written in part keeps the rest as the image has it (a last, partial
            // sector of the file reads short and keeps zeros there).
            if (take < kSectorBytes) {
                uint64_t size = 0;
                if (!Size(size)) return false;
                const uint64_t start = sector * kSectorBytes;
                // Fits has passed, so start < size. At a trailing partial sector of the file, have
                // is short and the rest stays zero. The sector is not yet in written_, so Read
                // takes it from the file.
                const uint64_t have = std::min<uint64_t>(kSectorBytes, size - start);
                if (!Read(bytes.data(), have, start)) return false;
            }
            held = written_.emplace(sector, bytes).first;
        }
        std::memcpy(held->second.data() + within, in + (at - offset), take);
        at += take;
    }
    return true;
}

// Goes through Read, so the overlay is included; a failure and an empty file both give an empty
// vector.
std::vector<uint8_t> HeldImageFile::Bytes() const {
    uint64_t size = 0;
    if (!Size(size)) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!Read(bytes.data(), size, 0)) return {};
    return bytes;
}

DriveSource MemorySource(DriveFiles& files, std::filesystem::path folder) {
    DriveSource source;
    source.folder = std::move(folder);
    // Hands over a copy of the config text and never reports a failure.
    source.readConfig = [&files](std::string& text, LoadFailure&) {
        text = files.config;
        return true;
    };
    source.openImages = [&files](DriveImages& images, LoadFailure&) {
        // The stores refer to the fields of files, not to copies of them.
        images.disk = StoreOf(files.diskFile, files.disk);
        images.smbr = StoreOf(files.smbrFile, files.smbr);
        return true;
    };
    source.readDataStore = [&files](void* buffer, uint64_t sector, uint64_t count, std::string& problem) {
        // Uses a held datastore file first, then the bytes; with neither, the call gives
        // kDriveNoDataStore.
        if (files.datastoreFile) {
            HeldFileStore store(*files.datastoreFile);
            return ReadSectors(store, buffer, sector, count, problem);
        }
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

// Steps run in order (drive.json, disk.img, smbr.img, an existing datastore.img, reserve.json),
// and the first failure returns, leaving any earlier fields already filled.
uint32_t ReadDriveFiles(const std::filesystem::path& folder, DriveFiles& files, std::string& problem) {
    // The folder and drive.json by the folder drive's own rules.
    const DriveSource onFiles = FolderSource(folder);
    LoadFailure failure;
    if (!onFiles.readConfig(files.config, failure)) {
        problem = failure.file.string() + ": " + failure.problem;
        return failure.status;
    }
    constexpr InputAccess kAsTheDrive = InputAccess::kReadWriteIfAllowed;
    if (!HoldImage(folder / "disk.img", files.diskFile, problem, kAsTheDrive)) return kDriveImageInvalid;
    if (!HoldImage(folder / "smbr.img", files.smbrFile, problem, kAsTheDrive)) return kDriveImageInvalid;
    const std::filesystem::path dataStore = folder / "datastore.img";
    std::error_code error;
    // The error_code overload does not throw; if the check itself fails, exists gives false and
    // the datastore counts as absent.
    if (std::filesystem::exists(dataStore, error)) {
        if (!HoldImage(dataStore, files.datastoreFile, problem, InputAccess::kReadOnly)) return kDriveImageInvalid;
    }
    std::string reserve;
    // A missing reserve.json clears reserve, while any other failure prefixes the file's path to
    // problem.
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
