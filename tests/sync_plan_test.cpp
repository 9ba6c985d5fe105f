// krsdrive plan: the tool's own check and sync run on a copy of the drive in memory. What it
// tells must be what CheckKRS then does and prints on the same folder, and the folder must be
// left as it was.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "platform/format_text.h"
#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/folder_source.h"
#include "platform/image_drive/image_drive.h"
#include "platform/image_drive/memory_source.h"
#include "platform/log_service.h"
#include "tests/support/call_trace.h"
#include "tests/support/sandbox.h"
#include "tests/support/sync_scenario.h"
#include "tools/krs_offline/copy_soundness.h"
#include "tools/krs_offline/drive_comparison.h"
#include "tools/krs_offline/sync_plan.h"

namespace {

namespace fs = std::filesystem;
using namespace syncscenario;
using krsoffline::SyncPlan;

using Files = std::map<std::string, Bytes>;

// Every file under folder, by its path relative to it.
Files Snapshot(const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = krsdrive::ReadFileBytes(entry.path());
    }
    return files;
}

krsdrive::DriveSpec Drive(const Pair& pair, const std::vector<nlohmann::json>& faults = {},
                          const nlohmann::json& settings = nlohmann::json::object()) {
    return syncscenario::BuildDrive(pair, faults, settings);
}

constexpr uid_t kOtherUser = 65534;  // nobody

// Runs body in a child process as a user other than root: the suite runs as root, which may write
// any file, so an image is read-only only to someone else. The child's failures are printed there
// and fail the test here. false: this machine cannot switch users, or (runsCheckKrs) that user
// cannot reach the CheckKRS built here (a build folder inside a private one).
bool RunAsAnotherUser(const std::function<void()>& body, bool runsCheckKrs = false) {
    std::fflush(nullptr);  // nothing buffered is printed twice
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                               setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
            _exit(77);
        if (runsCheckKrs && access(CHECKKRS_BIN, X_OK) != 0) _exit(77);
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "no child process";
        return true;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run as another user failed (see above)";
    return true;
}

// Leaves the image readable but not writable to its owner, as a customer's copied folder may be.
void MakeReadOnly(const fs::path& image) { EXPECT_EQ(chmod(image.c_str(), 0444), 0) << image; }

using WriteRow = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;  // disk, sector, count, status

// What a check without a sync prints for this verdict.
Lines CheckLines(const krsoffline::CheckVerdict& verdict) {
    return {verdict.ret != 0 ? Alert(verdict.ret) : kMatch, verdict.autoBootMatch ? kSlotsMatch : kSlotsAlert,
            verdict.status != 0 ? ExitError(verdict.status) : kNoError};
}

// Plans the sync on the drive, then runs CheckKRS --sync=N and a plain check on it: the plan must
// have told the writes, the refusals, the console and the next check exactly, and changed nothing.
SyncPlan ExpectPlanIsTheRun(const krsdrive::DriveSpec& drive, int sync, bool smbrReadOnly = false) {
    e2e::Sandbox box;
    box.WriteDrive(drive);
    if (smbrReadOnly) MakeReadOnly(box.DrivePath() / "smbr.img");
    const Files before = Snapshot(box.Dir());
    SyncPlan plan;
    {
        e2e::WorkingFolder inBox(box.Dir());  // a log opened by mistake would land here
        plan = krsoffline::PlanSync("drive", sync);
    }
    EXPECT_EQ(Snapshot(box.Dir()), before) << "the plan changed or made a file";

    const e2e::RunResult run = box.Run({"--sync=" + std::to_string(sync)});
    EXPECT_EQ(plan.report, run.OutLines());

    std::vector<WriteRow> traced, planned;
    for (const std::string& line : box.Trace()) {
        const e2e::TraceCall call = e2e::ParseTraceLine(line);
        if (call.service == "SectorWrite") traced.emplace_back(call.disk, call.sector, call.count, call.result);
    }
    for (const auto& w : plan.writes) planned.emplace_back(w.disk, w.sector, w.count, w.status);
    EXPECT_EQ(planned, traced);

    // Each refusal as the level-2 log line that ends with it.
    Lines logged, refused;
    for (const std::string& message : box.LogMessages(2)) {
        if (message.find(" not made: ") != std::string::npos) logged.push_back(message.substr(message.find(':') + 1));
    }
    for (const auto& r : plan.refused) {
        refused.push_back(FormatText("%x, secStart:0x%llx secCount:0x%llx) not made: %s", r.disk,
                                 static_cast<unsigned long long>(r.sector), static_cast<unsigned long long>(r.count),
                                 r.reason.c_str()));
    }
    EXPECT_EQ(refused, logged);

    EXPECT_EQ(CheckLines(plan.after), box.Run({}).OutLines()) << "the check after the sync";
    return plan;
}

