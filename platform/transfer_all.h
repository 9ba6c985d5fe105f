// The loop behind ReadAll and WriteAll: one transfer after another until every byte has moved.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// step(done, chunk) moves at most chunk bytes, starting done bytes into the transfer, and returns
// what read(2) or write(2) would. An interrupted step is repeated; a step that moves nothing ends
// the loop with errno EIO (the file ended, or the disk took nothing); any other failure keeps the
// system's errno.
template <typename Step>
bool TransferAll(uint64_t length, Step step) {
    // Keeps every single transfer well inside ssize_t.
    constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t left = length - done;
        const ssize_t moved = step(done, static_cast<size_t>(left < kMaxTransfer ? left : kMaxTransfer));
        if (moved < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (moved == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(moved);
    }
    return true;
}
