#include "tools/krs_offline/dumped_copy.h"

#include <algorithm>
#include <cinttypes>
#include <optional>
#include <vector>

#include "krs/krs_directory.h"
#include "platform/format_text.h"
#include "tools/krs_offline/image_file.h"

namespace krsoffline {

namespace {

std::string Hex(uint64_t value) { return "0x" + HexText(value); }

constexpr uint64_t kEntriesPerSector = kSectorSize / kKrsEntrySize;

// Whether an entry's sectors lie inside the copy of fileSectors sectors from copyStart. All in
// 64 bits, each subtraction guarded, so no secStart or size can wrap.
bool InsideCopy(const KrsEntryRecord& entry, uint64_t copyStart, uint64_t fileSectors) {
    const uint64_t count = SectorsCovering(entry.size);
    return entry.secStart >= copyStart && entry.secStart - copyStart <= fileSectors &&
           count <= fileSectors - (entry.secStart - copyStart);
}

// Why the directory at one sector of the file cannot be the copy's, before its entries are
// looked at; empty when it can.
std::string PlacementProblem(const ImageFile& dump, uint64_t sector, const KrsEntryRecord& head, const KrsEntryRecord& whole) {
    const uint64_t fileSectors = dump.Size() / kSectorSize;
    // A dump holds size >> 9 sectors of the copy; a partial last sector is not dumped.
    if (uint64_t{whole.size} / kSectorSize != fileSectors) {
        return FormatText("its entry 1 gives the copy 0x%x bytes (0x%" PRIx64 " whole sectors), but the file holds 0x%" PRIx64
                      " sectors",

                      whole.size, uint64_t{whole.size} / kSectorSize, fileSectors);
    }
    const uint64_t dirBytes = BufferSectors(head.size) * kSectorSize;
    if (!dump.Holds(sector * kSectorSize, dirBytes)) {
        return FormatText("the directory at sector 0x%" PRIx64 " of the file is 0x%x bytes long and runs past the file's end",
                      sector, head.size);
    }
    return "";
}

// Why the entries of the directory at one sector, placed as PlacementProblem allows, do not all
// lie inside the copy; empty when they do. Walks the directory as the check would.
std::string EntriesProblem(const ImageFile& dump, uint64_t sector, const KrsEntryRecord& head, const KrsEntryRecord& whole) {
    const uint64_t fileSectors = dump.Size() / kSectorSize;
    const uint64_t copyStart = whole.secStart;
    // The copy's last sector, for messages; held at the top of the address space rather than wrapped.
    const uint64_t copyLast = copyStart > UINT64_MAX - (fileSectors - 1) ? UINT64_MAX : copyStart + fileSectors - 1;
    std::string problem;
    DirectoryInFile dir(dump, sector * kSectorSize, BufferSectors(head.size) * kSectorSize);
    const bool read = WalkEntries(dir.Reader(), [&](const KrsEntryRecord& entry) {
        if (entry.index == 1 || entry.size == 0) return WalkStep::Continue;
        if (!InsideCopy(entry, copyStart, fileSectors)) {
            problem = FormatText("entry %u (%s) points outside the copy: 0x%x bytes at sector %s, while the file holds "
                             "sectors %s to %s",
                             entry.index, PrintableName(entry.name).c_str(), entry.size, Hex(entry.secStart).c_str(),
                             Hex(copyStart).c_str(), Hex(copyLast).c_str());
            return WalkStep::Stop;
        }
        return WalkStep::Continue;
    });
    if (!read) return "its directory cannot be read";
    return problem;
}

// Tells, for the directories of one file in the order of their sectors, whether their entries
// all lie inside their copies, as EntriesProblem would, with work linear in the file over all
// of them. A directory's walk runs on through whatever entries follow it, so walking each one on
// its own reads the file again for every sector that looks like a directory. Instead the last
// run of entries read for a copy start is kept: a later directory that the run reached has the
// same copy start (its entry 1, which covers the whole file, lies inside a copy only when it
// starts where that copy does), so its own walk ends where the run ended. A directory the run
// did not reach starts a new run past the old one; the runs never overlap.
class EntriesInsideCopies {
public:
    // The file could not be read.
    struct ReadFailed {};

