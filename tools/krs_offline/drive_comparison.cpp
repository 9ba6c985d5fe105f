#include "tools/krs_offline/drive_comparison.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/krs_offline/image_file.h"

namespace krsoffline {

namespace fs = std::filesystem;

namespace {

uint64_t DirectorySector(const nlohmann::json& config, const char* key, const fs::path& file) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_number_unsigned()) {
        throw std::runtime_error(file.string() + ": " + key + " is missing or not an unsigned integer");
    }
    return found->get<uint64_t>();
}

std::vector<DirEntry> ReadDirectory(const ImageFile& image, uint64_t sector, DirectorySummary& summary) {
    summary.image = image.Path().filename().string();
    summary.sector = sector;
    uint8_t head[kEntryBytes];
    if (sector > image.Size() / kSector || !image.ReadAt(sector * kSector, head, sizeof head)) {
        throw std::runtime_error(image.Path().string() + ": no directory at sector " + std::to_string(sector) +
                                 ": the image is shorter");
    }
    summary.length = DecodeEntry(head, 0).size;
    const uint64_t bytes = DirectoryReadBytes(summary.length);
    if (!image.Holds(sector * kSector, bytes)) {
        throw std::runtime_error(image.Path().string() + ": the directory at sector " + std::to_string(sector) +
                                 " runs past the end of the image");
    }
    std::vector<DirEntry> entries;
    DirectoryInFile dir(image, sector * kSector, bytes);
    if (!WalkEntries(dir.Reader(), [&](const DirEntry& e) {
            entries.push_back(e);
            return true;
        })) {
        throw std::runtime_error(image.Path().string() + ": the directory cannot be read");
    }
    return entries;
}

enum class DataResult { NotCompared, Same, Differ, Unreadable };

// The check's key-file comparison: only when the SMBR entry marks key-file data (0x84) with a
// non-zero size; (size + 511) >> 9 sectors from each copy's own secStart, the first size bytes
// compared. Reads in bounded chunks, whatever the size.
DataResult CompareKeyFile(const ImageFile& disk, const DirEntry& mirror, const ImageFile& smbrImage,
                          const DirEntry& smbr) {
    if (!smbr.IsKeyFile() || smbr.size == 0) return DataResult::NotCompared;
    // Past this size the check's 32-bit sector count wraps; it refuses such a size.
    if (smbr.size > 0xFFFFFE00u) return DataResult::Unreadable;
    const uint64_t bytes = SectorsHolding(smbr.size) * kSector;
    auto holds = [bytes](const ImageFile& image, uint64_t secStart) {
        return secStart <= image.Size() / kSector && image.Holds(secStart * kSector, bytes);
    };
    if (!holds(disk, mirror.secStart) || !holds(smbrImage, smbr.secStart)) return DataResult::Unreadable;

    constexpr uint64_t kChunk = 1 << 20;
    std::vector<uint8_t> a(kChunk), b(kChunk);
    for (uint64_t done = 0; done < smbr.size;) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(kChunk, smbr.size - done));
        if (!disk.ReadAt(mirror.secStart * kSector + done, a.data(), length) ||
            !smbrImage.ReadAt(smbr.secStart * kSector + done, b.data(), length)) {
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
    const fs::path configFile = folder / "drive.json";
    std::ifstream in(configFile);
    if (!in) throw std::runtime_error(configFile.string() + ": cannot be read");
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(configFile.string() + ": not valid JSON: " + e.what());
    }
    if (!config.is_object()) throw std::runtime_error(configFile.string() + ": not a JSON object");
    const uint64_t mirrorSector = DirectorySector(config, "mirrorDirSector", configFile);
    const uint64_t smbrSector = DirectorySector(config, "smbrDirSector", configFile);

    const ImageFile disk(folder / "disk.img");
    const ImageFile smbrImage(folder / "smbr.img");
    DriveComparison comparison;
    const std::vector<DirEntry> mirror = ReadDirectory(disk, mirrorSector, comparison.mirror);
    const std::vector<DirEntry> smbr = ReadDirectory(smbrImage, smbrSector, comparison.smbr);

    std::set<EntryName> mirrorNames;
    std::set<uint32_t> matched;  // SMBR indices some mirror entry was compared with
    for (const DirEntry& m : mirror) {
        mirrorNames.insert(m.name);
        ComparisonRow row{m.name, m, std::nullopt, m.IsDbk(), Verdict::OnlyInMirror};
        // As the check searches: the first SMBR entry of the same name.
        const auto found = std::find_if(smbr.begin(), smbr.end(), [&](const DirEntry& s) { return s.name == m.name; });
        if (found != smbr.end()) {
            row.smbr = *found;
            matched.insert(found->index);
            const bool directoryDiffers = m.flags != found->flags || m.size != found->size;
            row.verdict = Judge(directoryDiffers, CompareKeyFile(disk, m, smbrImage, *found));
        }
        comparison.rows.push_back(row);
    }
    for (const DirEntry& s : smbr) {
        if (matched.count(s.index)) continue;
        const Verdict verdict = mirrorNames.count(s.name) ? Verdict::SmbrDuplicate : Verdict::OnlyInSmbr;
        comparison.rows.push_back({s.name, std::nullopt, s, s.IsDbk(), verdict});
    }
    return comparison;
}

}  // namespace krsoffline
