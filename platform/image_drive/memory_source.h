// An image drive held in memory: the contents of a drive folder's files, served with the same
// rules as the folder itself (drive.json checked the same way, faults and the trace alike, log
// lines naming the folder's files as if they were there). For tests, fuzzers and dry runs, which
// hand such a drive to the tool's modes with serve_drive.h; the shipped tool never holds a drive
// in memory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krs/krs_sectors.h"
#include "platform/image_drive/drive_source.h"

namespace imagedrive {

// An image file held open for a drive in memory, in place of its bytes: the drive reads the file
// where it needs to, and what it writes stays here, sector by sector, and never reaches the file.
// So an image of any size costs only what is written: a customer's copy may sit hundreds of
// gigabytes into a sparse disk.img. A copy of this object shares the file and takes the writes
// made so far; later writes to either stay its own.
class HeldImageFile {
public:
    // fd: open for reading, owned from here on. writeError: why the file could not be opened for
    // writing too, else 0; each write of a byte or more then fails with it, as on the folder.
    HeldImageFile(int fd, int writeError);

    // The file's size as it stands, as the folder drive takes it. false: errno says why.
    bool Size(uint64_t& size) const;
    // The image's bytes as the drive sees them: the file's, under the writes made. Only inside
    // the file; false with errno set (EIO past its end).
    bool Read(void* buffer, uint64_t length, uint64_t offset) const;
    bool Write(const void* buffer, uint64_t length, uint64_t offset);
    // How many sectors the writes have touched.
    size_t SectorsWritten() const { return written_.size(); }
    // The whole image as the drive sees it; empty when it cannot be read.
    std::vector<uint8_t> Bytes() const;

private:
    using Sector = std::array<uint8_t, kSectorSize>;
    struct Descriptor {
        explicit Descriptor(int descriptor) : fd(descriptor) {}
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
        int fd;
    };
    bool Fits(uint64_t length, uint64_t offset) const;

    std::shared_ptr<const Descriptor> file_;
    int writeError_;
    std::map<uint64_t, Sector> written_;  // by sector number
};

struct DriveFiles {
    std::string config;                              // drive.json
    std::vector<uint8_t> disk;                       // disk.img
    std::vector<uint8_t> smbr;                       // smbr.img
    std::optional<std::vector<uint8_t>> datastore;   // datastore.img; absent: no file
    std::optional<std::string> reserve;              // reserve.json; absent: no file
    std::vector<std::string> trace;                  // calls.log's lines, when drive.json asks
    // When set, the image is this file instead of the bytes above (which stay empty):
    // ReadDriveFiles holds a folder's images so.
    std::optional<HeldImageFile> diskFile;
    std::optional<HeldImageFile> smbrFile;
    std::optional<HeldImageFile> datastoreFile;
};

// A drive served from files, which the caller keeps alive as long as the drive: writes change the
// images held there (which keep their sizes), reserve.json and the trace lines. folder is the
// folder the log lines name.
DriveSource MemorySource(DriveFiles& files, std::filesystem::path folder);

// Reads drive.json and reserve.json of a drive folder into memory and holds its images open
// (diskFile, smbrFile, datastoreFile), as they stand; the drive built on them then judges them as
// it would the folder, an image it could not open for writing included. Returns 0, or the status
// the inits of a drive on that folder would give, with problem set to the file and what is wrong.
uint32_t ReadDriveFiles(const std::filesystem::path& folder, DriveFiles& files, std::string& problem);

}  // namespace imagedrive