struct PlanCase {
    std::string name;
    krsdrive::DriveSpec drive;
    // What each direction must at least show, so that a row cannot pass by planning nothing.
    std::array<size_t, 2> writes{};
    std::array<size_t, 2> refused{};
    std::array<uint32_t, 2> status{};  // how each sync run ends
    bool smbrReadOnly = false;         // smbr.img may be read but not written (run as another user)
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

std::vector<PlanCase> PlanCases() {
    const Side M = Side::Mirror;
    const Side S = Side::Smbr;
    const Bytes abootData = Pattern(600, 0x11);
    const Bytes userData = Pattern(300, 0x33);
    const EntrySpec mAboot{0x84, "ABOOT001DBK", 20, 600, {}};
    const EntrySpec sAboot{0x84, "ABOOT001DBK", 40, 600, {}};
    const EntrySpec mUser{0x84, "USER0002DBK", 24, 300, {}};
    const EntrySpec sUser{0x84, "USER0002DBK", 44, 300, {}};
    const EntrySpec mPlain{0x80, "USER0001DBK", 30, 0x100, {}};
    const EntrySpec sPlain{0x81, "USER0001DBK", 50, 0x100, {}};

    // The auto-boot key file and a plain entry's flags differ, and a user key file's data.
    const Pair differ{Directory(M, {Kf(mAboot, abootData), Plain(mPlain), Kf(mUser, userData)}),
                      Directory(S, {Kf(sAboot, Flip(abootData, {7})), Plain(sPlain), Kf(sUser, Flip(userData, {0}))})};
    const Pair equal{Directory(M, {Kf(mAboot, abootData), Kf(mUser, userData)}),
                     Directory(S, {Kf(sAboot, abootData), Kf(sUser, userData)})};
    // The SMBR entry's key file lies on its own directory; the mirror's entry is plain.
    const Pair keyFileOnDirectory{
        Directory(M, {Kf(mUser, userData)}),
        Directory(S, {Plain({0x84, "USER0002DBK", kSmbrDirSector, 300, {}})})};
    // The SMBR directory's entry 0 names a sector that does not hold it.
    const Pair smbrEntry0Elsewhere{
        Directory(M, {Plain(mPlain)}),
        DirectoryWithHead(S, {0x80, "KRS     DIR", 30, 32 * 3, {}}, {Plain(sPlain)})};
    const Pair missingInSmbr{Directory(M, {Plain({0x80, "GONE0001DBK", 0, 0, {}}), Plain(mPlain)}),
                             Directory(S, {Plain(sPlain)})};

    krsdrive::DriveSpec demo = krsdrive::DemoDrive();
    demo.config["trace"] = true;

    return {
        {"Demo", demo, {2, 2}, {0, 0}, {0, 0}},
        {"DirectoryAndData", Drive(differ), {3, 3}, {0, 0}, {0, 0}},
        {"Equal", Drive(equal), {0, 0}, {0, 0}, {0, 0}},
        {"KeyFileOnTheDirectory", Drive(keyFileOnDirectory), {0, 0}, {1, 1}, {0x9403, 0x9403}},
        {"Entry0Elsewhere", Drive(smbrEntry0Elsewhere), {0, 1}, {1, 0}, {0x9403, 0}},
        {"FirstWriteFails", Drive(differ, {Fault("SectorWrite", 0xD007, 1)}), {3, 3}, {0, 0}, {0xD007, 0xD007}},
        {"SmbrWritesFail", Drive(differ, {Fault("SectorWrite", 0x1234, std::nullopt, kSedId)}), {3, 3}, {0, 0},
         {0x1234, 0}},
        {"SecondReadFails", Drive(differ, {Fault("SectorRead", 0xD007, 2)}), {0, 0}, {0, 0}, {0xD007, 0xD007}},
        {"DiskInitFails", Drive(differ, {Fault("InitKRDiskDLL", 0x5555, 1)}), {0, 0}, {0, 0}, {0x5555, 0x5555}},
        {"NullSmbrDirectory", Drive(differ, {NullDirectory(2)}), {0, 0}, {0, 0}, {0x9401, 0x9401}},
        {"MissingInSmbr", Drive(missingInSmbr), {0, 0}, {0, 0}, {0x9401, 0x9401}},
        {"SmbrReadOnly", Drive(differ), {3, 3}, {0, 0}, {0xD007, 0}, true},
    };
}

class PlanIsTheRun : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanIsTheRun, BothDirections) {
    const PlanCase& c = GetParam();
    const auto both = [&c] {
        for (int sync = 0; sync <= 1; ++sync) {
            SCOPED_TRACE("--sync=" + std::to_string(sync));
            const SyncPlan plan = ExpectPlanIsTheRun(c.drive, sync, c.smbrReadOnly);
            EXPECT_GE(plan.writes.size(), c.writes[sync]);
            EXPECT_GE(plan.refused.size(), c.refused[sync]);
            EXPECT_EQ(plan.run.status, c.status[sync]);
        }
    };
    if (!c.smbrReadOnly) {
        both();
    } else if (!RunAsAnotherUser(both, true)) {
        GTEST_SKIP() << "cannot run CheckKRS as another user here";
    }
}

