/*
 * Serves the product's file calls over ReplacementFile: Open creates the replacement, Write
 * appends each array whole, and Close flushes it and renames it into place. Each failure stores
 * its errno and reason through Failure and returns a result code.
 */
#include "platform/ts_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Tessivar {

int TsFile::Failure(int result, int error) { return Failure(result, error, std::strerror(error)); }

int TsFile::Failure(int result, int error, std::string reason) {
    lastError_ = error;
    lastReason_ = std::move(reason);
    return result;
}

int TsFile::Open(const TsString& name, OpenMode mode) {
    if (mode != ModeCreateWrite) return Failure(ErrBadMode, EINVAL);
    // Refused before Create, so a file still open is never replaced by a second one.
    if (file_.IsOpen()) return Failure(ErrAlreadyOpen, EBUSY);
    if (!file_.Create(name.c_str())) return Failure(ErrOpen, file_.Error(), file_.Reason());
    return Ok;
}

int TsFile::Write(const TsByteArray& array) {
    if (!file_.IsOpen()) return Failure(ErrNotOpen, EBADF);
    const int fd = file_.Fd();
    // The length before this write, kept so that a failed write can be cut back to it.
    const off_t before = ::lseek(fd, 0, SEEK_CUR);
    if (before < 0) return Failure(ErrWrite, errno);
    if (WriteAll(fd, array.Buffer(), array.Size())) return Ok;
    const int error = errno;
    // No partial array stays behind: the file keeps only what earlier writes put there whole.
    if (::ftruncate(fd, before) == 0) ::lseek(fd, before, SEEK_SET);
    return Failure(ErrWrite, error);
}

int TsFile::Close() {
    if (!file_.IsOpen()) return Failure(ErrNotOpen, EBADF);
    return file_.Finish(true) ? Ok : Failure(ErrFlush, file_.Error(), file_.Reason());
}

}  // namespace Tessivar
