// Where an image's bytes live: the one seam between the drive services and their storage. The
// services (range checks, directories, faults, trace) are the same whichever store serves them.
#pragma once

#include <cstdint>
#include <vector>

namespace imagedrive {

class ImageStore {
public:
    virtual ~ImageStore() = default;

    // The image's size in bytes. false: the system failed (errno says why).
    virtual bool Size(uint64_t& size) = 0;
    // Reads exactly length bytes at offset. false: nothing usable was read.
    virtual bool Read(void* buffer, uint64_t length, uint64_t offset) = 0;
    // Writes exactly length bytes at offset, inside the image, and returns true only once they
    // are durable. A failure to find room for them changes no byte.
    virtual bool Write(const void* buffer, uint64_t length, uint64_t offset) = 0;
};

// An image file, through a descriptor that the caller owns and closes.
class FileImageStore final : public ImageStore {
public:
    explicit FileImageStore(int fd) : fd_(fd) {}
    bool Size(uint64_t& size) override;
    bool Read(void* buffer, uint64_t length, uint64_t offset) override;
    // Reserves the range on the file system first (fallocate), so a full disk fails the write
    // before any byte lands; a file system that cannot reserve is written to all the same. Then
    // writes and flushes (fdatasync).
    bool Write(const void* buffer, uint64_t length, uint64_t offset) override;

private:
    int fd_;
};

// An image held in memory (tests and fuzzing), through bytes that the caller owns. Its size never
// changes.
class MemoryImageStore final : public ImageStore {
public:
    explicit MemoryImageStore(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool Size(uint64_t& size) override;
    bool Read(void* buffer, uint64_t length, uint64_t offset) override;
    bool Write(const void* buffer, uint64_t length, uint64_t offset) override;

private:
    bool Fits(uint64_t length, uint64_t offset) const;
    std::vector<uint8_t>& bytes_;
};

}  // namespace imagedrive
