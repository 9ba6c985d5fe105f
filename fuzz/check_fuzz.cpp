// The check-and-sync mode, whole, on an in-memory drive decoded from the input (fuzz_drive.h):
// both directories, their lengths and the key-file sectors come from the input, with a sync
// either way or none, the verbose console and the log at its highest level. After each run:
//   - the final report is complete, names the sync asked for, and never pairs a success with a
//     failed sync write; a write the drive failed is never reported as success;
//   - without a sync nothing is written, and a check that ran to its end reports the mismatches
//     that a comparison of its own finds (ret of the last one, and the AutoBoot line);
//   - with a sync the source copy's image is unchanged;
//   - every write is aimed at the target copy's disk, inside the target copy's extent (entry 1 of
//     its directory as first read), and only a write of the directory itself touches the
//     directory's sectors (entry 0 as first read);
//   - no write at all is made to a copy whose entry 0 names a sector that does not hold the
//     directory's first sector as read;
//   - the target's directory sectors change only in the flags and size of entries in use;
//   - a sync that reports success leaves copies that a second check finds equal, wherever the
//     sync could make them equal (SyncUnreachable below says where it could not).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/check_and_sync.h"
#include "fuzz/fuzz_drive.h"
#include "platform/image_drive/folder_source.h"
#include "platform/image_drive/image_drive.h"
#include "platform/image_drive/memory_source.h"
#include "platform/image_drive/serve_drive.h"
#include "platform/log_service.h"