    EntriesInsideCopies(const ImageFile& dump, SearchWork& work)
        : fileSectors_(dump.Size() / kSectorSize),
          entries_(fileSectors_ * kEntriesPerSector),
          file_(dump, 0, dump.Size()),
          work_(work) {}

    // For a directory that PlacementProblem accepts.
    bool Inside(uint64_t sector, const KrsEntryRecord& head, const KrsEntryRecord& whole) {
        const uint64_t copyStart = whole.secStart;
        const uint64_t first = sector * kEntriesPerSector;
        // The walk visits the entries that start before entry 0's size, up to the first free one.
        const uint64_t end = first + (uint64_t{head.size} + kKrsEntrySize - 1) / kKrsEntrySize;
        if (head.size != 0 && !InsideCopy(head, copyStart, fileSectors_)) return false;
        if (end <= first + 2 || !whole.InUse()) return true;  // entry 1 itself is not checked
        const uint64_t stop = RunEnd(first + 2, copyStart);
        return stop >= end || runEndsFree_;
    }

private:
    // The first entry of the file from entry from on that is free or lies outside the copy from
    // copyStart (entries of size 0 lie nowhere), or the file's entry count.
    uint64_t RunEnd(uint64_t from, uint64_t copyStart) {
        if (haveRun_ && runCopyStart_ == copyStart && runFrom_ <= from && from <= runEnd_) return runEnd_;
        uint64_t at = from;
        runEndsFree_ = false;
        for (uint8_t bytes[kKrsEntrySize]; at < entries_; ++at) {
            ++work_.entriesChecked;
            // The file holds at most kMaxDumpSectors sectors, so every entry index fits in 32 bits.
            if (!file_.Read(static_cast<uint32_t>(at), bytes)) throw ReadFailed();
            const KrsEntryRecord entry = DecodeKrsEntry(bytes, 0);
            if (!entry.InUse()) {
                runEndsFree_ = true;
                break;
            }
            if (entry.size != 0 && !InsideCopy(entry, copyStart, fileSectors_)) break;
        }
        haveRun_ = true;
        runCopyStart_ = copyStart;
        runFrom_ = from;
        runEnd_ = at;
        return at;
    }

