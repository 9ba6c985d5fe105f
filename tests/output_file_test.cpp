// The files the tool writes, a dump file and the log, are never written through a link or into a
// file that is not the user's own: whatever stands in their place keeps its bytes, mode and owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

// Everything about a path that the tool must leave alone: kind, mode, owner, link count, and
// the bytes of a regular file or the target of a symbolic link.
std::string Snapshot(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return "missing";
    char head[128];
    std::snprintf(head, sizeof head, "type %o mode %o owner %u:%u links %u ", info.st_mode & S_IFMT,
                  info.st_mode & 07777, info.st_uid, info.st_gid, static_cast<unsigned>(info.st_nlink));
    std::string text = head;
    if (S_ISLNK(info.st_mode)) {
        text += "-> " + fs::read_symlink(path).string();
    } else if (S_ISREG(info.st_mode)) {
        const std::vector<uint8_t> bytes = krsdrive::ReadFileBytes(path);
        text += "bytes " + std::string(bytes.begin(), bytes.end());
    }
    return text;
}

void WriteVictim(const fs::path& file, mode_t mode) {
    std::ofstream(file) << "another file's bytes\n";
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
}

// What stands where the tool wants to write: made at trap, with whatever else it involves in dir.
struct TrapCase {
    const char* label;
    const char* reason;  // as the dump's log line gives it
    // Makes the trap; returns the paths that must stay as they are (the trap included), or an
    // empty list when this machine cannot make the case.
    std::vector<fs::path> (*make)(const fs::path& dir, const fs::path& trap);
};

void PrintTo(const TrapCase& c, std::ostream* os) { *os << c.label; }

const TrapCase kTraps[] = {
    {"SymlinkToAnotherFile", "Is a symbolic link",
     [](const fs::path& dir, const fs::path& trap) {
         WriteVictim(dir / "victim", 0644);
         fs::create_symlink(dir / "victim", trap);
         return std::vector<fs::path>{trap, dir / "victim"};
     }},
    // Nothing may be created where the link points.
    {"DanglingSymlink", "Is a symbolic link",
     [](const fs::path& dir, const fs::path& trap) {
         fs::create_symlink(dir / "elsewhere", trap);
         return std::vector<fs::path>{trap, dir / "elsewhere"};
     }},
    {"HardLinkToAnotherFile", "Has more than one link",
     [](const fs::path& dir, const fs::path& trap) {
         WriteVictim(dir / "victim", 0644);
         fs::create_hard_link(dir / "victim", trap);
         return std::vector<fs::path>{trap, dir / "victim"};
     }},
    // Written into, it would stay the other user's and readable by all.
    {"AnotherUsersFileReadableByAll", "Owned by another user",
     [](const fs::path&, const fs::path& trap) {
         WriteVictim(trap, 0666);
         if (geteuid() == kOtherUser || chown(trap.c_str(), kOtherUser, kOtherUser) != 0) {
             return std::vector<fs::path>{};
         }
         return std::vector<fs::path>{trap};
     }},
    {"Fifo", "Not a regular file",
     [](const fs::path&, const fs::path& trap) {
         EXPECT_EQ(mkfifo(trap.c_str(), 0644), 0);
         return std::vector<fs::path>{trap};
     }},
    {"Directory", "Is a directory",
     [](const fs::path&, const fs::path& trap) {
         fs::create_directory(trap);
         return std::vector<fs::path>{trap};
     }},
};

std::string CaseName(const ::testing::TestParamInfo<TrapCase>& info) { return info.param.label; }

struct Guarded {
    std::vector<fs::path> paths;
    std::vector<std::string> before;

    void ExpectUnchanged() const {
        for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(Snapshot(paths[i]), before[i]) << paths[i];
    }
};

// Sets the trap in the sandbox; false when the case cannot be made here.
bool SetTrap(const TrapCase& c, const e2e::Sandbox& box, const char* name, Guarded& guarded) {
    guarded.paths = c.make(box.Dir(), box.Dir() / name);
    for (const fs::path& path : guarded.paths) guarded.before.push_back(Snapshot(path));
    return !guarded.paths.empty();
}

class DumpFileTrapTest : public ::testing::TestWithParam<TrapCase> {};

