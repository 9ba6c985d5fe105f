// krsdrive's import, whole, on dump files made from the input in a private folder. The input:
//   byte 0      bit 0 a DataStore dump is given, bits 1-2 its length: 0x100000, 0x100000 - 512,
//               0x100000 + 1, 0; bit 3 the SMBR dump holds the mirror dump's bytes; bit 4 the
//               mirror dump ends in a partial sector; bit 5 the mirror dump is made one sector
//               longer than any dump can be (a sparse file)
//   bytes 1, 2  the mirror dump: its sectors (0..255), and the sector its bytes start at
//   bytes 3, 4  the SMBR dump: the same
//   bytes 5, 6  how many of the bytes that follow are the mirror dump's (little-endian); the
//               rest are the SMBR dump's. Files are zeros elsewhere and cut at their ends.
// After each run:
//   - the import is accepted exactly when a search of this file's own finds a directory in both
//     dumps, both copies fit the 8 TiB image limit and the DataStore dump, if any, is 0x100000
//     bytes; what it says of each copy (first sector, directory sector, sectors) is what the
//     search found;
//   - an accepted import left only the drive's folder, owner-only, whose images hold each dump at
//     its copy's sectors and nothing else, and which the image drive loads and reads both
//     directories from, as the dumps hold them;
//   - a refused import names a dump that is at fault and leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_drive.h"
#include "platform/image_drive/folder_source.h"
#include "platform/image_drive/image_drive.h"
#include "tools/krs_offline/dump_import.h"

namespace {

using namespace fuzzdrive;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Wide = unsigned __int128;  // sums of sectors that cannot wrap

constexpr const char* kTarget = "import_fuzz";
constexpr uint64_t kDataStoreBytes = 0x100000;
constexpr uint64_t kLongestDumpSectors = 0xFFFFFFFFu / kSector;
constexpr uint64_t kImageLimitSectors = (uint64_t{1} << 43) / kSector;

[[noreturn]] void Fail(const std::string& what) { fuzzdrive::Fail(kTarget, what); }

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Up to count bytes, fewer when the input runs out.
    Bytes Take(size_t count) {
        const size_t length = std::min(count, size_ - std::min(at_, size_));
        Bytes out(data_ + at_, data_ + at_ + length);
        at_ += length;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A dump of sectors zeroed sectors, with bytes put in from sector at on, cut at the end.
Bytes MakeDump(uint64_t sectors, uint64_t at, const Bytes& bytes) {
    Bytes file(sectors * kSector);
    for (size_t i = 0; i < bytes.size() && at * kSector + i < file.size(); ++i) file[at * kSector + i] = bytes[i];
    return file;
}

struct Found {
    uint64_t copyStart = 0;
    uint64_t dirSector = 0;
    uint64_t sectors = 0;
};

// The search, read on its own: the first sector whose entry 0 (in use) and entry 1 place the
// directory there, whose entry 1 gives the file's whole sectors, whose directory lies in the file
// and whose walked entries (but entry 1) of non-zero size lie inside the copy. Sums in 128 bits.
std::optional<Found> Search(const Bytes& file, uint64_t fileBytes) {
    if (fileBytes == 0 || fileBytes % kSector != 0) return std::nullopt;
    const uint64_t sectors = fileBytes / kSector;
    if (sectors > kLongestDumpSectors) return std::nullopt;
    for (uint64_t s = 0; s < sectors; ++s) {
        const uint8_t* dir = file.data() + s * kSector;
        const Entry head = EntryFrom(dir);
        const Entry whole = EntryFrom(dir + 32);
        if (!head.InUse() || Wide{whole.secStart} + s != head.secStart) continue;
        if (whole.size / kSector != sectors) continue;
        if (s + std::max<uint64_t>(1, Covering(head.size)) > sectors) continue;
        const Wide copyEnd = Wide{whole.secStart} + sectors;
        bool inside = true;
        for (uint64_t i = 0; i * 32 < head.size && inside; ++i) {
            const Entry entry = EntryFrom(dir + 32 * i);
            if (!entry.InUse()) break;
            if (i == 1 || entry.size == 0) continue;
            inside = entry.secStart >= whole.secStart && Wide{entry.secStart} + Covering(entry.size) <= copyEnd;
        }
        if (inside) return Found{whole.secStart, head.secStart, sectors};
    }
    return std::nullopt;
}

void WriteFile(const fs::path& file, const Bytes& bytes, uint64_t length) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + file.string());
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    ::close(fd);
    if (!written) Fail("cannot write " + file.string());
}

