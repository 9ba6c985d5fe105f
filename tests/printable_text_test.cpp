#include "platform/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, BytesOutsidePrintableAsciiBecomeVisibleAndOtherBytesStay) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, \"quoted\" \\ and blanks", "plain text, \"quoted\" \\ and blanks"},
        {"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
        {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {" ~", " ~"},  // the ends of the printable range stay
        // UTF-8 too: a C1 control (U+009B, CSI, then "2J" clears a terminal) and an accented letter.
        {"\xc2\x9b" "2J caf\xc3\xa9", "\\xc2\\x9b" "2J caf\\xc3\\xa9"},
        {"\x80\xff", "\\x80\\xff"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