namespace {

using namespace fuzzdrive;

constexpr const char* kTarget = "check_fuzz";

[[noreturn]] void Fail(const std::string& what) { fuzzdrive::Fail(kTarget, what); }

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// What one run of the mode left behind.
struct Pass {
    uint32_t status = 0;
    std::vector<std::string> out;
    std::vector<uint8_t> disk;
    std::vector<uint8_t> smbr;
    std::vector<std::string> trace;
};

Pass RunMode(imagedrive::DriveFiles files, bool syncRequested, int32_t syncValue, bool verbose, bool log) {
    static const std::string logFile = ScratchFolder() + "/CheckKRS.log";
    // Its own drive each run: nothing carries over, and its directory buffers go with it.
    imagedrive::ImageDrive drive(imagedrive::MemorySource(files, imagedrive::ImageDriveFolder()));
    const imagedrive::ServeDrive serve(drive);
    if (log && TsLogInit(logFile.c_str(), 9, 1, 0, nullptr) != 0) Fail("cannot open the log");
    Pass pass;
    {
        StdoutCapture capture;
        pass.status = RunCheckAndSync(syncRequested, syncValue, verbose);
        pass.out = capture.Lines();
    }
    if (log) {
        TsLogTerm();
        unlink(logFile.c_str());
    }
    pass.disk = std::move(files.disk);
    pass.smbr = std::move(files.smbr);
    pass.trace = std::move(files.trace);
    return pass;
}

// The final report: its last two or three lines.
struct Report {
    bool mismatch = false;
    int ret = 0;
    bool autoBoot = false;  // "Alert - AutoBoot Slots do not match!"
    bool synced = false;
    std::string syncLine;
    unsigned syncStatus = 0;
};

Report ReadReport(const std::vector<std::string>& out) {
    Report report;
    size_t end = out.size();
    if (end > 0 && out[end - 1].rfind("KRS has been synced from ", 0) == 0) {
        report.synced = true;
        report.syncLine = out[end - 1];
        const size_t at = report.syncLine.rfind(", status 0x");
        if (at == std::string::npos || std::sscanf(report.syncLine.c_str() + at, ", status 0x%x", &report.syncStatus) != 1)
            Fail("unreadable sync line: " + report.syncLine);
        --end;
    }
    if (end < 2) Fail("no final report");
    const std::string& autoBoot = out[end - 1];
    if (autoBoot != "AutoBoot Slots match!" && autoBoot != "Alert - AutoBoot Slots do not match!")
        Fail("no AutoBoot line: " + autoBoot);
    report.autoBoot = autoBoot != "AutoBoot Slots match!";
    const std::string& result = out[end - 2];
    if (result == "KRS matches, sync is not needed!") return report;
    if (std::sscanf(result.c_str(), "Alert - KRS mis-match has been found, ret = %d", &report.ret) != 1 ||
        (report.ret != 1 && report.ret != 2))
        Fail("no result line: " + result);
    report.mismatch = true;
    return report;
}

// Why a second check may still find a mismatch after a sync that reported success, through no
// fault of the sync. The sync copies the fields of each walked mirror entry and the data it
// points to, one entry after another, into the target, so a later copy can undo an earlier one:
//   - two walked mirror entries of one name, synced to the SMBR: both go into the one SMBR entry
//     of that name, the last one wins and the first no longer matches;
//   - the target's entry 0 was changed by the sync: the second check walks or searches to
//     another length, and the directory write covers another number of sectors;
//   - the target's entry 0 does not name the sector the directory was read from, but holds a
//     copy of its first sector there (else no write is made): the directory is written where
//     entry 0 says and the drive reads it back from elsewhere (and the key-file writes may land
//     on the sectors it was read from);
//   - the target sectors of two compared key files overlap and a write reached the overlap, or a
//     directory write reached a compared key file's sectors: what the first comparison or write
//     settled was overwritten later.
// Everywhere else the second check must find the copies equal.
// Returns why a second check may differ, or nothing when it must not.
const char* SyncUnreachable(const FuzzDrive& fuzz, const Pass& pass, const std::vector<TracedWrite>& writes) {
    const bool toSmbr = fuzz.syncValue == 0;
    const std::optional<Directory> mirror = ReadDirectory(fuzz.drive.disk, fuzz.mirrorDirSector);
    const std::optional<Directory> smbr = ReadDirectory(fuzz.drive.smbr, fuzz.smbrDirSector);
    const std::optional<Directory> mirrorNow = ReadDirectory(pass.disk, fuzz.mirrorDirSector);
    const std::optional<Directory> smbrNow = ReadDirectory(pass.smbr, fuzz.smbrDirSector);
    if (!mirror || !smbr) Fail("a run without both directories reported success");
    if (!mirrorNow || !smbrNow) return "entry 0 changed";  // it had the same length before

    const Directory& target = toSmbr ? *smbr : *mirror;
    const Directory& targetNow = toSmbr ? *smbrNow : *mirrorNow;
    const uint64_t targetDirSector = toSmbr ? fuzz.smbrDirSector : fuzz.mirrorDirSector;
    const Entry self = target.At(0);
    const Entry selfNow = targetNow.At(0);
    if (self.flags != selfNow.flags || self.size != selfNow.size) return "entry 0 changed";
    // Writes went ahead only where entry 0's sector held a copy of the directory's first sector
    // (CheckWrites asserts it); the directory was written there, and the next check reads it from
    // the drive's directory sector, which the sync did not write.
    if (self.secStart != targetDirSector && !writes.empty()) return "entry 0 elsewhere";

    std::vector<size_t> walked;
    for (size_t i = 0; i < mirror->UsedEntries(); ++i)
        if (mirror->At(i).Dbk()) walked.push_back(i);
    if (toSmbr)
        for (size_t a = 0; a < walked.size(); ++a)
            for (size_t b = a + 1; b < walked.size(); ++b)
                if (mirror->At(walked[a]).SameName(mirror->At(walked[b]))) return "one name twice";

    // The target sectors each compared key file has after the sync.
    std::vector<Run> keyFiles;
    const size_t smbrUsed = smbr->UsedEntries();
    for (const size_t i : walked) {
        const Entry mirrorEntry = mirror->At(i);
        size_t j = 0;
        while (j < smbrUsed && !smbr->At(j).SameName(mirrorEntry)) ++j;
        if (j == smbrUsed) Fail("a run with a mirror entry missing in the SMBR reported success");
        const Entry smbrEntry = smbrNow->At(j);
        if (!smbrEntry.KeyFile() || smbrEntry.size == 0) continue;
        const uint64_t sectors = Covering(smbrEntry.size);
        keyFiles.push_back(Run{toSmbr ? smbrEntry.secStart : mirrorNow->At(i).secStart, sectors});
    }
    for (const TracedWrite& write : writes) {
        const Run written{write.sector, write.count};
        if (write.sector != self.secStart) continue;  // a key-file write
        for (const Run& keyFile : keyFiles)
            if (Overlap(written, keyFile)) return "directory over key file";
    }
    for (size_t a = 0; a < keyFiles.size(); ++a) {
        for (size_t b = a + 1; b < keyFiles.size(); ++b) {
            if (!Overlap(keyFiles[a], keyFiles[b])) continue;
            const uint64_t start = std::max(keyFiles[a].start, keyFiles[b].start);
            const Run shared{start, std::min(keyFiles[a].End(), keyFiles[b].End()) - start};
            for (const TracedWrite& write : writes)
                if (Overlap(Run{write.sector, write.count}, shared)) return "key files overlap";
        }
    }
    return nullptr;
}

// What a check without a sync that ran to its end must report, found on its own: each walked mirror
// entry of extension DBK against the first SMBR entry of its name, flags and size, then the data
// when the SMBR entry is a key file. ret tells the kind of the last mismatch.
Report ExpectedCheck(const FuzzDrive& fuzz) {
    const std::optional<Directory> mirror = ReadDirectory(fuzz.drive.disk, fuzz.mirrorDirSector);
    const std::optional<Directory> smbr = ReadDirectory(fuzz.drive.smbr, fuzz.smbrDirSector);
    if (!mirror || !smbr) Fail("a check without both directories reported success");
    Report expected;
    const size_t smbrUsed = smbr->UsedEntries();
    for (size_t i = 0; i < mirror->UsedEntries(); ++i) {
        const Entry mirrorEntry = mirror->At(i);
        if (!mirrorEntry.Dbk()) continue;
        size_t j = 0;
        while (j < smbrUsed && !smbr->At(j).SameName(mirrorEntry)) ++j;
        if (j == smbrUsed) Fail("a check with a mirror entry missing in the SMBR reported success");
        const Entry smbrEntry = smbr->At(j);
        const bool autoBoot = std::memcmp(mirrorEntry.name, "ABOOT001DBK", 11) == 0;
        if (mirrorEntry.flags != smbrEntry.flags || mirrorEntry.size != smbrEntry.size) {
            expected.mismatch = true;
            expected.ret = 1;
            expected.autoBoot = expected.autoBoot || autoBoot;
        }
        if (!smbrEntry.KeyFile() || smbrEntry.size == 0) continue;
        const uint64_t sectors = Covering(smbrEntry.size);
        const std::optional<std::vector<uint8_t>> mirrorData = Sectors(fuzz.drive.disk, mirrorEntry.secStart, sectors);
        const std::optional<std::vector<uint8_t>> smbrData = Sectors(fuzz.drive.smbr, smbrEntry.secStart, sectors);
        if (!mirrorData || !smbrData) Fail("a check whose key-file data lie outside the images reported success");
        if (std::memcmp(mirrorData->data(), smbrData->data(), smbrEntry.size) != 0) {
            expected.mismatch = true;
            expected.ret = 2;
            expected.autoBoot = expected.autoBoot || autoBoot;
        }
    }
    return expected;
}

// Where the sync may write in the target copy, and what it may change in its directory.
void CheckWrites(const FuzzDrive& fuzz, const Pass& pass, const std::vector<TracedWrite>& writes) {
    const bool toSmbr = fuzz.syncValue == 0;
    const uint64_t targetId = toSmbr ? fuzz.BootSedId() : fuzz.bootDiskNumber;
    const std::vector<uint8_t>& before = toSmbr ? fuzz.drive.smbr : fuzz.drive.disk;
    const std::vector<uint8_t>& after = toSmbr ? pass.smbr : pass.disk;
    const uint64_t dirSector = toSmbr ? fuzz.smbrDirSector : fuzz.mirrorDirSector;
    const std::optional<Directory> target = ReadDirectory(before, dirSector);
    if (!target) {
        if (!writes.empty()) Fail("a write to a copy whose directory could not be read");
        return;
    }
    const Entry self = target->At(0);
    const Entry whole = target->At(1);
    // A write is made only once entry 0's sector is found to hold the directory's first sector as
    // it was read: aimed by an entry 0 that names anything else, it would land on whatever is there.
    if (!writes.empty() && self.secStart != dirSector) {
        const std::optional<std::vector<uint8_t>> named = Sectors(before, self.secStart, 1);
        const std::optional<std::vector<uint8_t>> read = Sectors(before, dirSector, 1);
        if (!named || !read || *named != *read)
            Fail("a write to a copy whose entry 0 names sector " + Hex(self.secStart) +
                 ", which does not hold its directory (read at " + Hex(dirSector) + ")");
    }
    const Run directory{self.secStart, std::max<uint64_t>(1, Covering(target->length))};
    // Entry 1 describes the copy only when it lies in the directory's used part.
    const bool known = target->length > 32 && self.InUse() && whole.InUse();
    const Run copy{whole.secStart, known ? Covering(whole.size) : 0};

    uint64_t directoryWritten = 0;  // sectors the largest good directory write covered
    for (const TracedWrite& write : writes) {
        const Run written{write.sector, write.count};
        const std::string where = " (disk " + Hex(write.disk) + ", sector " + Hex(write.sector) + ", count " +
                                  Hex(write.count) + ")";
        if (write.disk != targetId) Fail("a write to the source copy" + where);
        if (write.count == 0) Fail("an empty write" + where);
        if (!Inside(written, copy)) Fail("a write outside the target copy " + Hex(copy.start) + "+" + Hex(copy.count) + where);
        if (Overlap(written, directory)) {
            if (write.sector != directory.start || write.count > directory.count)
                Fail("a key-file write on the directory " + Hex(directory.start) + "+" + Hex(directory.count) + where);
            if (write.result == 0) directoryWritten = std::max(directoryWritten, write.count);
        }
    }

    // The directory's sectors: where it was read from, when entry 0 says so, else as far as the
    // directory writes reached. Only flags and size of the entries in use may differ from what was
    // read, since the sync moves nothing else.
    const uint64_t sectors = self.secStart == dirSector ? directory.count : directoryWritten;
    if (sectors == 0) return;
    const std::optional<std::vector<uint8_t>> now = Sectors(after, self.secStart, sectors);
    if (!now) Fail("directory sectors written outside the image");
    const size_t used = target->UsedEntries();
    for (size_t at = 0; at < now->size(); ++at) {
        if ((*now)[at] == target->bytes[at]) continue;
        const size_t field = at % 32;
        if (at / 32 >= used || (field != 0 && (field < 20 || field > 23)))
            Fail("directory byte " + Hex(at) + " changed from " + Hex(target->bytes[at]) + " to " + Hex((*now)[at]));
    }
}

}  // namespace

