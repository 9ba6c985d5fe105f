#include "platform/ts_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ts_byte_array.h"
#include "platform/ts_string.h"
#include "tests/support/sandbox.h"

namespace {

using Tessivar::TsByteArray;
using Tessivar::TsFile;
using Tessivar::TsString;
namespace fs = std::filesystem;

void Fill(TsByteArray& array, const std::string& text) {
    array.SetSize(static_cast<unsigned>(text.size()));
    std::memcpy(array.Buffer(), text.data(), text.size());
}

std::string Contents(const fs::path& file) {
    auto bytes = krsdrive::ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

unsigned Mode(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(TsStringTest, PlusJoinsWithoutChangingEitherSide) {
    const TsString prefix("dumpKRS_");
    const TsString suffix("Mirror.krs");
    EXPECT_STREQ((prefix + suffix).c_str(), "dumpKRS_Mirror.krs");
    EXPECT_STREQ(prefix.c_str(), "dumpKRS_");
    EXPECT_STREQ((TsString("") + suffix).c_str(), "Mirror.krs");
    EXPECT_STREQ(TsString(nullptr).c_str(), "");
}

TEST(TsByteArrayTest, SetSizeKeepsTheStartAndZeroesTheRest) {
    TsByteArray array;
    array.SetSize(4);
    std::memcpy(array.Buffer(), "abcd", 4);
    array.SetSize(8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(array.Buffer()), 8), std::string("abcd\0\0\0\0", 8));

    array.SetSize(1024 * 1024);
    array.SetSize(512);
    EXPECT_EQ(array.Size(), 512u);
    array.SetSize(0);
    EXPECT_EQ(array.Size(), 0u);
}

class TsFileTest : public ::testing::Test {
protected:
    fs::path Path(const char* name) const { return sandbox_.Dir() / name; }
    e2e::Sandbox sandbox_;
};

TEST_F(TsFileTest, CreateWriteTruncatesAnOlderLongerFileAndMakesItOwnerOnly) {
    const fs::path file = Path("dumpKRS_Mirror.krs");
    std::ofstream(file) << "an older, longer dump that must not survive";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);

    TsFile out;
    ASSERT_EQ(out.Open(TsString(file.c_str()), TsFile::ModeCreateWrite), TsFile::Ok);
    TsByteArray first, second;
    Fill(first, "new ");
    Fill(second, "dump");
    EXPECT_EQ(out.Write(first), TsFile::Ok);
    EXPECT_EQ(out.Write(second), TsFile::Ok);
    out.Close();

    EXPECT_EQ(Contents(file), "new dump");
    EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(TsFileTest, NewFileIsOwnerOnlyAndClosedByTheDestructor) {
    const fs::path file = Path("dumpKRS_DS.krs");
    {
        TsFile out;
        ASSERT_EQ(out.Open(TsString(file.c_str()), TsFile::ModeCreateWrite), TsFile::Ok);
        TsByteArray data;
        Fill(data, "DS");
        EXPECT_EQ(out.Write(data), TsFile::Ok);
    }
    EXPECT_EQ(Contents(file), "DS");
    EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(TsFileTest, OpenFailuresReturnTheirCodes) {
    fs::create_directory(Path("a folder"));
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string name;
        int mode;
        int expected;
    };
    const Case cases[] = {
        {"unknown mode", Path("x").string(), 3, TsFile::ErrBadMode},
        {"missing folder", Path("missing/x").string(), TsFile::ModeCreateWrite, TsFile::ErrOpen},
        {"a folder", Path("a folder").string(), TsFile::ModeCreateWrite, TsFile::ErrOpen},
        {"a FIFO, which must not hang", Path("fifo").string(), TsFile::ModeCreateWrite, TsFile::ErrOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TsFile file;
        EXPECT_EQ(file.Open(TsString(c.name.c_str()), static_cast<TsFile::OpenMode>(c.mode)), c.expected);
        TsByteArray data;
        Fill(data, "x");
        EXPECT_EQ(file.Write(data), TsFile::ErrNotOpen);
    }
    EXPECT_FALSE(fs::exists(Path("x")));
}

TEST_F(TsFileTest, OpenTwiceAndWriteAfterCloseAreRefused) {
    const TsString name(Path("f").c_str());
    TsFile file;
    ASSERT_EQ(file.Open(name, TsFile::ModeCreateWrite), TsFile::Ok);
    EXPECT_EQ(file.Open(name, TsFile::ModeCreateWrite), TsFile::ErrAlreadyOpen);
    file.Close();
    TsByteArray data;
    Fill(data, "late");
    EXPECT_EQ(file.Write(data), TsFile::ErrNotOpen);
    EXPECT_EQ(Contents(Path("f")), "");
}

// A file size limit makes the kernel accept only part of the array, then nothing: the file is cut
// back to the whole arrays written before, and the reason is kept for the caller's message.
TEST_F(TsFileTest, WriteThatDoesNotReachTheFileIsAnErrorAndLeavesNoPartOfIt) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    TsFile file;
    int opened = file.Open(TsString(Path("big").c_str()), TsFile::ModeCreateWrite);
    TsByteArray first, second;
    Fill(first, std::string(512, 'a'));
    second.SetSize(4096);
    int firstWritten = file.Write(first);
    int secondWritten = file.Write(second);
    const int error = file.LastError();
    const std::string reason = file.LastReason();
    int closed = file.Close();

    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(opened, TsFile::Ok);
    EXPECT_EQ(firstWritten, TsFile::Ok);
    EXPECT_EQ(secondWritten, TsFile::ErrWrite);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(reason, std::strerror(EFBIG));
    EXPECT_EQ(closed, TsFile::Ok);
    EXPECT_EQ(Contents(Path("big")), std::string(512, 'a'));
}

TEST_F(TsFileTest, CloseReportsWhetherTheFileWasOpen) {
    TsFile file;
    EXPECT_EQ(file.Close(), TsFile::ErrNotOpen);
    ASSERT_EQ(file.Open(TsString(Path("f").c_str()), TsFile::ModeCreateWrite), TsFile::Ok);
    EXPECT_EQ(file.Close(), TsFile::Ok);
    EXPECT_EQ(file.Close(), TsFile::ErrNotOpen);
}

}  // namespace
