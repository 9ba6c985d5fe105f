#include "platform/read_all.h"

#include <unistd.h>

#include <cerrno>

namespace {

// Keeps every single transfer well inside ssize_t.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

}  // namespace

bool ReadAll(int fd, void* data, uint64_t length, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(length < kMaxTransfer ? length : kMaxTransfer);
        const ssize_t done = pread(fd, bytes, chunk, static_cast<off_t>(offset));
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
