// What the check compares between a mirror entry and the SMBR entry of the same name.
#pragma once

#include <cstdint>

#include "krs/krs_entry.h"

// A directory mismatch: flags or size differ (secStart and bytes 24..31 never count).
constexpr bool DirectoryFieldsDiffer(uint8_t flagsA, uint32_t sizeA, uint8_t flagsB, uint32_t sizeB) {
    return flagsA != flagsB || sizeA != sizeB;
}

// Whether key-file data are compared: the SMBR entry alone decides, by its flags (0x84) and a
// non-zero size; a size past kLargestKeyFileSize is then refused rather than read.
constexpr bool HasKeyFileData(uint8_t smbrFlags, uint32_t smbrSize) {
    return FlagsKeyFile(smbrFlags) && smbrSize != 0;
}
