/*
 * Tests the log service's C entry points against a log file in a per-test sandbox, then read that
 * file back and split each line into its level and message. Every test opens the log with
 * TsLogInit, writes with TsLogAudit or TsLogHexdump and may close with TsLogTerm. The fixture's
 * TearDown closes whatever is still open. The checks cover level filtering, reopening, setting
 * aside a log others can read, unopenable paths, calls with no log open, long and multi-line
 * messages, and the hexdump layout.
 */
#include "platform/log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// One parsed log line: the number inside the brackets and all text after "] ".
struct Line {
    int level;
    std::string message;
};

class LogServiceTest : public ::testing::Test {
protected:
    // Closes any log a test left open, so the next test starts with none.
    void TearDown() override { TsLogTerm(); }

    std::string LogPath() const { return (sandbox_.Dir() / "CheckKRS.log").string(); }

    // A log that was never created reads as empty text.
    std::string Raw() const {
        std::ifstream in(LogPath());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Every line must carry the stamp and level; a line without them fails the test.
    std::vector<Line> Lines() const {
        std::vector<Line> lines;
        for (const std::string& text : e2e::SplitLines(Raw())) {
            std::optional<Line> line = Parse(text);
            // EXPECT rather than ASSERT, so every malformed line is reported and the well-formed
            // ones are still returned.
            EXPECT_TRUE(line.has_value()) << "malformed log line: " << text;
            if (line) lines.push_back(*line);
        }
        return lines;
    }

    // "YYYY-MM-DD HH:MM:SS.mmm [L] message"
    static std::optional<Line> Parse(const std::string& text) {
        // A 'd' must be a digit and every other character must match exactly; e.g. "2000-01-01
        // 00:00:00.000 [4] older" has 25 matching characters, level "4" at index 25, "] " at 26,
        // message "older".
        const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
        if (text.size() < shape.size()) return std::nullopt;
        for (size_t i = 0; i < shape.size(); ++i) {
            const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
            if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
        }
        size_t close = text.find("] ", shape.size());
        // close equal to shape.size() means an empty level, as in "[] text".
        if (close == std::string::npos || close == shape.size()) return std::nullopt;
        const std::string level = text.substr(shape.size(), close - shape.size());
        // Levels such as "-1" or "W" are rejected here, before stoi sees them.
        if (level.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return Line{std::stoi(level), text.substr(close + 2)};
    }

    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const Line& l : Lines()) messages.push_back(l.message);
        return messages;
    }

    e2e::Sandbox sandbox_;
};

TEST_F(LogServiceTest, KeepsMessagesAtOrBelowTheOpenLevel) {
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 5, 1, 0, nullptr), 0);
    // With the open level at 5, levels 2, 4 and 5 are kept and 6, 8 and 9 are dropped; the hexdump
    // at 8 is dropped too, leaving three lines.
    for (int level : {2, 4, 5, 6, 8, 9}) TsLogAudit(level, "at %d", level);
    TsLogHexdump(8, "x", 1);

    std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    const int expected[] = {2, 4, 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].level, expected[i]);
        EXPECT_EQ(lines[i].message, "at " + std::to_string(expected[i]));
    }
}

TEST_F(LogServiceTest, ReopeningAtAnotherLevelKeepsEarlierLines) {
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 5, 1, 0, nullptr), 0);
    TsLogAudit(4, "first run");
    TsLogAudit(8, "hidden");
    TsLogTerm();
    // The second open appends. "hidden" was dropped when it was written, so raising the level does
    // not bring it back.
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 8, 1, 0, nullptr), 0);
    TsLogAudit(8, "now shown");

    EXPECT_EQ(Messages(), (std::vector<std::string>{"first run", "now shown"}));
}

