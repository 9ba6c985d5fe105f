/*
 * Opens a file once and reads byte ranges from it, checked against the size taken at open.
 * Directory entries are served from a 64 KiB block that is refilled only when an entry falls
 * outside it. DirectoryInFile keeps the ImageFile by reference, so the file must outlive the
 * reader.
 */
#include "tools/krs_offline/image_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/input_file.h"
#include "platform/read_all.h"

namespace krsoffline {

ImageFile::ImageFile(const std::filesystem::path& file) : path_(file) {
    // As the drive opens its images: a FIFO in a file's place is refused, not waited on.
    InputFile input = OpenInputFile(file.c_str(), InputAccess::kReadOnly);
    if (input.fd < 0) {
        if (input.error == ENOTSUP) throw std::runtime_error(file.string() + ": not a regular file");
        throw std::runtime_error(file.string() + ": cannot open: " + std::strerror(input.error));
    }
    fd_ = input.fd;
    size_ = input.size;
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ImageFile::ReadAt(uint64_t offset, void* out, size_t length) const {
    if (!Holds(offset, length)) return false;
    return ReadAll(fd_, out, length, offset);
}

bool DirectoryInFile::Read(uint32_t index, uint8_t* out) {
    const uint64_t at = uint64_t{index} * kKrsEntrySize;
    if (at + kKrsEntrySize > limitBytes_) return false;
    if (block_.empty() || at < blockStart_ || at + kKrsEntrySize > blockStart_ + block_.size()) {
        // The block starts at the entry's offset rounded down to a 64 KiB boundary and is cut to
        // what remains of limitBytes_. For example, at = 70000 gives blockStart_ = 65536.
        blockStart_ = at - at % kBlockBytes;
        const uint64_t length = std::min(kBlockBytes, limitBytes_ - blockStart_);
        block_.resize(length);
        if (!file_.ReadAt(dirOffset_ + blockStart_, block_.data(), block_.size())) {
            // Emptying the block on a failed read makes the next call refill it rather than serve
            // bytes that were never read.
            block_.clear();
            return false;
        }
    }
    std::memcpy(out, block_.data() + (at - blockStart_), kKrsEntrySize);
    return true;
}

}  // namespace krsoffline
