#include "platform/image_drive/image_file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imagedrive {
namespace {

constexpr uint64_t kMaxTextFile = 1024 * 1024;
// Keeps every single transfer well inside ssize_t.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

}  // namespace

std::string SystemProblem(const char* what) { return std::string(what) + " (" + std::strerror(errno) + ")"; }

TextFileResult ReadSmallTextFile(const std::filesystem::path& file, std::string& text,
                                 std::string& problem) {
    // O_NONBLOCK so that a FIFO put in place of the file cannot hang the tool.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return TextFileResult::Missing;
        problem = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return TextFileResult::Failed;
    }
    struct stat info {};
    TextFileResult result = TextFileResult::Failed;
    if (fstat(fd, &info) != 0) {
        problem = std::string("cannot be examined (") + std::strerror(errno) + ")";
    } else if (!S_ISREG(info.st_mode)) {
        problem = "is not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > kMaxTextFile) {
        problem = "is larger than 1 MiB";
    } else {
        text.assign(static_cast<size_t>(info.st_size), '\0');
        if (ReadFully(fd, text.data(), text.size(), 0)) {
            result = TextFileResult::Ok;
        } else {
            problem = std::string("cannot be read (") + std::strerror(errno) + ")";
        }
    }
    close(fd);
    return result;
}

bool ReadFully(int fd, void* buffer, uint64_t length, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(length < kMaxTransfer ? length : kMaxTransfer);
        const ssize_t done = pread(fd, bytes, chunk, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done == 0) {
            errno = EIO;  // the file ended early (it shrank while in use)
            return false;
        }
        bytes += done;
        length -= static_cast<uint64_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

bool WriteFully(int fd, const void* buffer, uint64_t length, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(length < kMaxTransfer ? length : kMaxTransfer);
        const ssize_t done = pwrite(fd, bytes, chunk, static_cast<off_t>(offset));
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
        offset += static_cast<uint64_t>(done);
    }
    return true;
}

bool SectorsFit(uint64_t fileSize, uint64_t sector, uint64_t count) {
    // A trailing partial sector cannot be addressed: a transfer of it would reach past the end.
    const uint64_t sectorsInFile = fileSize / 512;
    return count <= sectorsInFile && sector <= sectorsInFile - count;
}

}  // namespace imagedrive
