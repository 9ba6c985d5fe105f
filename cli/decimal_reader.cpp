/*
 * Parses a signed decimal by hand: leading space, one optional sign, then digits that must run to
 * the end of the text. While reading, the magnitude is clamped at 2^31.
 */
#include "cli/decimal_reader.h"

#include <cctype>
#include <limits>

std::optional<int32_t> ReadDecimal(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;

    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }

    // The magnitude stops growing one past the largest bound, so any number of digits is safe.
    constexpr int64_t kCeiling = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    const size_t firstDigit = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > kCeiling) magnitude = kCeiling;
        ++at;
    }
    // No digits at all ("" or "-") gives nothing, and so does trailing text such as "12a" or "12
    // ".
    if (at == firstDigit || at != text.size()) return std::nullopt;

    // For example, "-99999999999" clamps to 2^31 and gives INT32_MIN, while "2147483648" reaches
    // the ceiling and gives INT32_MAX.
    if (negative) return static_cast<int32_t>(-magnitude);  // -2^31 at most: fits
    if (magnitude >= kCeiling) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(magnitude);
}
