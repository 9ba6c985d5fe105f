// The one loop behind every whole read and write: resumes where a short or interrupted transfer
// stopped, and tells a transfer that moves nothing apart from one that fails.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "platform/read_all.h"
#include "platform/transfer_all.h"
#include "tests/support/sandbox.h"

namespace {

// What one scripted step returns: bytes moved, or -1 with this errno.
struct Step {
    ssize_t moved;
    int error;
};

struct Row {
    const char* name;
    uint64_t length;
    std::vector<Step> steps;
    bool ok;
    int error;                    // errno when not ok
    std::vector<uint64_t> starts;  // where each step was asked to start
};

TEST(TransferAllTest, ResumesShortAndInterruptedStepsAndEndsOnNothingMoved) {
    const Row rows[] = {
        {"whole at once", 10, {{10, 0}}, true, 0, {0}},
        {"short steps resume where they stopped", 10, {{3, 0}, {4, 0}, {3, 0}}, true, 0, {0, 3, 7}},
        {"an interrupted step is repeated", 10, {{4, 0}, {-1, EINTR}, {6, 0}}, true, 0, {0, 4, 4}},
        {"nothing moved is an I/O error", 10, {{4, 0}, {0, 0}}, false, EIO, {0, 4}},
        {"a failure keeps its errno", 10, {{-1, ENOSPC}}, false, ENOSPC, {0}},
        {"no bytes asked, no step", 0, {}, true, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint64_t> starts;
        size_t next = 0;
        errno = 0;
        const bool ok = TransferAll(row.length, [&](uint64_t done, size_t chunk) -> ssize_t {
            EXPECT_EQ(chunk, row.length - done);
            starts.push_back(done);
            if (next >= row.steps.size()) return ADD_FAILURE() << "step not scripted", -1;
            const Step step = row.steps[next++];
            errno = step.error;
            return step.moved;
        });
        EXPECT_EQ(ok, row.ok);
        if (!row.ok) {
            EXPECT_EQ(errno, row.error);
        }
        EXPECT_EQ(starts, row.starts);
    }
}

TEST(TransferAllTest, NoStepAsksForMoreThanAGibibyte) {
    const uint64_t length = (uint64_t{5} << 30) + 7;
    std::vector<size_t> chunks;
    ASSERT_TRUE(TransferAll(length, [&](uint64_t, size_t chunk) {
        chunks.push_back(chunk);
        return static_cast<ssize_t>(chunk);
    }));
    ASSERT_EQ(chunks.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(chunks[i], size_t{1} << 30);
    EXPECT_EQ(chunks[5], 7u);
}

// On a real file: the bytes land at the offset given, and a read past the end says so.
TEST(TransferAllTest, WriteAllAndReadAllMeetOnAFile) {
    e2e::Sandbox box;
    const std::string path = (box.Dir() / "bytes").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "head", 4));
    ASSERT_TRUE(WriteAll(fd, "tail", 4, 10));
    char back[14] = {};
    ASSERT_TRUE(ReadAll(fd, back, sizeof back, 0));
    EXPECT_EQ(std::string(back, sizeof back), std::string("head\0\0\0\0\0\0tail", 14));
    errno = 0;
    EXPECT_FALSE(ReadAll(fd, back, 2, 13));
    EXPECT_EQ(errno, EIO);
    ::close(fd);
}

}  // namespace
