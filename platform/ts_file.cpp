#include "platform/ts_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/output_file.h"

namespace Tessivar {

TsFile::~TsFile() { Release(); }

int TsFile::Failure(int result, int error) { return Failure(result, error, std::strerror(error)); }

int TsFile::Failure(int result, int error, std::string reason) {
    lastError_ = error;
    lastReason_ = std::move(reason);
    return result;
}

void TsFile::Release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int TsFile::Open(const TsString& name, OpenMode mode) {
    if (mode != ModeCreateWrite) return Failure(ErrBadMode, EINVAL);
    if (fd_ >= 0) return Failure(ErrAlreadyOpen, EBUSY);
    OutputFile file = OpenOutputFile(name.c_str(), OutputStart::kTruncate);
    if (file.fd < 0) return Failure(ErrOpen, file.error, std::move(file.reason));
    fd_ = file.fd;
    return Ok;
}

int TsFile::Write(const TsByteArray& array) {
    if (fd_ < 0) return Failure(ErrNotOpen, EBADF);
    const off_t before = ::lseek(fd_, 0, SEEK_CUR);
    if (before < 0) return Failure(ErrWrite, errno);
    if (WriteAll(fd_, array.Buffer(), array.Size())) return Ok;
    const int error = errno;
    // No partial array stays behind: the file keeps only what earlier writes put there whole.
    if (::ftruncate(fd_, before) == 0) ::lseek(fd_, before, SEEK_SET);
    return Failure(ErrWrite, error);
}

int TsFile::Close() {
    if (fd_ < 0) return Failure(ErrNotOpen, EBADF);
    const int fd = fd_;
    fd_ = -1;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error == 0 ? Ok : Failure(ErrFlush, error);
}

}  // namespace Tessivar
