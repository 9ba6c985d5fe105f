/*
 * Tests that JoinCommandLine joins words with blanks, quoting any word that is empty or holds
 * blanks, tabs or quotes, and that GetCommandLineA returns this process's own arguments joined
 * that way.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLineTest, JoinsAndQuotesWords) {
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    // Inside quotes, a quote becomes \" and the backslashes before it double, as do trailing
    // backslashes before the closing quote: R"(C:\my dir\)" becomes "C:\my dir\\".
    const Case cases[] = {
        {{}, ""},
        {{"CheckKRS"}, "CheckKRS"},
        {{"./CheckKRS", "--sync=1", "-vv"}, "./CheckKRS --sync=1 -vv"},
        {{"CheckKRS", ""}, R"(CheckKRS "")"},
        {{"my dir/CheckKRS", "-v"}, R"("my dir/CheckKRS" -v)"},
        {{"a\tb"}, "\"a\tb\""},
        {{R"(say "hi")"}, R"("say \"hi\"")"},
        // Backslashes stand for themselves unless a quote follows them.
        {{R"(C:\dir\x)"}, R"(C:\dir\x)"},
        {{R"(a\"b)"}, R"("a\\\"b")"},
        {{R"(C:\my dir\)"}, R"("C:\my dir\\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JoinCommandLine(c.words), c.line);
    }
}

TEST(CommandLineTest, ProcessCommandLineIsItsArgumentsJoined) {
    const char* line = GetCommandLineA();
    EXPECT_EQ(line, JoinCommandLine(testing::internal::GetArgvs()));
    // EXPECT_EQ on two const char* compares pointers, so each call must return the same buffer.
    EXPECT_EQ(line, GetCommandLineA());  // the same text, kept for the whole run
}

}  // namespace