// The refused file fails the dump like any file that cannot be created: one level-2 line with the
// reason, no collect line, an error status; the other two files are still made.
TEST_P(DumpFileTrapTest, IsRefusedAndLeftAsItWas) {
    const TrapCase& c = GetParam();
    e2e::Sandbox box;
    box.WriteDrive(krsdrive::DemoDrive());
    Guarded guarded;
    if (!SetTrap(c, box, "dumpKRS_Mirror.krs", guarded)) GTEST_SKIP() << "cannot give a file to another user here";

    const e2e::RunResult run = box.Run({"--dumpKRS"});

    EXPECT_EQ(run.OutLines(), std::vector<std::string>{"Exit error status: 0xF003"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(box.LogMessages(2), std::vector<std::string>{"TsFile::Open(dumpKRS_Mirror.krs) failed with status "
                                                           "0xf003 (" + std::string(c.reason) + ")."});
    guarded.ExpectUnchanged();
    EXPECT_FALSE(fs::exists(box.Dir() / "dumpKRS_Mirror.krs.part"));
    EXPECT_FALSE(box.ReadFile("dumpKRS_SMBR.krs").empty());
    EXPECT_EQ(box.ReadFile("dumpKRS_DS.krs").size(), 0x100000u);
}

INSTANTIATE_TEST_SUITE_P(Traps, DumpFileTrapTest, ::testing::ValuesIn(kTraps), CaseName);

class LogTrapTest : public ::testing::TestWithParam<TrapCase> {};

// A refused log is skipped quietly: the run, at the log level that records key material, goes on
// and ends as it would with a log.
TEST_P(LogTrapTest, IsSkippedAndLeftAsItWas) {
    const TrapCase& c = GetParam();
    e2e::Sandbox box;
    box.WriteDrive(krsdrive::DemoDrive());
    Guarded guarded;
    if (!SetTrap(c, box, "CheckKRS.log", guarded)) GTEST_SKIP() << "cannot give a file to another user here";

    const e2e::RunResult run = box.Run({"-vvvv", "--dumpKRS"});

    EXPECT_EQ(run.OutLines(), (std::vector<std::string>{"Please collect dump file with extension of .krs!",
                                                        "Exit with no error!"}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    guarded.ExpectUnchanged();
    EXPECT_EQ(box.ReadFile("dumpKRS_DS.krs").size(), 0x100000u);
}

INSTANTIATE_TEST_SUITE_P(Traps, LogTrapTest, ::testing::ValuesIn(kTraps), CaseName);

class OutputFileTest : public ::testing::Test {
protected:
    fs::path Path(const char* name) const { return sandbox_.Dir() / name; }
    e2e::Sandbox sandbox_;
};

std::string Contents(const fs::path& file) {
    const std::vector<uint8_t> bytes = krsdrive::ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

// The user's own file with one link is appended to and made owner-only, unless others may read or
// write it and it may be set aside: then it moves to ".1", which it replaces, and a fresh file
// takes its name.
TEST_F(OutputFileTest, OwnFileIsAppendedToOrSetAside) {
    struct Case {
        const char* what;
        OutputStart start;
        mode_t mode;
        bool earlierSetAside;  // a ".1" file of the user's own is there already
        bool setAside;
    };
    const Case cases[] = {
        {"appended, others may read", OutputStart::kAppend, 0664, false, false},
        {"owner only", OutputStart::kAppendUnlessShared, 0600, false, false},
        {"owner only, executable", OutputStart::kAppendUnlessShared, 0711, false, false},
        {"group may read", OutputStart::kAppendUnlessShared, 0640, false, true},
        {"others may write", OutputStart::kAppendUnlessShared, 0602, false, true},
        {"an earlier .1 is replaced", OutputStart::kAppendUnlessShared, 0644, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Sandbox box;
        const fs::path file = box.Dir() / "own";
        const fs::path old = box.Dir() / "own.1";
        WriteVictim(file, c.mode);
        if (c.earlierSetAside) std::ofstream(old) << "oldest\n";
        // Someone who opened the file before: must not see the new bytes when it was set aside.
        const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);

        const OutputFile out = OpenOutputFile(file.c_str(), c.start);
        ASSERT_GE(out.fd, 0) << out.reason;
        EXPECT_EQ(out.setAside, c.setAside);
        EXPECT_TRUE(WriteAll(out.fd, "new\n", 4));
        close(out.fd);

        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_nlink, 1u);
        char seen[256];
        const ssize_t read = pread(reader, seen, sizeof seen, 0);
        close(reader);
        if (c.setAside) {
            EXPECT_EQ(Contents(file), "new\n");
            EXPECT_EQ(Contents(old), "another file's bytes\n");
            EXPECT_EQ(std::string(seen, static_cast<size_t>(std::max<ssize_t>(read, 0))), "another file's bytes\n");
        } else {
            EXPECT_EQ(Contents(file), "another file's bytes\nnew\n");
            EXPECT_FALSE(fs::exists(old));
        }
    }
}

TEST_F(OutputFileTest, RefusalsCarryTheirErrno) {
    struct Case {
        const char* name;
        int error;
    };
    // "reader": a FIFO that someone holds open for reading, so that opening it for writing
    // succeeds and only its kind tells it apart.
    const Case cases[] = {{"link", ELOOP}, {"hard", EMLINK}, {"fifo", ENXIO}, {"reader", ENOTSUP}, {"missing/x", ENOENT}};
    WriteVictim(Path("victim"), 0600);
    fs::create_symlink(Path("victim"), Path("link"));
    fs::create_hard_link(Path("victim"), Path("hard"));
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Path("reader").c_str(), 0600), 0);
    const int reader = open(Path("reader").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const OutputStart start : {OutputStart::kAppend, OutputStart::kAppendUnlessShared}) {
        for (const Case& c : cases) {
            const OutputFile out = OpenOutputFile(Path(c.name).c_str(), start);
            EXPECT_EQ(out.fd, -1) << c.name;
            EXPECT_EQ(out.error, c.error) << c.name;
            EXPECT_FALSE(out.reason.empty()) << c.name;
        }
    }
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0) << "a byte reached the FIFO";
    close(reader);
    EXPECT_EQ(fs::file_size(Path("victim")), std::strlen("another file's bytes\n"));
}

// A shared file is set aside only where ".1" may be replaced: anything else there (a link, another
// user's file) refuses the file, and both are left as they were.
TEST_F(OutputFileTest, SharedFileStaysWhenItsSetAsideNameIsTaken) {
    WriteVictim(Path("victim"), 0644);
    fs::create_symlink(Path("victim"), Path("log.1"));
    WriteVictim(Path("log"), 0644);
    Guarded guarded{{Path("log"), Path("log.1"), Path("victim")}, {}};
    for (const fs::path& path : guarded.paths) guarded.before.push_back(Snapshot(path));

    const OutputFile out = OpenOutputFile(Path("log").c_str(), OutputStart::kAppendUnlessShared);

    EXPECT_EQ(out.fd, -1);
    EXPECT_EQ(out.error, EEXIST);
    EXPECT_EQ(out.reason, Path("log.1").string() + " is in the way");
    guarded.ExpectUnchanged();
}

}  // namespace
