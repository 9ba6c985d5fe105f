/*
 * Checks whether one KRS copy in an image can be used, returning the first fault found as text, or
 * an empty string when none is found. The directory is found from entry 0 at dirSector, read whole
 * and compared with its first sector, and then bounded by entry 1, which describes the whole copy.
 * Each DBK key file must lie inside that copy and outside the directory, and no two key files may
 * overlap. Every read is preceded by an Inside check against the image, so a reader is never asked
 * for sectors past the end.
 */
#include "tools/krs_offline/copy_soundness.h"

#include <algorithm>
#include <cstring>

#include "krs/krs_directory.h"
#include "krs/krs_entry.h"
#include "krs/krs_sectors.h"
#include "krs/sector_run.h"
#include "platform/format_text.h"

namespace krsoffline {

namespace {

std::string Hex(uint64_t value) { return "0x" + HexText(value); }

std::string Sectors(SectorRun run) { return "sectors " + Hex(run.start) + "+" + Hex(run.count); }

struct KeyFile {
    SectorRun run;
    KrsEntryRecord entry;
};

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "literal" + std::string.
std::string Named(const KrsEntryRecord& entry) {
    std::string text = "\"";
    text += PrintableName(entry.name);
    text += "\" (entry ";
    text += std::to_string(entry.index);
    text += ")";
    return text;
}

}  // namespace

std::string FirstCopyFault(const std::vector<uint8_t>& image, uint64_t dirSector) {
    // The vector form reads by memcpy and always succeeds; the general form bounds every read
    // before making it.
    return FirstCopyFault(
        image.size() / kSectorSize,
        [&image](uint64_t sector, uint64_t count, uint8_t* bytes) {
            std::memcpy(bytes, image.data() + sector * kSectorSize, count * kSectorSize);
            return true;
        },
        dirSector);
}

std::string FirstCopyFault(uint64_t imageSectors, const ImageSectorReader& read, uint64_t dirSector) {
    const SectorRun wholeImage{0, imageSectors};
    const std::string unreadable = "its sectors cannot be read";

    if (!Inside(SectorRun{dirSector, 1}, wholeImage)) return "no directory at sector " + Hex(dirSector) + ": the image is shorter";
    uint8_t firstSector[kSectorSize];
    if (!read(dirSector, 1, firstSector)) return unreadable;
    const KrsEntryRecord self = DecodeKrsEntry(firstSector, 0);
    // Entry 0's size is the directory's length in bytes, and BufferSectors turns it into the
    // sectors read.
    const uint32_t length = self.size;
    const SectorRun buffer{dirSector, BufferSectors(length)};
    if (!Inside(buffer, wholeImage)) return "its directory (" + Sectors(buffer) + ") runs past the end of the image";
    // The whole directory, as the drive reads it.
    std::vector<uint8_t> directoryBytes(buffer.count * kSectorSize);
    if (!read(buffer.start, buffer.count, directoryBytes.data())) return unreadable;
    const uint8_t* first = directoryBytes.data();
    // The first sector was read twice; a difference means the image changed between the two reads.
    if (std::memcmp(first, firstSector, kSectorSize) != 0) return "its directory changed while it was read";

    // As the sync bounds a copy: entry 1 counts only inside the directory's used part.
    const KrsEntryRecord whole = DecodeKrsEntry(first + kKrsEntrySize, 1);
    // Entry 1 counts only when the used length reaches past entry 0, that is, more than one
    // 32-byte entry.
    if (length <= kKrsEntrySize || !self.InUse() || !whole.InUse()) return "entry 1 does not describe the copy";
    const SectorRun copy{whole.secStart, SectorsCovering(whole.size)};
    // The directory's extent is taken from where entry 0 says it is, not from dirSector; the
    // read-back below ties the two together.
    const SectorRun directory{self.secStart, BufferSectors(length)};

    // The sync's read-back: the sector entry 0 names must hold the directory that was read.
    uint8_t namedSector[kSectorSize];
    if (!Inside(SectorRun{self.secStart, 1}, wholeImage) || !read(self.secStart, 1, namedSector) ||
        std::memcmp(namedSector, first, kSectorSize) != 0) {
        return "sector " + Hex(self.secStart) + " named by entry 0 does not hold the directory";
    }
    if (!Inside(directory, copy)) {
        return "its directory (" + Sectors(directory) + ") is not inside the copy (" + Sectors(copy) + ")";
    }

    std::string fault;
    std::vector<KeyFile> keyFiles;
    WalkEntriesBy(
        length, [&](uint32_t index) { return const_cast<uint8_t*>(first) + uint64_t{kKrsEntrySize} * index; },
        [&](uint32_t index, const uint8_t* bytes) {
            const KrsEntryRecord entry = DecodeKrsEntry(bytes, index);
            if (!entry.IsDbk() || !entry.IsKeyFile()) return WalkStep::Continue;
            const SectorRun run{entry.secStart, SectorsCovering(entry.size)};
            // A key file of size 0 covers no sectors and cannot fault.
            if (run.count == 0) return WalkStep::Continue;  // no data to misplace
            if (!Inside(run, copy)) {
                fault = "the key file of " + Named(entry) + " (" + Sectors(run) + ") is not inside the copy (" +
                        Sectors(copy) + ")";
            } else if (Overlap(run, directory)) {
                fault = "the key file of " + Named(entry) + " (" + Sectors(run) + ") overlaps the directory (" +
                        Sectors(directory) + ")";
            } else {
                keyFiles.push_back({run, entry});
                return WalkStep::Continue;
            }
            // Reached only after a fault is set, so the walk ends at the first bad key file.
            return WalkStep::Stop;
        });
    if (!fault.empty()) return fault;

    // Sorted by start, a key file overlaps an earlier one exactly when it starts before the
    // furthest end so far: no pair-by-pair search, however many entries.
    std::stable_sort(keyFiles.begin(), keyFiles.end(),
                     [](const KeyFile& a, const KeyFile& b) { return a.run.start < b.run.start; });
    // furthest points to the key file whose run ends furthest so far. Example: [10,+5) ends at 15,
    // so [12,+2) starting at 12 overlaps it even though it ends at 14.
    const KeyFile* furthest = nullptr;
    for (const KeyFile& keyFile : keyFiles) {
        if (furthest != nullptr && Overlap(keyFile.run, furthest->run)) {
            // Names the two entries in index order, whatever their sector order.
            const bool inOrder = furthest->entry.index < keyFile.entry.index;
            const KeyFile& a = inOrder ? *furthest : keyFile;
            const KeyFile& b = inOrder ? keyFile : *furthest;
            return "the key files of " + Named(a.entry) + " and " + Named(b.entry) + " overlap";
        }
        if (furthest == nullptr || EndOf(keyFile.run) > EndOf(furthest->run)) furthest = &keyFile;
    }
    return "";
}

}  // namespace krsoffline
