// File helpers of the image drive: bounded text files, and
// the sector range test that keeps every transfer inside its image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace imagedrive {

enum class TextFileResult { Ok, Missing, Failed };

// Reads a regular file of at most 1 MiB whole. Missing: the file does not exist. Failed: problem
// says what is wrong (not a regular file, too large, an error of the system).
TextFileResult ReadSmallTextFile(const std::filesystem::path& file, std::string& text,
                                 std::string& problem);

// Whether count 512-byte sectors from sector lie inside a file of fileSize bytes; safe for any
// 64-bit sector and count (no product is formed that could wrap).
bool SectorsFit(uint64_t fileSize, uint64_t sector, uint64_t count);

}  // namespace imagedrive
