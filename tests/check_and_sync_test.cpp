// End to end: the real CheckKRS comparing and syncing the two KRS copies of an image drive. Each
// scenario is one row: the drive, the command line, and everything the run must leave behind
// (console, log, call trace, images).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/sync_scenario.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

using namespace syncscenario;

// Each instance runs one Scenario row from Scenarios or MisplacedWrites through the same test
// below.
class CheckAndSyncScenario : public ::testing::TestWithParam<Scenario> {};

// Builds the drive, runs the tool once, then checks the console, the log's levels 2, 5 and 8, the
// call trace, and both images byte for byte against the drive as built plus the row's edits and
// copies.
TEST_P(CheckAndSyncScenario, LeavesExactlyWhatItShould) {
    const Scenario& sc = GetParam();
    e2e::Sandbox box;
    // The row's faults go into the drive; no other drive settings are given, unlike the early-end
    // rows.
    const krsdrive::DriveSpec before = BuildDrive(sc.drive, sc.faults, nlohmann::json::object());
    box.WriteDrive(before);

    const e2e::RunResult run = box.Run(sc.args);
    // The exit code is 0 even when the run ends with an error status; the status itself is
    // reported by the console's last line.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(MaskConsole(run.OutLines()), sc.out);

    const std::vector<e2e::LogLine> log = box.Log();
    Lines wanted8;
    // Level-8 lines exist only under -vvv: the DirectoryLogs of the drive as built, then the row's
    // own log8. A run without -vvv must log none at that level.
    if (Has(sc.args, "-vvv")) wanted8 = Cat({DirectoryLogs(before, sc.drive), sc.log8});
    EXPECT_EQ(FoldedLog(log, 8), wanted8);
    // Level 2 must hold exactly the row's log2 lines, in order; most rows expect none.
    EXPECT_EQ(box.LogMessages(2), sc.log2);

    Lines wantedWriteLogs, wantedWriteTrace;
    // Each expected write gives one level-5 log line and one trace line, kept in the row's order
    // so that the order of writes is checked too.
    for (const Write& w : sc.writes) {
        wantedWriteLogs.push_back(LogOf(w));
        wantedWriteTrace.push_back(TraceOf(w));
    }
    // Only level-5 lines that start with SectorWrite, the key-file writes' SectorWrite_KF
    // included, are compared.
    EXPECT_EQ(StartingWith(box.LogMessages(5), "SectorWrite"), wantedWriteLogs);

    const Lines trace = box.Trace();
    ASSERT_FALSE(trace.empty());
    // The token library is set up first, with code 0x81, and succeeds in every row here.
    EXPECT_EQ(trace.front(), "InitTTOKI code=0x81 -> 0x0");
    // Exactly one session close, and it is the trace's last line: no drive call follows it.
    EXPECT_EQ(StartingWith(trace, "KRC_C_CloseSession ").size(), 1u);
    EXPECT_EQ(trace.back().rfind("KRC_C_CloseSession session=", 0), 0u) << trace.back();
    EXPECT_EQ(StartingWith(trace, "SectorWrite "), wantedWriteTrace);
    // Rows that leave reads unset do not check reads; an empty Lines{} asserts that no sector was
    // read at all.
    if (sc.reads) {
        EXPECT_EQ(StartingWith(trace, "SectorRead "), *sc.reads);
    }

    // The images the run must leave: the drive as built, then each edit to a directory entry, then
    // each sector copy.
    krsdrive::DriveSpec after = before;
    for (const Edit& edit : sc.edits) ApplyEdit(after, sc.drive, edit);
    for (const DataCopy& copy : sc.copies) {
        // Copies come from the images as built, from the side other than the target: {S, 24, 44,
        // 1} copies one sector from disk.img sector 24 to smbr.img sector 44.
        const Bytes& source = copy.to == Side::Smbr ? before.disk.Bytes() : before.smbr.Bytes();
        Bytes& target = copy.to == Side::Smbr ? after.smbr.Bytes() : after.disk.Bytes();
        std::copy_n(source.begin() + copy.from * kSector, copy.count * kSector,
                    target.begin() + copy.toSector * kSector);
    }
    // EXPECT_TRUE keeps a mismatch to one line instead of printing both images.
    EXPECT_TRUE(box.ReadFile("drive/disk.img") == after.disk.Bytes()) << "disk.img differs from what was expected";
    EXPECT_TRUE(box.ReadFile("drive/smbr.img") == after.smbr.Bytes()) << "smbr.img differs from what was expected";
}

// ---- the scenarios ----