// A key-file size just under 4 GiB makes the check take two zeroed buffers of that size before
// the read that fails on these small images. The tool allows it (the pages stay unmapped), so the
// fuzzer's limit on one allocation is raised to just above it: anything larger is still caught.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args(*argv, *argv + *argc);
    static char limit[] = "-malloc_limit_mb=4097";
    bool given = false;
    for (const char* arg : args) given = given || std::strncmp(arg, "-malloc_limit_mb=", 17) == 0;
    if (!given) args.push_back(limit);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzDrive fuzz = DriveFromInput(data, size, false);
    const Pass pass = RunMode(fuzz.drive, fuzz.syncRequested, fuzz.syncValue, fuzz.verbose, fuzz.log);

    const Report report = ReadReport(pass.out);
    // CHECK_FUZZ_SHOW=1 tells what each input did, to see what a seed reaches.
    static const bool show = std::getenv("CHECK_FUZZ_SHOW") != nullptr;
    if (show) {
        std::fprintf(stderr, "status %s, sync %d/%d,", Hex(pass.status).c_str(), fuzz.syncRequested, fuzz.syncValue);
        for (size_t i = pass.out.size() >= 3 ? pass.out.size() - 3 : 0; i < pass.out.size(); ++i)
            std::fprintf(stderr, " [%s]", pass.out[i].c_str());
        for (const std::string& line : pass.trace)
            if (line.rfind("SectorWrite", 0) == 0) std::fprintf(stderr, " {%s}", line.c_str());
        std::fprintf(stderr, "\n");
    }
    const bool toSmbr = fuzz.syncValue == 0;
    if (report.synced != (report.mismatch && fuzz.syncRequested)) Fail("sync line where none belongs, or none where one does");
    if (report.synced) {
        const char* expected = toSmbr ? "KRS has been synced from mirror to SMBR," : "KRS has been synced from SMBR to mirror,";
        if (report.syncLine.rfind(expected, 0) != 0) Fail("sync line names the wrong direction: " + report.syncLine);
        if (pass.status == 0 && report.syncStatus != 0) Fail("success reported after a failed sync write");
    }

    std::vector<TracedWrite> writes;
    if (!TracedWrites(pass.trace, writes)) Fail("unreadable trace");
    for (const TracedWrite& write : writes)
        if (write.result != 0 && pass.status == 0) Fail("a failed write reported as success");

    if (!fuzz.syncRequested) {
        if (!writes.empty() || pass.disk != fuzz.drive.disk || pass.smbr != fuzz.drive.smbr)
            Fail("a check without a sync wrote");
        if (pass.status != 0) return 0;
        const Report expected = ExpectedCheck(fuzz);
        if (report.mismatch != expected.mismatch || report.ret != expected.ret || report.autoBoot != expected.autoBoot)
            Fail("the check reported ret " + std::to_string(report.ret) + (report.autoBoot ? " with" : " without") +
                 " an AutoBoot mismatch, not ret " + std::to_string(expected.ret) + (expected.autoBoot ? " with" : " without"));
        return 0;
    }
    if ((toSmbr ? pass.disk != fuzz.drive.disk : pass.smbr != fuzz.drive.smbr)) Fail("the source copy changed");
    CheckWrites(fuzz, pass, writes);

    if (pass.status != 0 || !report.mismatch) return 0;
    const char* unreachable = SyncUnreachable(fuzz, pass, writes);
    if (show) std::fprintf(stderr, "second check: %s\n", unreachable ? unreachable : "run");
    if (unreachable) return 0;
    imagedrive::DriveFiles synced;
    synced.config = fuzz.configWithoutFaults;
    synced.disk = pass.disk;
    synced.smbr = pass.smbr;
    const Pass again = RunMode(std::move(synced), false, 0, false, false);
    const Report second = ReadReport(again.out);
    if (again.status != 0 || second.mismatch)
        Fail("a successful sync left a mismatch: status " + Hex(again.status) + ", ret " + std::to_string(second.ret));
    return 0;
}
