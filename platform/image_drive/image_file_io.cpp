#include "platform/image_drive/image_file_io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/input_file.h"

namespace imagedrive {
namespace {

constexpr uint64_t kMaxTextFile = 1024 * 1024;
// Keeps every single transfer well inside ssize_t.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

}  // namespace

std::string SystemProblem(const char* what) { return std::string(what) + " (" + std::strerror(errno) + ")"; }

TextFileResult ReadSmallTextFile(const std::filesystem::path& file, std::string& text,
                                 std::string& problem) {
    InputFile input = OpenInputFile(file.c_str(), InputAccess::kReadOnly);
    if (input.fd < 0) {
        if (input.error == ENOENT) return TextFileResult::Missing;
        problem = std::move(input.problem);
        return TextFileResult::Failed;
    }
    TextFileResult result = TextFileResult::Failed;
    if (input.size > kMaxTextFile) {
        problem = "is larger than 1 MiB";
    } else {
        text.assign(static_cast<size_t>(input.size), '\0');
        if (ReadFully(input.fd, text.data(), text.size(), 0)) {
            result = TextFileResult::Ok;
        } else {
            problem = std::string("cannot be read (") + std::strerror(errno) + ")";
        }
    }
    close(input.fd);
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

bool SectorsFit(uint64_t fileSize, uint64_t sector, uint64_t count) {
    // A trailing partial sector cannot be addressed: a transfer of it would reach past the end.
    const uint64_t sectorsInFile = fileSize / 512;
    return count <= sectorsInFile && sector <= sectorsInFile - count;
}

}  // namespace imagedrive
