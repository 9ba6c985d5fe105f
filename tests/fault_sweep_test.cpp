// Every service call of a reference run fails in turn. A reference run is recorded with the call
// trace on; then, for each call in its trace, the same run is repeated on a fresh copy of the same
// drive with exactly that call failing. Whatever fails, the run ends with an exit report, names an
// error unless it came out exactly as the reference did, never writes what it failed to read,
// leaves the target of a failed write as it was and never touches the source copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/krs_pair.h"
#include "tests/support/sandbox.h"

namespace {

using e2e::Bytes;
using e2e::CopyItem;
using e2e::EntryName;
using e2e::KeyBytes;
using e2e::TraceCall;

constexpr uint64_t kImageSectors = 48;
constexpr uint64_t kMirrorDir = 3;
constexpr uint64_t kSmbrDir = 1;
constexpr uint64_t kMirrorId = 0x0;
constexpr uint64_t kSmbrId = 0xC0;
constexpr uint64_t kInjected = 0x5A5A;

// Services that drive.json can make fail.
const std::set<std::string> kFaultable = {"InitKRDiskDLL", "InitKRTokiDLL", "InitTTOKI", "KR_HWEIdentify",
                                          "ReadKRDir", "SectorRead", "SectorWrite", "OPAL_SectorReadWrite",
                                          "OPAL_SectorReadWriteDS", "ReadWriteAttInReserve"};

// Four mismatching entries in the mirror's order, two of them key files, with a matching key
// file, the auto-boot slot and a non-DBK entry among them; the SMBR copy lists them in another
// order, so its extents differ.
void ReferenceDrive(std::vector<CopyItem>& mirror, std::vector<CopyItem>& smbr, e2e::LaidOutPair& pair) {
    mirror = {
        {EntryName("KEYA", "DBK"), 0x84, 700, KeyBytes(700, 1)},
        {EntryName("USERA", "DBK"), 0x80, 64, {}},
        {EntryName("ABOOT001", "DBK"), 0x84, 100, KeyBytes(100, 4)},
        {EntryName("KEYB", "DBK"), 0x84, 1500, KeyBytes(1500, 2)},
        {EntryName("NOTES", "TXT"), 0x80, 10, {}},
        {EntryName("USERB", "DBK"), 0x80, 10, {}},
        {EntryName("KEYC", "DBK"), 0x84, 300, KeyBytes(300, 3)},
    };
    Bytes keyA = KeyBytes(700, 1);
    keyA[5] ^= 0xFF;
    Bytes keyB = KeyBytes(1500, 2);
    keyB[1400] ^= 0x01;
    smbr = {
        {EntryName("KEYC", "DBK"), 0x84, 300, KeyBytes(300, 3)},
        {EntryName("USERB", "DBK"), 0x82, 10, {}},
        {EntryName("KEYB", "DBK"), 0x84, 1500, keyB},
        {EntryName("ABOOT001", "DBK"), 0x84, 100, KeyBytes(100, 4)},
        {EntryName("USERA", "DBK"), 0x80, 96, {}},
        {EntryName("KEYA", "DBK"), 0x84, 700, keyA},
    };
    pair = e2e::LayOutPair(kImageSectors, kMirrorDir, mirror, kSmbrDir, smbr);
}

struct RunKind {
    const char* name;
    std::vector<std::string> args;
    bool mirrorIsSource;  // the mirror must not change
    bool smbrIsSource;    // the SMBR copy must not change
};

// Everything a run leaves that the sweep compares.
struct Outcome {
    std::vector<std::string> out;
    Bytes disk, smbr, reserve, dumps;
    std::vector<TraceCall> trace;
};

Outcome RunOnce(const RunKind& kind, const e2e::LaidOutPair& pair, const std::optional<nlohmann::json>& fault,
                e2e::RunResult* result) {
    e2e::Sandbox box;
    krsdrive::DriveSpec drive = pair.drive;
    if (fault) drive.config["faults"] = nlohmann::json::array({*fault});
    box.WriteDrive(drive);
    *result = box.Run(kind.args);
    Outcome outcome;
    outcome.out = result->OutLines();
    outcome.disk = box.ReadFile("drive/disk.img");
    outcome.smbr = box.ReadFile("drive/smbr.img");
    outcome.reserve = box.ReadFile("drive/reserve.json");
    for (const char* dump : {"dumpKRS_Mirror.krs", "dumpKRS_SMBR.krs", "dumpKRS_DS.krs"}) {
        const Bytes bytes = box.ReadFile(dump);
        outcome.dumps.insert(outcome.dumps.end(), bytes.begin(), bytes.end());
        outcome.dumps.push_back(0xEE);  // keeps an empty file apart from a missing one's neighbour
    }
    for (const std::string& line : box.Trace()) outcome.trace.push_back(e2e::ParseTraceLine(line));
    return outcome;
}

bool IsExitReport(const std::string& line) {
    return line == "Exit with no error!" || line.rfind("Exit error status: 0x", 0) == 0;
}

void PrintTo(const RunKind& kind, std::ostream* os) { *os << kind.name; }

class FaultSweep : public testing::TestWithParam<RunKind> {
protected:
    std::vector<CopyItem> mirrorItems_, smbrItems_;
    e2e::LaidOutPair pair_;

