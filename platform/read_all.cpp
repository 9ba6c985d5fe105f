/*
 * Reads whole byte ranges: pread at offset plus bytes done, inside TransferAll's resuming loop.
 */
#include "platform/read_all.h"

#include <unistd.h>

#include "platform/transfer_all.h"

bool ReadAll(int fd, void* data, uint64_t length, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(data);
    return TransferAll(length, [&](uint64_t done, size_t chunk) {
        return ::pread(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
    });
}
