#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Keeps every single transfer well inside ssize_t.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

OutputFile Refused(int fd, int error, const char* reason) {
    if (fd >= 0) ::close(fd);
    return {-1, error, reason};
}

OutputFile Failed(int fd, int error) {
    if (fd >= 0) ::close(fd);
    return {-1, error, std::strerror(error)};
}

}  // namespace

OutputFile OpenOutputFile(const char* path, OutputStart start) {
    // Not truncated by open itself: an existing file is checked before any of its contents go.
    // O_NONBLOCK keeps a FIFO of that name from hanging the run.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (start == OutputStart::kAppend) flags |= O_APPEND;
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) return Refused(-1, error, "Is a symbolic link");
        // A FIFO without a reader; one with a reader is refused below.
        if (error == ENXIO) return Refused(-1, error, "Not a regular file");
        return Failed(-1, error);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) return Failed(fd, errno);
    if (!S_ISREG(info.st_mode)) return Refused(fd, ENOTSUP, "Not a regular file");
    // Writing into another user's file would hand them what the tool writes; a second link
    // would let the bytes show up under another name.
    if (info.st_uid != geteuid()) return Refused(fd, EPERM, "Owned by another user");
    if (info.st_nlink != 1) return Refused(fd, EMLINK, "Has more than one link");
    // The log at high levels and the dump files hold key material.
    if ((info.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) return Failed(fd, errno);
    if (start == OutputStart::kTruncate && ftruncate(fd, 0) != 0) return Failed(fd, errno);
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Failed(fd, errno);
    return {fd, 0, {}};
}

bool WriteAll(int fd, const void* data, uint64_t length, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(length < kMaxTransfer ? length : kMaxTransfer);
        const ssize_t done = offset == kAtFilePosition
                                 ? ::write(fd, bytes, chunk)
                                 : ::pwrite(fd, bytes, chunk, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done == 0) {
            errno = EIO;
            return false;
        }
        bytes += done;
        length -= static_cast<uint64_t>(done);
        if (offset != kAtFilePosition) offset += static_cast<uint64_t>(done);
    }
    return true;
}
