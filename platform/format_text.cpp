/*
 * Formats printf-style text into a std::string. It tries a 256-byte stack buffer first and formats
 * a second time only when the text is longer. It also has two hex helpers.
 */
#include "platform/format_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

bool FormatTextV(std::string& text, const char* format, va_list args) {
    va_list again;
    // A va_list can be used only once, so a copy is kept for the second pass.
    va_copy(again, args);
    char small[256];
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    text.clear();
    if (needed < 0) {
        va_end(again);
        return false;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<size_t>(needed));
    } else {
        // One extra byte holds the terminating zero that vsnprintf writes; the resize after the
        // call drops it.
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(again);
    return true;
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text;
    FormatTextV(text, format, args);
    va_end(args);
    return text;
}

std::string HexText(uint64_t value) { return FormatText("%" PRIx64, value); }

std::string HexBytes(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}
