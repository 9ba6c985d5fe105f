// printf-style text into a std::string, and numbers in hex, for messages built in pieces.
#pragma once

#include <cstdint>
#include <string>

// The whole text, however long; no truncation at a fixed buffer.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// value in lower-case hex digits, without a prefix ("1f").
std::string HexText(uint64_t value);
// bytes as two lower-case hex digits each, nothing between them.
std::string HexBytes(const uint8_t* bytes, size_t length);
