// Reading bytes whole: the counterpart of WriteAll, through the same loop.
#pragma once

#include <cstdint>

// Reads exactly length bytes at offset, resuming after interrupted and short reads. Meeting the
// end of the file first gives false with errno EIO (the file shrank while in use); any other
// failure gives false with the system's errno.
bool ReadAll(int fd, void* data, uint64_t length, uint64_t offset);
