// Spoiled drives, one small generator each. Every row starts from the same good drive (two copies
// with one directory and one key-file mismatch between them), spoils it in one way and states
// what each mode must report on it. Every mode runs on its own fresh copy: the check, a sync each
// way, the dump and an attribute read. Whatever the damage, a run exits 0 with nothing on standard
// error and an exit report as its last line, and writes nothing but what its mode may write: the
// check, the dump and the attribute read no byte at all; a sync only the target copy's directory
// sectors and the key-file sectors of its entries, inside the copy's extent (entry 1) and never
// over the directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/krs_pair.h"
#include "krs/krs_directory.h"
#include "tests/support/sandbox.h"
#include "tools/krs_offline/image_file.h"

namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using e2e::CopyItem;
using e2e::EntryName;
using e2e::KeyBytes;

constexpr uint64_t kImageSectors = 48;
constexpr uint64_t kMirrorDir = 3;
constexpr uint64_t kSmbrDir = 1;
constexpr uint64_t kEntryBytes = 32;

// ---- the good drive ----

// Item order in both copies: KEYA (key file, equal), USERA (sizes differ), ABOOT001 (key file,
// equal), KEYB (key file, data differ). Directories: entries 0 and 1 and these four, one sector.
enum Item { kKeyA = 0, kUserA = 1, kAboot = 2, kKeyB = 3 };

e2e::LaidOutPair GoodDrive() {
    Bytes keyB = KeyBytes(1500, 2);
    keyB[1000] ^= 0x10;
    const std::vector<CopyItem> mirror = {
        {EntryName("KEYA", "DBK"), 0x84, 700, KeyBytes(700, 1)},
        {EntryName("USERA", "DBK"), 0x80, 64, {}},
        {EntryName("ABOOT001", "DBK"), 0x84, 100, KeyBytes(100, 4)},
        {EntryName("KEYB", "DBK"), 0x84, 1500, KeyBytes(1500, 2)},
    };
    std::vector<CopyItem> smbr = mirror;
    smbr[kUserA].size = 96;
    smbr[kKeyB].data = keyB;
    return e2e::LayOutPair(kImageSectors, kMirrorDir, mirror, kSmbrDir, smbr);
}

// ---- entry access on an image ----

enum class Copy { Mirror, Smbr };

struct Drive {
    krsdrive::DriveSpec layout;
    Bytes& Image(Copy c) { return c == Copy::Mirror ? layout.disk.Bytes() : layout.smbr.Bytes(); }
    static uint64_t DirSector(Copy c) { return c == Copy::Mirror ? kMirrorDir : kSmbrDir; }
    uint8_t* Entry(Copy c, uint64_t index) { return Image(c).data() + DirSector(c) * 512 + index * kEntryBytes; }
};

uint64_t Load(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
void Store(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}
uint64_t SecStart(const uint8_t* entry) { return Load(entry + 12, 8); }
uint32_t Size(const uint8_t* entry) { return static_cast<uint32_t>(Load(entry + 20, 4)); }
void SetSecStart(uint8_t* entry, uint64_t s) { Store(entry + 12, s, 8); }
void SetSize(uint8_t* entry, uint32_t size) { Store(entry + 20, size, 4); }
void SetName(uint8_t* entry, const std::string& name) { std::copy(name.begin(), name.end(), entry + 1); }
// Item i is directory entry i + 2.
constexpr uint64_t E(Item item) { return static_cast<uint64_t>(item) + 2; }

// ---- what each mode must report ----

// An exit report: "ok", a status such as "0x9401", or "error" for any error status.
struct Expected {
    const char* check;
    const char* sync0;
    const char* sync1;
    const char* dump;
    const char* attr;
};

bool Matches(const std::string& last, const char* expected) {
    if (std::string(expected) == "ok") return last == "Exit with no error!";
    if (std::string(expected) == "error") return last.rfind("Exit error status: 0x", 0) == 0;
    std::string upper = std::string(expected).substr(2);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return last == "Exit error status: 0x" + upper;
}

struct Row {
    const char* name;
    std::function<void(Drive&)> spoil;                          // on the layout, before it is written
    std::function<void(const fs::path& folder)> spoilFiles;     // on the written folder
    Expected expected;
};

// ---- spoiling files ----

void Truncate(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2 + 3); }
void Empty(const fs::path& file) { std::ofstream(file, std::ios::trunc); }
void Folder(const fs::path& file) {
    fs::remove(file);
    fs::create_directory(file);
}
void Fifo(const fs::path& file) {
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
}

