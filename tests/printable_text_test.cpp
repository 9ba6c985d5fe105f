#include "platform/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, ControlCharactersBecomeVisibleAndOtherBytesStay) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, \"quoted\" \\ and blanks", "plain text, \"quoted\" \\ and blanks"},
        {"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
        {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes from 0x80 up are not control characters
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