// show's verdict is a check without a sync of the same folder.
TEST_P(PlanIsTheRun, ShowTellsTheCheck) {
    e2e::Sandbox box;
    box.WriteDrive(GetParam().drive);
    const krsoffline::DriveComparison comparison = krsoffline::CompareDrive(box.DrivePath());
    ASSERT_TRUE(comparison.check.has_value());
    EXPECT_EQ(CheckLines(*comparison.check), box.Run({}).OutLines());
}

INSTANTIATE_TEST_SUITE_P(Drives, PlanIsTheRun, ::testing::ValuesIn(PlanCases()),
                         [](const auto& info) { return info.param.name; });

// A drive.json without a trace gets none from the plan either: the writes are still told.
TEST(SyncPlan, TraceOffStillTellsTheWritesAndMakesNoCallsLog) {
    const Side M = Side::Mirror;
    const Side S = Side::Smbr;
    const Pair differ{Directory(M, {Plain({0x80, "USER0001DBK", 30, 0x100, {}})}),
                      Directory(S, {Plain({0x81, "USER0001DBK", 50, 0x100, {}})})};
    e2e::Sandbox box;
    box.WriteDrive(Drive(differ, {}, {{"trace", false}}));
    const Files before = Snapshot(box.Dir());
    const SyncPlan plan = krsoffline::PlanSync(box.DrivePath(), 0);
    EXPECT_EQ(Snapshot(box.Dir()), before);
    ASSERT_EQ(plan.writes.size(), 1u);
    EXPECT_EQ(plan.writes[0].disk, kSedId);
    EXPECT_EQ(plan.writes[0].sector, kSmbrDirSector);
    EXPECT_FALSE(fs::exists(box.DrivePath() / "calls.log"));
}

// An image the folder drive can open only for reading fails each write, in memory as on the
// folder: the same status and the same log line with the system's reason; the other image is
// still written.
TEST(SyncPlan, ReadOnlyImageFailsWritesInMemoryAsOnTheFolder) {
    const auto compare = [] {
        e2e::Sandbox box;
        box.WriteDrive(Drive({Directory(Side::Mirror, {}), Directory(Side::Smbr, {})}));
        MakeReadOnly(box.DrivePath() / "smbr.img");
        imagedrive::DriveFiles files;
        std::string problem;
        ASSERT_EQ(imagedrive::ReadDriveFiles(box.DrivePath(), files, problem), 0u) << problem;
        ASSERT_TRUE(files.smbrFile && files.diskFile);
        const Bytes smbrBefore = files.smbrFile->Bytes();

        struct Outcome {
            std::vector<uint32_t> status;
            Lines log;
        };
        const auto writes = [&box](imagedrive::DriveSource source) {
            const fs::path log = box.Dir() / "CheckKRS.log";
            fs::remove(log);
            TsLogInit(log.c_str(), 9, 1, 0, nullptr);
            Outcome outcome;
            {
                imagedrive::ImageDrive drive(std::move(source));
                outcome.status.push_back(drive.InitKRDiskDLL());
                const Bytes sector(kSector, 0x5A);
                outcome.status.push_back(drive.SectorWrite(kSedId, sector.data(), 10, 1));
                outcome.status.push_back(drive.SectorWrite(kSedId, sector.data(), 11, 0));  // no bytes: no failure
                outcome.status.push_back(drive.SectorWrite(kDiskId, sector.data(), 10, 1));
            }
            TsLogTerm();
            outcome.log = box.LogMessages(2);
            return outcome;
        };
        const Outcome inMemory = writes(imagedrive::MemorySource(files, box.DrivePath()));
        const Outcome onFiles = writes(imagedrive::FolderSource(box.DrivePath()));
        EXPECT_EQ(inMemory.status, (std::vector<uint32_t>{0, kDriveIoError, 0, 0}));
        EXPECT_EQ(inMemory.status, onFiles.status);
        ASSERT_EQ(inMemory.log.size(), 1u);
        EXPECT_EQ(inMemory.log, onFiles.log);
        EXPECT_NE(inMemory.log[0].find("smbr.img: cannot be written (Permission denied)"), std::string::npos)
            << inMemory.log[0];
        EXPECT_EQ(files.smbrFile->SectorsWritten(), 0u);
        EXPECT_EQ(files.diskFile->SectorsWritten(), 1u);
        EXPECT_EQ(krsdrive::ReadFileBytes(box.DrivePath() / "smbr.img"), smbrBefore);
    };
    if (!RunAsAnotherUser(compare)) GTEST_SKIP() << "cannot run as another user here";
}

