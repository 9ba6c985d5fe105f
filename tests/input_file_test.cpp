// The images and JSON files the tool reads: opened read and write where the file allows it, else
// read only, and only when they are regular files.
#include "platform/input_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

// What an open gave, as seen from the process that made it.
struct Opened {
    bool open = false;
    bool writable = false;  // a one-byte write through the descriptor succeeded
    int error = 0;
    int writeError = 0;
    std::string problem;
};

Opened Open(const fs::path& path, InputAccess access) {
    const InputFile file = OpenInputFile(path.c_str(), access);
    Opened opened{file.fd >= 0, false, file.error, file.writeError, file.problem};
    if (file.fd >= 0) {
        opened.writable = pwrite(file.fd, "w", 1, 0) == 1;
        close(file.fd);
    }
    return opened;
}

// Opens path in a child process that runs as another user than root (the suite runs as root,
// which may write any file); nullopt when this machine cannot switch users.
std::optional<Opened> OpenAsAnotherUser(const fs::path& path, InputAccess access) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                               setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
            _exit(77);
        const Opened opened = Open(path, access);
        const std::string report = std::to_string(opened.open) + std::to_string(opened.writable) + " " +
                                   std::to_string(opened.error) + " " + std::to_string(opened.writeError) + " " +
                                   opened.problem;
        const ssize_t written = write(pipeFds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    Opened opened;
    opened.open = report[0] == '1';
    opened.writable = report[1] == '1';
    const size_t blank = report.find(' ', 3);
    const size_t second = report.find(' ', blank + 1);
    opened.error = std::stoi(report.substr(3, blank - 3));
    opened.writeError = std::stoi(report.substr(blank + 1, second - blank - 1));
    opened.problem = second == std::string::npos ? "" : report.substr(second + 1);
    return opened;
}

class InputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The other user must reach the files.
        ASSERT_EQ(chmod(box_.Dir().c_str(), 0755), 0);
    }

    fs::path MakeFile(const char* name, mode_t mode) const {
        const fs::path file = box_.Dir() / name;
        std::ofstream(file) << "image bytes";
        EXPECT_EQ(chmod(file.c_str(), mode), 0);
        return file;
    }

    e2e::Sandbox box_;
};

// A user who may read an image but not write it still gets it, read only: its writes then fail
// one by one. One who may not read it gets the system's reason.
TEST_F(InputFileTest, AFileTheUserCannotWriteIsOpenedReadOnly) {
    const fs::path readable = MakeFile("disk.img", 0444);
    const fs::path closed = MakeFile("smbr.img", 0000);

    const std::optional<Opened> readOnly = OpenAsAnotherUser(readable, InputAccess::kReadWriteIfAllowed);
    const std::optional<Opened> refused = OpenAsAnotherUser(closed, InputAccess::kReadWriteIfAllowed);
    if (!readOnly || !refused) GTEST_SKIP() << "cannot run as another user here";

    EXPECT_TRUE(readOnly->open) << readOnly->problem;
    EXPECT_FALSE(readOnly->writable);
    EXPECT_EQ(readOnly->writeError, EACCES);  // what its writes will give as their reason
    EXPECT_FALSE(refused->open);
    EXPECT_EQ(refused->error, EACCES);
    EXPECT_EQ(refused->problem, "cannot be opened (Permission denied)");
}

// Other reasons the system gives for refusing to write: a folder is then examined and refused as
// not a regular file; a running program is opened read only.
TEST_F(InputFileTest, FilesThatCannotBeWrittenForOtherReasons) {
    fs::create_directory(box_.Dir() / "folder");
    const Opened folder = Open(box_.Dir() / "folder", InputAccess::kReadWriteIfAllowed);
    EXPECT_FALSE(folder.open);
    EXPECT_EQ(folder.error, ENOTSUP);
    EXPECT_EQ(folder.problem, "is not a regular file");

    const Opened program = Open("/proc/self/exe", InputAccess::kReadWriteIfAllowed);
    EXPECT_TRUE(program.open) << program.problem;
    EXPECT_FALSE(program.writable);
    EXPECT_EQ(program.writeError, ETXTBSY);
}

}  // namespace
