// A file read at byte offsets (a dump file or a drive image), and a directory reader on top of it
// that fetches entries through a small block cache, so a long walk costs few system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "krs/krs_directory.h"

namespace krsoffline {

class ImageFile {
public:
    // Opens file read-only; throws std::runtime_error naming the file when it cannot be opened or
    // is not a regular file.
    explicit ImageFile(const std::filesystem::path& file);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    uint64_t Size() const { return size_; }
    // True when length bytes from offset lie inside the file (no arithmetic overflows).
    bool Holds(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    // Reads length bytes from offset into out; false when they are not all inside the file or the
    // system fails the read.
    bool ReadAt(uint64_t offset, void* out, size_t length) const;
    int Descriptor() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Reads the entries of the directory that starts at byte offset dirOffset of a file, limited to
// limitBytes from there (the bytes the drive would return for the directory).
class DirectoryInFile {
public:
    DirectoryInFile(const ImageFile& file, uint64_t dirOffset, uint64_t limitBytes)
        : file_(file), dirOffset_(dirOffset), limitBytes_(limitBytes) {}

    bool Read(uint32_t index, uint8_t* out);
    EntryReader Reader() {
        return [this](uint32_t index, uint8_t* out) { return Read(index, out); };
    }

private:
    static constexpr uint64_t kBlockBytes = 64 * 1024;
    const ImageFile& file_;
    uint64_t dirOffset_;
    uint64_t limitBytes_;
    std::vector<uint8_t> block_;
    uint64_t blockStart_ = 0;  // offset in the directory of block_[0]
};

}  // namespace krsoffline