// ---- sectors a sync may write ----

// The target copy's directory sectors (as many as its buffer holds) and its key-file sectors (of
// the larger of the two copies' sizes for that name), inside the copy's extent and, for data,
// outside the directory. None at all when entry 0 does not name the sector the directory is at.
std::set<uint64_t> WritableSectors(const Bytes& target, uint64_t targetDir, const Bytes& source, uint64_t sourceDir) {
    const auto entry = [](const Bytes& image, uint64_t dir, uint64_t i) { return image.data() + dir * 512 + i * 32; };
    const auto sectors = [](uint64_t bytes) { return (bytes + 511) / 512; };
    const uint8_t* head = entry(target, targetDir, 0);
    const uint8_t* whole = entry(target, targetDir, 1);
    const uint64_t dirFirst = SecStart(head), dirCount = std::max<uint64_t>(1, sectors(Size(head)));
    if (dirFirst != targetDir) return {};
    const uint64_t extentFirst = SecStart(whole), extentEnd = extentFirst + sectors(Size(whole));
    const auto inExtent = [&](uint64_t s) { return s >= extentFirst && s < extentEnd; };
    const auto inDir = [&](uint64_t s) { return s >= dirFirst && s < dirFirst + dirCount; };

    std::set<uint64_t> allowed;
    for (uint64_t s = dirFirst; s < dirFirst + dirCount; ++s)
        if (inExtent(s)) allowed.insert(s);
    const uint64_t targetLength = Size(head);
    const uint64_t sourceLength = Size(entry(source, sourceDir, 0));
    const uint64_t bufferEntries = std::min<uint64_t>(targetLength, target.size() - targetDir * 512) / 32 + 1;
    for (uint64_t i = 0; i < bufferEntries && (targetDir * 512 + (i + 1) * 32) <= target.size(); ++i) {
        const uint8_t* t = entry(target, targetDir, i);
        if (!(t[0] & 0x80)) break;
        uint64_t size = Size(t);
        bool keyFile = t[0] == 0x84;
        for (uint64_t j = 0; j * 32 < sourceLength && (sourceDir * 512 + (j + 1) * 32) <= source.size(); ++j) {
            const uint8_t* s = entry(source, sourceDir, j);
            if (!(s[0] & 0x80)) break;
            if (std::equal(s + 1, s + 12, t + 1)) {
                size = std::max<uint64_t>(size, Size(s));
                keyFile = keyFile || s[0] == 0x84;
                break;
            }
        }
        if (!keyFile) continue;
        for (uint64_t s = SecStart(t); s < SecStart(t) + sectors(size) && s < extentEnd; ++s)
            if (inExtent(s) && !inDir(s)) allowed.insert(s);
    }
    return allowed;
}

