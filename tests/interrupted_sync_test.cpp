// A sync killed at any moment: it writes only the target copy, so the source copy is the backup
// and must come out byte for byte as it went in; the same sync run again must finish the job.
// The moments are random (a fixed, printed seed; CHECKKRS_KILL_SEED replaces it) and, besides,
// right after the n-th write has shown up in the call trace.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/krs_pair.h"
#include "tests/support/sandbox.h"

// environ is read in Spawn to hand the test's own environment on to the child, less any KR_DRIVE
// entry.
extern char** environ;

namespace {

using e2e::Bytes;
using e2e::CopyItem;
using e2e::EntryName;
using e2e::KeyBytes;
using Clock = std::chrono::steady_clock;

// kKeyFiles + kPlainEntries is the number of SectorWrite lines an uninterrupted sync must trace,
// asserted below: one write for each mismatching entry.
constexpr int kKeyFiles = 32;
constexpr int kPlainEntries = 32;
constexpr int kKillsPerDirection = 50;

// 64 mismatching entries in each copy: 32 key files of 2 to 9 sectors whose data differ, 32
// entries whose sizes differ. The SMBR copy lists them backwards.
e2e::LaidOutPair ManyMismatches() {
    std::vector<CopyItem> mirror, smbr;
    for (int i = 0; i < kKeyFiles + kPlainEntries; ++i) {
        const std::string name = EntryName("E" + std::to_string(i), "DBK");
        // Even i makes a key file and odd i a plain entry. For example, i = 6 gives a 700 + 480 *
        // 6 = 3580-byte key file whose bytes come from KeyBytes with second argument 1006 in the
        // mirror and 2006 in the SMBR copy.
        if (i % 2 == 0) {
            const uint32_t size = 700 + 480 * static_cast<uint32_t>(i % 16);
            mirror.push_back({name, 0x84, size, KeyBytes(size, 1000 + i)});
            smbr.push_back({name, 0x84, size, KeyBytes(size, 2000 + i)});
        } else {
            // Plain entries carry no data and differ only in size, 10 + i against 20 + i.
            mirror.push_back({name, 0x80, static_cast<uint32_t>(10 + i), {}});
            smbr.push_back({name, 0x80, static_cast<uint32_t>(20 + i), {}});
        }
    }
    std::reverse(smbr.begin(), smbr.end());
    return e2e::LayOutPair(400, 2, mirror, 5, smbr);
}

// Starts CheckKRS without waiting for it, so the test can kill it mid-run; returns the child's
// pid, or -1 when posix_spawn fails.
pid_t Spawn(const e2e::Sandbox& box, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(CHECKKRS_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr go to /dev/null, and the child starts in the sandbox directory, so
    // relative paths such as drive/ resolve inside the sandbox.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, box.Dir().c_str());
    // KR_DRIVE entries are dropped so an outer setting cannot point the child away from the
    // sandbox's drive folder; envStrings must outlive posix_spawn because envp points into it.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("KR_DRIVE=", 0) != 0) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, CHECKKRS_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Counts lines of the drive folder's calls.log that start with 'SectorWrite ' and also contain '
// -> '; a log that cannot be opened reads as zero lines.
int WritesTraced(const e2e::Sandbox& box) {
    std::ifstream in(box.DrivePath() / "calls.log");
    int writes = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SectorWrite ", 0) == 0 && line.find(" -> ") != std::string::npos) ++writes;
    return writes;
}

class InterruptedSync : public testing::TestWithParam<int> {};

TEST_P(InterruptedSync, SourceSurvivesAndSyncAgainCompletes) {
    const int direction = GetParam();
    const std::string sync = "--sync=" + std::to_string(direction);
    const e2e::LaidOutPair pair = ManyMismatches();
    // Direction 0 syncs mirror to SMBR, so disk.img is the source and smbr.img the target;
    // direction 1 swaps them.
    const Bytes& source = direction == 0 ? pair.drive.disk.Bytes() : pair.drive.smbr.Bytes();
    const char* sourceFile = direction == 0 ? "drive/disk.img" : "drive/smbr.img";
    const char* targetFile = direction == 0 ? "drive/smbr.img" : "drive/disk.img";

    // What an uninterrupted sync makes of the target, and how long it takes.
    Bytes syncedTarget;
    Clock::duration fullRun{};
    int fullWrites = 0;
    {
        e2e::Sandbox box;
        box.WriteDrive(pair.drive);
        const auto start = Clock::now();
        // The reference run's duration sets the range of the random kill delays below.
        const e2e::RunResult run = box.Run({sync});
        fullRun = Clock::now() - start;
        ASSERT_EQ(run.OutLines().back(), "Exit with no error!");
        syncedTarget = box.ReadFile(targetFile);
        fullWrites = WritesTraced(box);
        ASSERT_EQ(fullWrites, kKeyFiles + kPlainEntries);
        ASSERT_EQ(box.Run({}).OutLines().front(), "KRS matches, sync is not needed!");
    }

    unsigned seed = 20261212u + static_cast<unsigned>(direction);
    // Only the seed is printed, so a failing run is repeated by setting CHECKKRS_KILL_SEED to that
    // number; strtoul reads it in decimal.
    if (const char* given = std::getenv("CHECKKRS_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    std::printf("%s: seed %u, uninterrupted run %lld us, %d writes\n", sync.c_str(), seed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(fullRun).count()),
                fullWrites);
    std::mt19937 random(seed);
    // Delays reach 120% of the uninterrupted run, so some kills land after the sync has ended: a
    // 5000 us run gives delays of 0 to 6000 us.
    const auto maxDelay = std::chrono::duration_cast<std::chrono::microseconds>(fullRun) * 6 / 5;
    std::uniform_int_distribution<long long> delay(0, maxDelay.count());

    int killedMidway = 0;
    for (int k = 0; k < kKillsPerDirection; ++k) {
        e2e::Sandbox box;
        box.WriteDrive(pair.drive);
        // Odd k kills after a traced write count of (k/2) % (fullWrites + 1): k = 1 waits for 0
        // writes and k = 49 for 24, so later writes are reached only by the timed kills.
        const bool watchTrace = k % 2 == 1;
        const int afterWrites = (k / 2) % (fullWrites + 1);
        // A delay is drawn on every k, trace-watching ones too, so the k-th delay depends only on
        // the seed.
        const long long delayUs = delay(random);
        SCOPED_TRACE(testing::Message() << sync << " kill " << k << ": "
                                        << (watchTrace ? "after write " + std::to_string(afterWrites)
                                                       : "after " + std::to_string(delayUs) + " us"));

        const pid_t pid = Spawn(box, {sync});
        ASSERT_GT(pid, 0);
        if (watchTrace) {
            int status = 0;
            // Polls every 20 us until enough writes are traced or the child has already exited.
            while (WritesTraced(box) < afterWrites && waitpid(pid, &status, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Only a death by the signal counts as midway; a child that ended first exits normally.
        if (WIFSIGNALED(status)) ++killedMidway;

        EXPECT_TRUE(box.ReadFile(sourceFile) == source) << "the source copy changed";

        // The rerun must finish cleanly and produce exactly the target the uninterrupted run made,
        // still without touching the source.
        const e2e::RunResult again = box.Run({sync});
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(again.OutLines().back(), "Exit with no error!");
        EXPECT_TRUE(box.ReadFile(sourceFile) == source) << "the source copy changed on the second sync";
        EXPECT_TRUE(box.ReadFile(targetFile) == syncedTarget) << "the second sync left another target";
        // A plain run with no options must then find both copies matching.
        EXPECT_EQ(box.Run({}).OutLines().front(), "KRS matches, sync is not needed!");
    }
    std::printf("%s: %d kills, %d of them before the run ended\n", sync.c_str(), kKillsPerDirection, killedMidway);
    // Most kills must land inside the run, or the test proves little.
    EXPECT_GE(killedMidway, kKillsPerDirection / 2);
}

// Runs the test once per direction, named MirrorToSmbr for 0 and SmbrToMirror for 1.
INSTANTIATE_TEST_SUITE_P(Directions, InterruptedSync, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("MirrorToSmbr") : std::string("SmbrToMirror");
                         });

}  // namespace
