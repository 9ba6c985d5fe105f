#include "tools/krs_offline/drive_comparison.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "krs/entry_comparison.h"
#include "krs/entry_name_index.h"
#include "platform/format_text.h"
#include "platform/image_drive/drive_folder.h"
#include "tools/krs_offline/image_file.h"

namespace krsoffline {

namespace fs = std::filesystem;

namespace {

std::vector<KrsEntryRecord> ReadDirectory(const ImageFile& image, uint64_t sector, DirectorySummary& summary) {
    summary.image = image.Path().filename().string();
    summary.sector = sector;
    uint8_t head[kKrsEntrySize];
    if (sector > image.Size() / kSectorSize || !image.ReadAt(sector * kSectorSize, head, sizeof head)) {
        throw std::runtime_error(image.Path().string() + ": no directory at sector 0x" + HexText(sector) +
                                 ": the image is shorter");
    }
    summary.length = DecodeKrsEntry(head, 0).size;
    const uint64_t bytes = BufferSectors(summary.length) * kSectorSize;
    if (!image.Holds(sector * kSectorSize, bytes)) {
        throw std::runtime_error(image.Path().string() + ": the directory at sector 0x" + HexText(sector) +
                                 " runs past the end of the image");
    }
    std::vector<KrsEntryRecord> entries;
    DirectoryInFile dir(image, sector * kSectorSize, bytes);
    if (!WalkEntries(dir.Reader(), [&](const KrsEntryRecord& e) {
            entries.push_back(e);
            return WalkStep::Continue;
        })) {
        throw std::runtime_error(image.Path().string() + ": the directory cannot be read");
    }
    return entries;
}

enum class DataResult { NotCompared, Same, Differ, Unreadable };

// The check's key-file comparison: only when the SMBR entry marks key-file data (0x84) with a
// non-zero size; (size + 511) >> 9 sectors from each copy's own secStart, the first size bytes
// compared. Reads in bounded chunks, whatever the size, into buffers kept across calls: most key
// files are a few bytes, and a fresh chunk per entry would cost more than the reads.
struct ChunkBuffers {
    std::vector<uint8_t> a, b;
};

DataResult CompareKeyFile(const ImageFile& disk, const KrsEntryRecord& mirror, const ImageFile& smbrImage,
                          const KrsEntryRecord& smbr, ChunkBuffers& buffers) {
    if (!HasKeyFileData(smbr.flags, smbr.size)) return DataResult::NotCompared;
    // The check refuses such a size rather than read it.
    if (smbr.size > kLargestKeyFileSize) return DataResult::Unreadable;
    const uint64_t bytes = SectorsCovering(smbr.size) * kSectorSize;
    auto holds = [bytes](const ImageFile& image, uint64_t secStart) {
        return secStart <= image.Size() / kSectorSize && image.Holds(secStart * kSectorSize, bytes);
    };
    if (!holds(disk, mirror.secStart) || !holds(smbrImage, smbr.secStart)) return DataResult::Unreadable;

    constexpr uint64_t kChunk = 1 << 20;
    std::vector<uint8_t>& a = buffers.a;
    std::vector<uint8_t>& b = buffers.b;
    const auto want = static_cast<size_t>(std::min<uint64_t>(kChunk, smbr.size));
    if (a.size() < want) {
        a.resize(want);
        b.resize(want);
    }
    for (uint64_t done = 0; done < smbr.size;) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(kChunk, smbr.size - done));
        if (!disk.ReadAt(mirror.secStart * kSectorSize + done, a.data(), length) ||
            !smbrImage.ReadAt(smbr.secStart * kSectorSize + done, b.data(), length)) {
            return DataResult::Unreadable;
        }
        if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin())) return DataResult::Differ;
        done += length;
    }
    return DataResult::Same;
}

Verdict Judge(bool directoryDiffers, DataResult data) {
    if (data == DataResult::Unreadable) return Verdict::DataUnreadable;
    if (data == DataResult::Differ) return directoryDiffers ? Verdict::DirectoryAndDataDiffer : Verdict::DataDiffer;
    return directoryDiffers ? Verdict::DirectoryDiffers : Verdict::Same;
}

}  // namespace

const char* VerdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::Same: return "same";
        case Verdict::DirectoryDiffers: return "directory differs";
        case Verdict::DataDiffer: return "data differ";
        case Verdict::DirectoryAndDataDiffer: return "directory+data differ";
        case Verdict::DataUnreadable: return "data unreadable";
        case Verdict::OnlyInMirror: return "only in mirror";
        case Verdict::OnlyInSmbr: return "only in SMBR";
        case Verdict::SmbrDuplicate: return "SMBR duplicate";
    }
    return "?";
}

DriveComparison CompareDrive(const fs::path& folder) {
    imagedrive::DriveConfig config;
    std::string problem;
    if (!imagedrive::ReadDriveFolderConfig(folder, config, problem)) throw std::runtime_error(problem);
    const uint64_t mirrorSector = config.mirrorDirSector;
    const uint64_t smbrSector = config.smbrDirSector;

    const ImageFile disk(folder / "disk.img");
    const ImageFile smbrImage(folder / "smbr.img");
    // Never read here, but a drive with something else in its place is one the tool refuses.
    if (imagedrive::LoadFailure failure; !imagedrive::CheckDataStoreFile(folder, failure)) {
        throw std::runtime_error(failure.file.string() + ": " + failure.problem);
    }
    DriveComparison comparison;
    const std::vector<KrsEntryRecord> mirror = ReadDirectory(disk, mirrorSector, comparison.mirror);
    const std::vector<KrsEntryRecord> smbr = ReadDirectory(smbrImage, smbrSector, comparison.smbr);

    // As the check pairs them: the first SMBR entry of each name.
    EntryNameIndex<size_t> smbrByName;
    for (size_t i = 0; i < smbr.size(); ++i) smbrByName.Add(smbr[i].name.data(), i);
    std::vector<bool> matched(smbr.size());  // by position: SMBR entries some mirror entry was compared with
    ChunkBuffers buffers;
    for (const KrsEntryRecord& m : mirror) {
        ComparisonRow row{m.name, m, std::nullopt, m.IsDbk(), Verdict::OnlyInMirror};
        if (const size_t* found = smbrByName.Find(m.name.data())) {
            const KrsEntryRecord& s = smbr[*found];
            row.smbr = s;
            matched[*found] = true;
            const bool directoryDiffers = DirectoryFieldsDiffer(m.flags, m.size, s.flags, s.size);
            row.verdict = Judge(directoryDiffers, CompareKeyFile(disk, m, smbrImage, s, buffers));
        }
        comparison.rows.push_back(row);
    }
    for (size_t i = 0; i < smbr.size(); ++i) {
        if (matched[i]) continue;
        const KrsEntryRecord& s = smbr[i];
        // The mirror has this name exactly when the first SMBR entry of it was matched.
        const bool mirrorHasName = matched[*smbrByName.Find(s.name.data())];
        const Verdict verdict = mirrorHasName ? Verdict::SmbrDuplicate : Verdict::OnlyInSmbr;
        comparison.rows.push_back({s.name, std::nullopt, s, s.IsDbk(), verdict});
    }
    comparison.check = CheckFolder(folder);
    return comparison;
}

}  // namespace krsoffline