std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(folder)) names.insert(item.path().lexically_relative(folder));
    return names;
}

Bytes ReadAt(const fs::path& file, uint64_t offset, uint64_t length) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    Bytes bytes(length);
    const bool read = fd >= 0 && ::pread(fd, bytes.data(), length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    if (fd >= 0) ::close(fd);
    if (!read) Fail("cannot read " + file.string());
    return bytes;
}

bool AllZero(const fs::path& file, uint64_t length) {
    const Bytes bytes = ReadAt(file, 0, length);
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// One copy's image: as long as the copy's end, zeros before it (only small ones are read
// whole), the dump at the copy's sectors.
void CheckImage(const fs::path& image, const Found& found, const Bytes& dump) {
    if (fs::status(image).permissions() != (fs::perms::owner_read | fs::perms::owner_write)) Fail(image.string() + " is not owner-only");
    if (fs::file_size(image) != (found.copyStart + found.sectors) * kSector) Fail(image.string() + " has the wrong length");
    if (found.copyStart <= 4096 && !AllZero(image, found.copyStart * kSector)) Fail(image.string() + " holds data before the copy");
    if (ReadAt(image, found.copyStart * kSector, dump.size()) != dump) Fail(image.string() + " does not hold the dump");
}

// The directory the image drive reads for one disk id, against the dump's sectors there.
void CheckDirectory(imagedrive::ImageDrive& drive, uint16_t diskId, const Found& found, const Bytes& dump, const char* what) {
    uint8_t* dir = nullptr;
    const uint32_t status = drive.ReadKRDir(diskId, &dir);
    if (status != 0 || dir == nullptr) Fail(std::string("the image drive cannot read the imported ") + what + " directory");
    const uint8_t* own = dump.data() + (found.dirSector - found.copyStart) * kSector;
    const uint64_t bytes = std::max<uint64_t>(1, Covering(EntryFrom(own).size)) * kSector;
    if (std::memcmp(dir, own, bytes) != 0) Fail(std::string("the imported ") + what + " directory differs from the dump's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t options = in.Byte();
    const uint8_t mirrorSectors = in.Byte();
    const uint8_t mirrorAt = in.Byte();
    const uint8_t smbrSectors = in.Byte();
    const uint8_t smbrAt = in.Byte();
    const size_t mirrorLength = in.Byte() | size_t{in.Byte()} << 8;
    const Bytes mirrorBytes = in.Take(mirrorLength);
    const Bytes smbrBytes = in.Take(size);

    const bool sameBytes = (options & 8) != 0;
    Bytes mirror = MakeDump(mirrorSectors, mirrorAt, mirrorBytes);
    uint64_t mirrorFileBytes = mirror.size();
    if ((options & 16) != 0) {
        mirror.resize(mirror.size() + 1 + mirrorLength % (kSector - 1), 0xA5);
        mirrorFileBytes = mirror.size();
    }
    if ((options & 32) != 0) mirrorFileBytes = (kLongestDumpSectors + 1) * kSector;
    const Bytes smbr = sameBytes ? mirror : MakeDump(smbrSectors, smbrAt, smbrBytes);
    const uint64_t smbrFileBytes = sameBytes ? mirrorFileBytes : smbr.size();
    const bool dataStoreGiven = (options & 1) != 0;
    constexpr uint64_t kDataStoreLengths[4] = {kDataStoreBytes, kDataStoreBytes - kSector, kDataStoreBytes + 1, 0};
    const uint64_t dataStoreLength = kDataStoreLengths[(options >> 1) & 3];
    Bytes dataStore(std::min<uint64_t>(dataStoreLength, kSector));
    for (size_t i = 0; i < dataStore.size(); ++i) dataStore[i] = static_cast<uint8_t>(i * 7 + options);

    const fs::path folder = fs::path(ScratchFolder()) / "import";
    fs::remove_all(folder);
    fs::create_directory(folder);
    krsoffline::ImportRequest request;
    request.folder = folder / "drive";
    request.mirrorDump = folder / "mirror.krs";
    request.smbrDump = folder / "smbr.krs";
    WriteFile(request.mirrorDump, mirror, mirrorFileBytes);
    WriteFile(request.smbrDump, smbr, smbrFileBytes);
    if (dataStoreGiven) {
        request.dataStoreDump = folder / "ds.krs";
        WriteFile(*request.dataStoreDump, dataStore, dataStoreLength);
    }
    const std::set<std::string> before = Listing(folder);

    const std::optional<Found> mirrorFound = Search(mirror, mirrorFileBytes);
    const std::optional<Found> smbrFound = Search(smbr, smbrFileBytes);
    auto fits = [](const std::optional<Found>& found) {
        return found && found->copyStart <= kImageLimitSectors && found->sectors <= kImageLimitSectors - found->copyStart;
    };
    const bool dataStoreGood = !dataStoreGiven || dataStoreLength == kDataStoreBytes;
    const bool accept = fits(mirrorFound) && fits(smbrFound) && dataStoreGood;

    std::optional<krsoffline::ImportedDrive> imported;
    std::string refusal;
    try {
        imported = krsoffline::ImportDumps(request);
    } catch (const krsoffline::ImportRefused& e) {
        refusal = e.what();
    } catch (const std::exception& e) {
        Fail(std::string("the system failed an import: ") + e.what());
    }

    // IMPORT_FUZZ_SHOW=1 tells what each input did, to see what a seed reaches.
    static const bool show = std::getenv("IMPORT_FUZZ_SHOW") != nullptr;
    if (show) std::fprintf(stderr, "%s\n", imported ? "imported" : refusal.c_str());
    if (!imported) {
        if (accept) Fail("a good import was refused: " + refusal);
        // The refusal names a file that is at fault.
        auto names = [&](const std::string& what, const fs::path& file) {
            return refusal.rfind(what + " dump " + file.string() + ":", 0) == 0;
        };
        const bool named = (!fits(mirrorFound) && names("mirror", request.mirrorDump)) ||
                           (!fits(smbrFound) && names("SMBR", request.smbrDump)) ||
                           (!dataStoreGood && names("DataStore", *request.dataStoreDump));
        if (!named) Fail("a refusal that names no faulty dump: " + refusal);
        if (Listing(folder) != before) Fail("a refused import left files behind");
        return 0;
    }
    if (!accept) Fail("a bad import was accepted");
    auto same = [](const krsoffline::DumpedCopy& copy, const Found& found) {
        return copy.copyStart == found.copyStart && copy.dirSector == found.dirSector && copy.fileSectors == found.sectors;
    };
    if (!same(imported->mirror, *mirrorFound) || !same(imported->smbr, *smbrFound)) Fail("the import placed a copy elsewhere");
    if (imported->dataStore != dataStoreGiven) Fail("the import mistook the DataStore dump");

    std::set<std::string> expected = before;
    for (const char* file : {"drive", "drive/drive.json", "drive/disk.img", "drive/smbr.img"}) expected.insert(file);
    if (dataStoreGiven) expected.insert("drive/datastore.img");
    if (Listing(folder) != expected) Fail("the imported drive holds other files, or the import left some behind");
    if (fs::status(request.folder).permissions() != fs::perms::owner_all) Fail("the drive's folder is not owner-only");
    CheckImage(request.folder / "disk.img", *mirrorFound, mirror);
    CheckImage(request.folder / "smbr.img", *smbrFound, smbr);
    if (dataStoreGiven) {
        Bytes whole = dataStore;
        whole.resize(kDataStoreBytes);
        if (fs::file_size(request.folder / "datastore.img") != kDataStoreBytes ||
            ReadAt(request.folder / "datastore.img", 0, kDataStoreBytes) != whole)
            Fail("datastore.img does not hold the DataStore dump");
    }

    imagedrive::ImageDrive drive(imagedrive::FolderSource(request.folder));
    if (drive.InitKRDiskDLL() != 0) Fail("the image drive does not load the imported drive");
    CheckDirectory(drive, drive.GetBootDiskNumber(), *mirrorFound, mirror, "mirror");
    CheckDirectory(drive, static_cast<uint16_t>((drive.GetBootDisk() - 1) | 0xC0), *smbrFound, smbr, "SMBR");
    return 0;
}
