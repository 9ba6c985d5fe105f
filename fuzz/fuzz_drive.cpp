/*
 * Turns a fuzzer input into a drive: a fixed header of bytes picks the drive.json keys, an
 * optional fault, the image sizes and the two directory sectors, then two directories are decoded
 * and placed, and a stream of edit commands reshapes the disk image, the shadow MBR image and the
 * DataStore. The remaining functions read those images back the way the checks need them, collect
 * traced sector writes, capture standard output, provide one scratch folder per process and end a
 * run on failure. Reader yields zeros once the input is used up, so any input, even an empty one,
 * decodes to a complete drive.
 */
#include "fuzz/fuzz_drive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "krs/krs_entry.h"
#include "platform/image_drive/drive_config_writer.h"
#include "platform/read_all.h"
#include "tests/support/call_trace.h"

namespace fuzzdrive {
namespace {

// Directory entries are packed back to back at this stride, both when decoding and when
// UsedEntries walks a directory.
constexpr size_t kEntrySize = 32;

// Picked by the low three bits of a name code below 0x80; codes from 0x80 read the name from the
// input instead.
constexpr const char kNames[8][12] = {
    "ABOOT001DBK", "KEYFILE1DBK", "KEYFILE2DBK", "ABOOT001dbk",
    "ABOOT001TXT", "KRSDIR00DIR", "USER0001DBK", "ABOOT002DBK",
};

// Sectors far from any image: 32-bit and 64-bit edges, and two that drive.json refuses.
constexpr uint64_t kFarSectors[16] = {
    0xFFFFFFFFull,         0x100000000ull,        0x100000001ull,        0x1FFFFFFFFull,
    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x8000000000000001ull, UINT64_MAX,
    0x80000000ull,         0x7FFFFFFFull,         0x00FFFFFFFFFFFFFFull, 1ull << 55,
    (1ull << 55) - 1,      240,                   254,                   255,
};

// These three tables are indexed by two-bit fields of the identity byte in DriveFromInput.
constexpr uint16_t kDiskNumbers[4] = {0, 1, 0x80, 0xC1};
constexpr uint16_t kBootDisks[4] = {1, 2, 0, 0x42};
constexpr uint32_t kDevices[4] = {0x200, 0x8200, 0, 0xFFFFFFFF};
using imagedrive::FaultableService;
// Indexed by the fault byte taken modulo 16, so codes 10 to 15 mean no fault is injected.
constexpr FaultableService kServices[10] = {
    FaultableService::InitKRDiskDLL,        FaultableService::InitKRTokiDLL,
    FaultableService::InitTTOKI,            FaultableService::KR_HWEIdentify,
    FaultableService::ReadKRDir,            FaultableService::SectorRead,
    FaultableService::SectorWrite,          FaultableService::OPAL_SectorReadWrite,
    FaultableService::OPAL_SectorReadWriteDS, FaultableService::ReadWriteAttInReserve,
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    // Past the end it returns 0 without advancing, so every field read after that decodes as zero.
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint64_t Little(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i) value |= uint64_t{Byte()} << (8 * i);
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The bulk fills run over megabytes per input; coverage of their loops tells the fuzzer nothing.
#if defined(__clang__)
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define NO_COVERAGE
#endif

NO_COVERAGE void FillImage(std::vector<uint8_t>& image, uint8_t fill) {
    // The byte follows the offset modulo 251, XORed with the fill, so a misplaced sector rarely
    // matches the one expected.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i % 251) ^ fill);
}

// The DataStore's contents before the input changes them: made once, copied for each input.
NO_COVERAGE const std::vector<uint8_t>& DataStorePattern() {
    static const std::vector<uint8_t> pattern = [] {
        // 2049 sectors, the largest DataStore DriveFromInput can choose, so each choice is a
        // prefix of this one pattern.
        std::vector<uint8_t> bytes(2049 * 512);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
        return bytes;
    }();
    return pattern;
}

// Reads little-endian, the byte order of the entry fields EntryFrom and ReadDirectory take apart.
uint64_t Load(const uint8_t* at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
    return value;
}

// Codes below 0xF0 are the sector itself; 0xF0 to 0xFF index kFarSectors, so 0xF7 gives
// UINT64_MAX.
uint64_t DirSector(uint8_t code) { return code < 0xF0 ? code : kFarSectors[code - 0xF0]; }

// Copies bytes into the image at offset, as far as the image reaches.
void Put(std::vector<uint8_t>& image, uint64_t offset, const uint8_t* bytes, size_t count) {
    // Writes past the end are cut off: for a 1024-byte image, offset 1000 and count 50 copy only
    // 24 bytes.
    if (count == 0 || offset >= image.size()) return;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(count, image.size() - offset));
    std::memcpy(image.data() + offset, bytes, room);
}

std::vector<uint8_t> DecodeDirectory(Reader& in, uint64_t dirSector) {
    // One byte gives 0 to 255 entries; a count of 0 yields an empty directory and Put then writes
    // nothing.
    const size_t count = in.Byte();
    std::vector<uint8_t> bytes(count * kEntrySize);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* entry = bytes.data() + i * kEntrySize;
        const uint8_t flags = in.Byte();
        const uint8_t nameCode = in.Byte();
        KrsName name;
        if (nameCode < 0x80) {
            std::memcpy(name.data(), kNames[nameCode & 7], name.size());
        } else {
            for (uint8_t& b : name) b = in.Byte();
        }
        const uint8_t start = in.Byte();
        // 0xFE points the extent at the directory's own sector, 0xFF reads a full 64-bit start,
        // and any smaller byte is the start itself.
        const uint64_t secStart = start < 0xFE ? start : start == 0xFE ? dirSector : in.Little(8);
        const uint8_t size = in.Byte();
        uint64_t value = 0;
        // Small codes scale by 16, so 0x20 gives 512; 0xFD reads 16 bits, 0xFE lands within 255 of
        // the 32-bit top, and 0xFF reads 32 bits.
        if (size < 0xFD) value = uint64_t{size} * 16;
        else if (size == 0xFD) value = in.Little(2);
        else if (size == 0xFE) value = 0xFFFFFFFFull - in.Byte();
        else value = in.Little(4);
        EncodeKrsEntry(entry, flags, name, secStart, static_cast<uint32_t>(value));
        // The bytes after the encoded fields get a pattern that depends on the entry index and the
        // offset, so no two entries' tails match.
        for (size_t k = kKrsTailOffset; k < kEntrySize; ++k) entry[k] = static_cast<uint8_t>((i * 8 + k) ^ 0x5A);
    }
    return bytes;
}

std::string Config(const FuzzDrive& fuzz, bool withFault, uint8_t faultOp, uint8_t faultCall, uint8_t faultHow) {
    imagedrive::DriveConfigKeys config;
    config.bootDiskNumber = fuzz.bootDiskNumber;
    config.bootDisk = fuzz.bootDisk;
    config.hweDevice = fuzz.hweDevice;
    config.hweStatus = fuzz.hweStatus;
    config.mirrorDirSector = fuzz.mirrorDirSector;
    config.smbrDirSector = fuzz.smbrDirSector;
    config.trace = true;
    if (withFault) {
        imagedrive::FaultRule fault;
        fault.service = kServices[faultOp];
        // A call byte of 0 keeps the rule's default call.
        if (faultCall != 0) fault.call = faultCall;
        // Bit 1 of the how byte aims the fault at one disk, only for services that take one: the
        // sector services get the SED id, the others the boot disk number.
        if ((faultHow & 2) != 0 && imagedrive::TakesDisk(fault.service)) {
            const bool sectorService = fault.service == FaultableService::ReadKRDir ||
                                       fault.service == FaultableService::SectorRead ||
                                       fault.service == FaultableService::SectorWrite;
            fault.disk = sectorService ? fuzz.BootSedId() : fuzz.BootDiskNo();
        }
        // Bit 0 makes ReadKRDir return no directory; every other rule fails with status 85.
        if ((faultHow & 1) != 0 && fault.service == FaultableService::ReadKRDir) {
            fault.nullDir = true;
        } else {
            fault.status = 85;
        }
        config.faults.push_back(fault);
    }
    return imagedrive::DriveConfigText(config);
}

}  // namespace

