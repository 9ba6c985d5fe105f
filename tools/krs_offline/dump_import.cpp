#include "tools/krs_offline/dump_import.h"

#include <sys/stat.h>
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
#include "tools/drive_builder/new_drive_folder.h"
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

// The dump's size now; a file that grew or shrank since it was checked is not the file that was.
void CheckUnchanged(const ImageFile& source, const std::string& what) {
    struct stat info {};
    if (::fstat(source.Descriptor(), &info) != 0) throw std::runtime_error("cannot read " + source.Path().string());
    if (static_cast<uint64_t>(info.st_size) != source.Size()) {
        throw ImportRefused(what + " dump " + source.Path().string() + ": the file changed while it was imported (" +
                            std::to_string(source.Size()) + " bytes when checked, now " +
                            std::to_string(info.st_size) + ")");
    }
}

// Copies all of source into target from byte offset on. All-zero chunks are skipped: the target
// is sparse and already reads as zeros there. A stop signal is honoured between chunks.
void CopyInto(const ImageFile& source, NewFile& target, uint64_t offset, krsdrive::StopSignals& stop) {
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t done = 0; done < source.Size();) {
        stop.ThrowIfStopped();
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
void WriteCopyImage(const DumpedCopy& copy, const ImageFile& source, const fs::path& image, const fs::path& shown,
                    krsdrive::StopSignals& stop) {
    NewFile target(image, shown);
    target.SetLength((copy.copyStart + copy.fileSectors) * kSectorSize);
    CopyInto(source, target, copy.copyStart * kSectorSize, stop);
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

ImageFile OpenDump(const fs::path& file, const std::string& what) {
    try {
        return ImageFile(file);
    } catch (const std::runtime_error& e) {
        throw ImportRefused(what + " dump " + e.what());
    }
}

// The copy in dump: at the sector given, or where the search finds it.
DumpedCopy CheckedCopy(const ImageFile& dump, const std::string& what, const std::optional<uint64_t>& dirSector) {
    return dirSector ? CheckDumpedCopyAt(dump, what, *dirSector) : LocateDumpedCopy(dump, what);
}

// CheckKRS names its dumps by the copy they hold; a file with the other copy's name was most
// likely given to the wrong option, and importing it would swap the copies, and so the direction
// of any sync tried on the drive.
void CheckDumpNames(const ImportRequest& request) {
    const bool mirrorNamedSmbr = request.mirrorDump.filename() == "dumpKRS_SMBR.krs";
    const bool smbrNamedMirror = request.smbrDump.filename() == "dumpKRS_Mirror.krs";
    if (mirrorNamedSmbr || smbrNamedMirror) {
        throw ImportRefused(std::string(mirrorNamedSmbr ? "the --mirror file " + request.mirrorDump.string() +
                                                              " is named like the SMBR dump"
                                                        : "the --smbr file " + request.smbrDump.string() +
                                                              " is named like the mirror dump") +
                            "; were --mirror and --smbr swapped? Give dumpKRS_Mirror.krs as --mirror and "
                            "dumpKRS_SMBR.krs as --smbr; nothing written");
    }
}

bool SameBytes(const ImageFile& a, const ImageFile& b) {
    if (a.Size() != b.Size()) return false;
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> left(kChunk), right(kChunk);
    for (uint64_t done = 0; done < a.Size();) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, a.Size() - done));
        if (!a.ReadAt(done, left.data(), length) || !b.ReadAt(done, right.data(), length)) return false;
        if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(length), right.begin())) return false;
        done += length;
    }
    return true;
}

}  // namespace

ImportedDrive ImportDumps(const ImportRequest& request) {
    if (request.folder.empty()) throw ImportRefused("no drive folder given");
    const fs::path folder = krsdrive::WithoutTrailingSlash(request.folder);
    const std::string targetProblem = krsdrive::NewDriveTargetProblem(folder);
    if (!targetProblem.empty()) throw ImportRefused(targetProblem);
    CheckDumpNames(request);

    const ImageFile mirrorDump = OpenDump(request.mirrorDump, "mirror");
    const ImageFile smbrDump = OpenDump(request.smbrDump, "SMBR");
    ImportedDrive drive{CheckedCopy(mirrorDump, "mirror", request.mirrorDirSector),
                        CheckedCopy(smbrDump, "SMBR", request.smbrDirSector), request.dataStoreDump.has_value()};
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
    drive.sameDumps = SameBytes(mirrorDump, smbrDump);

    krsdrive::StopSignals stop;
    krsdrive::NewDriveFolder building(folder, "import");
    WriteCopyImage(drive.mirror, mirrorDump, building.Path() / "disk.img", folder / "disk.img", stop);
    WriteCopyImage(drive.smbr, smbrDump, building.Path() / "smbr.img", folder / "smbr.img", stop);
    if (dataStore) {
        NewFile target(building.Path() / "datastore.img", folder / "datastore.img");
        target.SetLength(dataStore->Size());
        CopyInto(*dataStore, target, 0, stop);
        target.Finish();
        CheckUnchanged(*dataStore, "DataStore");
    }
    CheckUnchanged(mirrorDump, "mirror");
    CheckUnchanged(smbrDump, "SMBR");
    imagedrive::DriveConfigKeys config;
    config.mirrorDirSector = drive.mirror.dirSector;
    config.smbrDirSector = drive.smbr.dirSector;
    const std::string text = imagedrive::DriveConfigText(config);
    {
        NewFile target(building.Path() / "drive.json", folder / "drive.json");
        target.WriteAt(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        target.Finish();
    }
    stop.ThrowIfStopped();
    building.MoveIntoPlace();
    return drive;
}

}  // namespace krsoffline