std::vector<Scenario> Scenarios() {
    // Trailing entry bytes that differ between the sides; CopiesEqual still matches, so the check
    // does not compare them.
    const std::array<uint8_t, 8> tailA{1, 2, 3, 4, 5, 6, 7, 8};
    const std::array<uint8_t, 8> tailB{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    // Short names for the two sides, used in the entry and edit lists below.
    const Side M = Side::Mirror;
    const Side S = Side::Smbr;

    // Key-file data: the mirror's from sector 20, the SMBR copy's from sector 40.
    const Bytes abootData = Pattern(600, 0x11);
    // A key file of 300 bytes, which fits in one sector: it is read as Read(kDiskId, 24, 1).
    const Bytes user2Data = Pattern(300, 0x33);
    // The same data with its first, middle and last byte changed, so any compare that covers all
    // 300 bytes finds a mismatch.
    const Bytes user2Other = Flip(user2Data, {0, 150, 299});
    // Entry fields in order: flags, 11-byte name, first sector, size in bytes, tail. The 600-byte
    // key file spans two sectors, read as Read(kDiskId, 20, 2).
    const EntrySpec mAboot{0x84, "ABOOT001DBK", 20, 600, tailA};
    // Each SMBR entry sits 20 sectors after its mirror counterpart: 40 for 20, 44 for 24, 50 for
    // 30.
    const EntrySpec sAboot{0x84, "ABOOT001DBK", 40, 600, tailB};
    // USER0001DBK is a plain entry, so the walk compares its directory fields and reads none of
    // its sectors.
    const EntrySpec mUser1{0x80, "USER0001DBK", 30, 0x100, {}};
    const EntrySpec sUser1{0x80, "USER0001DBK", 50, 0x100, {}};
    const EntrySpec mUser2{0x84, "USER0002DBK", 24, 300, {}};
    const EntrySpec sUser2{0x84, "USER0002DBK", 44, 300, {}};
    // Plain (not key-file) auto-boot entries whose sizes differ.
    const EntrySpec mSlots{0x80, "ABOOT001DBK", 20, 0x200, tailA};
    // 0x180 against the mirror's 0x200: a directory mismatch on the auto-boot entry, the one that
    // turns the slots line into kSlotsAlert in these rows.
    const EntrySpec sSlots{0x80, "ABOOT001DBK", 40, 0x180, tailB};
    // Flags 0x81 instead of 0x80, size unchanged: a mismatch in flags alone.
    const EntrySpec sUser1Flags = With(sUser1, 0x81, 0x100);

    // Both copies equal in everything the check compares.
    const Pair equal{Directory(M, {Kf(mAboot, abootData), Plain(mUser1), Kf(mUser2, user2Data)}),
                     Directory(S, {Kf(sAboot, abootData), Plain(sUser1), Kf(sUser2, user2Data)})};
    // The auto-boot entry differs in size, USER0002DBK in its data.
    const Pair dirThenData{Directory(M, {Plain(mSlots), Plain(mUser1), Kf(mUser2, user2Data)}),
                           Directory(S, {Plain(sSlots), Plain(sUser1), Kf(sUser2, user2Other)})};
    // Two directory mismatches.
    const Pair twoEntries{Directory(M, {Plain(mSlots), Plain(mUser1)}),
                          Directory(S, {Plain(sSlots), Plain(sUser1Flags)})};
    // Console lines of the two mismatches, in directory order.
    const Lines twoEntriesOut = Cat({DirMismatch(mSlots, sSlots), DirMismatch(mUser1, sUser1Flags)});
    const Lines twoEntriesLog = Cat({DirLog(mSlots, sSlots), DirLog(mUser1, sUser1Flags)});
    // After a sync to the SMBR, both SMBR entries carry the mirror's flags and size.
    const std::vector<Edit> twoEntriesEdits{{S, "ABOOT001DBK", 0x80, 0x200}, {S, "USER0001DBK", 0x80, 0x100}};

    std::vector<Scenario> all;

    // Both sides equal: only the 0x84 entries have their data read, mirror then SMBR, each rounded
    // up to whole sectors (600 bytes as 2); USER0001DBK, plain, is never read.
    all.push_back(
        {.name = "CopiesEqual",
         .drive = equal,
         .args = {"-vvv"},
         .out = {kMatch, kSlotsMatch, kNoError},
         .reads = Lines{Read(kDiskId, 20, 2), Read(kSedId, 40, 2), Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});

    // The same drive without -vvv: the console is unchanged and no level-8 line is written.
    all.push_back({.name = "CopiesEqualQuiet", .drive = equal, .args = {}, .out = {kMatch, kSlotsMatch, kNoError}});

    // A directory mismatch alone gives Alert(1); a mismatch on ABOOT001DBK also gives kSlotsAlert.
    all.push_back({.name = "AutoBootSizeMismatch",
                   .drive = {Directory(M, {Plain(mSlots)}), Directory(S, {Plain(sSlots)})},
                   .args = {"-vvv"},
                   .out = Cat({DirMismatch(mSlots, sSlots), {Alert(1), kSlotsAlert, kNoError}}),
                   .log8 = DirLog(mSlots, sSlots)});

    // A data mismatch alone gives Alert(2); ABOOT001DBK matches, so the slots line stays
    // kSlotsMatch.
    all.push_back({.name = "KeyFileMismatch",
                   .drive = {Directory(M, {Kf(mAboot, abootData), Kf(mUser2, user2Data)}),
                             Directory(S, {Kf(sAboot, abootData), Kf(sUser2, user2Other)})},
                   .args = {"-vvv"},
                   .out = Cat({DataMismatch(mUser2, sUser2), {Alert(2), kSlotsMatch, kNoError}}),
                   .log8 = DataLog(300, user2Data, 300, user2Other)});

    // The alert carries the kind of the last mismatch: a data mismatch on the auto-boot entry,
    // then a directory one, gives Alert(1).
    all.push_back(
        {.name = "AutoBootKeyFileMismatchThenDirMismatchGivesRet1",
         .drive = {Directory(M, {Kf(mAboot, abootData), Plain(mUser1)}),
                   Directory(S, {Kf(sAboot, Flip(abootData, {599})), Plain(sUser1Flags)})},
         .args = {"-vvv"},
         .out =
             Cat({DataMismatch(mAboot, sAboot), DirMismatch(mUser1, sUser1Flags), {Alert(1), kSlotsAlert, kNoError}}),
         .log8 = Cat({DataLog(600, abootData, 600, Flip(abootData, {599})), DirLog(mUser1, sUser1Flags)})});

    // Without --sync the mismatches are reported but no sector is written and both images stay as
    // built.
    all.push_back(
        {.name = "MismatchesWithoutSyncWriteNothing",
         .drive = dirThenData,
         .args = {"-vvv"},
         .out = Cat({DirMismatch(mSlots, sSlots), DataMismatch(mUser2, sUser2), {Alert(2), kSlotsAlert, kNoError}}),
         .log8 = Cat({DirLog(mSlots, sSlots), DataLog(300, user2Data, 300, user2Other)})});

    // --sync=0 copies the mirror into the SMBR: the SMBR's directory sector takes the mirror's
    // auto-boot size and sector 44 takes sector 24's data. The read-back precedes the key-file
    // reads, since the auto-boot entry comes first.
    all.push_back({.name = "SyncMirrorToSmbr",
                   .drive = dirThenData,
                   .args = {"--sync=0", "-vvv"},
                   .out = Cat({DirMismatch(mSlots, sSlots),
                               DataMismatch(mUser2, sUser2),
                               {Alert(2), kSlotsAlert, SyncedToSmbr(0), kNoError}}),
                   .log8 = Cat({DirLog(mSlots, sSlots), DataLog(300, user2Data, 300, user2Other)}),
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1), KfWrite(kSedId, 44, 1)},
                   // The target's directory is read back once, before its first write.
                   .reads = Lines{Read(kSedId, kSmbrDirSector, 1), Read(kDiskId, 24, 1), Read(kSedId, 44, 1)},
                   .edits = {{S, "ABOOT001DBK", 0x80, 0x200}},
                   .copies = {{S, 24, 44, 1}}});

    // --sync and its value as two arguments act as --sync=0; without -vvv no level-8 line is
    // written.
    all.push_back({.name = "SyncMirrorToSmbrQuiet",
                   .drive = dirThenData,
                   .args = {"--sync", "0"},
                   .out = {Alert(2), kSlotsAlert, SyncedToSmbr(0), kNoError},
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1), KfWrite(kSedId, 44, 1)},
                   .edits = {{S, "ABOOT001DBK", 0x80, 0x200}},
                   .copies = {{S, 24, 44, 1}}});

    // Any --sync value other than 0 (here 7, -1 and 1) copies the SMBR into the mirror.
    for (const char* value : {"--sync=7", "--sync=-1", "--sync=1"}) {
        // gtest names allow only letters, digits and underscores, so -1 is spelt Minus1; the
        // others use the text after --sync=, 7 characters in.
        all.push_back({.name = std::string("SyncSmbrToMirrorWith") +
                               (value == std::string("--sync=-1") ? "Minus1" : std::string(value).substr(7)),
                       .drive = dirThenData,
                       .args = {value, "-vvv"},
                       .out = Cat({DirMismatch(mSlots, sSlots),
                                   DataMismatch(mUser2, sUser2),
                                   {Alert(2), kSlotsAlert, SyncedToMirror(0), kNoError}}),
                       .log8 = Cat({DirLog(mSlots, sSlots), DataLog(300, user2Data, 300, user2Other)}),
                       .writes = {DirWrite(kDiskId, kMirrorDirSector, 1), KfWrite(kDiskId, 24, 1)},
                       .reads = Lines{Read(kDiskId, kMirrorDirSector, 1), Read(kDiskId, 24, 1), Read(kSedId, 44, 1)},
                       .edits = {{M, "ABOOT001DBK", 0x80, 0x180}},
                       .copies = {{M, 44, 24, 1}}});
    }

    // Two directory mismatches give two writes of the same one-sector directory; the second
    // carries both edits, and the read-back happens only once.
    all.push_back({.name = "TwoMismatchesTwoWritesSecondCarriesBoth",
                   .drive = twoEntries,
                   .args = {"--sync=0", "-vvv"},
                   .out = Cat({twoEntriesOut, {Alert(1), kSlotsAlert, SyncedToSmbr(0), kNoError}}),
                   .log8 = twoEntriesLog,
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1), DirWrite(kSedId, kSmbrDirSector, 1)},
                   .reads = Lines{Read(kSedId, kSmbrDirSector, 1)},
                   .edits = twoEntriesEdits});

    // The first write fails, the second carries both copies; the failure is still what is reported.
    all.push_back({.name = "FailedWriteThenGoodWriteStillReportsFailure",
                   .drive = twoEntries,
                   .args = {"--sync=0", "-vvv"},
                   .faults = {Fault("SectorWrite", 0xD007, 1)},
                   .out = Cat({twoEntriesOut, {Alert(1), kSlotsAlert, SyncedToSmbr(0xD007), ExitError(0xD007)}}),
                   .log8 = twoEntriesLog,
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1, 0xD007), DirWrite(kSedId, kSmbrDirSector, 1)},
                   .edits = twoEntriesEdits});

    // Only the first write reaches the disk, and it holds only the first copy.
    all.push_back({.name = "GoodWriteThenFailedWrite",
                   .drive = twoEntries,
                   .args = {"--sync=0"},
                   .faults = {Fault("SectorWrite", 0xD007, 2)},
                   .out = {Alert(1), kSlotsAlert, SyncedToSmbr(0xD007), ExitError(0xD007)},
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1), DirWrite(kSedId, kSmbrDirSector, 1, 0xD007)},
                   .edits = {twoEntriesEdits[0]}});

    // A failed key-file write; the walk goes on and a later directory write succeeds.
    all.push_back({.name = "FailedKeyFileWriteThenGoodDirWrite",
                   .drive = {Directory(M, {Kf(mUser2, user2Data), Plain(mUser1)}),
                             Directory(S, {Kf(sUser2, user2Other), Plain(sUser1Flags)})},
                   .args = {"--sync=1"},
                   .faults = {Fault("SectorWrite", 0xD006, 1)},
                   .out = {Alert(1), kSlotsMatch, SyncedToMirror(0xD006), ExitError(0xD006)},
                   .writes = {KfWrite(kDiskId, 24, 1, 0xD006), DirWrite(kDiskId, kMirrorDirSector, 1)},
                   .edits = {{M, "USER0001DBK", 0x81, 0x100}}});

    // Named in the mirror only: looking it up in the SMBR fails, which ends the walk with 0x9401.
    const EntrySpec mMissing{0x80, "USER0009DBK", 0, 0x10, {}};
    // The missing entry ends the walk before USER0001DBK, so its flags mismatch goes unreported
    // and the console says kMatch.
    all.push_back({.name = "MissingEntryBeforeAnyMismatch",
                   .drive = {Directory(M, {Kf(mAboot, abootData), Plain(mMissing), Plain(mUser1)}),
                             Directory(S, {Kf(sAboot, abootData), Plain(sUser1Flags)})},
                   .args = {"-vvv"},
                   .out = {kMatch, kSlotsMatch, ExitError(0x9401)},
                   .log8 = MissingLog(mMissing)});

    // A sync write made before the missing entry stays made; the console reports it synced with
    // status 0, and the run still ends with 0x9401.
    all.push_back(
        {.name = "MissingEntryAfterMismatch",
         .drive = {Directory(M, {Plain(mSlots), Plain(mMissing), Plain(mUser1)}),
                   Directory(S, {Plain(sSlots), Plain(sUser1Flags)})},
         .args = {"--sync=0", "-vvv"},
         .out = Cat({DirMismatch(mSlots, sSlots), {Alert(1), kSlotsAlert, SyncedToSmbr(0), ExitError(0x9401)}}),
         .log8 = Cat({DirLog(mSlots, sSlots), MissingLog(mMissing)}),
         .writes = {DirWrite(kSedId, kSmbrDirSector, 1)},
         .edits = {{S, "ABOOT001DBK", 0x80, 0x200}}});
    // A failed sync write is the run's error only when the walk ends without one of its own.
    all.push_back(
        {.name = "FailedWriteThenMissingEntryEndsWithTheWalksStatus",
         .drive = {Directory(M, {Plain(mSlots), Plain(mMissing), Plain(mUser1)}),
                   Directory(S, {Plain(sSlots), Plain(sUser1Flags)})},
         .args = {"--sync=0"},
         .faults = {Fault("SectorWrite", 0xD007, 1)},
         .out = {Alert(1), kSlotsAlert, SyncedToSmbr(0xD007), ExitError(0x9401)},
         .writes = {DirWrite(kSedId, kSmbrDirSector, 1, 0xD007)}});

    // Directory lengths: entry 1 carries a DBK name and differs, so whether it is looked at shows.
    const EntrySpec mAll{0x80, "KRSALL  DBK", kMirrorDirSector, 0x1000, {}};
    // Entry 1 of these directories: its sizes differ (0x1000 against 0x2000), so any row whose
    // walk reaches it reports a mismatch.
    const EntrySpec sAll{0x80, "KRSALL  DBK", kSmbrDirSector, 0x2000, {}};
    // Entry 0 with the given length, entry 1, then the auto-boot pair as entry 2. Entries are 0x20
    // bytes: entry i is walked only when the length passes its first byte, i times 0x20.
    auto lengths = [&](uint32_t mirrorLength, uint32_t smbrLength) {
        Pair pair{{Plain(Head(M, mirrorLength)), Plain(mAll), Plain(mSlots)},
                  {Plain(Head(S, smbrLength)), Plain(sAll), Plain(sSlots)}};
        return pair;
    };
    // Length 0: the mirror walk covers no entry and finds nothing to compare.
    all.push_back(
        {.name = "MirrorLength0", .drive = lengths(0, 0x60), .args = {"-vvv"}, .out = {kMatch, kSlotsMatch, kNoError}});
    // Length 20 is 0x14, short of entry 1's first byte at 0x20.
    all.push_back({.name = "MirrorLength20",
                   .drive = lengths(20, 0x60),
                   .args = {"-vvv"},
                   .out = {kMatch, kSlotsMatch, kNoError}});
    // Length 33 (0x21) reaches entry 1 but not entry 2 at 0x40, so only KRSALL  DBK is compared.
    all.push_back({.name = "MirrorLength33",
                   .drive = lengths(33, 0x60),
                   .args = {"-vvv"},
                   .out = Cat({DirMismatch(mAll, sAll), {Alert(1), kSlotsMatch, kNoError}}),
                   .log8 = DirLog(mAll, sAll)});
    // The mirror walks entries 1 and 2, but the SMBR, of length 0, shows none of them: the first,
    // entry 1, is reported missing.
    all.push_back({.name = "SmbrLength0",
                   .drive = lengths(0x60, 0),
                   .args = {"-vvv"},
                   .out = {kMatch, kSlotsMatch, ExitError(0x9401)},
                   .log8 = MissingLog(mAll)});
    // 33 lets the SMBR show entry 1, so the mismatch is found; entry 2 is then missing.
    all.push_back({.name = "SmbrLength33FindsEntry1",
                   .drive = lengths(0x60, 33),
                   .args = {"-vvv"},
                   .out = Cat({DirMismatch(mAll, sAll), {Alert(1), kSlotsMatch, ExitError(0x9401)}}),
                   .log8 = Cat({DirLog(mAll, sAll), MissingLog(mSlots)})});

    // Entry 0 with flags 0x00 ends the walk at once, so the auto-boot size mismatch goes
    // unreported.
    all.push_back({.name = "FreeEntry0EndsTheWalk",
                   .drive = {DirectoryWithHead(M, With(Head(M, 0x60), 0x00, 0x60), {Plain(mSlots)}),
                             Directory(S, {Plain(sSlots)})},
                   .args = {"-vvv"},
                   .out = {kMatch, kSlotsMatch, kNoError}});

    // An entry with flags 0x04 counts as free and ends the walk: neither the flags mismatch on
    // USER0001DBK nor the mirror's ABOOT001DBK after it is compared.
    all.push_back({.name = "EntriesAfterAFreeOneAreNotCompared",
                   .drive = {Directory(M, {Kf(mAboot, abootData), Plain(With(mUser1, 0x04, 0x100)), Plain(mSlots)}),
                             Directory(S, {Kf(sAboot, abootData), Plain(sUser1Flags)})},
                   .args = {"-vvv"},
                   .out = {kMatch, kSlotsMatch, kNoError}});

    // Only names ending in upper-case DBK are compared: BOOTCFG DAT differs and USER0005dbk has no
    // SMBR entry, yet --sync=0 finds nothing to write.
    all.push_back({.name = "EntriesWithoutDbkExtensionAreNotCompared",
                   .drive = {Directory(M, {Plain({0x80, "BOOTCFG DAT", 0, 0x40, {}}),
                                           Plain({0x80, "USER0005dbk", 0, 1, {}}), Kf(mAboot, abootData)}),
                             Directory(S, {Plain({0x85, "BOOTCFG DAT", 0, 0x60, {}}), Kf(sAboot, abootData)})},
                   .args = {"--sync=0", "-vvv"},
                   .out = {kMatch, kSlotsMatch, kNoError}});

    // Only the first of two same-named SMBR entries is compared and synced.
    const EntrySpec sSlotsAgain{0x80, "ABOOT001DBK", 41, 0x200, {}};
    // The second ABOOT001DBK has the mirror's size 0x200, so the mismatch reported shows that only
    // the first is looked at.
    all.push_back({.name = "DuplicateNamesInSmbr",
                   .drive = {Directory(M, {Plain(mSlots)}), Directory(S, {Plain(sSlots), Plain(sSlotsAgain)})},
                   .args = {"--sync=0", "-vvv"},
                   .out = Cat({DirMismatch(mSlots, sSlots), {Alert(1), kSlotsAlert, SyncedToSmbr(0), kNoError}}),
                   .log8 = DirLog(mSlots, sSlots),
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1)},
                   .edits = {{S, "ABOOT001DBK", 0x80, 0x200}}});

    // Flags 0x84 marks key-file data on the SMBR side only; 0x80 and 0x85 do not.
    auto flags = [&](uint8_t mirrorFlags, uint8_t smbrFlags) {
        // USER0002DBK on both sides with the given flags, size 300, and different data.
        return Pair{Directory(M, {Kf(With(mUser2, mirrorFlags, 300), user2Data)}),
                    Directory(S, {Kf(With(sUser2, smbrFlags, 300), user2Other)})};
    };
    // The level-8 dump of the two data, as each data row logs it.
    const Lines user2DataLog = DataLog(300, user2Data, 300, user2Other);
    // With no sync, the data are compared because the SMBR entry's flags are 0x84; the mirror's
    // 0x80 does not matter.
    all.push_back({.name = "Flags80Vs84NoSyncComparesData",
                   .drive = flags(0x80, 0x84),
                   .args = {"-vvv"},
                   .out = Cat({DirMismatch(With(mUser2, 0x80, 300), sUser2),
                               DataMismatch(With(mUser2, 0x80, 300), sUser2),
                               {Alert(2), kSlotsMatch, kNoError}}),
                   .log8 = Cat({DirLog(With(mUser2, 0x80, 300), sUser2), user2DataLog})});
    // The sync first writes the mirror's 0x80 into the SMBR entry, and the data check, which
    // follows the SMBR flags as they now are, is skipped: only Alert(1).
    all.push_back(
        {.name = "Flags80Vs84SyncToSmbrSkipsData",
         .drive = flags(0x80, 0x84),
         .args = {"--sync=0", "-vvv"},
         .out = Cat({DirMismatch(With(mUser2, 0x80, 300), sUser2), {Alert(1), kSlotsMatch, SyncedToSmbr(0), kNoError}}),
         .log8 = DirLog(With(mUser2, 0x80, 300), sUser2),
         .writes = {DirWrite(kSedId, kSmbrDirSector, 1)},
         .edits = {{S, "USER0002DBK", 0x80, 300}}});
    // The SMBR's 0x84 stays, so the data are compared and synced; the mirror entry takes 0x84, and
    // the data mismatch shows it so, as mUser2.
    all.push_back({.name = "Flags80Vs84SyncToMirrorSyncsData",
                   .drive = flags(0x80, 0x84),
                   .args = {"--sync=1", "-vvv"},
                   .out = Cat({DirMismatch(With(mUser2, 0x80, 300), sUser2),
                               DataMismatch(mUser2, sUser2),
                               {Alert(2), kSlotsMatch, SyncedToMirror(0), kNoError}}),
                   .log8 = Cat({DirLog(With(mUser2, 0x80, 300), sUser2), user2DataLog}),
                   .writes = {DirWrite(kDiskId, kMirrorDirSector, 1), KfWrite(kDiskId, 24, 1)},
                   .edits = {{M, "USER0002DBK", 0x84, 300}},
                   .copies = {{M, 44, 24, 1}}});
    // The SMBR entry takes 0x84 from the mirror, so its data are now compared and written at
    // sector 44.
    all.push_back({.name = "Flags84Vs80SyncToSmbrSyncsData",
                   .drive = flags(0x84, 0x80),
                   .args = {"--sync=0", "-vvv"},
                   .out = Cat({DirMismatch(mUser2, With(sUser2, 0x80, 300)),
                               DataMismatch(mUser2, sUser2),
                               {Alert(2), kSlotsMatch, SyncedToSmbr(0), kNoError}}),
                   .log8 = Cat({DirLog(mUser2, With(sUser2, 0x80, 300)), user2DataLog}),
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1), KfWrite(kSedId, 44, 1)},
                   .edits = {{S, "USER0002DBK", 0x84, 300}},
                   .copies = {{S, 24, 44, 1}}});
    // The SMBR keeps 0x80 and the mirror takes it: no data compare.
    all.push_back({.name = "Flags84Vs80SyncToMirrorSkipsData",
                   .drive = flags(0x84, 0x80),
                   .args = {"--sync=1", "-vvv"},
                   .out = Cat({DirMismatch(mUser2, With(sUser2, 0x80, 300)),
                               {Alert(1), kSlotsMatch, SyncedToMirror(0), kNoError}}),
                   .log8 = DirLog(mUser2, With(sUser2, 0x80, 300)),
                   .writes = {DirWrite(kDiskId, kMirrorDirSector, 1)},
                   .edits = {{M, "USER0002DBK", 0x80, 300}}});
    // 0x85 on the SMBR side is not 0x84, so only the directory mismatch is reported.
    all.push_back({.name = "Flags84Vs85NoSyncSkipsData",
                   .drive = flags(0x84, 0x85),
                   .args = {"-vvv"},
                   .out = Cat({DirMismatch(mUser2, With(sUser2, 0x85, 300)), {Alert(1), kSlotsMatch, kNoError}}),
                   .log8 = DirLog(mUser2, With(sUser2, 0x85, 300))});
    // The SMBR takes 0x85 from the mirror: no data compare.
    all.push_back(
        {.name = "Flags85Vs84SyncToSmbrSkipsData",
         .drive = flags(0x85, 0x84),
         .args = {"--sync=0", "-vvv"},
         .out = Cat({DirMismatch(With(mUser2, 0x85, 300), sUser2), {Alert(1), kSlotsMatch, SyncedToSmbr(0), kNoError}}),
         .log8 = DirLog(With(mUser2, 0x85, 300), sUser2),
         .writes = {DirWrite(kSedId, kSmbrDirSector, 1)},
         .edits = {{S, "USER0002DBK", 0x85, 300}}});
    // The mirror takes the SMBR's 0x84 and the data are synced from sector 44 to 24.
    all.push_back({.name = "Flags85Vs84SyncToMirrorSyncsData",
                   .drive = flags(0x85, 0x84),
                   .args = {"--sync=1", "-vvv"},
                   .out = Cat({DirMismatch(With(mUser2, 0x85, 300), sUser2),
                               DataMismatch(mUser2, sUser2),
                               {Alert(2), kSlotsMatch, SyncedToMirror(0), kNoError}}),
                   .log8 = Cat({DirLog(With(mUser2, 0x85, 300), sUser2), user2DataLog}),
                   .writes = {DirWrite(kDiskId, kMirrorDirSector, 1), KfWrite(kDiskId, 24, 1)},
                   .edits = {{M, "USER0002DBK", 0x84, 300}},
                   .copies = {{M, 44, 24, 1}}});

    // A key file of size 0 has no data to read, whatever its sectors hold.
    all.push_back({.name = "KeyFileSize0IsNotRead",
                   .drive = {Directory(M, {Kf(With(mUser2, 0x84, 0), user2Data)}),
                             Directory(S, {Kf(With(sUser2, 0x84, 0), user2Other)})},
                   .args = {"--sync=0", "-vvv"},
                   .out = {kMatch, kSlotsMatch, kNoError},
                   .reads = Lines{}});

    // Key-file sizes: the whole sectors are read and written, only size bytes compared.
    const Bytes sector2 = Pattern(1024, 0x61);
    // The mirror's key file always holds sector2; the size and the SMBR's bytes vary per row.
    auto sized = [&](uint32_t size, const Bytes& smbrData) {
        return Pair{Directory(M, {Kf({0x84, "KEY00001DBK", 24, size, {}}, sector2)}),
                    Directory(S, {Kf({0x84, "KEY00001DBK", 44, size, {}}, smbrData)})};
    };
    // The entries as the console prints them for sizes 1 and 513.
    const EntrySpec mKey1{0x84, "KEY00001DBK", 24, 1, {}};
    const EntrySpec sKey1{0x84, "KEY00001DBK", 44, 1, {}};
    const EntrySpec mKey513{0x84, "KEY00001DBK", 24, 513, {}};
    const EntrySpec sKey513{0x84, "KEY00001DBK", 44, 513, {}};
    // Bytes 1 to 1023 changed, byte 0 kept.
    Bytes restOfSectorDiffers = sector2;
    for (size_t i = 1; i < 1024; ++i) restOfSectorDiffers[i] ^= 0x5A;
    // Size 1 reads one whole sector per side but compares only byte 0, so the rest differing finds
    // no mismatch.
    all.push_back({.name = "KeyFileSize1ComparesOneByte",
                   .drive = sized(1, restOfSectorDiffers),
                   .args = {"--sync=0", "-vvv"},
                   .out = {kMatch, kSlotsMatch, kNoError},
                   .reads = Lines{Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});
    // Byte 0 differs: the directory read-back comes only now, after the key-file reads and before
    // this first write.
    all.push_back({.name = "KeyFileSize1FirstByteDiffers",
                   .drive = sized(1, Flip(sector2, {0})),
                   .args = {"--sync=0", "-vvv"},
                   .out = Cat({DataMismatch(mKey1, sKey1), {Alert(2), kSlotsMatch, SyncedToSmbr(0), kNoError}}),
                   .log8 = DataLog(1, Prefix(sector2, 1), 1, Prefix(Flip(sector2, {0}), 1)),
                   .writes = {KfWrite(kSedId, 44, 1)},
                   .reads = Lines{Read(kDiskId, 24, 1), Read(kSedId, 44, 1), Read(kSedId, kSmbrDirSector, 1)},
                   .copies = {{S, 24, 44, 1}}});
    // 513 bytes need two sectors; byte 512, the first of the second sector, differs, so both
    // sectors are copied into the mirror.
    all.push_back({.name = "KeyFileSize513ComparesIntoSecondSector",
                   .drive = sized(513, Flip(sector2, {512})),
                   .args = {"--sync=1", "-vvv"},
                   .out = Cat({DataMismatch(mKey513, sKey513), {Alert(2), kSlotsMatch, SyncedToMirror(0), kNoError}}),
                   .log8 = DataLog(513, Prefix(sector2, 513), 513, Prefix(Flip(sector2, {512}), 513)),
                   .writes = {KfWrite(kDiskId, 24, 2)},
                   .reads = Lines{Read(kDiskId, 24, 2), Read(kSedId, 44, 2), Read(kDiskId, kMirrorDirSector, 1)},
                   .copies = {{M, 44, 24, 2}}});
    // Bytes 513 and 1023 lie past the 513 compared, so there is no mismatch, though two sectors
    // are read.
    all.push_back({.name = "KeyFileSize513IgnoresTheRest",
                   .drive = sized(513, Flip(sector2, {513, 1023})),
                   .args = {"--sync=1", "-vvv"},
                   .out = {kMatch, kSlotsMatch, kNoError},
                   .reads = Lines{Read(kDiskId, 24, 2), Read(kSedId, 44, 2)}});

    // Key-file reads that fail end the walk with their status; later entries are not compared.
    all.push_back({.name = "MirrorKeyFileReadFails",
                   .drive = {Directory(M, {Kf(mAboot, abootData), Plain(mUser1)}),
                             Directory(S, {Kf(sAboot, abootData), Plain(sUser1Flags)})},
                   .args = {"-vvv"},
                   .faults = {Fault("SectorRead", 0xD007, 1)},
                   .out = {kMatch, kSlotsMatch, ExitError(0xD007)},
                   .log2 = {"SectorRead(bootDiskId:0, secStart:0x14, secNum:2) failed with status 0xd007."},
                   .reads = Lines{Read(kDiskId, 20, 2, 0xD007)}});
    // The fault hits the SMBR's first key-file read at 40 (0x28); the mismatch found earlier is
    // still reported, the walk ends, and the entry after it is not compared.
    all.push_back({.name = "SmbrKeyFileReadFailsAfterMismatch",
                   .drive = {Directory(M, {Plain(mUser1), Kf(mAboot, abootData), Plain(mSlots)}),
                             Directory(S, {Plain(sUser1Flags), Kf(sAboot, abootData), Plain(sSlots)})},
                   .args = {"-vvv"},
                   .faults = {Fault("SectorRead", 0xD006, std::nullopt, kSedId)},
                   .out = Cat({DirMismatch(mUser1, sUser1Flags), {Alert(1), kSlotsMatch, ExitError(0xD006)}}),
                   .log8 = DirLog(mUser1, sUser1Flags),
                   .log2 = {"SectorRead_SED(bootSedId:c0, secStart:0x28, secNum:2) failed with status 0xd006."},
                   .reads = Lines{Read(kDiskId, 20, 2), Read(kSedId, 40, 2, 0xD006)}});

    // The mirror's key-file entry claims more than the SMBR's size reads: its log dump stops at
    // the end of what was read.
    const Bytes bigMirrorData = Pattern(0x1000, 0x71);
    // 4096 bytes claimed on the mirror, against 300 on the SMBR.
    const EntrySpec mBig{0x84, "USER0002DBK", 24, 0x1000, {}};
    // Both reads take one sector, the count of the SMBR's size, so the mirror's dump stops at 512
    // bytes though its entry claims 0x1000.
    all.push_back(
        {.name = "MirrorKeyFileLargerThanBuffer",
         .drive = {Directory(M, {Kf(mBig, bigMirrorData)}), Directory(S, {Kf(sUser2, user2Other)})},
         .args = {"-vvv"},
         .out = Cat({DirMismatch(mBig, sUser2), DataMismatch(mBig, sUser2), {Alert(2), kSlotsMatch, kNoError}}),
         .log8 = Cat({DirLog(mBig, sUser2), DataLog(0x1000, Prefix(bigMirrorData, 512), 300, user2Other)}),
         .reads = Lines{Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});

    // A size whose buffer would not fit in 32 bits is refused before any read, and says so.
    for (uint32_t size : {0xFFFFFE01u, 0xFFFFFFFFu}) {
        // 0xFFFFFE01 is the smallest size whose rounding up to whole sectors passes 2^32: plus
        // 0x1FF it makes 0x100000000. 0xFFFFFFFF is the largest. Both end the walk with 0x7008
        // before the auto-boot pair is compared.
        all.push_back({.name = FormatText("KeyFileSize%XWrapsAndIsRefused", size),
                       .drive = {Directory(M, {Plain({0x84, "HUGE0001DBK", 24, size, {}}), Plain(mSlots)}),
                                 Directory(S, {Plain({0x84, "HUGE0001DBK", 44, size, {}}), Plain(sSlots)})},
                       .args = {"--sync=0", "-vvv"},
                       .out = {kMatch, kSlotsMatch, ExitError(0x7008)},
                       .log2 = {FormatText("Allocate KF buffer(name:HUGE0001DBK, size:0x%x) failed with status 0x7008.",
                                       size)},
                       .reads = Lines{}});
    }

    // Entry 0 named like a DBK item: a sync copies the other directory's length into it. Growing
    // past the sectors its buffer holds, the directory write is not made and counts as failed; no
    // later write goes to that copy, the key file under the unwritten directory included.
    const EntrySpec mDbkHead{0x80, "KRSDIR00DBK", kMirrorDirSector, 0x260, {}};
    // 0x80 bytes, one sector, against the mirror's 0x260, two sectors.
    const EntrySpec sDbkHead{0x80, "KRSDIR00DBK", kSmbrDirSector, 0x80, {}};
    // The first refusal: a two-sector directory write into a one-sector buffer.
    const std::string notMadeSmbr =
        "SectorWrite(bootSedId:c0, secStart:0x2 secCount:0x2) not made: directory buffer holds 0x1 sectors.";
    // The refusal gives 0x9402 in both the synced line and the exit line; the three level-2 lines
    // come in walk order, and neither image changes.
    all.push_back({.name = "DirectoryWriteBeyondBufferIsNotMade",
                   .drive = {DirectoryWithHead(M, mDbkHead, {Plain(mSlots), Kf(mUser2, user2Data)}),
                             DirectoryWithHead(S, sDbkHead, {Plain(sSlots), Kf(sUser2, user2Other)})},
                   .args = {"--sync=0", "-vvv"},
                   .out = Cat({DirMismatch(mDbkHead, sDbkHead),
                               DirMismatch(mSlots, sSlots),
                               DataMismatch(mUser2, sUser2),
                               {Alert(2), kSlotsAlert, SyncedToSmbr(0x9402), ExitError(0x9402)}}),
                   .log8 = Cat({DirLog(mDbkHead, sDbkHead), DirLog(mSlots, sSlots), user2DataLog}),
                   .log2 = {notMadeSmbr,
                            "SectorWrite(bootSedId:c0, secStart:0x2 secCount:0x2) not made: a directory write of "
                            "this copy was refused.",
                            "SectorWrite_KF(bootSedId:c0, secStart:0x2c secCount:0x1) not made: a directory write of "
                            "this copy was refused."}});
    // The same growth the other way: --sync=1 copies the SMBR's 0x260 into the mirror's one-sector
    // directory at 0x4.
    all.push_back(
        {.name = "MirrorDirectoryWriteBeyondBufferIsNotMade",
         .drive = {DirectoryWithHead(M, With(mDbkHead, 0x80, 0x80), {Plain(mSlots)}),
                   DirectoryWithHead(S, With(sDbkHead, 0x80, 0x260), {Plain(sSlots)})},
         .args = {"--sync=1"},
         .out = {Alert(1), kSlotsAlert, SyncedToMirror(0x9402), ExitError(0x9402)},
         .log2 = {"SectorWrite(bootDiskId:0, secStart:0x4 secCount:0x2) not made: directory buffer holds 0x1 sectors.",
                  "SectorWrite(bootDiskId:0, secStart:0x4 secCount:0x2) not made: a directory write of this copy was "
                  "refused."}});
    // Shrinking fits: the write is made with the new, smaller count.
    all.push_back({.name = "DirectoryShrunkBySyncIsWritten",
                   .drive = {DirectoryWithHead(M, With(mDbkHead, 0x80, 0x80), {Plain(mSlots)}),
                             DirectoryWithHead(S, With(sDbkHead, 0x80, 0x260), {Plain(sSlots)})},
                   .args = {"--sync=0"},
                   .out = {Alert(1), kSlotsAlert, SyncedToSmbr(0), kNoError},
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1), DirWrite(kSedId, kSmbrDirSector, 1)},
                   .edits = {{S, "KRSDIR00DBK", 0x80, 0x80}, {S, "ABOOT001DBK", 0x80, 0x200}}});

    return all;
}

