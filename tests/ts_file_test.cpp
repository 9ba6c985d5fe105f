/*
 * Tests the string, byte-array and file types that the dump tool writes its key dumps with. TsFile
 * in ModeCreateWrite writes into an owner-only file at the name plus ".part". Only Close, or the
 * destructor, moves that file onto the real name, so readers of the earlier file keep its old
 * bytes. Open first looks at whatever stands at the ".part" name: it clears a plain leftover and
 * refuses anything else, keeping a reason for LastReason. Failures come back as TsFile codes
 * rather than exceptions, and each TsFileTest works inside its own sandbox folder.
 */
#include "platform/ts_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// SetSize comes first so that Buffer holds exactly text.size() bytes; no terminating zero is
// copied.
void Fill(TsByteArray& array, const std::string& text) {
    array.SetSize(static_cast<unsigned>(text.size()));
    std::memcpy(array.Buffer(), text.data(), text.size());
}

// ReadFileBytes gives an empty vector when the file cannot be opened or read whole, so a missing
// file compares equal to "".
std::string Contents(const fs::path& file) {
    auto bytes = krsdrive::ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

// Keeps only the permission bits. A failed stat is a test failure, and the zeroed st then gives 0.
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
    // A null pointer is taken as an empty string.
    EXPECT_STREQ(TsString(nullptr).c_str(), "");
}

TEST(TsByteArrayTest, SetSizeKeepsTheStartAndZeroesTheRest) {
    TsByteArray array;
    array.SetSize(4);
    std::memcpy(array.Buffer(), "abcd", 4);
    array.SetSize(8);
    // Growing from 4 to 8 bytes keeps "abcd" and zeroes bytes 4 to 7.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(array.Buffer()), 8), std::string("abcd\0\0\0\0", 8));

    // Page-aligned at every size: the dump's transfers to and from files are fastest so.
    array.SetSize(1024 * 1024);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.Buffer()) % 4096, 0u);
    // Alignment is checked again after shrinking from 1 MiB to 512, so a smaller size must not
    // give up page alignment.
    array.SetSize(512);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.Buffer()) % 4096, 0u);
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
    // The older file is longer than "new dump" and has mode 0644, so a leftover tail or a kept
    // mode would both show.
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
    // The result is 0600 although the earlier file was 0644, which shows the file is made anew
    // rather than reopened.
    EXPECT_EQ(Mode(file), 0600u);
}

// Until Close the bytes go to a file of their own beside the name: the earlier file stays whole
// under its name, and a descriptor opened on it before never sees a new byte, also after Close.
TEST_F(TsFileTest, TheNewFileTakesTheNameOnlyWhenClosedAndNoEarlierDescriptorSeesIt) {
    const fs::path file = Path("dumpKRS_SMBR.krs");
    const fs::path part = Path("dumpKRS_SMBR.krs.part");
    std::ofstream(file) << "earlier dump";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // This descriptor is opened before TsFile::Open, so it stays on the earlier file's contents
    // when the new file takes the name.
    const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    TsFile out;
    ASSERT_EQ(out.Open(TsString(file.c_str()), TsFile::ModeCreateWrite), TsFile::Ok);
    TsByteArray data;
    Fill(data, "key material");
    ASSERT_EQ(out.Write(data), TsFile::Ok);
    // Before Close only the ".part" file has the new bytes; the name still shows the earlier dump.
    EXPECT_EQ(Contents(file), "earlier dump");
    EXPECT_EQ(Contents(part), "key material");
    EXPECT_EQ(Mode(part), 0600u);
    ASSERT_EQ(out.Close(), TsFile::Ok);

    EXPECT_EQ(Contents(file), "key material");
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_FALSE(fs::exists(part));
    char seen[64];
    const ssize_t length = pread(reader, seen, sizeof seen, 0);
    close(reader);
    // The length is clamped at 0 so that a failed pread (-1) cannot reach the string constructor
    // as a size.
    EXPECT_EQ(std::string(seen, static_cast<size_t>(std::max<ssize_t>(length, 0))), "earlier dump");
}

