/*
 * Opens a file for the tool to read, read-write where asked and allowed, and keeps the descriptor
 * only when it names a regular file. The open is non-blocking so that a FIFO cannot stall it; once
 * fstat has checked the file, blocking mode is restored for the reads. Each failure closes what
 * was opened and returns fd -1 with the errno and a text.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error_text.h"

namespace {

InputFile Failed(int fd, int error, std::string problem) {
    if (fd >= 0) ::close(fd);
    return {-1, error, 0, std::move(problem)};
}

// Takes errno at once, before anything else can change it.
InputFile SystemFailure(int fd, const char* what) {
    const int error = errno;
    return Failed(fd, error, SystemErrorText(what, error));
}

}  // namespace

InputFile OpenInputFile(const char* path, InputAccess access) {
    // O_NONBLOCK so that a FIFO put in place of the file cannot hang the tool.
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    int writeError = 0;
    if (access == InputAccess::kReadWriteIfAllowed) {
        fd = ::open(path, O_RDWR | kFlags);
        // Only errors that refuse writing fall back to read-only; any other error, such as a
        // missing file, fails at once.
        if (fd < 0 && errno != EACCES && errno != EROFS && errno != EISDIR && errno != ETXTBSY) {
            return SystemFailure(-1, "cannot be opened");
        }
        // writeError keeps the reason writing was refused, while the file still opens for reading.
        if (fd < 0) writeError = errno;
    }
    if (fd < 0) fd = ::open(path, O_RDONLY | kFlags);
    if (fd < 0) return SystemFailure(-1, "cannot be opened");
    struct stat info {};
    if (fstat(fd, &info) != 0) return SystemFailure(fd, "cannot be examined");
    if (!S_ISREG(info.st_mode)) return Failed(fd, ENOTSUP, "is not a regular file");
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return SystemFailure(fd, "cannot be examined");
    // size is st_size as it stood at open; later growth or shrinking of the file is not seen.
    return {fd, 0, static_cast<uint64_t>(info.st_size), {}, writeError};
}
