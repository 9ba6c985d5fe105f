// Where an image's bytes live: the one seam between the drive services and their storage. The
// services (range checks, directories, faults, trace) are the same whichever store serves them.
#pragma once

#include <cstdint>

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

// An image file, through a descriptor that the store owns and closes.
class FileImageStore final : public ImageStore {
public:
    // writeError: the file could be opened for reading only, for this reason (errno); each write
    // of a byte or more then fails with it, so the log names why rather than the descriptor.
    explicit FileImageStore(int fd, int writeError = 0) : fd_(fd), writeError_(writeError) {}
    ~FileImageStore() override;
    FileImageStore(const FileImageStore&) = delete;
    FileImageStore& operator=(const FileImageStore&) = delete;
    bool Size(uint64_t& size) override;
    bool Read(void* buffer, uint64_t length, uint64_t offset) override;
    // Reserves the range on the file system first (fallocate), so a full disk fails the write
    // before any byte lands; a file system that cannot reserve is written to all the same. Then
    // writes and flushes (fdatasync).
    bool Write(const void* buffer, uint64_t length, uint64_t offset) override;

private:
    int fd_;
    int writeError_;
};

}  // namespace imagedrive
