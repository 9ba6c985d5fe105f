#include "tools/krs_offline/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace krsoffline {

ImageFile::ImageFile(const std::filesystem::path& file) : path_(file) {
    // O_NONBLOCK: a FIFO in a file's place must be refused, not waited on; regular files ignore it.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error(file.string() + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error(file.string() + ": not a regular file");
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ImageFile::ReadAt(uint64_t offset, void* out, size_t length) const {
    if (!Holds(offset, length)) return false;
    auto* at = static_cast<uint8_t*>(out);
    while (length > 0) {
        const ssize_t n = ::pread(fd_, at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool DirectoryInFile::Read(uint32_t index, uint8_t* out) {
    const uint64_t at = uint64_t{index} * kEntryBytes;
    if (at + kEntryBytes > limitBytes_) return false;
    if (block_.empty() || at < blockStart_ || at + kEntryBytes > blockStart_ + block_.size()) {
        blockStart_ = at - at % kBlockBytes;
        const uint64_t length = std::min(kBlockBytes, limitBytes_ - blockStart_);
        block_.resize(length);
        if (!file_.ReadAt(dirOffset_ + blockStart_, block_.data(), block_.size())) {
            block_.clear();
            return false;
        }
    }
    std::memcpy(out, block_.data() + (at - blockStart_), kEntryBytes);
    return true;
}

}  // namespace krsoffline
