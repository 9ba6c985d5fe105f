#include "platform/image_drive/image_store.h"
#include "platform/read_all.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/image_drive/image_file_io.h"
#include "platform/output_file.h"

namespace imagedrive {
namespace {

// Allocates the blocks of the range (inside the file, so its size does not change). false: no room
// (ENOSPC, EDQUOT) or another error. A file system without the operation gives true and the write
// goes ahead unreserved, as it did before.
bool ReserveRange(int fd, uint64_t length, uint64_t offset) {
    if (length == 0) return true;
    int result;
    do {
        result = fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

}  // namespace

FileImageStore::~FileImageStore() { close(fd_); }

bool FileImageStore::Size(uint64_t& size) {
    struct stat info {};
    if (fstat(fd_, &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool FileImageStore::Read(void* buffer, uint64_t length, uint64_t offset) {
    return ReadAll(fd_, buffer, length, offset);
}

bool FileImageStore::Write(const void* buffer, uint64_t length, uint64_t offset) {
    if (writeError_ != 0 && length > 0) {
        errno = writeError_;
        return false;
    }
    return ReserveRange(fd_, length, offset) && WriteAll(fd_, buffer, length, offset) &&
           fdatasync(fd_) == 0;
}

}  // namespace imagedrive