// A customer's copy may lie terabytes into a sparse disk.img (import places it at its own
// sectors). Show and plan read such an image where they need it, as the tool does, and never hold
// it whole: here the mirror sits 2 TiB in, and each run gets 1 GiB of address space.
TEST(SyncPlan, ACopyDeepInASparseImageIsShownAndPlannedWithoutHoldingTheImage) {
    constexpr uint64_t kSector = 512;
    constexpr uint64_t kFrom = 8;             // the demo mirror's directory sector
    constexpr uint64_t kCopySectors = 0x80;   // its copy, entry 1's 0x10000 bytes
    constexpr uint64_t kDeep = uint64_t{1} << 32;
    e2e::Sandbox box;
    box.WriteDrive(krsdrive::DemoDrive());
    const fs::path disk = box.DrivePath() / "disk.img";
    const Bytes image = krsdrive::ReadFileBytes(disk);
    Bytes copy(image.begin() + kFrom * kSector, image.begin() + (kFrom + kCopySectors) * kSector);
    for (uint64_t entry = 0; entry < 16; ++entry) {  // the directory's 0x200 bytes
        uint8_t* bytes = copy.data() + entry * 32;
        if ((bytes[0] & 0x80) == 0) continue;
        uint64_t secStart = 0;
        for (int i = 7; i >= 0; --i) secStart = secStart << 8 | bytes[12 + i];
        secStart += kDeep - kFrom;
        for (int i = 0; i < 8; ++i) bytes[12 + i] = static_cast<uint8_t>(secStart >> (8 * i));
    }
    {
        FILE* out = std::fopen(disk.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const bool sparse = ftruncate(fileno(out), static_cast<off_t>((kDeep + kCopySectors) * kSector)) == 0;
        std::fclose(out);
        if (!sparse) GTEST_SKIP() << "no file of 2 TiB here";
        const int fd = open(disk.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, copy.data(), copy.size(), static_cast<off_t>(kDeep * kSector)),
                  static_cast<ssize_t>(copy.size()));
        close(fd);
    }
    nlohmann::json config = nlohmann::json::parse(std::ifstream(box.DrivePath() / "drive.json"));
    config["mirrorDirSector"] = kDeep;
    {
        std::ofstream(box.DrivePath() / "drive.json") << config.dump(2) << "\n";
    }

    // A plain build runs krsdrive with little address space; a sanitizer's own needs more.
    const auto krsdrive = [&box](std::vector<std::string> args) {
#if defined(__SANITIZE_ADDRESS__)
        return box.RunProgram(KRSDRIVE_BIN, args);
#else
        args.insert(args.begin(), {"--as=1073741824", KRSDRIVE_BIN});
        return box.RunProgram("/usr/bin/prlimit", args);
#endif
    };
    const e2e::RunResult show = krsdrive({"show", "drive", "--json"});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    const nlohmann::json shown = nlohmann::json::parse(show.out);
    EXPECT_EQ(shown["mirror"]["dirSector"], kDeep);
    EXPECT_EQ(shown["check"], (nlohmann::json{{"ret", 1}, {"autoBootMatch", true}, {"status", 0}}));

    const e2e::RunResult plan = krsdrive({"plan", "drive", "--sync=1", "--json"});
    ASSERT_EQ(plan.exitCode, 0) << plan.err;
    const nlohmann::json planned = nlohmann::json::parse(plan.out);
    EXPECT_EQ(planned["after"], (nlohmann::json{{"ret", 0}, {"autoBootMatch", true}, {"status", 0}}));
    ASSERT_FALSE(planned["writes"].empty());
    for (const auto& write : planned["writes"]) EXPECT_GE(write["sector"].get<uint64_t>(), kDeep) << write;
    // The plan wrote nothing: the copy is as it was, and CheckKRS then does what it told.
    std::vector<uint8_t> now(copy.size());
    const int fd = open(disk.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, now.data(), now.size(), static_cast<off_t>(kDeep * kSector)), static_cast<ssize_t>(now.size()));
    close(fd);
    EXPECT_EQ(now, copy);
    const e2e::RunResult run = box.Run({"--sync=1"});
    EXPECT_EQ(run.OutLines(), planned["report"].get<std::vector<std::string>>());
    EXPECT_EQ(box.Run({}).OutLines(), CheckLines({0, true, 0}));
}

