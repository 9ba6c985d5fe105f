/*
 * Prints a header, then gathers up to 16 bytes at a time into a hex column and a character column
 * and prints each full or final partial line with its first byte's address.
 */
#include "diag/console_hex_dump.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kBytesPerLine = 16;

// Control bytes and 0x7E and above print as a dot.
char PrintableOrDot(uint8_t byte) { return (byte >= 0x20 && byte <= 0x7D) ? static_cast<char>(byte) : '.'; }

void PrintLine(uintptr_t address, const char* hexText, const char* charText) {
    // A short last line's hex column is padded to 48 characters, so its character column lines up
    // with full lines.
    std::printf("                               %08llX %-48s %s\n", static_cast<unsigned long long>(address),
                hexText, charText);
}

}  // namespace

void ConsoleHexDump(const void* data, int32_t length) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(data);
    std::printf("Dumping address 0x%08X, len=%d=0x%x \n", static_cast<unsigned>(base & 0xFFFFFFFFu), length,
                static_cast<unsigned>(length));
    // A null pointer still gets the header.
    if (data == nullptr) return;

    const auto* bytes = static_cast<const uint8_t*>(data);
    // 3 characters per byte in hex, 1 in text, plus each terminator.
    char hexText[kBytesPerLine * 3 + 1];
    char charText[kBytesPerLine + 1];
    std::memset(hexText, 0, sizeof hexText);
    std::memset(charText, 0, sizeof charText);
    int inLine = 0;
    uintptr_t lineAddress = base;

    for (int32_t i = 0; i < length; ++i) {
        if (inLine == 0) lineAddress = base + static_cast<uintptr_t>(i);
        // The size of 4 leaves room for the terminator; the next byte's text overwrites it, so the
        // column stays terminated.
        std::snprintf(hexText + inLine * 3, 4, "%02X ", bytes[i]);
        charText[inLine] = PrintableOrDot(bytes[i]);
        if (++inLine == kBytesPerLine) {
            PrintLine(lineAddress, hexText, charText);
            std::memset(hexText, 0, sizeof hexText);
            std::memset(charText, 0, sizeof charText);
            inLine = 0;
        }
    }
    if (inLine != 0) PrintLine(lineAddress, hexText, charText);
}