// Each instance is named after its row, so a row's name must be unique and a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Drives, CheckAndSyncScenario, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---- where a sync may write ----
//
// A sync writes only inside the target copy's extent (its entry 1 as first read), never an empty
// run, and key-file data never on the directory's sectors (its entry 0 as first read). Anything
// else is not written: a level-2 line says where it would have gone and why, and the run ends
// with the error.

std::vector<Item> DirectoryWithHeadAndWhole(const EntrySpec& head, const EntrySpec& whole, std::vector<Item> items) {
    // Entry 0 is head and entry 1 is whole, the entry a sync takes as the copy's extent; the items
    // follow from entry 2 on.
    std::vector<Item> dir{Plain(head), Plain(whole)};
    dir.insert(dir.end(), items.begin(), items.end());
    return dir;
}

// Rows where a sync would write where it must not, each refusal a level-2 line: most end with
// 0x9403, 0x9402 where a directory outgrows its buffer, and the rows that may write show where the
// line falls.
std::vector<Scenario> MisplacedWrites() {
    const Side M = Side::Mirror;
    const Side S = Side::Smbr;
    // 600 bytes: two sectors, so rows with size 600 test runs of two.
    const Bytes data = Pattern(600, 0x33);
    // Byte 0 differs for every size; 299 is the last of a 300-byte file, 599 of a 600-byte one.
    const Bytes other = Flip(data, {0, 299, 599});
    const EntrySpec mKey{0x84, "USER0002DBK", 24, 300, {}};
    const EntrySpec sKey{0x84, "USER0002DBK", 44, 300, {}};
    // A copy of entry moved to secStart with a new size; the entry is taken by value, so the
    // original stays.
    auto at = [](EntrySpec entry, uint64_t secStart, uint32_t size) {
        entry.secStart = secStart;
        entry.size = size;
        return entry;
    };
    // The auto-boot pair again, without tails: a directory mismatch that makes a sync write the
    // target's directory.
    const EntrySpec mSlots{0x80, "ABOOT001DBK", 20, 0x200, {}};
    const EntrySpec sSlots{0x80, "ABOOT001DBK", 40, 0x180, {}};
    // Entry 0 named like a DBK item, so that a sync copies the other side's size into it.
    const EntrySpec mDbkHead{0x80, "KRSDIR00DBK", kMirrorDirSector, 0x80, {}};
    // One sector long (0x80 bytes), at the SMBR directory sector.
    const EntrySpec sDbkHead{0x80, "KRSDIR00DBK", kSmbrDirSector, 0x80, {}};
    // The text of a write that was not made: the call, the disk, its first sector and count in
    // hex, then why.
    auto refused = [](const char* write, const char* disk, uint64_t sector, uint32_t count, const std::string& why) {
        return FormatText("%s(%s, secStart:0x%llx secCount:0x%x) not made: %s", write, disk,
                      static_cast<unsigned long long>(sector), count, why.c_str());
    };
    // A refused key-file write to the SMBR (bootSedId:c0); the three below do the same for the
    // mirror and for directory writes.
    auto smbrKf = [&](uint64_t sector, uint32_t count, const std::string& why) {
        return refused("SectorWrite_KF", "bootSedId:c0", sector, count, why);
    };
    auto mirrorKf = [&](uint64_t sector, uint32_t count, const std::string& why) {
        return refused("SectorWrite_KF", "bootDiskId:0", sector, count, why);
    };
    auto smbrDir = [&](uint64_t sector, uint32_t count, const std::string& why) {
        return refused("SectorWrite", "bootSedId:c0", sector, count, why);
    };
    auto mirrorDir = [&](uint64_t sector, uint32_t count, const std::string& why) {
        return refused("SectorWrite", "bootDiskId:0", sector, count, why);
    };
    // The default copies: the SMBR's from sector 2, the mirror's from 4, both 0x40 sectors.
    const std::string outsideSmbr = "outside the KRS copy (secStart:0x2 secCount:0x40).";
    const std::string outsideMirror = "outside the KRS copy (secStart:0x4 secCount:0x40).";
    // Once a directory write of a copy is refused, every later write to that copy is refused with
    // this reason.
    const std::string afterRefusal = "a directory write of this copy was refused.";
    // A refused key-file write ends with 0x9403, with Alert(2) and the slots line matching.
    const Lines dataAlertToSmbr{Alert(2), kSlotsMatch, SyncedToSmbr(0x9403), ExitError(0x9403)};
    const Lines dataAlertToMirror{Alert(2), kSlotsMatch, SyncedToMirror(0x9403), ExitError(0x9403)};

    std::vector<Scenario> all;

    // Key-file data aimed at the directory's own sector. Plain: the data such an entry reads are
    // the directory's bytes.
    all.push_back({.name = "KeyFileOnTheSmbrDirectory",
                   .drive = {Directory(M, {Kf(mKey, data)}), Directory(S, {Plain(at(sKey, kSmbrDirSector, 300))})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrKf(2, 1, "overlaps the directory (secStart:0x2 secCount:0x1).")}});
    // Mirror side: data from the SMBR at 44 aimed at the mirror's directory sector 4.
    all.push_back({.name = "KeyFileOnTheMirrorDirectory",
                   .drive = {Directory(M, {Plain(at(mKey, kMirrorDirSector, 300))}), Directory(S, {Kf(sKey, other)})},
                   .args = {"--sync=1"},
                   .out = dataAlertToMirror,
                   .log2 = {mirrorKf(4, 1, "overlaps the directory (secStart:0x4 secCount:0x1).")}});
    // Its second sector only: the directory is two sectors long.
    all.push_back(
        {.name = "KeyFilePartlyOnTheDirectory",
         .drive = {Directory(M, {Kf(at(mKey, 24, 600), data)}),
                   DirectoryWithHead(S, Head(S, 0x260), {Kf(at(sKey, 3, 600), other)})},
         .args = {"--sync=0"},
         .out = dataAlertToSmbr,
         .log2 = {smbrKf(3, 2, "overlaps the directory (secStart:0x2 secCount:0x2).")}});
    // Right after the two directory sectors is the copy's own ground.
    all.push_back({.name = "KeyFileRightAfterTheDirectoryIsWritten",
                   .drive = {Directory(M, {Kf(at(mKey, 24, 600), data)}),
                             DirectoryWithHead(S, Head(S, 0x260), {Kf(at(sKey, 4, 600), other)})},
                   .args = {"--sync=0"},
                   .out = {Alert(2), kSlotsMatch, SyncedToSmbr(0), kNoError},
                   .writes = {KfWrite(kSedId, 4, 2)},
                   .copies = {{S, 24, 4, 2}}});

    // Sector 0 of the boot disk (or of the shadow MBR) lies before either copy.
    all.push_back({.name = "KeyFileAtSmbrSector0",
                   .drive = {Directory(M, {Kf(mKey, data)}), Directory(S, {Plain(at(sKey, 0, 300))})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrKf(0, 1, outsideSmbr)}});
    // Sector 0 precedes the mirror's copy from 4.
    all.push_back({.name = "KeyFileAtMirrorSector0",
                   .drive = {Directory(M, {Plain(at(mKey, 0, 300))}), Directory(S, {Kf(sKey, other)})},
                   .args = {"--sync=1"},
                   .out = dataAlertToMirror,
                   .log2 = {mirrorKf(0, 1, outsideMirror)}});

    // A copy of 40 sectors: a key file may end on its last sector but not reach past it.
    const EntrySpec sShortCopy{0x80, "KRS     IMG", kSmbrDirSector, 40 * 512, {}};
    // 40 sectors, 0x28 in the log: the mirror's copy covers 4 to 43.
    const EntrySpec mShortCopy{0x80, "KRS     IMG", kMirrorDirSector, 40 * 512, {}};
    // The SMBR copy covers 2 to 41; a 600-byte key file at 41 needs 41 and 42.
    all.push_back({.name = "KeyFileReachingPastTheSmbrCopy",
                   .drive = {Directory(M, {Kf(at(mKey, 24, 600), data)}),
                             DirectoryWithHeadAndWhole(Head(S, 0x60), sShortCopy, {Kf(at(sKey, 41, 600), other)})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrKf(41, 2, "outside the KRS copy (secStart:0x2 secCount:0x28).")}});
    // At 43 it needs 43 and 44, one past the mirror copy's last sector.
    all.push_back({.name = "KeyFileReachingPastTheMirrorCopy",
                   .drive = {DirectoryWithHeadAndWhole(Head(M, 0x60), mShortCopy, {Kf(at(mKey, 43, 600), data)}),
                             Directory(S, {Kf(at(sKey, 44, 600), other)})},
                   .args = {"--sync=1"},
                   .out = dataAlertToMirror,
                   .log2 = {mirrorKf(43, 2, "outside the KRS copy (secStart:0x4 secCount:0x28).")}});
    // 300 bytes at 41 fill only the last sector, so the write is made.
    all.push_back({.name = "KeyFileOnTheCopysLastSectorIsWritten",
                   .drive = {Directory(M, {Kf(mKey, data)}),
                             DirectoryWithHeadAndWhole(Head(S, 0x60), sShortCopy, {Kf(at(sKey, 41, 300), other)})},
                   .args = {"--sync=0"},
                   .out = {Alert(2), kSlotsMatch, SyncedToSmbr(0), kNoError},
                   .writes = {KfWrite(kSedId, 41, 1)},
                   .copies = {{S, 24, 41, 1}}});

    // Entry 0 whose secStart is 0: the directory write would land on sector 0, outside the copy.
    all.push_back({.name = "SmbrDirectoryAtSector0",
                   .drive = {Directory(M, {Plain(mSlots)}),
                             DirectoryWithHead(S, {0x80, "KRS     DIR", 0, 0x60, {}}, {Plain(sSlots)})},
                   .args = {"--sync=0"},
                   .out = {Alert(1), kSlotsAlert, SyncedToSmbr(0x9403), ExitError(0x9403)},
                   .log2 = {smbrDir(0, 1, outsideSmbr)}});
    // Mirror entry 0 at sector 0, outside its copy from 4.
    all.push_back({.name = "MirrorDirectoryAtSector0",
                   .drive = {DirectoryWithHead(M, {0x80, "KRS     DIR", 0, 0x60, {}}, {Plain(mSlots)}),
                             Directory(S, {Plain(sSlots)})},
                   .args = {"--sync=1"},
                   .out = {Alert(1), kSlotsAlert, SyncedToMirror(0x9403), ExitError(0x9403)},
                   .log2 = {mirrorDir(0, 1, outsideMirror)}});

    // A copy whose extent runs past 2^64 sectors holds no write.
    all.push_back(
        {.name = "CopyExtentBeyond64Bits",
         .drive = {Directory(M, {Plain(mSlots)}),
                   DirectoryWithHeadAndWhole(Head(S, 0x60), {0x80, "KRS     IMG", 0xFFFFFFFFFFFFFFF0ull, 64 * 512, {}},
                                             {Plain(sSlots)})},
         .args = {"--sync=0"},
         .out = {Alert(1), kSlotsAlert, SyncedToSmbr(0x9403), ExitError(0x9403)},
         .log2 = {smbrDir(2, 1, "outside the KRS copy (secStart:0xfffffffffffffff0 secCount:0x40).")}});
    // A directory too short to hold entry 1 describes no copy to write into.
    all.push_back({.name = "DirectoryWithoutEntry1DescribesNoCopy",
                   .drive = {Directory(M, {Plain(With(sDbkHead, 0x80, 0x20))}),
                             DirectoryWithHead(S, With(sDbkHead, 0x80, 0x1F), {})},
                   .args = {"--sync=0"},
                   .out = {Alert(1), kSlotsMatch, SyncedToSmbr(0x9403), ExitError(0x9403)},
                   .log2 = {smbrDir(2, 1, "outside the KRS copy (secStart:0x0 secCount:0x0).")}});

    // A size of 0 copied into entry 0: a write of no sector, with no wrap involved. Nothing more is
    // written to that copy, so the later key file stays as it was.
    all.push_back({.name = "ZeroSizedSmbrDirectoryWrite",
                   .drive = {Directory(M, {Plain({0x80, "KRSDIR00DBK", 9, 0, {}}), Kf(mKey, data)}),
                             DirectoryWithHead(S, sDbkHead, {Kf(sKey, other)})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrDir(2, 0, "it would write no sector."), smbrKf(44, 1, afterRefusal)}});
    // The SMBR's size 0 copied into the mirror's entry 0: a write of no sector at 4; then the
    // mirror's key file at 24 is refused too.
    all.push_back({.name = "ZeroSizedMirrorDirectoryWrite",
                   .drive = {DirectoryWithHead(M, mDbkHead, {Kf(mKey, data)}),
                             Directory(S, {Plain({0x80, "KRSDIR00DBK", 9, 0, {}}), Kf(sKey, other)})},
                   .args = {"--sync=1"},
                   .out = dataAlertToMirror,
                   .log2 = {mirrorDir(4, 0, "it would write no sector."), mirrorKf(24, 1, afterRefusal)}});

    // A length within 511 of 2^32 copied into entry 0: its true count, 0x800000 sectors, is far
    // beyond the one sector the directory was read with.
    all.push_back({.name = "WrappingLengthIntoSmbrEntry0",
                   .drive = {Directory(M, {Plain({0x80, "KRSDIR00DBK", 9, 0xFFFFFF00, {}})}),
                             DirectoryWithHead(S, sDbkHead, {})},
                   .args = {"--sync=0"},
                   .out = {Alert(1), kSlotsMatch, SyncedToSmbr(0x9402), ExitError(0x9402)},
                   .log2 = {smbrDir(2, 0x800000, "directory buffer holds 0x1 sectors.")}});
    // 0xFFFFFE01 also needs 0x800000 sectors: 0x7FFFFF whole ones and one byte.
    all.push_back({.name = "WrappingLengthIntoMirrorEntry0",
                   .drive = {DirectoryWithHead(M, mDbkHead, {}),
                             Directory(S, {Plain({0x80, "KRSDIR00DBK", 9, 0xFFFFFE01, {}})})},
                   .args = {"--sync=1"},
                   .out = {Alert(1), kSlotsMatch, SyncedToMirror(0x9402), ExitError(0x9402)},
                   .log2 = {mirrorDir(4, 0x800000, "directory buffer holds 0x1 sectors.")}});

    // The refusal is the tool's: a directory write that the drive itself failed leaves later
    // writes to the copy as they were.
    all.push_back({.name = "DriveFailedDirectoryWriteDoesNotStopLaterWrites",
                   .drive = {Directory(M, {Plain(mSlots), Kf(mKey, data)}),
                             Directory(S, {Plain(sSlots), Kf(sKey, other)})},
                   .args = {"--sync=0"},
                   .faults = {Fault("SectorWrite", 0xD007, 1)},
                   .out = {Alert(2), kSlotsAlert, SyncedToSmbr(0xD007), ExitError(0xD007)},
                   .writes = {DirWrite(kSedId, kSmbrDirSector, 1, 0xD007), KfWrite(kSedId, 44, 1)},
                   .copies = {{S, 24, 44, 1}}});

    // Where a copy's entry 1 ends: only a run whose last sector fits in 64 bits has an end.
    auto far = [&](uint64_t dirAt, uint64_t copyAt) {
        // The mirror's auto-boot entry against an SMBR whose directory sits at dirAt and whose
        // copy of 64 sectors starts at copyAt.
        return Pair{Directory(M, {Plain(mSlots)}),
                    DirectoryWithHeadAndWhole({0x80, "KRS     DIR", dirAt, 0x60, {}},
                                              {0x80, "KRS     IMG", copyAt, 64 * 512, {}}, {Plain(sSlots)})};
    };
    // A refused directory write: Alert(1), kSlotsAlert and 0x9403.
    const Lines dirAlertToSmbr{Alert(1), kSlotsAlert, SyncedToSmbr(0x9403), ExitError(0x9403)};
    // The reason once the read-back of the target's directory has failed.
    const std::string unreadable = "its directory could not be read back.";
    // 0xFFFFFFFFFFFFFFC0 plus 0x40 sectors is exactly 2^64, which does not fit in 64 bits: the
    // copy has no end, the write is refused as outside, and nothing is read.
    all.push_back({.name = "CopyEndingExactlyAt2To64",
                   .drive = far(0xFFFFFFFFFFFFFFC0ull, 0xFFFFFFFFFFFFFFC0ull),
                   .args = {"--sync=0"},
                   .out = dirAlertToSmbr,
                   .log2 = {smbrDir(0xFFFFFFFFFFFFFFC0ull, 1,
                                    "outside the KRS copy (secStart:0xffffffffffffffc0 secCount:0x40).")},
                   .reads = Lines{}});
    // One sector lower it has an end, so its directory is read back, which the image cannot serve.
    all.push_back(
        {.name = "CopyEndingOneSectorBelow2To64",
         .drive = far(0xFFFFFFFFFFFFFFBFull, 0xFFFFFFFFFFFFFFBFull),
         .args = {"--sync=0"},
         .out = dirAlertToSmbr,
         .log2 = {"SectorRead_SED(bootSedId:c0, secStart:0xffffffffffffffbf, secNum:1) failed with status 0xd006.",
                  smbrDir(0xFFFFFFFFFFFFFFBFull, 1, unreadable)},
         .reads = Lines{Read(kSedId, 0xFFFFFFFFFFFFFFBFull, 1, 0xD006)}});
    // At 2^32 nothing wraps: the copy is accepted and its directory is read back, which the image
    // cannot serve.
    all.push_back({.name = "CopyEndingExactlyAt2To32",
                   .drive = far(0xFFFFFFC0ull, 0xFFFFFFC0ull),
                   .args = {"--sync=0"},
                   .out = dirAlertToSmbr,
                   .log2 = {"SectorRead_SED(bootSedId:c0, secStart:0xffffffc0, secNum:1) failed with status 0xd006.",
                            smbrDir(0xFFFFFFC0ull, 1, unreadable)},
                   .reads = Lines{Read(kSedId, 0xFFFFFFC0ull, 1, 0xD006)}});
    // The directory at 0xFFFFFFFFFFFFFFEC lies after the copy's start 0xFFFFFFFFFFFFFFE0, but that
    // start plus 0x40 passes 2^64, so the directory counts as outside.
    all.push_back({.name = "Entry0AndEntry1BothNear2To64",
                   .drive = far(0xFFFFFFFFFFFFFFECull, 0xFFFFFFFFFFFFFFE0ull),
                   .args = {"--sync=0"},
                   .out = dirAlertToSmbr,
                   .log2 = {smbrDir(0xFFFFFFFFFFFFFFECull, 1,
                                    "outside the KRS copy (secStart:0xffffffffffffffe0 secCount:0x40).")},
                   .reads = Lines{}});

    // The sector just before the directory is the copy's own when entry 1 starts before it.
    all.push_back({.name = "KeyFileRightBeforeTheDirectoryIsWritten",
                   .drive = {Directory(M, {Kf(mKey, data)}),
                             DirectoryWithHeadAndWhole(Head(S, 0x60), {0x80, "KRS     IMG", 1, 63 * 512, {}},
                                                       {Kf(at(sKey, 1, 300), Prefix(other, 300))})},
                   .args = {"--sync=0"},
                   .out = {Alert(2), kSlotsMatch, SyncedToSmbr(0), kNoError},
                   .writes = {KfWrite(kSedId, 1, 1)},
                   .copies = {{S, 24, 1, 1}}});
    // Entry 1 describes the copy from the first length that reaches into it.
    for (uint32_t length : {0x21u, 0x40u}) {
        // Lengths 0x21 and 0x40 reach entry 1, so the SMBR has a copy; the mirror's length 0x20
        // fits the one-sector buffer and is written.
        all.push_back({.name = FormatText("DbkNamedEntry0OfLength0x%XHasACopy", length),
                       .drive = {Directory(M, {Plain({0x80, "KRSDIR00DBK", 9, 0x20, {}})}),
                                 DirectoryWithHead(S, With(sDbkHead, 0x80, length), {})},
                       .args = {"--sync=0"},
                       .out = {Alert(1), kSlotsMatch, SyncedToSmbr(0), kNoError},
                       .writes = {DirWrite(kSedId, kSmbrDirSector, 1)},
                       .edits = {{S, "KRSDIR00DBK", 0x80, 0x20}}});
    }
    // Entry 1 with flags 0x00 describes no copy even though its fields would cover the directory:
    // the write is refused with an empty extent.
    all.push_back({.name = "FreeEntry1DescribesNoCopy",
                   .drive = {Directory(M, {Plain({0x80, "KRSDIR00DBK", 9, 0x20, {}})}),
                             DirectoryWithHeadAndWhole(With(sDbkHead, 0x80, 0x40),
                                                       {0x00, "KRS     IMG", kSmbrDirSector, 64 * 512, {}}, {})},
                   .args = {"--sync=0"},
                   .out = {Alert(1), kSlotsMatch, SyncedToSmbr(0x9403), ExitError(0x9403)},
                   .log2 = {smbrDir(2, 1, "outside the KRS copy (secStart:0x0 secCount:0x0).")}});
    // 39 sectors and one byte: the copy takes in its 40th sector.
    all.push_back({.name = "KeyFileOnTheCopysLastPartSectorIsWritten",
                   .drive = {Directory(M, {Kf(mKey, data)}),
                             DirectoryWithHeadAndWhole(Head(S, 0x60),
                                                       {0x80, "KRS     IMG", kSmbrDirSector, 39 * 512 + 1, {}},
                                                       {Kf(at(sKey, 41, 300), other)})},
                   .args = {"--sync=0"},
                   .out = {Alert(2), kSlotsMatch, SyncedToSmbr(0), kNoError},
                   .writes = {KfWrite(kSedId, 41, 1)},
                   .copies = {{S, 24, 41, 1}}});

    // ---- the directory on the disk is where entry 0 says ----
    // Entry 0 may name another sector than the one the directory was read from. Before a copy's
    // first write, the sector entry 0 names is read back; unless it holds the directory as first
    // read, and the directory lies inside the copy, the copy takes no write in this run. Key-file
    // data are written only when they were read from inside the source copy and off its directory.
    auto dirAt = [](uint64_t secStart, uint32_t length) { return EntrySpec{0x80, "KRS     DIR", secStart, length, {}}; };
    // The reason when the sector entry 0 names does not hold the directory as first read.
    auto notThere = [](uint64_t sector) {
        return FormatText("sector 0x%llx does not hold the directory that was read.", static_cast<unsigned long long>(sector));
    };
    // Both the directory write and the key-file write refused: Alert(2), kSlotsAlert and 0x9403.
    const Lines bothAlertToSmbr{Alert(2), kSlotsAlert, SyncedToSmbr(0x9403), ExitError(0x9403)};
    const Lines bothAlertToMirror{Alert(2), kSlotsAlert, SyncedToMirror(0x9403), ExitError(0x9403)};


    // Entry 0 names the sector of a key file: the directory would go over it.
    all.push_back({.name = "SmbrEntry0AtAKeyFile",
                   .drive = {Directory(M, {Plain(mSlots), Kf(mKey, data)}),
                             DirectoryWithHead(S, dirAt(44, 0x80), {Plain(sSlots), Kf(sKey, data)})},
                   .args = {"--sync=0"},
                   .out = {Alert(1), kSlotsAlert, SyncedToSmbr(0x9403), ExitError(0x9403)},
                   .log2 = {smbrDir(44, 1, notThere(44))},
                   .reads = Lines{Read(kSedId, 44, 1), Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});
    // Entry 0 names an empty sector of the copy, and a key file lies on the real directory: the
    // overlap rule, which goes by entry 0, lets that write through; the read-back does not.
    all.push_back({.name = "SmbrEntry0ElsewhereKeyFileOnTheDirectory",
                   .drive = {Directory(M, {Plain(mSlots), Kf(mKey, data)}),
                             DirectoryWithHead(S, dirAt(50, 0x80), {Plain(sSlots), Plain(at(sKey, kSmbrDirSector, 300))})},
                   .args = {"--sync=0"},
                   .out = bothAlertToSmbr,
                   .log2 = {smbrDir(50, 1, notThere(50)), smbrKf(2, 1, notThere(50))},
                   .reads = Lines{Read(kSedId, 50, 1), Read(kDiskId, 24, 1), Read(kSedId, 2, 1)}});
    // The read-back of sector 10 fails the check, so both mirror writes are refused and both name
    // sector 10.
    all.push_back({.name = "MirrorEntry0AtAnotherSector",
                   .drive = {DirectoryWithHead(M, dirAt(10, 0x80), {Plain(mSlots), Kf(mKey, data)}),
                             Directory(S, {Plain(sSlots), Kf(sKey, other)})},
                   .args = {"--sync=1"},
                   .out = bothAlertToMirror,
                   .log2 = {mirrorDir(10, 1, notThere(10)), mirrorKf(24, 1, notThere(10))},
                   .reads = Lines{Read(kDiskId, 10, 1), Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});

    // A directory outside its own copy: nothing is read back, nothing written.
    all.push_back({.name = "SmbrEntry0OutsideTheCopy",
                   .drive = {Directory(M, {Kf(mKey, data)}), DirectoryWithHead(S, dirAt(1, 0x60), {Kf(sKey, other)})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrKf(44, 1, "its directory (secStart:0x1 secCount:0x1) is not inside the KRS copy "
                                       "(secStart:0x2 secCount:0x40).")},
                   .reads = Lines{Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});
    // Its second sector past the copy's end.
    all.push_back({.name = "SmbrDirectoryReachingPastTheCopy",
                   .drive = {Directory(M, {Kf(mKey, data)}),
                             DirectoryWithHeadAndWhole(dirAt(41, 0x260), sShortCopy, {Kf(at(sKey, 30, 300), other)})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrKf(30, 1, "its directory (secStart:0x29 secCount:0x2) is not inside the KRS copy "
                                       "(secStart:0x2 secCount:0x28).")},
                   .reads = Lines{Read(kDiskId, 24, 1), Read(kSedId, 30, 1)}});

    // The read-back fails: logged as any failed read, and the copy takes no write.
    all.push_back({.name = "SmbrDirectoryReadBackFails",
                   .drive = {Directory(M, {Plain(mSlots), Kf(mKey, data)}),
                             Directory(S, {Plain(sSlots), Kf(sKey, other)})},
                   .args = {"--sync=0"},
                   .faults = {Fault("SectorRead", 0xD007, 1, kSedId)},
                   .out = bothAlertToSmbr,
                   .log2 = {"SectorRead_SED(bootSedId:c0, secStart:0x2, secNum:1) failed with status 0xd007.",
                            smbrDir(2, 1, unreadable), smbrKf(44, 1, unreadable)},
                   .reads = Lines{Read(kSedId, 2, 1, 0xD007), Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});
    // The mirror's first SectorRead is its directory read-back at 4, as the auto-boot mismatch
    // comes before the key file.
    all.push_back({.name = "MirrorDirectoryReadBackFails",
                   .drive = {Directory(M, {Plain(mSlots), Kf(mKey, data)}),
                             Directory(S, {Plain(sSlots), Kf(sKey, other)})},
                   .args = {"--sync=1"},
                   .faults = {Fault("SectorRead", 0xD006, 1)},
                   .out = bothAlertToMirror,
                   .log2 = {"SectorRead(bootDiskId:0, secStart:0x4, secNum:1) failed with status 0xd006.",
                            mirrorDir(4, 1, unreadable), mirrorKf(24, 1, unreadable)},
                   .reads = Lines{Read(kDiskId, 4, 1, 0xD006), Read(kDiskId, 24, 1), Read(kSedId, 44, 1)}});

    // Source data from outside the source copy, or from its directory, are compared, never copied.
    all.push_back({.name = "SmbrSourceKeyFileOutsideItsCopy",
                   .drive = {Directory(M, {Kf(mKey, data)}),
                             DirectoryWithHeadAndWhole(Head(S, 0x60), sShortCopy, {Kf(at(sKey, 50, 300), other)})},
                   .args = {"--sync=1"},
                   .out = dataAlertToMirror,
                   .log2 = {mirrorKf(24, 1, "its data (secStart:0x32 secCount:0x1) come from outside the source KRS copy "
                                         "(secStart:0x2 secCount:0x28).")},
                   .reads = Lines{Read(kDiskId, 24, 1), Read(kSedId, 50, 1)}});
    // Mirror data at 50 lie past its 40-sector copy from 4, so the SMBR's key file at 44 is not
    // written.
    all.push_back({.name = "MirrorSourceKeyFileOutsideItsCopy",
                   .drive = {DirectoryWithHeadAndWhole(Head(M, 0x60), mShortCopy, {Kf(at(mKey, 50, 300), data)}),
                             Directory(S, {Kf(sKey, other)})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrKf(44, 1, "its data (secStart:0x32 secCount:0x1) come from outside the source KRS copy "
                                       "(secStart:0x4 secCount:0x28).")}});
    // The SMBR's key file lies on its own directory sector 2, so the mirror's sector 24 is not
    // written.
    all.push_back({.name = "SmbrSourceKeyFileOnItsDirectory",
                   .drive = {Directory(M, {Kf(mKey, data)}), Directory(S, {Plain(at(sKey, kSmbrDirSector, 300))})},
                   .args = {"--sync=1"},
                   .out = dataAlertToMirror,
                   .log2 = {mirrorKf(24, 1, "its data (secStart:0x2 secCount:0x1) come from the source's directory "
                                         "(secStart:0x2 secCount:0x1).")}});
    // The same from the mirror's directory sector 4 into the SMBR.
    all.push_back({.name = "MirrorSourceKeyFileOnItsDirectory",
                   .drive = {Directory(M, {Plain(at(mKey, kMirrorDirSector, 300))}), Directory(S, {Kf(sKey, other)})},
                   .args = {"--sync=0"},
                   .out = dataAlertToSmbr,
                   .log2 = {smbrKf(44, 1, "its data (secStart:0x4 secCount:0x1) come from the source's directory "
                                       "(secStart:0x4 secCount:0x1).")}});
    return all;
}

// The same test runs these rows, each named after its row.
INSTANTIATE_TEST_SUITE_P(MisplacedWrites, CheckAndSyncScenario, ::testing::ValuesIn(MisplacedWrites()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// ---- a directory length near 2^32 ----

// A drive folder that holds a sparse image of gigabytes: in memory-backed storage when there is
// one, where reading a hole costs no page cache, else in the sandbox. Removed with the test.
class HugeDriveFolder {
public:
    // Starts from the sandbox's own drive folder, used whenever no folder in /dev/shm can be made.
    explicit HugeDriveFolder(const e2e::Sandbox& box) : path_(box.DrivePath()) {
        std::error_code ec;
        // The error_code form returns false instead of throwing where /dev/shm is missing.
        if (!std::filesystem::is_directory("/dev/shm", ec)) return;
        std::string templ = "/dev/shm/checkkrs-huge-XXXXXX";
        // mkdtemp fills in the XXXXXX of templ in place; on failure path_ stays the sandbox
        // folder.
        if (mkdtemp(templ.data()) == nullptr) return;
        path_ = templ;
        // Only a folder made here is removed by the destructor.
        owned_ = true;
    }
    ~HugeDriveFolder() {
        std::error_code ec;
        // remove_all with an error_code, so the destructor never throws.
        if (owned_) std::filesystem::remove_all(path_, ec);
    }
    HugeDriveFolder(const HugeDriveFolder&) = delete;
    HugeDriveFolder& operator=(const HugeDriveFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    bool owned_ = false;
};

// The image drive hands out such a directory whole when its image is large enough (sparse here),
// so the walk must reach past the first sector: here the only mismatch sits in the second one.
TEST(CheckAndSyncHugeDirectory, WalkReachesEntriesPastTheFirstSector) {
    constexpr uint32_t kLength = 0xFFFFFF00;  // its 32-bit rounding to sectors wraps to none
    const EntrySpec mSlots{0x80, "ABOOT001DBK", 20, 0x200, {}};
    const EntrySpec sSlots{0x80, "ABOOT001DBK", 40, 0x180, {}};
    // Entry 0 carries kLength; the fill below starts at entry 2.
    std::vector<Item> mirror = DirectoryWithHead(Side::Mirror, Head(Side::Mirror, kLength), {});
    // FILL0002TXT to FILL0019TXT: not DBK-named, so the walk passes them without comparing.
    for (int i = 2; i < 20; ++i) mirror.push_back(Plain({0x80, FormatText("FILL%04dTXT", i), 30, 1, {}}));
    mirror.push_back(Plain(mSlots));  // entry 20, bytes 0x280..0x29F: the second sector
    const Pair pair{mirror, Directory(Side::Smbr, {Plain(sSlots)})};

    e2e::Sandbox box;
    const HugeDriveFolder folder(box);
    // No faults and no extra settings.
    const krsdrive::DriveSpec before = BuildDrive(pair, {}, nlohmann::json::object());
    // Written to the folder chosen above rather than through the sandbox.
    krsdrive::WriteDrive(folder.Path(), before);
    // The directory's offset plus every sector kLength truly needs, counted in 64 bits:
    // (0xFFFFFF00 + 511) / 512 is 0x800000 sectors, 4 GiB.
    const uint64_t diskBytes = kMirrorDirSector * kSector + ((uint64_t{kLength} + 511) / 512) * kSector;
    // Extends disk.img with a hole; nothing is written into the added bytes.
    std::filesystem::resize_file(folder.Path() / "disk.img", diskBytes);

    // KR_DRIVE points the tool at that folder.
    const e2e::RunResult run = box.Run({"--sync=0"}, {{"KR_DRIVE", folder.Path().string()}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), (Lines{Alert(1), kSlotsAlert, SyncedToSmbr(0), kNoError}));
    // No level-2 line: the length near 2^32 is neither refused nor logged as a failure.
    EXPECT_EQ(box.LogMessages(2), Lines{});
    // The trace is read from that folder, where the drive writes calls.log.
    const Bytes traceBytes = krsdrive::ReadFileBytes(folder.Path() / "calls.log");
    const Lines trace = e2e::SplitLines(std::string(traceBytes.begin(), traceBytes.end()));
    // The mirror directory, length near 2^32, was read without failure.
    EXPECT_TRUE(Has(trace, "ReadKRDir disk=0x0 -> 0x0"));
    // One write only: the SMBR's one-sector directory, carrying ABOOT001DBK's new size.
    EXPECT_EQ(StartingWith(trace, "SectorWrite "), Lines{TraceOf(DirWrite(kSedId, kSmbrDirSector, 1))});

    krsdrive::DriveSpec after = before;
    // The SMBR's auto-boot entry takes the mirror's size 0x200.
    ApplyEdit(after, pair, {Side::Smbr, "ABOOT001DBK", 0x80, 0x200});
    EXPECT_TRUE(krsdrive::ReadFileBytes(folder.Path() / "smbr.img") == after.smbr.Bytes());
    // disk.img keeps its size: the mirror took no write.
    EXPECT_EQ(std::filesystem::file_size(folder.Path() / "disk.img"), diskBytes);
}

// ---- a mode that ends before the walk: the token session or the probe fails ----

struct EarlyEnd {
    std::string name;
    nlohmann::json settings;  // drive.json keys besides the faults
    std::vector<nlohmann::json> faults;
    // The status the console's last line reports.
    uint32_t status;
    int level;  // of the one line that tells why
    // The text that line must have.
    std::string message;
    // Whether a token session was open, so that exactly one close ends the trace.
    bool sessionOpened;
};

// gtest finds this through argument-dependent lookup and prints a row as its name instead of its
// bytes.
void PrintTo(const EarlyEnd& row, std::ostream* os) { *os << row.name; }

class CheckAndSyncEarlyEnd : public ::testing::TestWithParam<EarlyEnd> {};

// Asks for a sync with full logging, yet the run must end before the walk and leave the images as
// built.
TEST_P(CheckAndSyncEarlyEnd, ReportsMatchAndTheStatus) {
    const EarlyEnd& row = GetParam();
    e2e::Sandbox box;
    // Mismatching copies: nothing of them may show, since no walk runs.
    const EntrySpec mSlots{0x80, "ABOOT001DBK", 20, 0x200, {}};
    const EntrySpec sSlots{0x80, "ABOOT001DBK", 40, 0x180, {}};
    const Pair pair{Directory(Side::Mirror, {Plain(mSlots)}), Directory(Side::Smbr, {Plain(sSlots)})};
    const krsdrive::DriveSpec before = BuildDrive(pair, row.faults, row.settings);
    box.WriteDrive(before);

    // Had the walk run, the mismatching pair would have been synced and dumped.
    const e2e::RunResult run = box.Run({"--sync=1", "-vvv"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // Ending before the walk, the console still says the copies match.
    EXPECT_EQ(run.OutLines(), (Lines{kMatch, kSlotsMatch, ExitError(row.status)}));

    EXPECT_TRUE(Has(box.LogMessages(row.level), row.message)) << row.message;
    // Level 2 holds this one line when it is the row's level, else nothing.
    if (row.level != 2) {
        EXPECT_EQ(box.LogMessages(2), Lines{});
    } else {
        EXPECT_EQ(box.LogMessages(2), Lines{row.message});
    }
    // No level-8 line: no directory was dumped.
    EXPECT_EQ(box.LogMessages(8), Lines{});

    const Lines trace = box.Trace();
    ASSERT_FALSE(trace.empty());
    // InitTTOKI is called first whatever its status.
    EXPECT_EQ(trace.front().rfind("InitTTOKI code=0x81 -> ", 0), 0u) << trace.front();
    // Only rows with a session expect its one close.
    EXPECT_EQ(StartingWith(trace, "KRC_C_CloseSession ").size(), row.sessionOpened ? 1u : 0u);
    if (row.sessionOpened) {
        EXPECT_EQ(trace.back().rfind("KRC_C_CloseSession session=", 0), 0u) << trace.back();
    } else {
        EXPECT_EQ(trace.size(), 1u) << "nothing may follow a failed InitTTOKI";
    }
    // No sector is read or written in any early end.
    EXPECT_EQ(StartingWith(trace, "SectorRead "), Lines{});
    EXPECT_EQ(StartingWith(trace, "SectorWrite "), Lines{});
    EXPECT_TRUE(box.ReadFile("drive/disk.img") == before.disk.Bytes());
    EXPECT_TRUE(box.ReadFile("drive/smbr.img") == before.smbr.Bytes());
}

// Only a failed InitTTOKI leaves no session; every later failure still closes one. The probe's
// refusals log at level 4, failed calls at level 2. SedNotActivated and NotAnOpalSed end alike.
std::vector<EarlyEnd> EarlyEnds() {
    const nlohmann::json none = nlohmann::json::object();
    return {
        {"InitTTOKIFails",
         none,
         {Fault("InitTTOKI", 0xE001)},
         0xE001,
         2,
         "InitTTOKI(81) failed with status 0xe001, exits.",
         false},
        {"InitKRDiskDLLFails",
         none,
         {Fault("InitKRDiskDLL", 0xE002)},
         0xE002,
         2,
         "InitKRDiskDLL() failed with status 0xe002.",
         true},
        {"InitKRTokiDLLFails",
         none,
         {Fault("InitKRTokiDLL", 0xE003)},
         0xE003,
         2,
         "InitKRTokiDLL() failed with status 0xe003.",
         true},
        {"IdentifyFails",
         nlohmann::json{{"bootDisk", 3}},
         {Fault("KR_HWEIdentify", 0xE004)},
         0xE004,
         4,
         "Boot disk 2 not detect as OPAL SED, status 0xe004 ...",
         true},
        {"EDrive",
         nlohmann::json{{"hweDevice", 0x8200}},
         {},
         0xA029,
         4,
         "Boot disk detect as eDrive provisioned ...",
         true},
        {"SedNotActivated",
         nlohmann::json{{"hweStatus", 0x0F}},
         {},
         0x9002,
         4,
         "Boot disk not detect as OPAL SED, but not activated yet ...",
         true},
        {"NotAnOpalSed",
         nlohmann::json{{"hweDevice", 0}},
         {},
         0x9002,
         4,
         "Boot disk not detect as OPAL SED, but not activated yet ...",
         true},
        {"MirrorDirectoryReadFails",
         none,
         {Fault("ReadKRDir", 0xE005, std::nullopt, kDiskId)},
         0xE005,
         2,
         "ReadKRDir(0) failed with status 0xe005.",
         true},
        {"SmbrDirectoryReadFails",
         none,
         {Fault("ReadKRDir", 0xE006, std::nullopt, kSedId)},
         0xE006,
         2,
         "ReadKRDir_SED(c0) failed with status 0xe006.",
         true},
        {"MirrorDirectoryNull", none, {NullDirectory(1)}, 0x9401, 2, "Fail to read DIR.", true},
        {"SmbrDirectoryNull", none, {NullDirectory(2)}, 0x9401, 2, "Fail to read DIR.", true},
    };
}

INSTANTIATE_TEST_SUITE_P(Drives, CheckAndSyncEarlyEnd, ::testing::ValuesIn(EarlyEnds()),
                         [](const ::testing::TestParamInfo<EarlyEnd>& info) { return info.param.name; });

}  // namespace