bool Entry::SameName(const Entry& other) const { return std::memcmp(name, other.name, sizeof name) == 0; }

// Bytes 1 to 11 hold the name, the start sector takes bytes 12 to 19 and the size bytes 20 to 23.
Entry EntryFrom(const uint8_t* bytes) {
    Entry entry;
    entry.flags = bytes[0];
    std::memcpy(entry.name, bytes + 1, sizeof entry.name);
    entry.secStart = Load(bytes + 12, 8);
    entry.size = static_cast<uint32_t>(Load(bytes + 20, 4));
    return entry;
}

FuzzDrive DriveFromInput(const uint8_t* data, size_t size, bool withDataStore) {
    Reader in(data, size);
    FuzzDrive fuzz;
    // Bits 0 to 2 set the sync, verbose and log switches; bits 3 and 4 choose the DataStore, where
    // 0 means none.
    const uint8_t mode = in.Byte();
    fuzz.syncRequested = (mode & 1) != 0;
    fuzz.verbose = (mode & 2) != 0;
    fuzz.log = (mode & 4) != 0;
    const unsigned dataStore = (mode >> 3) & 3;
    fuzz.syncValue = static_cast<int8_t>(in.Byte());
    const uint8_t identity = in.Byte();
    fuzz.bootDiskNumber = kDiskNumbers[identity & 3];
    fuzz.bootDisk = kBootDisks[(identity >> 2) & 3];
    fuzz.hweDevice = kDevices[(identity >> 4) & 3];
    // Bit 6 of the identity clears the 0x10 status bit that ProbePasses in the dump target
    // requires.
    fuzz.hweStatus = (identity & 0x40) != 0 ? 0 : 0x10;
    // Each image is 0 to 255 sectors, so directory and extent sectors beyond that lie outside the
    // image.
    const size_t diskSectors = in.Byte();
    const size_t smbrSectors = in.Byte();
    fuzz.mirrorDirSector = DirSector(in.Byte());
    fuzz.smbrDirSector = DirSector(in.Byte());
    const uint8_t faultOp = in.Byte() % 16;
    const uint8_t faultCall = in.Byte();
    const uint8_t faultHow = in.Byte();
    const uint8_t fill = in.Byte();

    // Both texts are built, the second for runs that must see the same drive without its fault.
    fuzz.faulted = faultOp < 10;
    fuzz.drive.config = Config(fuzz, fuzz.faulted, faultOp, faultCall, faultHow);
    fuzz.configWithoutFaults = Config(fuzz, false, 0, 0, 0);

    // Zero-filled images keep a fill byte of 0 meaningful: FillImage runs only for a nonzero fill.
    fuzz.drive.disk.assign(diskSectors * kSector, 0);
    fuzz.drive.smbr.assign(smbrSectors * kSector, 0);
    if (fill != 0) {
        FillImage(fuzz.drive.disk, fill);
        FillImage(fuzz.drive.smbr, fill);
    }
    // The mirror directory is decoded before the SMBR one, so their bytes come from the input in
    // that order.
    const std::vector<uint8_t> mirrorDir = DecodeDirectory(in, fuzz.mirrorDirSector);
    const std::vector<uint8_t> smbrDir = DecodeDirectory(in, fuzz.smbrDirSector);
    // A sector past 2^55 has no byte offset in 64 bits, and lies past every image anyway.
    if (fuzz.mirrorDirSector < (1ull << 55))
        Put(fuzz.drive.disk, fuzz.mirrorDirSector * kSector, mirrorDir.data(), mirrorDir.size());
    if (fuzz.smbrDirSector < (1ull << 55))
        Put(fuzz.drive.smbr, fuzz.smbrDirSector * kSector, smbrDir.data(), smbrDir.size());

    std::vector<uint8_t> store;
    if (withDataStore && dataStore != 0) {
        // Choice 1 keeps exactly 2048 sectors, 2 one fewer and 3 one more.
        const size_t sectors = dataStore == 1 ? 2048 : dataStore == 2 ? 2047 : 2049;
        const std::vector<uint8_t>& pattern = DataStorePattern();
        store.assign(pattern.begin(), pattern.begin() + static_cast<ptrdiff_t>(sectors * kSector));
    }

    while (!in.Empty()) {
        const uint8_t t = in.Byte();
        // Bit 2 of the command byte picks the SMBR image, clear picks the disk; the low two bits
        // pick the command.
        std::vector<uint8_t>& image = ((t >> 2) & 1) != 0 ? fuzz.drive.smbr : fuzz.drive.disk;
        switch (t & 3) {
            case 0: {
                // Bits 3 and up move the write by 16 bytes each, up to 496 bytes into the chosen
                // sector.
                const uint64_t offset = uint64_t{in.Byte()} * kSector + (t >> 3) * 16u;
                const size_t length = in.Byte();
                std::vector<uint8_t> bytes(length);
                for (uint8_t& byte : bytes) byte = in.Byte();
                Put(image, offset, bytes.data(), bytes.size());
                break;
            }
            case 1: {
                const std::vector<uint8_t>& from = image;
                // Bit 3 picks the target image independently of the source, so a copy may stay
                // within one image or cross between them.
                std::vector<uint8_t>& to = ((t >> 3) & 1) != 0 ? fuzz.drive.smbr : fuzz.drive.disk;
                const uint64_t source = uint64_t{in.Byte()} * kSector;
                const uint64_t target = uint64_t{in.Byte()} * kSector;
                const uint64_t length = uint64_t{in.Byte()} * kSector;
                if (source >= from.size()) break;
                // The source range is copied out first, so a copy within one image reads its bytes
                // before Put overwrites any of them.
                const std::vector<uint8_t> bytes(from.begin() + static_cast<ptrdiff_t>(source),
                                                 from.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(from.size(), source + length)));
                Put(to, target, bytes.data(), bytes.size());
                break;
            }
            case 2: {
                const uint64_t offset = uint64_t{in.Byte()} * kSector;
                const size_t length = size_t{in.Byte()} * kSector;
                const std::vector<uint8_t> filled(length, in.Byte());
                Put(image, offset, filled.data(), filled.size());
                break;
            }
            default: {
                const size_t first = size_t{in.Byte()} * 8;
                // Flips the byte at offset t >> 2, 0 to 63, in every eighth DataStore sector from
                // first; with no DataStore the loop does nothing.
                for (size_t sector = first; sector < store.size() / kSector; sector += 8)
                    store[sector * kSector + (t >> 2)] ^= 0xFF;
                break;
            }
        }
    }
    // Edits are applied to the local copy, which is attached only when a DataStore was chosen.
    if (withDataStore && dataStore != 0) fuzz.drive.datastore = std::move(store);
    return fuzz;
}