// A log that others could read or write may be open in their hands: it is kept as CheckKRS.log.1
// and a fresh owner-only log takes its name, so a descriptor opened before sees no new line.
TEST_F(LogServiceTest, ALogOthersCouldReadIsSetAsideAndAFreshOwnerOnlyOneStarts) {
    {
        // The earlier line has the log's own shape, so the set-aside copy can be compared byte for
        // byte.
        std::ofstream(LogPath()) << "2000-01-01 00:00:00.000 [4] older\n";
    }
    ASSERT_EQ(chmod(LogPath().c_str(), 0644), 0);
    // Opened before TsLogInit, this descriptor keeps the original file even after that file is
    // moved to ".1".
    const int reader = open(LogPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 8, 1, 0, nullptr), 0);
    TsLogAudit(8, "key material");

    struct stat st {};
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 4);
    // The notice is the fresh log's first line, at level 4.
    EXPECT_EQ(lines[0].message, LogPath() + " could be read or written by others: its earlier lines are kept in " +
                                    LogPath() + ".1, and this log starts afresh, readable by its owner only.");
    EXPECT_EQ(lines[1].message, "key material");
    std::string seen(4096, '\0');
    // A failed pread returns -1; clamping it to 0 keeps resize from receiving a huge size.
    seen.resize(static_cast<size_t>(std::max<ssize_t>(pread(reader, seen.data(), seen.size(), 0), 0)));
    close(reader);
    EXPECT_EQ(seen, "2000-01-01 00:00:00.000 [4] older\n");
    std::ifstream setAside(LogPath() + ".1");
    std::stringstream older;
    older << setAside.rdbuf();
    EXPECT_EQ(older.str(), seen);

    // The fresh log is the owner's alone: the next run appends to it.
    TsLogTerm();
    // The fresh log is already owner-only, so it is not set aside again and its count grows to
    // three lines.
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 5, 1, 0, nullptr), 0);
    TsLogAudit(4, "next run");
    EXPECT_EQ(Lines().size(), 3u);

    TsLogTerm();
    // A log created from nothing also gets mode 0600.
    fs::remove(LogPath());
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 5, 1, 0, nullptr), 0);
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogServiceTest, UnopenableLogFailsQuietlyAndStaysSilent) {
    struct Case {
        const char* what;
        fs::path (*prepare)(const fs::path& dir);  // gives the log's path
    };
    const Case cases[] = {
        {"a folder in the way",
         [](const fs::path& dir) {
             fs::create_directory(dir / "CheckKRS.log");
             return dir / "CheckKRS.log";
         }},
        {"a FIFO in the way",
         [](const fs::path& dir) {
             EXPECT_EQ(mkfifo((dir / "CheckKRS.log").c_str(), 0600), 0);
             return dir / "CheckKRS.log";
         }},
        {"a missing folder", [](const fs::path& dir) { return dir / "missing" / "CheckKRS.log"; }},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's description.
        SCOPED_TRACE(c.what);
        // A new sandbox per case, so no earlier case's folder or FIFO is in the way.
        e2e::Sandbox box;
        const fs::path log = c.prepare(box.Dir());

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Level 9 would keep every message, so any silence below comes from the failed open, not
        // from filtering.
        EXPECT_NE(TsLogInit(log.c_str(), 9, 1, 0, nullptr), 0);
        TsLogAudit(2, "lost");
        TsLogHexdump(2, "lost", 4);
        EXPECT_EQ(TsLogTerm(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Whichever kind of thing stood at the path, no regular file takes its place.
        EXPECT_FALSE(fs::is_regular_file(log));
    }
}

TEST_F(LogServiceTest, CallsWithoutAnOpenLogDoNothing) {
    TsLogTerm();
    TsLogAudit(2, "nowhere %d", 1);
    TsLogHexdump(2, "nowhere", 7);
    EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LogServiceTest, LongAndMultiLineMessagesArriveWhole) {
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 5, 1, 0, nullptr), 0);
    const std::string longText(10000, 'k');
    // The 10,000-byte argument must come back as one unclipped line.
    TsLogAudit(4, "<%s>", longText.c_str());
    // A banner-like text: each of its lines becomes a log line of its own; the final line feed
    // is the log's.
    TsLogAudit(4, "%s", "Title\nNotice\n\n");

    // Parse accepts an empty message, so the blank line in the banner appears as "".
    EXPECT_EQ(Messages(), (std::vector<std::string>{"<" + longText + ">", "Title", "Notice", ""}));
}

TEST_F(LogServiceTest, HexdumpGivesOneLinePerSixteenBytes) {
    ASSERT_EQ(TsLogInit(LogPath().c_str(), 8, 1, 0, nullptr), 0);
    // 19 bytes: the first 16 fill one line and the last 3 start the next.
    const unsigned char block[] = {'K', 'R', 'S', ' ', 'D', 'I', 'R', 0x00, 0x1F, 0x7E, 0x7F, 0x80,
                                   0xFF, 'a', 'b', 'c', 0x20, 0x41, 0x0A};
    TsLogHexdump(8, block, sizeof block);
    // A zero-length dump adds no line.
    TsLogHexdump(8, block, 0);

    std::vector<Line> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 8);
    // An eight-digit hex offset, the bytes in hex, then a text column where any byte outside 0x20
    // to 0x7E, including 0x7F and 0x80, shows as '.'.
    EXPECT_EQ(lines[0].message,
              "00000000  4B 52 53 20 44 49 52 00 1F 7E 7F 80 FF 61 62 63  |KRS DIR..~...abc|");
    // Offset 0x10; each of the 13 absent bytes is padded with three spaces so the text column
    // lines up with the full line above.
    EXPECT_EQ(lines[1].message, "00000010  20 41 0A" + std::string(13 * 3, ' ') + "  | A.|");
}

}  // namespace
