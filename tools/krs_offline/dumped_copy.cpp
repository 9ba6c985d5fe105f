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

// Why the directory at one sector of the file cannot be the copy's; empty when it can.
std::string CheckDirectoryAt(const ImageFile& dump, uint64_t sector, const KrsEntryRecord& head, const KrsEntryRecord& whole) {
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
    const uint64_t copyStart = whole.secStart;
    // The copy's last sector, for messages; held at the top of the address space rather than wrapped.
    const uint64_t copyLast = copyStart > UINT64_MAX - (fileSectors - 1) ? UINT64_MAX : copyStart + fileSectors - 1;
    std::string problem;
    DirectoryInFile dir(dump, sector * kSectorSize, dirBytes);
    const bool read = WalkEntries(dir.Reader(), [&](const KrsEntryRecord& entry) {
        if (entry.index == 1 || entry.size == 0) return WalkStep::Continue;
        // All in 64 bits, each subtraction guarded, so no secStart or size can wrap.
        const uint64_t count = SectorsCovering(entry.size);
        const bool inside = entry.secStart >= copyStart && entry.secStart - copyStart <= fileSectors &&
                            count <= fileSectors - (entry.secStart - copyStart);
        if (!inside) {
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

}  // namespace

DumpedCopy LocateDumpedCopy(const std::filesystem::path& file, const std::string& what) {
    std::optional<ImageFile> opened;
    try {
        opened.emplace(file);
    } catch (const std::runtime_error& e) {
        throw ImportRefused(what + " dump " + e.what());
    }
    return LocateDumpedCopy(*opened, what);
}

DumpedCopy LocateDumpedCopy(const ImageFile& dump, const std::string& what) {
    const std::filesystem::path& file = dump.Path();
    const std::string who = what + " dump " + file.string() + ": ";
    if (dump.Size() == 0) throw ImportRefused(who + "the file is empty");
    if (dump.Size() % kSectorSize != 0) {
        throw ImportRefused(who + FormatText("the file's length, %" PRIu64 " bytes, is not a whole number of 512-byte sectors",
                                         dump.Size()));
    }
    const uint64_t fileSectors = dump.Size() / kSectorSize;

    // Scan every sector for a directory that places itself there; the first that passes wins.
    // The first one that places itself but fails a check is the one its refusal talks about.
    std::string firstProblem;
    constexpr uint64_t kScanSectors = 2048;
    std::vector<uint8_t> chunk(kScanSectors * kSectorSize);
    for (uint64_t first = 0; first < fileSectors; first += kScanSectors) {
        const uint64_t count = std::min(kScanSectors, fileSectors - first);
        if (!dump.ReadAt(first * kSectorSize, chunk.data(), count * kSectorSize)) {
            throw ImportRefused(who + "the file cannot be read");
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t sector = first + i;
            const uint8_t* at = chunk.data() + i * kSectorSize;
            const KrsEntryRecord head = DecodeKrsEntry(at, 0);
            const KrsEntryRecord whole = DecodeKrsEntry(at + kKrsEntrySize, 1);
            // A directory's entry 0 is in use; without it a walk meets no entry at all.
            if (!head.InUse() || head.secStart < whole.secStart || head.secStart - whole.secStart != sector) continue;
            const std::string problem = CheckDirectoryAt(dump, sector, head, whole);
            if (problem.empty()) return DumpedCopy{file, fileSectors, whole.secStart, head.secStart, head.size};
            if (firstProblem.empty()) {
                firstProblem = FormatText("the directory at sector 0x%" PRIx64 " of the file (drive sector %s): ", sector,
                                      Hex(head.secStart).c_str()) +
                               problem;
            }
        }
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
        throw ImportRefused(who + FormatText("the directory sector given, %" PRIu64 ", is not one of the file's %" PRIu64
                                             " whole sectors",
                                             sectorInFile, fileSectors));
    }
    uint8_t at[kSectorSize];
    if (!dump.ReadAt(sectorInFile * kSectorSize, at, sizeof at)) throw ImportRefused(who + "the file cannot be read");
    const KrsEntryRecord head = DecodeKrsEntry(at, 0);
    const KrsEntryRecord whole = DecodeKrsEntry(at + kKrsEntrySize, 1);
    const std::string where = FormatText("the directory at sector %" PRIu64 " of the file: ", sectorInFile);
    // As found by the search: without entry 0 in use a walk meets no entry at all.
    if (!head.InUse()) throw ImportRefused(who + where + "its entry 0 is not in use");
    if (whole.secStart > UINT64_MAX - sectorInFile) {
        throw ImportRefused(who + where + "its entry 1 places the copy at sector " + Hex(whole.secStart) +
                            ", where the directory's drive sector would pass 2^64");
    }
    const std::string problem = CheckDirectoryAt(dump, sectorInFile, head, whole);
    if (!problem.empty()) throw ImportRefused(who + where + problem);
    return DumpedCopy{dump.Path(), fileSectors, whole.secStart, whole.secStart + sectorInFile, head.size};
}

}  // namespace krsoffline