    uint64_t fileSectors_;
    uint64_t entries_;
    DirectoryInFile file_;  // the whole file as one run of entries
    SearchWork& work_;
    bool haveRun_ = false;
    uint64_t runCopyStart_ = 0;
    uint64_t runFrom_ = 0;
    uint64_t runEnd_ = 0;
    bool runEndsFree_ = false;  // the run ended at a free entry (else outside the copy, or the file's end)
};

}  // namespace

namespace {

ImageFile OpenDump(const std::filesystem::path& file, const std::string& what) {
    try {
        return ImageFile(file);
    } catch (const std::runtime_error& e) {
        throw ImportRefused(what + " dump " + e.what());
    }
}

}  // namespace

DumpedCopy LocateDumpedCopy(const std::filesystem::path& file, const std::string& what) {
    SearchWork work;
    return LocateDumpedCopy(OpenDump(file, what), what, work);
}

DumpedCopy LocateDumpedCopy(const std::filesystem::path& file, const std::string& what, SearchWork& work) {
    return LocateDumpedCopy(OpenDump(file, what), what, work);
}

DumpedCopy LocateDumpedCopy(const ImageFile& dump, const std::string& what) {
    SearchWork work;
    return LocateDumpedCopy(dump, what, work);
}

DumpedCopy LocateDumpedCopy(const ImageFile& dump, const std::string& what, SearchWork& work) {
    const std::filesystem::path& file = dump.Path();
    const std::string who = what + " dump " + file.string() + ": ";
    if (dump.Size() == 0) throw ImportRefused(who + "the file is empty");
    if (dump.Size() % kSectorSize != 0) {
        throw ImportRefused(who + FormatText("the file's length, %" PRIu64 " bytes, is not a whole number of 512-byte sectors",
                                         dump.Size()));
    }
    const uint64_t fileSectors = dump.Size() / kSectorSize;
    // No entry 1 could give such a file's length, so there is nothing to search for.
    if (fileSectors > kMaxDumpSectors) {
        throw ImportRefused(who + FormatText("the file's length, %" PRIu64 " bytes, is more than a dump can hold: entry 1's "
                                         "size is 32 bits, so a copy's whole sectors come to at most %" PRIu64 " bytes",
                                         dump.Size(), kMaxDumpSectors * kSectorSize));
    }

    // Scan every sector for a directory that places itself there; the first that passes wins.
    // The first one that places itself but fails a check is the one its refusal talks about.
    std::string firstProblem;
    EntriesInsideCopies entries(dump, work);
    constexpr uint64_t kScanSectors = 2048;
    std::vector<uint8_t> chunk(kScanSectors * kSectorSize);
    try {
        for (uint64_t first = 0; first < fileSectors; first += kScanSectors) {
            const uint64_t count = std::min(kScanSectors, fileSectors - first);
            if (!dump.ReadAt(first * kSectorSize, chunk.data(), count * kSectorSize)) throw EntriesInsideCopies::ReadFailed();
            for (uint64_t i = 0; i < count; ++i) {
                ++work.sectorsScanned;
                const uint64_t sector = first + i;
                const uint8_t* at = chunk.data() + i * kSectorSize;
                const KrsEntryRecord head = DecodeKrsEntry(at, 0);
                const KrsEntryRecord whole = DecodeKrsEntry(at + kKrsEntrySize, 1);
                // A directory's entry 0 is in use; without it a walk meets no entry at all.
                if (!head.InUse() || head.secStart < whole.secStart || head.secStart - whole.secStart != sector) continue;
                std::string problem = PlacementProblem(dump, sector, head, whole);
                if (problem.empty()) {
                    if (entries.Inside(sector, head, whole)) {
                        return DumpedCopy{file, fileSectors, whole.secStart, head.secStart, head.size};
                    }
                    // Only the first refusal is told, so only its walk is made again for the message.
                    if (firstProblem.empty()) problem = EntriesProblem(dump, sector, head, whole);
                }
                if (firstProblem.empty()) {
                    firstProblem = FormatText("the directory at sector 0x%" PRIx64 " of the file (drive sector %s): ",
                                              sector, Hex(head.secStart).c_str()) +
                                   problem;
                }
            }
        }
    } catch (const EntriesInsideCopies::ReadFailed&) {
        throw ImportRefused(who + "the file cannot be read");
    }
    if (!firstProblem.empty()) throw ImportRefused(who + firstProblem);
    throw ImportRefused(who +
                        "no KRS directory found: no sector holds an entry 0 in use and an entry 1 whose secStart "
                        "values place it at its own position in the file");
}

DumpedCopy CheckDumpedCopyAt(const ImageFile& dump, const std::string& what, uint64_t sectorInFile) {
    const std::string who = what + " dump " + dump.Path().string() + ": ";
    const uint64_t fileSectors = dump.Size() / kSectorSize;
    if (dump.Size() % kSectorSize != 0 || sectorInFile >= fileSectors) {
        throw ImportRefused(who + FormatText("the directory sector given, 0x%" PRIx64 ", is not one of the file's 0x%" PRIx64
                                             " whole sectors",
                                             sectorInFile, fileSectors));
    }
    uint8_t at[kSectorSize];
    if (!dump.ReadAt(sectorInFile * kSectorSize, at, sizeof at)) throw ImportRefused(who + "the file cannot be read");
    const KrsEntryRecord head = DecodeKrsEntry(at, 0);
    const KrsEntryRecord whole = DecodeKrsEntry(at + kKrsEntrySize, 1);
    const std::string where = FormatText("the directory at sector 0x%" PRIx64 " of the file: ", sectorInFile);
    // As found by the search: without entry 0 in use a walk meets no entry at all.
    if (!head.InUse()) throw ImportRefused(who + where + "its entry 0 is not in use");
    if (whole.secStart > UINT64_MAX - sectorInFile) {
        throw ImportRefused(who + where + "its entry 1 places the copy at sector " + Hex(whole.secStart) +
                            ", where the directory's drive sector would pass 2^64");
    }
    std::string problem = PlacementProblem(dump, sectorInFile, head, whole);
    if (problem.empty()) problem = EntriesProblem(dump, sectorInFile, head, whole);
    if (!problem.empty()) throw ImportRefused(who + where + problem);
    return DumpedCopy{dump.Path(), fileSectors, whole.secStart, whole.secStart + sectorInFile, head.size};
}

}  // namespace krsoffline
