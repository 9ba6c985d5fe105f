#include "platform/ts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Tessivar {

TsFile::~TsFile() { Close(); }

int TsFile::Open(const TsString& name, OpenMode mode) {
    if (mode != ModeCreateWrite) {
        return ErrBadMode;
    }
    if (fd_ >= 0) {
        return ErrAlreadyOpen;
    }
    // Opened without truncation first: the file is checked and made owner-only before any of
    // an older file's contents are dropped. O_NONBLOCK keeps a FIFO of that name from hanging.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return ErrOpen;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ErrOpen;
    }
    // The files hold key material: one that others could read is made owner-only, and one
    // that cannot be made so is not written.
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        ::close(fd);
        return ErrOpen;
    }
    if (ftruncate(fd, 0) != 0) {
        ::close(fd);
        return ErrOpen;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    return Ok;
}

int TsFile::Write(const TsByteArray& array) {
    if (fd_ < 0) {
        return ErrNotOpen;
    }
    const unsigned char* at = array.Buffer();
    size_t left = array.Size();
    while (left > 0) {
        ssize_t n = ::write(fd_, at, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ErrWrite;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    return Ok;
}

void TsFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace Tessivar