// ---- soundness and the recommendation ----

// The mirror's key file A grew to three sectors; in the SMBR copy the sector after A's two is B's.
// SMBR to mirror converges; mirror to SMBR writes A's three sectors over B, which the next check
// finds. Both copies are sound: only the check after the sync tells them apart.
Pair OneWayOnly() {
    const Side M = Side::Mirror;
    const Side S = Side::Smbr;
    const Bytes a = Pattern(1200, 0x21);
    const Bytes b = Pattern(512, 0x52);
    return {Directory(M, {Kf({0x84, "KEYB0000DBK", 30, 512, {}}, b), Kf({0x84, "KEYA0000DBK", 24, 1200, {}}, a)}),
            Directory(S, {Kf({0x84, "KEYB0000DBK", 46, 512, {}}, b), Kf({0x84, "KEYA0000DBK", 44, 600, {}}, Prefix(a, 600))})};
}

TEST(SyncAdvice, RecommendsTheOnlyDirectionThatConverges) {
    e2e::Sandbox box;
    box.WriteDrive(Drive(OneWayOnly()));
    const krsoffline::SyncAdvice advice = krsoffline::AdviseSync(box.DrivePath());
    EXPECT_NE(advice.plans[0].after.ret, 0);
    EXPECT_EQ(advice.plans[1].after.ret, 0);
    ASSERT_TRUE(advice.recommend.has_value()) << advice.why;
    EXPECT_EQ(*advice.recommend, 1);
    EXPECT_NE(advice.why.find("--sync=0: the check after it does not match (ret = 2"), std::string::npos) << advice.why;

    // And it is so: the recommended sync, then a check.
    box.Run({"--sync=1"});
    EXPECT_EQ(box.Run({}).OutLines(), (Lines{kMatch, kSlotsMatch, kNoError}));
}

