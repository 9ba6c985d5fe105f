/*
 * Fills position by position; with seed 0, byte 513 is (7·513 + 1) mod 256 = 8.
 */
#include "tests/support/pattern.h"

namespace e2e {

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return bytes;
}

}  // namespace e2e
