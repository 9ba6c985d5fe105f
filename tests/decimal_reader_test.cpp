// The command line's integer reader: decimal only, the whole text, saturating at 32 bits.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/decimal_reader.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct Case {
    std::string text;
    std::optional<int32_t> expected;
};

TEST(DecimalReader, ReadsTheWholeTextOrNothing) {
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"-1", -1},
        {"+42", 42},
        {"-0", 0},
        {"007", 7},  // leading zeros are decimal, not octal
        {" \t\n\v\f\r12", 12},
        {"  -3", -3},
        {"2147483647", kMax},
        {"-2147483648", kMin},
        // Beyond 32 bits: the nearest bound, whatever the length.
        {"2147483648", kMax},
        {"-2147483649", kMin},
        {"4294967296", kMax},
        {"99999999999999999999999999999999999999", kMax},
        {"-99999999999999999999999999999999999999", kMin},
        {"000000000000000000000000000000000000005", 5},
        // Anything else is refused.
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},
        {"5 ", std::nullopt},  // a trailing blank
        {"5\n", std::nullopt},
        {"abc", std::nullopt},
        {"1a", std::nullopt},
        {"0x1", std::nullopt},
        {"0X1F", std::nullopt},
        {"0o7", std::nullopt},
        {"0b1", std::nullopt},
        {"5KB", std::nullopt},
        {"1MB", std::nullopt},
        {"1GB", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1,000", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadDecimal(c.text), c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(DecimalReader, StopsAtTheViewsEnd) {
    // The view, not a terminating NUL, bounds the text.
    const std::string text = "12345";
    EXPECT_EQ(ReadDecimal(std::string_view(text).substr(0, 2)), 12);
    EXPECT_EQ(ReadDecimal(std::string_view("7\0" "8", 3)), std::nullopt);
}

}  // namespace
