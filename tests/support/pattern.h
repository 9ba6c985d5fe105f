// Test bytes that follow their position, so a byte read from or written to the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2e {

// seed + 7 per byte, and one more per 512-byte sector, so no two sectors of a pattern are alike.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed);

}  // namespace e2e