// What stands at the ".part" name when a file is opened: a leftover of a killed run is cleared; a
// file that a live run is writing, and anything that is not the user's own regular file, refuse
// the open and stay as they were.
TEST_F(TsFileTest, ALeftoverPartFileIsClearedAndAnythingElseThereRefusesTheOpen) {
    // make builds what stands at the ".part" name; a null reason means the open must succeed.
    struct Case {
        const char* what;
        void (*make)(const fs::path& part);
        const char* reason;  // nullptr: opened
    };
    const Case cases[] = {
        {"left by a killed run", [](const fs::path& part) { std::ofstream(part) << "stale key material"; }, nullptr},
        {"a symbolic link", [](const fs::path& part) { fs::create_symlink("elsewhere", part); },
         "dumpKRS_DS.krs.part is in the way"},
        {"a folder", [](const fs::path& part) { fs::create_directory(part); }, "dumpKRS_DS.krs.part is in the way"},
        {"another user's file",
         [](const fs::path& part) {
             std::ofstream(part) << "theirs";
             if (chown(part.c_str(), 65534, 65534) != 0) fs::remove(part);
         },
         "dumpKRS_DS.krs.part is in the way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Sandbox box;
        const fs::path file = box.Dir() / "dumpKRS_DS.krs";
        const fs::path part = box.Dir() / "dumpKRS_DS.krs.part";
        std::ofstream(file) << "earlier dump";
        c.make(part);
        // symlink_status does not follow links, so the dangling link to "elsewhere" still counts
        // as present. GTEST_SKIP ends the whole test, not only this case.
        if (c.reason != nullptr && !fs::exists(fs::symlink_status(part))) GTEST_SKIP() << "cannot give a file away here";
        // The type is recorded without following links, to show that a refused open leaves the
        // thing as it was.
        const auto before = fs::symlink_status(part).type();

        TsFile out;
        const int opened = out.Open(TsString(file.c_str()), TsFile::ModeCreateWrite);
        if (c.reason == nullptr) {
            EXPECT_EQ(opened, TsFile::Ok);
            EXPECT_EQ(out.Close(), TsFile::Ok);
            // The leftover is cleared and nothing is written, so after Close the name holds an
            // empty file.
            EXPECT_EQ(Contents(file), "");
            EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        } else {
            EXPECT_EQ(opened, TsFile::ErrOpen);
            EXPECT_EQ(out.LastReason(), c.reason);
            EXPECT_EQ(fs::symlink_status(part).type(), before);
            EXPECT_EQ(Contents(file), "earlier dump");
        }
    }
}

TEST_F(TsFileTest, AFileBeingWrittenByAnotherRunIsNotTakenForALeftover) {
    const TsString name(Path("dumpKRS_Mirror.krs").c_str());
    TsFile first, second;
    ASSERT_EQ(first.Open(name, TsFile::ModeCreateWrite), TsFile::Ok);
    TsByteArray data;
    Fill(data, "first");
    ASSERT_EQ(first.Write(data), TsFile::Ok);

    // first still has its ".part" file open for writing, so second must not clear it as a
    // leftover, and first's Close still succeeds afterwards.
    EXPECT_EQ(second.Open(name, TsFile::ModeCreateWrite), TsFile::ErrOpen);
    EXPECT_EQ(second.LastReason(), "dumpKRS_Mirror.krs.part is being written by another run");
    EXPECT_EQ(first.Close(), TsFile::Ok);
    EXPECT_EQ(Contents(Path("dumpKRS_Mirror.krs")), "first");
}

TEST_F(TsFileTest, NewFileIsOwnerOnlyAndClosedByTheDestructor) {
    const fs::path file = Path("dumpKRS_DS.krs");
    {
        TsFile out;
        ASSERT_EQ(out.Open(TsString(file.c_str()), TsFile::ModeCreateWrite), TsFile::Ok);
        TsByteArray data;
        Fill(data, "DS");
        // There is no Close; leaving the block runs the destructor, which moves the ".part" file
        // onto the name.
        EXPECT_EQ(out.Write(data), TsFile::Ok);
    }
    EXPECT_EQ(Contents(file), "DS");
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_FALSE(fs::exists(Path("dumpKRS_DS.krs.part")));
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
        // Write after any failed Open answers ErrNotOpen.
        EXPECT_EQ(file.Write(data), TsFile::ErrNotOpen);
    }
    // Even the failed opens leave neither the name nor a ".part" file behind.
    EXPECT_FALSE(fs::exists(Path("x")));
    EXPECT_FALSE(fs::exists(Path("x.part")));
}

TEST_F(TsFileTest, OpenTwiceAndWriteAfterCloseAreRefused) {
    const TsString name(Path("f").c_str());
    TsFile file;
    ASSERT_EQ(file.Open(name, TsFile::ModeCreateWrite), TsFile::Ok);
    // A second Open on an open file is refused, and the first stays open, so Close still produces
    // the empty "f".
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
    // With SIGXFSZ ignored, crossing the size limit makes the write fail with EFBIG instead of
    // killing the test process.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // With a 1000-byte limit, the first 512 bytes fit. The 4096-byte array would end at 4608, so
    // the kernel takes 488 bytes and then nothing.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    TsFile file;
    int opened = file.Open(TsString(Path("big").c_str()), TsFile::ModeCreateWrite);
    TsByteArray first, second;
    Fill(first, std::string(512, 'a'));
    second.SetSize(4096);
    int firstWritten = file.Write(first);
    int secondWritten = file.Write(second);
    // Error and reason are read before Close.
    const int error = file.LastError();
    const std::string reason = file.LastReason();
    int closed = file.Close();

    // The limit and the handler are restored before any check, so the tests that follow run
    // without them.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(opened, TsFile::Ok);
    EXPECT_EQ(firstWritten, TsFile::Ok);
    EXPECT_EQ(secondWritten, TsFile::ErrWrite);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(reason, std::strerror(EFBIG));
    EXPECT_EQ(closed, TsFile::Ok);
    // Only the first array's 512 bytes remain; the 488 bytes that reached the file from the second
    // array are cut off.
    EXPECT_EQ(Contents(Path("big")), std::string(512, 'a'));
}

TEST_F(TsFileTest, CloseReportsWhetherTheFileWasOpen) {
    TsFile file;
    // Close on a file never opened, and a second Close, both answer ErrNotOpen.
    EXPECT_EQ(file.Close(), TsFile::ErrNotOpen);
    ASSERT_EQ(file.Open(TsString(Path("f").c_str()), TsFile::ModeCreateWrite), TsFile::Ok);
    EXPECT_EQ(file.Close(), TsFile::Ok);
    EXPECT_EQ(file.Close(), TsFile::ErrNotOpen);
}

}  // namespace
