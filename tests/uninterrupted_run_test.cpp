// Runs that nothing outside the tool may cut short: a standard output nobody reads, a file-size
// limit, an exception. Each still makes every write it should and ends with its exit report (when
// there is anyone to read it) and exit code 0.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pattern.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using krsdrive::EntrySpec;

constexpr uint64_t kSector = 512;
constexpr uint64_t kImageSectors = 128;
constexpr uint64_t kMirrorDirSector = 4;
constexpr uint64_t kSmbrDirSector = 2;
constexpr uint32_t kEntries = 40;
constexpr uint64_t kFirstDataSector = 16;

krsdrive::KrsImage Copy(uint64_t dirSector, uint8_t seed) {
    krsdrive::KrsImage image(kImageSectors * kSector);
    image.PutEntry(dirSector, 0, EntrySpec{0x80, "KRS     DIR", dirSector, 32 * (kEntries + 2), {}});
    image.PutEntry(dirSector, 1, EntrySpec{0x80, "KRS     IMG", dirSector, kImageSectors * kSector, {}});
    for (uint32_t i = 0; i < kEntries; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "KEYF%04uDBK", i);
        image.PutEntry(dirSector, i + 2, EntrySpec{0x84, name, kFirstDataSector + i, kSector, {}});
        image.PutSectorData(kFirstDataSector + i, e2e::Pattern(kSector, static_cast<uint8_t>(seed + i)));
    }
    return image;
}

// Forty key files whose data differ between the copies.
krsdrive::DriveSpec ManyMismatches() {
    krsdrive::DriveSpec drive;
    drive.config = nlohmann::json{{"mirrorDirSector", kMirrorDirSector}, {"smbrDirSector", kSmbrDirSector}, {"trace", true}};
    drive.disk = Copy(kMirrorDirSector, 0);
    drive.smbr = Copy(kSmbrDirSector, 100);
    return drive;
}

// With -v every mismatch is printed, far more than a pipe's buffer: writes to standard output fail
// from the first one on, and the sync still makes all its writes.
TEST(UninterruptedRun, SyncWithAnUnreadStandardOutputMakesEveryWrite) {
    e2e::Sandbox box;
    box.WriteDrive(ManyMismatches());
    e2e::RunOptions unread;
    unread.stdoutUnread = true;

    const e2e::RunResult sync = box.RunWith({"-v", "--sync=0"}, unread);

    EXPECT_EQ(sync.exitCode, 0);
    EXPECT_EQ(sync.err, "");
    std::vector<std::string> writes;
    for (const std::string& line : box.Trace())
        if (line.rfind("SectorWrite ", 0) == 0) writes.push_back(line);
    ASSERT_EQ(writes.size(), kEntries);
    for (const std::string& line : writes) EXPECT_EQ(line.substr(line.size() - 7), " -> 0x0") << line;

    const e2e::RunResult check = box.Run({});
    const std::vector<std::string> out = check.OutLines();
    EXPECT_NE(std::find(out.begin(), out.end(), "KRS matches, sync is not needed!"), out.end()) << check.out;
}

// A log beyond the file-size limit cannot take a single line; the run goes on without it.
TEST(UninterruptedRun, HelpWithTheLogBeyondTheFileSizeLimitEndsWithItsReport) {
    e2e::Sandbox box;
    const fs::path log = box.Dir() / "CheckKRS.log";
    { std::ofstream(log) << "older line\n"; }
    fs::resize_file(log, 0x200000);
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);  // appended to, not set aside
    e2e::RunOptions limited;
    limited.fileSizeLimit = 0x100000;

    const e2e::RunResult run = box.RunWith({"-h"}, limited);

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.OutLines().empty());
    EXPECT_EQ(run.OutLines()[0], "CheckKRS version 1.0.0");
    EXPECT_EQ(run.OutLines().back(), "Exit with no error!");
    EXPECT_EQ(fs::file_size(log), 0x200000u);
}

// Whatever throws inside the run, the exit report still comes: an exception other than a failed
// allocation ends the run with 0x7009. The test build of CheckKRS throws on request from the
// option parsing (tests/fault_injection/), inside the run and outside any mode's own handling.
TEST(UninterruptedRun, AFailureInsideTheRunStillEndsWithTheExitReport) {
    e2e::Sandbox box;
    box.WriteDrive(ManyMismatches());

    const e2e::RunResult run = box.RunProgram(CHECKKRS_FAULTS_BIN, {"--sync=0"}, {{"FAULT_THROW", "1"}});

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.OutLines(), std::vector<std::string>{"Exit error status: 0x7009"});
    EXPECT_EQ(box.Trace(), std::vector<std::string>{}) << "the run went on after the failure";
}

// A number too large for any integer type in drive.json once made the JSON reader throw; now the
// drive refuses the file, and the run ends with its exit report either way.
TEST(UninterruptedRun, AnUnreadableNumberInDriveJsonEndsWithTheExitReport) {
    e2e::Sandbox box;
    fs::create_directory(box.DrivePath());
    std::ofstream(box.DrivePath() / "drive.json") << "{\"mirrorDirSector\": 1e999, \"smbrDirSector\": 0}\n";

    const e2e::RunResult run = box.Run({});

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.OutLines().empty());
    EXPECT_EQ(run.OutLines().back().rfind("Exit error status: 0x", 0), 0u) << run.out;
}

}  // namespace