    // The name of the item whose data sectors of that disk hold sector, if any.
    std::optional<std::string> ItemAt(uint64_t disk, uint64_t sector) const {
        const bool mirror = disk == kMirrorId;
        const e2e::LaidOutCopy& copy = mirror ? pair_.mirror : pair_.smbr;
        const std::vector<CopyItem>& items = mirror ? mirrorItems_ : smbrItems_;
        for (size_t i = 0; i < copy.itemExtents.size(); ++i)
            if (copy.itemExtents[i].Covers(sector)) return items[i].name;
        return std::nullopt;
    }
};

TEST_P(FaultSweep, EveryCallFailsInTurn) {
    const RunKind& kind = GetParam();
    ReferenceDrive(mirrorItems_, smbrItems_, pair_);
    const e2e::LaidOutPair& pair = pair_;
    const Bytes originalDisk = pair.drive.disk.Bytes();
    const Bytes originalSmbr = pair.drive.smbr.Bytes();

    e2e::RunResult refRun;
    const Outcome reference = RunOnce(kind, pair, std::nullopt, &refRun);
    ASSERT_EQ(refRun.exitCode, 0);
    ASSERT_EQ(refRun.err, "");
    ASSERT_EQ(reference.out.back(), "Exit with no error!");
    ASSERT_FALSE(reference.trace.empty());

    // Each call is picked out twice where it has a disk argument: by its number among all calls of
    // its service, and by its number among those to its disk.
    struct Injection {
        std::string service;
        int nth;  // within the service, as the trace counts
        nlohmann::json fault;
    };
    std::vector<Injection> injections;
    std::map<std::string, int> seen;
    std::map<std::pair<std::string, uint64_t>, int> seenOnDisk;
    for (const TraceCall& call : reference.trace) {
        const int nth = ++seen[call.service];
        const int nthOnDisk = ++seenOnDisk[{call.service, call.disk}];
        if (!kFaultable.count(call.service)) continue;
        injections.push_back({call.service, nth, {{"op", call.service}, {"call", nth}, {"status", kInjected}}});
        if (call.hasDisk)
            injections.push_back({call.service, nth,
                                  {{"op", call.service}, {"call", nthOnDisk}, {"disk", call.disk}, {"status", kInjected}}});
    }

    int injected = 0;
    for (const Injection& injection : injections) {
        ++injected;
        const int nth = injection.nth;
        const nlohmann::json& fault = injection.fault;
        SCOPED_TRACE(testing::Message() << kind.name << ": " << fault.dump());

        e2e::RunResult run;
        const Outcome got = RunOnce(kind, pair, fault, &run);

        // No crash, nothing on standard error (a sanitizer report would be there), an exit report.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        ASSERT_FALSE(got.out.empty());
        EXPECT_TRUE(IsExitReport(got.out.back())) << got.out.back();

        // The failure happened where it was asked for.
        int count = 0;
        std::optional<size_t> failedAt;
        for (size_t i = 0; i < got.trace.size(); ++i)
            if (got.trace[i].service == injection.service && ++count == nth) failedAt = i;
        ASSERT_TRUE(failedAt.has_value()) << "the faulted run never made the call";
        const TraceCall& failed = got.trace[*failedAt];
        EXPECT_EQ(failed.result, kInjected);
        std::printf("  %s: %s\n", fault.dump().c_str(), got.out.back().c_str());

        // A run that reports success must have come out as the reference did.
        if (got.out.back() == "Exit with no error!") {
            EXPECT_EQ(got.out, reference.out);
            EXPECT_TRUE(got.disk == reference.disk) << "disk.img differs from the reference run's";
            EXPECT_TRUE(got.smbr == reference.smbr) << "smbr.img differs from the reference run's";
            EXPECT_TRUE(got.reserve == reference.reserve) << "reserve.json differs";
            EXPECT_TRUE(got.dumps == reference.dumps) << "dump files differ";
        }

        // The source copy never changes.
        if (kind.mirrorIsSource) {
            EXPECT_TRUE(got.disk == originalDisk) << "the mirror changed";
        }
        if (kind.smbrIsSource) {
            EXPECT_TRUE(got.smbr == originalSmbr) << "the SMBR copy changed";
        }

        const auto laterWrites = [&]() {
            std::vector<TraceCall> writes;
            for (size_t i = *failedAt + 1; i < got.trace.size(); ++i)
                if (got.trace[i].service == "SectorWrite") writes.push_back(got.trace[i]);
            return writes;
        };

        // Nothing read failed and was then written: no write at all after a directory that could
        // not be read, none to either copy of an entry whose data could not be read.
        if (injection.service == "ReadKRDir") {
            EXPECT_TRUE(laterWrites().empty());
        }
        if (injection.service == "SectorRead") {
            // (A dump reads whole copies, which are no one entry's.)
            const std::optional<std::string> entry = ItemAt(failed.disk, failed.sector);
            if (entry) {
                for (const TraceCall& write : laterWrites())
                    for (uint64_t s = write.sector; s < write.sector + write.count; ++s)
                        EXPECT_NE(ItemAt(write.disk, s), entry) << "written after its read failed: " << *entry;
            }
        }

        // A failed write leaves every sector it aimed at as it was. Sectors that another write of
        // the run covers (the directory is written back once per mismatch) hold what that write
        // brought, which the trace does not tell: they are left out.
        if (injection.service == "SectorWrite") {
            const Bytes& before = failed.disk == kMirrorId ? originalDisk : originalSmbr;
            const Bytes& after = failed.disk == kMirrorId ? got.disk : got.smbr;
            for (uint64_t s = failed.sector; s < failed.sector + failed.count; ++s) {
                bool rewritten = false;
                for (size_t i = 0; i < got.trace.size(); ++i) {
                    const TraceCall& write = got.trace[i];
                    rewritten = rewritten || (i != *failedAt && write.service == "SectorWrite" && write.result == 0 &&
                                              write.disk == failed.disk && s >= write.sector &&
                                              s < write.sector + write.count);
                }
                if (rewritten) continue;
                const auto at = static_cast<std::ptrdiff_t>(s * e2e::kSectorBytes);
                EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + e2e::kSectorBytes, after.begin() + at))
                    << "sector 0x" << std::hex << s << " changed by a failed write";
            }
        }
    }
    EXPECT_GE(injected, 3);
    std::printf("%s: %zu calls traced, %d runs with one of them failing\n", kind.name, reference.trace.size(), injected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultSweep,
    testing::Values(RunKind{"SyncToSmbr", {"--sync=0"}, true, false}, RunKind{"SyncToMirror", {"--sync=1"}, false, true},
                    RunKind{"Dump", {"--dumpKRS"}, true, true},
                    RunKind{"AttributeWrite", {"--modifyAttr=9", "--modifyValue=-3"}, true, true}),
    [](const testing::TestParamInfo<RunKind>& info) { return std::string(info.param.name); });

}  // namespace