bool Overlap(Run a, Run b) {
    // Runs are half-open, and an empty run overlaps nothing, even one that starts at the same
    // sector.
    if (a.count == 0 || b.count == 0) return false;
    return a.start < b.End() && b.start < a.End();
}

bool Inside(Run inner, Run outer) {
    // A run whose end wraps past 64 bits is never inside another, so a wrapped end cannot pass the
    // comparison below.
    if (inner.Wraps() || outer.Wraps()) return false;
    return inner.start >= outer.start && inner.End() <= outer.End();
}

size_t Directory::UsedEntries() const {
    size_t used = 0;
    while (uint64_t{used} * kEntrySize < length && At(used).InUse()) ++used;
    return used;
}

std::optional<std::vector<uint8_t>> Sectors(const std::vector<uint8_t>& image, uint64_t sector, uint64_t count) {
    const uint64_t sectors = image.size() / kSector;
    // Comparing against sectors minus sector avoids the overflow that sector plus count could
    // cause with far sectors.
    if (sector > sectors || count > sectors - sector) return std::nullopt;
    return std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(sector * kSector),
                                image.begin() + static_cast<ptrdiff_t>((sector + count) * kSector));
}

std::optional<Directory> ReadDirectory(const std::vector<uint8_t>& image, uint64_t dirSector) {
    const std::optional<std::vector<uint8_t>> first = Sectors(image, dirSector, 1);
    if (!first) return std::nullopt;
    Directory dir;
    // The directory's byte length is the size field of entry 0, read from bytes 20 to 23 of its
    // first sector.
    dir.length = static_cast<uint32_t>(Load(first->data() + 20, 4));
    // At least one sector is read, so a length of 0 still returns the first sector.
    std::optional<std::vector<uint8_t>> bytes = Sectors(image, dirSector, std::max<uint64_t>(1, Covering(dir.length)));
    if (!bytes) return std::nullopt;
    dir.bytes = std::move(*bytes);
    return dir;
}

