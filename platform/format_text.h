// printf-style text into a std::string, and numbers in hex, for messages built in pieces.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// The whole text, however long; no truncation at a fixed buffer.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same from a va_list (which it leaves to the caller to end); false, with text empty, when
// the format cannot be used.
bool FormatTextV(std::string& text, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// value in lower-case hex digits, without a prefix ("1f").
std::string HexText(uint64_t value);
// bytes as two lower-case hex digits each, nothing between them.
std::string HexBytes(const uint8_t* bytes, size_t length);