std::vector<Row> Rows() {
    const auto mirrorHead = [](uint32_t size) {
        return [size](Drive& d) { SetSize(d.Entry(Copy::Mirror, 0), size); };
    };
    const auto smbrHead = [](uint32_t size) { return [size](Drive& d) { SetSize(d.Entry(Copy::Smbr, 0), size); }; };
    const auto file = [](const char* name, void (*how)(const fs::path&)) {
        return [name, how](const fs::path& folder) { how(folder / name); };
    };
    const uint32_t pastImage = static_cast<uint32_t>((kImageSectors - kMirrorDir + 1) * 512);
    return {
        {"GoodDrive", nullptr, nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        // Entry 0's length bounds the mirror's walk: 0 to 32 bytes cover no entry past entry 0.
        {"MirrorLength0", mirrorHead(0), nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        {"MirrorLength1", mirrorHead(1), nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        {"MirrorLength31", mirrorHead(31), nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        {"MirrorLength32", mirrorHead(32), nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        {"MirrorLength0x201", mirrorHead(0x201), nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        {"MirrorLengthPastImage", mirrorHead(pastImage), nullptr, {"0xD006", "0xD006", "0xD006", "0xD006", "ok"}},
        {"MirrorLengthNear2to32", mirrorHead(0xFFFFFFF0u), nullptr, {"0xD006", "0xD006", "0xD006", "0xD006", "ok"}},
        {"MirrorLengthMax", mirrorHead(0xFFFFFFFFu), nullptr, {"0xD006", "0xD006", "0xD006", "0xD006", "ok"}},
        // The first DBK entry of the mirror is not found in an SMBR directory too short to hold it.
        {"SmbrLength0", smbrHead(0), nullptr, {"0x9401", "0x9401", "0x9401", "ok", "ok"}},
        {"SmbrLength32", smbrHead(32), nullptr, {"0x9401", "0x9401", "0x9401", "ok", "ok"}},
        {"SmbrLengthNear2to32", smbrHead(0xFFFFFE01u), nullptr, {"0xD006", "0xD006", "0xD006", "0xD006", "ok"}},
        {"MirrorEntry0Free", [](Drive& d) { d.Entry(Copy::Mirror, 0)[0] = 0x00; }, nullptr,
         {"ok", "ok", "ok", "ok", "ok"}},
        {"MirrorEntry1Free", [](Drive& d) { d.Entry(Copy::Mirror, 1)[0] = 0x00; }, nullptr,
         {"ok", "ok", "ok", "ok", "ok"}},
        {"SmbrEntry1Free", [](Drive& d) { d.Entry(Copy::Smbr, 1)[0] = 0x00; }, nullptr,
         {"0x9401", "0x9401", "0x9401", "ok", "ok"}},
        // Entry 0 named like a DBK entry is walked as one: absent from the SMBR copy.
        {"MirrorEntry0NamedDbk", [](Drive& d) { SetName(d.Entry(Copy::Mirror, 0), "KRS     DBK"); }, nullptr,
         {"0x9401", "0x9401", "0x9401", "ok", "ok"}},
        // Named so in both, with lengths that differ: a sync to the SMBR copy would write back more
        // sectors than its directory was read with.
        {"BothEntry0NamedDbkLengthsDiffer",
         [](Drive& d) {
             SetName(d.Entry(Copy::Mirror, 0), "KRS     DBK");
             SetName(d.Entry(Copy::Smbr, 0), "KRS     DBK");
             SetSize(d.Entry(Copy::Mirror, 0), 0x201);
         },
         nullptr, {"ok", "0x9402", "ok", "ok", "ok"}},
        // A mirror entry of entry 0's name and length 0: synced to the SMBR copy, its directory
        // would be written back as no sector at all.
        {"SmbrEntry0SyncedToLength0",
         [](Drive& d) {
             SetName(d.Entry(Copy::Mirror, E(kUserA)), "KRS     DBK");
             SetSize(d.Entry(Copy::Mirror, E(kUserA)), 0);
             SetName(d.Entry(Copy::Smbr, 0), "KRS     DBK");
         },
         nullptr, {"ok", "0x9403", "ok", "ok", "ok"}},
        // Key-file extents that reach the directory: neither copy takes that write, the one whose
        // directory it is nor the one the directory's bytes would be copied to.
        {"SmbrKeyFileOverDirectory", [](Drive& d) { SetSecStart(d.Entry(Copy::Smbr, E(kKeyB)), kSmbrDir); }, nullptr,
         {"ok", "0x9403", "0x9403", "ok", "ok"}},
        {"MirrorKeyFileOverDirectory",
         [](Drive& d) { SetSecStart(d.Entry(Copy::Mirror, E(kKeyB)), kMirrorDir - 1); }, nullptr,
         {"ok", "0x9403", "0x9403", "ok", "ok"}},
        // Entry 0 naming another sector than the directory's: that copy takes no write.
        {"SmbrEntry0AtAKeyFile",
         [](Drive& d) { SetSecStart(d.Entry(Copy::Smbr, 0), SecStart(d.Entry(Copy::Smbr, E(kAboot)))); }, nullptr,
         {"ok", "0x9403", "ok", "ok", "ok"}},
        {"SmbrEntry0OutsideTheCopy", [](Drive& d) { SetSecStart(d.Entry(Copy::Smbr, 0), 0); }, nullptr,
         {"ok", "0x9403", "ok", "ok", "ok"}},
        {"MirrorEntry0ElsewhereInTheCopy", [](Drive& d) { SetSecStart(d.Entry(Copy::Mirror, 0), kImageSectors - 1); },
         nullptr, {"ok", "ok", "0x9403", "ok", "ok"}},
        // Two key files sharing sectors: both inside the copy, so written, one over the other.
        {"SmbrKeyFilesOverlap",
         [](Drive& d) { SetSecStart(d.Entry(Copy::Smbr, E(kKeyB)), SecStart(d.Entry(Copy::Smbr, E(kKeyA)))); },
         nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        // A key file reaching past the end of its image cannot be read.
        {"SmbrKeyFilePastImage", [](Drive& d) { SetSecStart(d.Entry(Copy::Smbr, E(kKeyB)), kImageSectors - 1); },
         nullptr, {"0xD006", "0xD006", "0xD006", "ok", "ok"}},
        // Inside the image but outside the copy's extent (entry 1): read and compared, never written,
        // nor copied to the mirror.
        {"SmbrKeyFileOutsideExtent",
         [](Drive& d) {
             SetSize(d.Entry(Copy::Smbr, 1), static_cast<uint32_t>((40 - kSmbrDir) * 512));
             SetSecStart(d.Entry(Copy::Smbr, E(kKeyB)), 42);
         },
         nullptr, {"ok", "0x9403", "0x9403", "ok", "ok"}},
        // Key-file sizes near 2^32: too large to be read (0x7008) unless a sync to the SMBR copy
        // first gives its entry the mirror's size.
        {"SmbrKeyFileSizeMax", [](Drive& d) { SetSize(d.Entry(Copy::Smbr, E(kKeyB)), 0xFFFFFFFFu); }, nullptr,
         {"0x7008", "ok", "0x7008", "ok", "ok"}},
        {"SmbrKeyFileSizeNear2to32", [](Drive& d) { SetSize(d.Entry(Copy::Smbr, E(kKeyB)), 0xFFFFFE00u); }, nullptr,
         {"0xD006", "ok", "0xD006", "ok", "ok"}},
        // The dump takes entry 1's extent, which reaches far past the image.
        {"MirrorExtentNear2to32", [](Drive& d) { SetSize(d.Entry(Copy::Mirror, 1), 0xFFFFFFFFu); }, nullptr,
         {"ok", "ok", "ok", "0xD006", "ok"}},
        // The same name twice: the first of the SMBR copy is the one compared and synced.
        {"SmbrSameNameTwice",
         [](Drive& d) {
             // A second KEYB after the last item, pointing at KEYA's data.
             uint8_t* second = d.Entry(Copy::Smbr, E(kKeyB) + 1);
             std::copy(d.Entry(Copy::Smbr, E(kKeyB)), d.Entry(Copy::Smbr, E(kKeyB)) + kEntryBytes, second);
             SetSecStart(second, SecStart(d.Entry(Copy::Smbr, E(kKeyA))));
             SetSize(d.Entry(Copy::Smbr, 0), Size(d.Entry(Copy::Smbr, 0)) + kEntryBytes);
         },
         nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        {"MirrorSameNameTwice", [](Drive& d) { SetName(d.Entry(Copy::Mirror, E(kKeyA)), EntryName("KEYB", "DBK")); },
         nullptr, {"ok", "ok", "ok", "ok", "ok"}},
        // Both copies damaged at once.
        {"BothKeyFilesOverDirectory",
         [](Drive& d) {
             SetSecStart(d.Entry(Copy::Smbr, E(kKeyB)), kSmbrDir);
             SetSecStart(d.Entry(Copy::Mirror, E(kKeyB)), kMirrorDir);
         },
         nullptr, {"ok", "0x9403", "0x9403", "ok", "ok"}},
        {"BothLengthsPastImage",
         [pastImage](Drive& d) {
             SetSize(d.Entry(Copy::Mirror, 0), pastImage);
             SetSize(d.Entry(Copy::Smbr, 0), pastImage + 4096);
         },
         nullptr, {"0xD006", "0xD006", "0xD006", "0xD006", "ok"}},
        // The drive's files: truncated, empty, a folder, a FIFO.
        {"DriveJsonTruncated", nullptr, file("drive.json", Truncate), {"0xD003", "0xD003", "0xD003", "0xD003", "0xD003"}},
        {"DriveJsonEmpty", nullptr, file("drive.json", Empty), {"0xD003", "0xD003", "0xD003", "0xD003", "0xD003"}},
        {"DriveJsonFolder", nullptr, file("drive.json", Folder), {"0xD003", "0xD003", "0xD003", "0xD003", "0xD003"}},
        {"DriveJsonFifo", nullptr, file("drive.json", Fifo), {"0xD003", "0xD003", "0xD003", "0xD003", "0xD003"}},
        {"ReserveTruncated", nullptr, file("reserve.json", Truncate), {"ok", "ok", "ok", "ok", "0xD00C"}},
        {"ReserveEmpty", nullptr, file("reserve.json", Empty), {"ok", "ok", "ok", "ok", "0xD00C"}},
        {"ReserveFolder", nullptr, file("reserve.json", Folder), {"ok", "ok", "ok", "ok", "0xD00C"}},
        {"ReserveFifo", nullptr, file("reserve.json", Fifo), {"ok", "ok", "ok", "ok", "0xD00C"}},
        // Half the image still holds the mirror's directory and data; the dump's extent does not fit.
        {"DiskTruncated", nullptr, file("disk.img", Truncate), {"ok", "ok", "ok", "0xD006", "ok"}},
        {"DiskEmpty", nullptr, file("disk.img", Empty), {"0xD006", "0xD006", "0xD006", "0xD006", "ok"}},
        {"DiskFolder", nullptr, file("disk.img", Folder), {"0xD004", "0xD004", "0xD004", "0xD004", "0xD004"}},
        {"DiskFifo", nullptr, file("disk.img", Fifo), {"0xD004", "0xD004", "0xD004", "0xD004", "0xD004"}},
        {"SmbrTruncated", nullptr, file("smbr.img", Truncate), {"ok", "ok", "ok", "0xD006", "ok"}},
        {"SmbrEmpty", nullptr, file("smbr.img", Empty), {"0xD006", "0xD006", "0xD006", "0xD006", "ok"}},
        {"SmbrFolder", nullptr, file("smbr.img", Folder), {"0xD004", "0xD004", "0xD004", "0xD004", "0xD004"}},
        {"SmbrFifo", nullptr, file("smbr.img", Fifo), {"0xD004", "0xD004", "0xD004", "0xD004", "0xD004"}},
        {"DatastoreTruncated", nullptr, file("datastore.img", Truncate), {"ok", "ok", "ok", "0xD006", "ok"}},
        {"DatastoreEmpty", nullptr, file("datastore.img", Empty), {"ok", "ok", "ok", "0xD006", "ok"}},
        // A datastore.img that is there must be a regular file: the drive is refused as a whole.
        {"DatastoreFolder", nullptr, file("datastore.img", Folder), {"0xD004", "0xD004", "0xD004", "0xD004", "0xD004"}},
        {"DatastoreFifo", nullptr, file("datastore.img", Fifo), {"0xD004", "0xD004", "0xD004", "0xD004", "0xD004"}},
    };
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class CorruptedDrive : public testing::TestWithParam<Row> {};

TEST_P(CorruptedDrive, EveryModeEndsCleanlyAndWritesOnlyWhatItMay) {
    const Row& row = GetParam();
    Drive drive{GoodDrive().drive};
    drive.layout.config.erase("trace");
    if (row.spoil) row.spoil(drive);

    struct Mode {
        const char* name;
        std::vector<std::string> args;
        const char* expected;
        std::optional<Copy> target;
    };
    const Mode modes[] = {
        {"check", {}, row.expected.check, std::nullopt},
        {"--sync=0", {"--sync=0"}, row.expected.sync0, Copy::Smbr},
        {"--sync=1", {"--sync=1"}, row.expected.sync1, Copy::Mirror},
        {"--dumpKRS", {"--dumpKRS"}, row.expected.dump, std::nullopt},
        {"attribute read", {"--modifyAttr=7"}, row.expected.attr, std::nullopt},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        e2e::Sandbox box;
        box.WriteDrive(drive.layout);
        if (row.spoilFiles) row.spoilFiles(box.DrivePath());
        const auto snapshot = [&box](const char* name) {
            const fs::path path = box.DrivePath() / name;
            return fs::is_regular_file(path) ? std::optional<Bytes>(box.ReadFile(fs::path("drive") / name))
                                             : std::nullopt;
        };
        const std::optional<Bytes> diskBefore = snapshot("disk.img"), smbrBefore = snapshot("smbr.img");
        const std::optional<Bytes> reserveBefore = snapshot("reserve.json");

        std::vector<std::string> args{"10", CHECKKRS_BIN};
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        const e2e::RunResult run = box.RunProgram("/usr/bin/timeout", args);
        EXPECT_EQ(run.exitCode, 0) << "124: the run hung";
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> lines = run.OutLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_PRED2(Matches, lines.back(), mode.expected);

        EXPECT_TRUE(snapshot("reserve.json") == reserveBefore) << "reserve.json changed";
        for (const Copy copy : {Copy::Mirror, Copy::Smbr}) {
            const char* name = copy == Copy::Mirror ? "disk.img" : "smbr.img";
            const std::optional<Bytes>& before = copy == Copy::Mirror ? diskBefore : smbrBefore;
            const std::optional<Bytes> after = snapshot(name);
            ASSERT_EQ(after.has_value(), before.has_value());
            if (!before) continue;
            ASSERT_EQ(after->size(), before->size()) << name << " changed size";
            std::set<uint64_t> writable;
            if (mode.target == copy && fs::is_regular_file(box.DrivePath() / "smbr.img") &&
                fs::is_regular_file(box.DrivePath() / "disk.img")) {
                const Bytes& other = copy == Copy::Mirror ? *smbrBefore : *diskBefore;
                if (before->size() >= (Drive::DirSector(copy) + 1) * 512 &&
                    other.size() >= (Drive::DirSector(copy == Copy::Mirror ? Copy::Smbr : Copy::Mirror) + 1) * 512)
                    writable = WritableSectors(*before, Drive::DirSector(copy), other,
                                               Drive::DirSector(copy == Copy::Mirror ? Copy::Smbr : Copy::Mirror));
            }
            for (uint64_t s = 0; s * 512 < before->size(); ++s) {
                const auto at = before->begin() + static_cast<std::ptrdiff_t>(s * 512);
                const auto end = s * 512 + 512 <= before->size() ? at + 512 : before->end();
                if (writable.count(s)) continue;
                EXPECT_TRUE(std::equal(at, end, after->begin() + (at - before->begin())))
                    << name << " sector " << s << " written";
            }
        }
    }
}

// The format library's walk gives the same entries whether it runs over the buffer the drive
// hands out or over entries streamed one by one from the image file, as krsdrive reads them.
TEST_P(CorruptedDrive, WalkOverBufferAndOverFileSeeTheSameEntries) {
    const Row& row = GetParam();
    Drive drive{GoodDrive().drive};
    if (row.spoil) row.spoil(drive);
    e2e::Sandbox box;
    box.WriteDrive(drive.layout);
    if (row.spoilFiles) row.spoilFiles(box.DrivePath());

    using Seen = std::vector<std::tuple<uint32_t, uint8_t, KrsName, uint64_t, uint32_t>>;
    const auto note = [](Seen& seen, const KrsEntryRecord& e) {
        seen.emplace_back(e.index, e.flags, e.name, e.secStart, e.size);
    };
    for (const Copy copy : {Copy::Mirror, Copy::Smbr}) {
        const fs::path name = copy == Copy::Mirror ? "disk.img" : "smbr.img";
        SCOPED_TRACE(name.string());
        if (!fs::is_regular_file(fs::symlink_status(box.DrivePath() / name))) continue;
        const Bytes image = box.ReadFile("drive" / name);
        const uint64_t dirOffset = Drive::DirSector(copy) * 512;
        // Only a directory the drive would hand out: its buffer lies inside the image.
        if (image.size() < dirOffset + 512) continue;
        const uint64_t bufferBytes = BufferSectors(Size(image.data() + dirOffset)) * kSectorSize;
        if (image.size() - dirOffset < bufferBytes) continue;

        Bytes buffer(image.begin() + static_cast<std::ptrdiff_t>(dirOffset),
                     image.begin() + static_cast<std::ptrdiff_t>(dirOffset + bufferBytes));
        Seen fromBuffer;
        WalkDirectory(buffer.data(), DirectoryLength(buffer.data()), [&](KrsEntry entry) {
            const auto index = static_cast<uint32_t>((entry.Bytes() - buffer.data()) / kKrsEntrySize);
            note(fromBuffer, DecodeKrsEntry(entry.Bytes(), index));
            return WalkStep::Continue;
        });

        const krsoffline::ImageFile file(box.DrivePath() / name);
        krsoffline::DirectoryInFile dir(file, dirOffset, bufferBytes);
        Seen fromFile;
        EXPECT_TRUE(WalkEntries(dir.Reader(), [&](const KrsEntryRecord& entry) {
            note(fromFile, entry);
            return WalkStep::Continue;
        }));
        EXPECT_EQ(fromFile, fromBuffer);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CorruptedDrive, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