bool TracedWrites(const std::vector<std::string>& trace, std::vector<TracedWrite>& writes) {
    for (const std::string& line : trace) {
        // Only lines that begin with the SectorWrite service are taken; a malformed one fails the
        // whole trace instead of being skipped.
        if (line.rfind("SectorWrite ", 0) != 0) continue;
        e2e::TraceCall call;
        if (!e2e::ReadTraceLine(line, call) || call.service != "SectorWrite" || !call.hasDisk || !call.hasRange)
            return false;
        writes.push_back({call.disk, call.sector, call.count, call.result});
    }
    return true;
}

StdoutCapture::StdoutCapture() {
    // One memory file for the whole process, emptied before each run.
    static const int memory = memfd_create("fuzz-stdout", MFD_CLOEXEC);
    if (memory < 0) Fail("capture", "memfd_create failed");
    // Output buffered before the capture is flushed to the real standard output, not into the
    // memory file.
    std::fflush(stdout);
    if (ftruncate(memory, 0) != 0 || lseek(memory, 0, SEEK_SET) != 0) Fail("capture", "cannot empty the memory file");
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(memory, STDOUT_FILENO) < 0) Fail("capture", "cannot redirect standard output");
}

StdoutCapture::~StdoutCapture() { Lines(); }

std::vector<std::string> StdoutCapture::Lines() {
    // The first call restores standard output; later calls and the destructor return the same
    // lines.
    if (done_) return lines_;
    done_ = true;
    std::fflush(stdout);
    struct stat info {};
    if (fstat(STDOUT_FILENO, &info) != 0) Fail("capture", "cannot measure the captured output");
    std::string text(static_cast<size_t>(info.st_size), '\0');
    // Reads from offset 0, since the writes left the shared file position at the end.
    if (!ReadAll(STDOUT_FILENO, text.data(), text.size(), 0))
        Fail("capture", "cannot read the captured output");
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        // A last line without a newline is kept, unlike Capture in the command-line target, which
        // fails on one.
        lines_.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return lines_;
}

const std::string& ScratchFolder() {
    // Never destroyed: the handler that removes the folder at exit still needs its name.
    static const std::string* folder = [] {
        // Memory-backed when the system has it: every dump file is flushed to its disk.
        std::error_code error;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
        // mkdtemp replaces the six X characters in place, so pattern then holds the created
        // folder's name.
        std::string pattern = (base / "checkkrs-fuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) Fail("scratch", "mkdtemp failed");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchFolder(), ignored);
        });
        return new std::string(pattern);
    }();
    return *folder;
}

void Fail(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::fflush(stderr);
    // Traps rather than returning, so the fuzzer records the input as a crash after the message is
    // flushed.
    __builtin_trap();
}

}  // namespace fuzzdrive