TEST(SyncAdvice, NothingWhenBothOrNeitherQualify) {
    const Side M = Side::Mirror;
    const Side S = Side::Smbr;
    const Bytes data = Pattern(512, 0x44);
    // Both sound, the data differ: the drive cannot say which copy is right.
    const Pair both{Directory(M, {Kf({0x84, "KEY00001DBK", 24, 512, {}}, data)}),
                    Directory(S, {Kf({0x84, "KEY00001DBK", 44, 512, {}}, Flip(data, {3}))})};
    // Neither: the mirror's directory is not where its entry 0 says, the SMBR's key files overlap.
    const Pair neither{
        DirectoryWithHead(M, {0x80, "KRS     DIR", 30, 32 * 4, {}},
                          {Kf({0x84, "KEY00001DBK", 24, 512, {}}, data), Plain({0x80, "KEY00002DBK", 26, 512, {}})}),
        Directory(S, {Kf({0x84, "KEY00001DBK", 44, 1024, {}}, Pattern(1024, 1)),
                      Kf({0x84, "KEY00002DBK", 45, 512, {}}, Pattern(512, 2))})};
    const Pair equal{Directory(M, {Kf({0x84, "KEY00001DBK", 24, 512, {}}, data)}),
                     Directory(S, {Kf({0x84, "KEY00001DBK", 44, 512, {}}, data)})};
    // One plain entry's flags differ, then an equal key file: either sync converges after one
    // directory write and its read-back, which make the sync run one read longer than a check.
    const Pair flagsThenEqualKey{
        Directory(M, {Plain({0x80, "KEY00001DBK", 24, 10, {}}), Kf({0x84, "KEY00002DBK", 25, 512, {}}, data)}),
        Directory(S, {Plain({0x81, "KEY00001DBK", 44, 10, {}}), Kf({0x84, "KEY00002DBK", 45, 512, {}}, data)})};
    // Two entries' flags differ: the second directory write carries the first one's change too.
    const Pair twoFlags{
        Directory(M, {Plain({0x80, "KEY00001DBK", 24, 10, {}}), Plain({0x80, "KEY00002DBK", 25, 20, {}})}),
        Directory(S, {Plain({0x81, "KEY00001DBK", 44, 10, {}}), Plain({0x81, "KEY00002DBK", 45, 20, {}})})};

    // A sync that converges is still not recommended when CheckKRS would report it failed.
    const struct {
        const char* name;
        Pair pair;
        std::string why;
        std::vector<nlohmann::json> faults{};
    } cases[] = {
        {"both", both, "both copies are sound and either sync converges: the drive cannot tell which copy is right"},
        {"neither", neither,
         "neither sync is safe: --sync=0: the mirror copy is not sound: sector 0x1e named by entry 0 does not hold "
         "the directory; --sync=1: the SMBR copy is not sound: the key files of \"KEY00001DBK\" (entry 2) and "
         "\"KEY00002DBK\" (entry 3) overlap"},
        {"equal", equal, "the copies match: no sync is needed"},
        {"the check cannot run", equal,
         "neither sync is safe: --sync=0: the sync ends with status 0x5555; --sync=1: the sync ends with status 0x5555",
         {Fault("InitKRDiskDLL", 0x5555)}},
        {"a read fails after the sync converged", flagsThenEqualKey,
         "neither sync is safe: --sync=0: the sync ends with status 0xd007; --sync=1: the sync ends with status 0xd007",
         {Fault("SectorRead", 0xD007, 3)}},
        {"a write fails and a later one repairs it", twoFlags,
         "neither sync is safe: --sync=0: a write fails with status 0x1234; --sync=1: a write fails with status 0x1234",
         {Fault("SectorWrite", 0x1234, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox box;
        box.WriteDrive(Drive(c.pair, c.faults));
        const krsoffline::SyncAdvice advice = krsoffline::AdviseSync(box.DrivePath());
        EXPECT_FALSE(advice.recommend.has_value());
        EXPECT_EQ(advice.why, c.why);
    }
}

// The soundness rules, one fault each, on a copy laid out as the harness lays out the SMBR copy
// (directory at sector 2, the copy from sector 2 on).
TEST(CopySoundness, FirstFault) {
    const Side S = Side::Smbr;
    auto image = [&](std::vector<Item> items, std::optional<EntrySpec> head = std::nullopt) {
        return BuildImage(S, head ? DirectoryWithHead(S, *head, items) : Directory(S, items)).Bytes();
    };
    auto key = [](const char* name, uint64_t sector, uint32_t size, uint8_t flags = 0x84) {
        return Plain({flags, name, sector, size, {}});
    };
    const EntrySpec shortCopy{0x80, "KRS     IMG", 2, 20 * 512, {}};
    // The same copy with entry 1 replaced.
    auto withCopy = [](Bytes bytes, const EntrySpec& whole) {
        krsdrive::KrsImage edited(0);
        edited.Bytes() = std::move(bytes);
        edited.PutEntry(kSmbrDirSector, 1, whole);
        return edited.Bytes();
    };
    auto head = [](uint32_t length, uint8_t flags = 0x80) { return EntrySpec{flags, "KRS     DIR", kSmbrDirSector, length, {}}; };
    const uint64_t top = ~uint64_t{0};
    const struct {
        const char* name;
        Bytes image;
        std::string fault;
    } cases[] = {
        {"sound", image({key("KEY00001DBK", 10, 1024), key("KEY00002DBK", 12, 1), key("NOTKEYS DAT", 10, 512)}), ""},
        {"plain entries may share sectors", image({key("KEY00001DBK", 10, 1024, 0x80), key("KEY00002DBK", 10, 512)}),
         ""},
        {"entry 0 elsewhere", image({}, EntrySpec{0x80, "KRS     DIR", 9, 64, {}}),
         "sector 0x9 named by entry 0 does not hold the directory"},
        {"no entry 1", image({}, EntrySpec{0x80, "KRS     DIR", 2, 32, {}}), "entry 1 does not describe the copy"},
        {"key file on the directory", image({key("KEY00001DBK", 2, 10)}),
         "the key file of \"KEY00001DBK\" (entry 2) (sectors 0x2+0x1) overlaps the directory (sectors 0x2+0x1)"},
        {"key file past the image's copy", image({key("KEY00001DBK", 65, 600)}),
         "the key file of \"KEY00001DBK\" (entry 2) (sectors 0x41+0x2) is not inside the copy (sectors 0x2+0x40)"},
        {"key file size near 2^32", image({key("KEY00001DBK", 10, 0xFFFFFFFFu)}),
         "the key file of \"KEY00001DBK\" (entry 2) (sectors 0xa+0x800000) is not inside the copy (sectors "
         "0x2+0x40)"},
        {"overlap out of order", image({key("KEY00001DBK", 20, 512), key("KEY00002DBK", 10, 600 * 10)}),
         "the key files of \"KEY00001DBK\" (entry 2) and \"KEY00002DBK\" (entry 3) overlap"},
        {"name with control bytes", image({key("\x1b[2J\x01\xff" "ABDBK", 10, 1024), key("KEY00002DBK", 11, 1)}),
         "the key files of \".[2J..ABDBK\" (entry 2) and \"KEY00002DBK\" (entry 3) overlap"},
        {"entry 0 free", image({}, head(64, 0x00)), "entry 1 does not describe the copy"},
        {"entry 1 free", withCopy(image({}), EntrySpec{0x00, "KRS     IMG", 2, 64 * 512, {}}),
         "entry 1 does not describe the copy"},
        {"directory ending where the image ends", image({}, head(62 * 512)), ""},
        {"directory length near 2^32", image({}, head(0xFFFFFFFFu)),
         "its directory (sectors 0x2+0x800000) runs past the end of the image"},
        {"directory before the copy", withCopy(image({}), EntrySpec{0x80, "KRS     IMG", 3, 20 * 512, {}}),
         "its directory (sectors 0x2+0x1) is not inside the copy (sectors 0x3+0x14)"},
        // Sectors are counted as the sync counts them: a copy's partial last sector is part of it.
        {"key file in the copy's partial last sector",
         withCopy(image({key("KEY00001DBK", 22, 1)}), EntrySpec{0x80, "KRS     IMG", 2, 20 * 512 + 1, {}}), ""},
        {"key files right after the directory and up to the copy's end",
         image({key("KEY00001DBK", 3, 512), key("KEY00002DBK", 0x40, 1024)}), ""},
        {"key file at the top of the address space", image({key("KEY00001DBK", top, 0xFFFFFFFFu)}),
         "the key file of \"KEY00001DBK\" (entry 2) (sectors 0xffffffffffffffff+0x800000) is not inside the copy "
         "(sectors 0x2+0x40)"},
        // No sync reads or writes a key file of no bytes, wherever it points.
        {"key files of no bytes", image({key("KEY00001DBK", top, 0), key("KEY00002DBK", kSmbrDirSector, 0)}), ""},
        {"overlap behind a longer key file",
         image({key("KEY00001DBK", 10, 512), key("KEY00002DBK", 12, 10 * 512), key("KEY00003DBK", 14, 512),
                key("KEY00004DBK", 30, 512)}),
         "the key files of \"KEY00002DBK\" (entry 3) and \"KEY00003DBK\" (entry 4) overlap"},
        // Only the entries the check walks count: up to the directory's length and its first free entry.
        {"entry past the length", image({key("KEY00001DBK", 10, 512), key("KEY00002DBK", 2, 512)}, head(32 * 3)), ""},
        {"entry a length not of whole entries reaches",
         image({key("KEY00001DBK", 10, 512), key("KEY00002DBK", 2, 512)}, head(32 * 3 + 1)),
         "the key file of \"KEY00002DBK\" (entry 3) (sectors 0x2+0x1) overlaps the directory (sectors 0x2+0x1)"},
        {"entry after a free one", image({key("FREE0001DBK", 10, 512, 0x04), key("KEY00002DBK", 2, 512)}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(krsoffline::FirstCopyFault(c.image, kSmbrDirSector), c.fault) << c.name;

    // Entry 1 bounds the copy, however large the image.
    Bytes bounded = image({key("KEY00001DBK", 30, 512)});
    krsdrive::KrsImage withShortCopy(kImageSectors * kSector);
    withShortCopy.Bytes() = bounded;
    withShortCopy.PutEntry(kSmbrDirSector, 1, shortCopy);
    EXPECT_EQ(krsoffline::FirstCopyFault(withShortCopy.Bytes(), kSmbrDirSector),
              "the key file of \"KEY00001DBK\" (entry 2) (sectors 0x1e+0x1) is not inside the copy (sectors 0x2+0x14)");
    EXPECT_EQ(krsoffline::FirstCopyFault(Bytes(512), 1), "no directory at sector 0x1: the image is shorter");

    // Entry 0 names a sector far past the image, whose byte offset would wrap to the directory's own.
    krsdrive::KrsImage atZero(kImageSectors * kSector);
    atZero.PutEntry(0, 0, {0x80, "KRS     DIR", uint64_t{1} << 55, 64, {}});
    atZero.PutEntry(0, 1, {0x80, "KRS     IMG", 0, 64 * 512, {}});
    EXPECT_EQ(krsoffline::FirstCopyFault(atZero.Bytes(), 0),
              "sector 0x80000000000000 named by entry 0 does not hold the directory");

    // Entry 0 names a sector that holds a copy of the directory's first sector: the sync takes the
    // directory to be there, and refuses to read key-file data from it.
    Bytes stale = image({key("KEY00001DBK", 10, 512)}, EntrySpec{0x80, "KRS     DIR", 10, 32 * 3, {}});
    std::copy_n(stale.begin() + kSmbrDirSector * kSector, kSector, stale.begin() + 10 * kSector);
    EXPECT_EQ(krsoffline::FirstCopyFault(stale, kSmbrDirSector),
              "the key file of \"KEY00001DBK\" (entry 2) (sectors 0xa+0x1) overlaps the directory (sectors 0xa+0x1)");
}

// ---- the program ----

TEST(PlanCommand, JsonNamesAndIntegers) {
    e2e::Sandbox box;
    box.WriteDrive(Drive(OneWayOnly()));
    const Files before = Snapshot(box.Dir());

    const e2e::RunResult one = box.RunProgram(KRSDRIVE_BIN, {"plan", "drive", "--sync=1", "--json"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const nlohmann::json plan = nlohmann::json::parse(one.out);
    EXPECT_EQ(plan["sync"], 1);
    for (const char* key : {"sync", "writes", "refused", "report", "after"}) EXPECT_TRUE(plan.contains(key)) << key;
    EXPECT_EQ(plan.size(), 5u);
    ASSERT_FALSE(plan["writes"].empty());
    for (const char* key : {"disk", "sector", "count", "status"})
        EXPECT_TRUE(plan["writes"][0][key].is_number_integer()) << key;
    EXPECT_EQ(plan["after"], (nlohmann::json{{"ret", 0}, {"autoBootMatch", true}, {"status", 0}}));
    EXPECT_EQ(plan["report"].back(), kNoError);

    const e2e::RunResult both = box.RunProgram(KRSDRIVE_BIN, {"plan", "drive", "--json"});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    const nlohmann::json advice = nlohmann::json::parse(both.out);
    EXPECT_EQ(advice.size(), 3u);
    EXPECT_EQ(advice["recommend"], 1);
    EXPECT_EQ(advice["plans"][1], plan);
    EXPECT_EQ(advice["plans"][0]["sync"], 0);
    EXPECT_TRUE(advice["why"].is_string());

    const e2e::RunResult text = box.RunProgram(KRSDRIVE_BIN, {"plan", "drive"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("recommended: --sync=1"), std::string::npos) << text.out;
    EXPECT_EQ(Snapshot(box.Dir()), before) << "the program changed or made a file";
}

// A name of control bytes and invalid UTF-8 in an unsound copy: the verdict quotes it, and
// neither the text nor the JSON carries a control byte or a byte past ASCII.
TEST(PlanCommand, NamesReachNoTerminal) {
    const Side M = Side::Mirror;
    const Side S = Side::Smbr;
    const std::string name = "\x1b[2J\x07\xff\xc3" "ADBK";
    const Pair pair{Directory(M, {Kf({0x84, name, 24, 1024, {}}, Pattern(1024, 1)), Plain({0x84, "KEY00002DBK", 25, 1, {}})}),
                    Directory(S, {Kf({0x84, name, 44, 1024, {}}, Pattern(1024, 9)), Plain({0x84, "KEY00002DBK", 45, 1, {}})})};
    e2e::Sandbox box;
    box.WriteDrive(Drive(pair));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"plan", "drive"}, {"plan", "drive", "--json"}}) {
        const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(".[2J...ADBK"), std::string::npos) << run.out;
        for (const unsigned char c : run.out) {
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << "byte 0x" << std::hex << int{c};
        }
        if (args.size() == 3) {
            EXPECT_TRUE(nlohmann::json::accept(run.out));
        }
    }
}

TEST(PlanCommand, UnreadableFolderIsAnError) {
    e2e::Sandbox box;
    const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"plan", "nowhere"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("nowhere"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(box.Dir() / "CheckKRS.log"));
}

}  // namespace
