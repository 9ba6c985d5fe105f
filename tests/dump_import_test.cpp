// krsdrive import: a drive made from CheckKRS's dump files must give the check the same findings
// as the drive that was dumped, and a dump that cannot be placed must be refused with its file
// and reason named, leaving nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/format_text.h"
#include "tests/support/pattern.h"
#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"
#include "tools/krs_offline/dumped_copy.h"

namespace {

namespace fs = std::filesystem;
using krsdrive::EntrySpec;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint64_t kSector = 512;

using e2e::Pattern;

// Where one copy lies in its image: the copy's first sector, and its directory a few sectors in,
// so the import has to find the directory rather than take the file's first sector.
struct CopyPlace {
    uint64_t copyStart;
    uint64_t dirSector;
    uint64_t data;  // first sector of the key-file data
};
constexpr CopyPlace kMirror{2, 4, 10};
constexpr CopyPlace kSmbr{5, 7, 20};
constexpr uint64_t kImageSectors = 96;
// Entry 1 covers the directory and all data; its remainder of 0x100 bytes is not dumped.
constexpr uint32_t kCopyBytes = 60 * kSector + 0x100;

// A drive with a mismatch of every kind: key-file data (in ABOOT001DBK, so the auto-boot alert
// too), directory flags, directory size, a non-DBK entry that differs (never reported), an entry
// only the SMBR copy has, and last a DBK entry missing in the SMBR copy, which ends the walk.
krsdrive::DriveSpec MismatchDrive() {
    krsdrive::DriveSpec drive;
    drive.config = {{"mirrorDirSector", kMirror.dirSector}, {"smbrDirSector", kSmbr.dirSector}};
    drive.disk = krsdrive::KrsImage(kImageSectors * kSector);
    drive.smbr = krsdrive::KrsImage(kImageSectors * kSector);

    const Bytes aboot = Pattern(600, 0x11);
    Bytes abootSmbr = aboot;
    abootSmbr[599] ^= 0x40;
    const Bytes keys = Pattern(0x300, 0x22);

    auto lay = [](krsdrive::KrsImage& image, const CopyPlace& at, const std::vector<EntrySpec>& entries) {
        for (uint32_t i = 0; i < entries.size(); ++i) image.PutEntry(at.dirSector, i, entries[i]);
    };
    const uint64_t m = kMirror.data;
    lay(drive.disk, kMirror,
        {{0x80, "KRS     DIR", kMirror.dirSector, 9 * 32, {}},
         {0x80, "KRS     IMG", kMirror.copyStart, kCopyBytes, {}},
         {0x84, "ABOOT001DBK", m, 600, {}},
         {0x80, "USER0001DBK", m + 2, 0x40, {}},
         {0x80, "USER0002DBK", m + 3, 0x100, {}},
         {0x84, "KEYS0001DBK", m + 4, 0x300, {}},
         {0x80, "CONFIG  DAT", m + 6, 0x10, {}},
         {0x80, "USER0004DBK", m + 7, 0x20, {}}});
    drive.disk.PutSectorData(m, aboot);
    drive.disk.PutSectorData(m + 4, keys);

    const uint64_t s = kSmbr.data;
    lay(drive.smbr, kSmbr,
        {{0x80, "KRS     DIR", kSmbr.dirSector, 8 * 32, {}},
         {0x80, "KRS     IMG", kSmbr.copyStart, kCopyBytes, {}},
         {0x84, "ABOOT001DBK", s, 600, {}},
         {0x80, "USER0002DBK", s + 2, 0x120, {}},
         {0x81, "USER0001DBK", s + 3, 0x40, {}},
         {0x84, "KEYS0001DBK", s + 4, 0x300, {}},
         {0x80, "CONFIG  DAT", s + 6, 0x30, {}},
         {0x80, "SMBRONLYDBK", s + 7, 0x20, {}}});
    drive.smbr.PutSectorData(s, abootSmbr);
    drive.smbr.PutSectorData(s + 4, keys);

    drive.datastore = Pattern(0x100000, 0x33);
    return drive;
}

// Console dump addresses change from run to run and from drive to drive.
Lines MaskAddresses(const Lines& lines) {
    Lines masked;
    const std::string lead(31, ' ');
    for (const std::string& line : lines) {
        if (line.rfind("Dumping address 0x", 0) == 0 && line.size() > 26) {
            masked.push_back("Dumping address 0x########" + line.substr(26));
        } else if (line.rfind(lead, 0) == 0 && line.size() > 31 && line[31] != ' ') {
            masked.push_back(lead + "########" + line.substr(line.find(' ', 31)));
        } else {
            masked.push_back(line);
        }
    }
    return masked;
}

size_t Count(const Lines& lines, const std::string& line) { return std::count(lines.begin(), lines.end(), line); }

TEST(DumpImportTest, ImportedDumpGivesTheCheckTheSameFindingsAsTheDumpedDrive) {
    e2e::Sandbox box;
    box.WriteDrive(MismatchDrive());
    const e2e::RunResult dump = box.Run({"--dumpKRS"});
    ASSERT_EQ(dump.OutLines(), (Lines{"Please collect dump file with extension of .krs!", "Exit with no error!"}));

    const e2e::RunResult import = box.RunProgram(KRSDRIVE_BIN, {"import", "imported", "--mirror", "dumpKRS_Mirror.krs",
                                                                "--smbr", "dumpKRS_SMBR.krs", "--ds", "dumpKRS_DS.krs"});
    ASSERT_EQ(import.exitCode, 0) << import.err;
    EXPECT_EQ(import.err, "");
    EXPECT_EQ(import.out,
              "drive written to imported: mirror directory at sector 0x4 (disk.img), SMBR directory at sector 0x7 "
              "(smbr.img), datastore.img\n");

    const fs::path imported = box.Dir() / "imported";
    EXPECT_EQ(fs::status(imported).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* file : {"drive.json", "disk.img", "smbr.img", "datastore.img"}) {
        EXPECT_EQ(fs::status(imported / file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
    }
    // Each copy at its own sectors, in an image just long enough to hold the dumped sectors.
    const Bytes disk = box.ReadFile("imported/disk.img");
    const Bytes original = box.ReadFile("drive/disk.img");
    const uint64_t copyEnd = (kMirror.copyStart + kCopyBytes / kSector) * kSector;
    ASSERT_EQ(disk.size(), copyEnd);
    EXPECT_TRUE(std::equal(disk.begin(), disk.end(), original.begin()));
    EXPECT_EQ(box.ReadFile("imported/datastore.img"), box.ReadFile("drive/datastore.img"));

    const e2e::RunResult onDrive = box.Run({"-v"});
    const e2e::RunResult offline = box.Run({"-v"}, {{"KR_DRIVE", "imported"}});
    const Lines findings = MaskAddresses(onDrive.OutLines());
    EXPECT_EQ(MaskAddresses(offline.OutLines()), findings);
    EXPECT_EQ(offline.err, "");
    // The drive really has what the comparison is about.
    EXPECT_EQ(Count(findings, "mis-match in DATA:"), 1u);
    EXPECT_EQ(Count(findings, "mis-match in DIR:"), 2u);
    EXPECT_EQ(Lines(findings.end() - 3, findings.end()),
              (Lines{"Alert - KRS mis-match has been found, ret = 1", "Alert - AutoBoot Slots do not match!",
                     "Exit error status: 0x9401"}));

    // The side-by-side view of the copy is that of the original, row for row.
    const e2e::RunResult showOriginal = box.RunProgram(KRSDRIVE_BIN, {"show", "drive"});
    const e2e::RunResult showImported = box.RunProgram(KRSDRIVE_BIN, {"show", "imported"});
    EXPECT_EQ(showImported.exitCode, 0);
    EXPECT_EQ(showImported.out, showOriginal.out);

    // A sync can be tried on the copy: afterwards only the missing entry is left.
    EXPECT_EQ(box.Run({"--sync=0"}, {{"KR_DRIVE", "imported"}}).OutLines().back(), "Exit error status: 0x9401");
    EXPECT_EQ(box.Run({}, {{"KR_DRIVE", "imported"}}).OutLines(),
              (Lines{"KRS matches, sync is not needed!", "AutoBoot Slots match!", "Exit error status: 0x9401"}));
}

// ---- refusals: dump files written straight from bytes ----

void PutLittleEndian(Bytes& bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutEntry(Bytes& file, uint64_t dirSectorInFile, uint32_t index, const EntrySpec& entry) {
    const auto encoded = krsdrive::EncodeEntry(entry);
    std::copy(encoded.begin(), encoded.end(), file.begin() + static_cast<std::ptrdiff_t>(dirSectorInFile * kSector + 32 * index));
}

// A good dump of 16 sectors of a copy that starts at drive sector 100 (or copyStart), its
// directory 2 sectors in.
constexpr uint64_t kCopyStart = 100;
constexpr uint64_t kDirInFile = 2;
Bytes GoodDump(uint64_t copyStart = kCopyStart) {
    Bytes file(16 * kSector);
    PutEntry(file, kDirInFile, 0, {0x80, "KRS     DIR", copyStart + kDirInFile, 4 * 32, {}});
    PutEntry(file, kDirInFile, 1, {0x80, "KRS     IMG", copyStart, 16 * kSector, {}});
    PutEntry(file, kDirInFile, 2, {0x84, "ABOOT001DBK", copyStart + 5, 600, {}});
    PutEntry(file, kDirInFile, 3, {0x80, "USER0001DBK", copyStart + 15, 512, {}});
    return file;
}
// Sectors of the largest image an import makes.
constexpr uint64_t kLimitSectors = (uint64_t{1} << 43) / kSector;

// The same dump with one field of one directory entry changed.
Bytes WithField(Bytes file, uint32_t index, size_t offset, uint64_t value, int width) {
    PutLittleEndian(file, kDirInFile * kSector + 32 * index + offset, value, width);
    return file;
}
Bytes WithSecStart(const Bytes& file, uint32_t index, uint64_t value) { return WithField(file, index, 12, value, 8); }
Bytes WithSize(const Bytes& file, uint32_t index, uint32_t value) { return WithField(file, index, 20, value, 4); }

struct Refusal {
    std::string name;
    Bytes mirror = GoodDump();
    Bytes smbr = GoodDump();
    std::string dataStore = "";          // "" none, "bad": 4096 bytes, "missing": a name with no file
    bool targetHasFile = false;          // the drive folder exists and holds a file
    std::string message = "";            // what stderr must hold, after "krsdrive: import refused: "
    std::vector<std::string> options = {};  // added to the command line
    std::string mirrorName = "dumpKRS_Mirror.krs";
    std::string smbrName = "dumpKRS_SMBR.krs";
    bool targetOfAnotherUser = false;    // the drive folder exists, empty, owned by nobody
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

Bytes Truncated(Bytes file, size_t length) {
    file.resize(length);
    return file;
}

std::vector<Refusal> Refusals() {
    const std::string mirror = "mirror dump dumpKRS_Mirror.krs: ";
    const std::string smbr = "SMBR dump dumpKRS_SMBR.krs: ";
    const std::string atDir = "the directory at sector 0x2 of the file (drive sector 0x66): ";
    const std::string noDir = "no KRS directory found: no sector holds an entry 0 in use and an entry 1 whose "
                              "secStart values place it at its own position in the file";
    return {
        {"EmptyFile", Bytes{}, GoodDump(), "", false, mirror + "the file is empty"},
        {"PartialSector", Truncated(GoodDump(), 1000), GoodDump(), "", false,
         mirror + "the file's length, 1000 bytes, is not a whole number of 512-byte sectors"},
        {"NoDirectory", Bytes(8 * kSector, 0), GoodDump(), "", false, mirror + noDir},
        {"Entry1StartsAfterEntry0", WithSecStart(GoodDump(), 1, kCopyStart + kDirInFile + 1), GoodDump(), "", false,
         mirror + noDir},
        {"FileShorterThanEntry1", Truncated(GoodDump(), 15 * kSector), GoodDump(), "", false,
         mirror + atDir + "its entry 1 gives the copy 0x2000 bytes (0x10 whole sectors), but the file holds 0xf sectors"},
        {"Entry1LongerThanFile", WithSize(GoodDump(), 1, 17 * kSector), GoodDump(), "", false,
         mirror + atDir + "its entry 1 gives the copy 0x2200 bytes (0x11 whole sectors), but the file holds 0x10 sectors"},
        {"DirectoryPastTheEnd", WithSize(GoodDump(), 0, 0xFFFFFFFFu), GoodDump(), "", false,
         mirror + atDir + "the directory at sector 0x2 of the file is 0xffffffff bytes long and runs past the file's end"},
        {"EntryPastTheCopy", GoodDump(), WithSize(GoodDump(), 3, 513), "", false,
         smbr + atDir +
             "entry 3 (USER0001DBK) points outside the copy: 0x201 bytes at sector 0x73, while the file holds sectors "
             "0x64 to 0x73"},
        {"EntryBeforeTheCopy", WithSecStart(GoodDump(), 2, kCopyStart - 1), GoodDump(), "", false,
         mirror + atDir +
             "entry 2 (ABOOT001DBK) points outside the copy: 0x258 bytes at sector 0x63, while the file holds sectors "
             "0x64 to 0x73"},
        {"EntryAtTheTopOfTheAddressSpace", WithSecStart(GoodDump(), 2, ~uint64_t{0}), GoodDump(), "", false,
         mirror + atDir +
             "entry 2 (ABOOT001DBK) points outside the copy: 0x258 bytes at sector 0xffffffffffffffff, while the file "
             "holds sectors 0x64 to 0x73"},
        {"CopyBeyondTheImageLimit",
         WithSecStart(WithSecStart(WithSecStart(WithSecStart(GoodDump(), 0, (uint64_t{1} << 63) + kDirInFile), 1,
                                                uint64_t{1} << 63),
                                   2, (uint64_t{1} << 63) + 5),
                      3, (uint64_t{1} << 63) + 15),
         GoodDump(), "", false,
         mirror + "the copy starts at drive sector 0x8000000000000000; an image that holds it there would be larger "
                  "than the 8 TiB limit for sparse images"},
        {"CopyAtTheTopOfTheAddressSpace",
         WithSecStart(WithSecStart(GoodDump(), 0, ~uint64_t{0}), 1, ~uint64_t{0} - kDirInFile), GoodDump(), "", false,
         mirror + "the directory at sector 0x2 of the file (drive sector 0xffffffffffffffff): entry 2 (ABOOT001DBK) "
                  "points outside the copy: 0x258 bytes at sector 0x69, while the file holds sectors "
                  "0xfffffffffffffffd to 0xffffffffffffffff"},
        {"CopyOneSectorPastTheImageLimit", GoodDump(kLimitSectors - 15), GoodDump(), "", false,
         mirror + "the copy starts at drive sector 0x3fffffff1; an image that holds it there would be larger than the "
                  "8 TiB limit for sparse images"},
        // Below the copy, but where secStart minus the copy's start wraps round to a sector inside it.
        {"EntryBeforeACopyAtTheTopOfTheAddressSpace",
         WithSecStart(WithSecStart(WithSecStart(WithSecStart(GoodDump(), 0, ~uint64_t{0}), 1, ~uint64_t{0} - kDirInFile),
                                   2, 1),
                      3, 2),
         GoodDump(), "", false,
         mirror + "the directory at sector 0x2 of the file (drive sector 0xffffffffffffffff): entry 2 (ABOOT001DBK) "
                  "points outside the copy: 0x258 bytes at sector 0x1, while the file holds sectors "
                  "0xfffffffffffffffd to 0xffffffffffffffff"},
        // Entry 0 and entry 1 would place the directory at its sector only if the sum wrapped past 2^64.
        {"DirectorySectorWrappingPast2To64",
         WithSecStart(WithSecStart(GoodDump(), 1, ~uint64_t{0}), 0, kDirInFile - 1), GoodDump(), "", false,
         mirror + noDir},
        {"DataStoreOfWrongLength", GoodDump(), GoodDump(), "bad", false,
         "DataStore dump dumpKRS_DS.krs: the file holds 4096 bytes; a DataStore dump is 0x100000 bytes"},
        {"DataStoreMissing", GoodDump(), GoodDump(), "missing", false,
         "DataStore dump dumpKRS_DS.krs: cannot open: No such file or directory"},
        {"TargetNotEmpty", GoodDump(), GoodDump(), "", true, "new exists and is not an empty folder; nothing written"},
        {"TargetOfAnotherUser", GoodDump(), GoodDump(), "", false, "new is another user's folder; nothing written", {},
         "dumpKRS_Mirror.krs", "dumpKRS_SMBR.krs", true},
        // A dump named by CheckKRS for the other copy: the copies, and so any sync, would be swapped.
        {"DumpsSwapped", GoodDump(), GoodDump(), "", false,
         "the --mirror file dumpKRS_SMBR.krs is named like the SMBR dump; were --mirror and --smbr swapped? Give "
         "dumpKRS_Mirror.krs as --mirror and dumpKRS_SMBR.krs as --smbr; nothing written",
         {}, "dumpKRS_SMBR.krs", "dumpKRS_Mirror.krs"},
        {"SmbrDumpNamedLikeTheMirrorDump", GoodDump(), GoodDump(), "", false,
         "the --smbr file dumpKRS_Mirror.krs is named like the mirror dump; were --mirror and --smbr swapped? Give "
         "dumpKRS_Mirror.krs as --mirror and dumpKRS_SMBR.krs as --smbr; nothing written",
         {}, "m.krs", "dumpKRS_Mirror.krs"},
        // A directory sector given on the command line is checked as a found one would be.
        {"GivenDirectorySectorPastTheFile", GoodDump(), GoodDump(), "", false,
         mirror + "the directory sector given, 0x10, is not one of the file's 0x10 whole sectors",
         {"--mirror-dir-sector", "16"}},
        {"GivenDirectorySectorWithoutEntry0", GoodDump(), GoodDump(), "", false,
         smbr + "the directory at sector 0x0 of the file: its entry 0 is not in use", {"--smbr-dir-sector", "0"}},
        {"GivenDirectorySectorOfACopyAtTheTopOfTheAddressSpace", WithSecStart(GoodDump(), 1, ~uint64_t{0}), GoodDump(),
         "", false,
         mirror + "the directory at sector 0x2 of the file: its entry 1 places the copy at sector 0xffffffffffffffff, "
                  "where the directory's drive sector would pass 2^64",
         {"--mirror-dir-sector", "2"}},
        {"GivenDirectorySectorWithAnEntryOutside", GoodDump(), WithSecStart(GoodDump(), 3, kCopyStart + 16), "", false,
         smbr + "the directory at sector 0x2 of the file: entry 3 (USER0001DBK) points outside the copy: 0x200 bytes at "
                "sector 0x74, while the file holds sectors 0x64 to 0x73",
         {"--smbr-dir-sector", "2"}},
    };
}

class ImportRefusalTest : public testing::TestWithParam<Refusal> {};

std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(entry.path().lexically_relative(dir));
    return names;
}

void WriteBytes(const fs::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_P(ImportRefusalTest, NamesTheFileAndReasonAndLeavesNothing) {
    const Refusal& row = GetParam();
    e2e::Sandbox box;
    WriteBytes(box.Dir() / row.mirrorName, row.mirror);
    WriteBytes(box.Dir() / row.smbrName, row.smbr);
    if (row.dataStore == "bad") WriteBytes(box.Dir() / "dumpKRS_DS.krs", Bytes(4096, 1));
    if (row.targetHasFile) {
        fs::create_directory(box.Dir() / "new");
        WriteBytes(box.Dir() / "new" / "keep", Bytes{1});
    }
    if (row.targetOfAnotherUser) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
        fs::create_directory(box.Dir() / "new");
        ASSERT_EQ(chown((box.Dir() / "new").c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> args = {"import", "new", "--mirror", row.mirrorName, "--smbr", row.smbrName};
    if (!row.dataStore.empty()) args.insert(args.end(), {"--ds", "dumpKRS_DS.krs"});
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::set<std::string> before = Listing(box.Dir());

    const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "krsdrive: import refused: " + row.message + "\n");
    EXPECT_EQ(Listing(box.Dir()), before);
}

INSTANTIATE_TEST_SUITE_P(Dumps, ImportRefusalTest, testing::ValuesIn(Refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The good dump itself imports, also into an empty folder, and a sector before the directory
// that only looks like one (it places itself but its entry 1 disagrees) does not stop the search.
TEST(DumpImportTest, FindsTheDirectoryBehindADecoyAndFillsAnEmptyFolder) {
    e2e::Sandbox box;
    Bytes mirror = GoodDump();
    PutEntry(mirror, 1, 0, {0x80, "KRS     DIR", kCopyStart + 1, 64, {}});
    PutEntry(mirror, 1, 1, {0x80, "KRS     IMG", kCopyStart, 3 * kSector, {}});
    WriteBytes(box.Dir() / "m.krs", mirror);
    WriteBytes(box.Dir() / "s.krs", GoodDump());
    fs::create_directory(box.Dir() / "new");

    const e2e::RunResult run =
        box.RunProgram(KRSDRIVE_BIN, {"import", "new", "--smbr", "s.krs", "--mirror", "m.krs"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::ifstream config(box.Dir() / "new" / "drive.json");
    const nlohmann::json json = nlohmann::json::parse(config);
    EXPECT_EQ(json, (nlohmann::json{{"mirrorDirSector", kCopyStart + kDirInFile}, {"smbrDirSector", kCopyStart + kDirInFile}}));
    EXPECT_EQ(fs::file_size(box.Dir() / "new" / "disk.img"), (kCopyStart + 16) * kSector);
    EXPECT_FALSE(fs::exists(box.Dir() / "new" / "datastore.img"));
    EXPECT_EQ(box.Run({}, {{"KR_DRIVE", "new"}}).OutLines(),
              (Lines{"KRS matches, sync is not needed!", "AutoBoot Slots match!", "Exit with no error!"}));
}

// A failure of the system half-way through, here a file size limit that the first image exceeds,
// leaves no folder, not even the temporary one.
TEST(DumpImportTest, ASystemFailureWhileWritingLeavesNothing) {
    e2e::Sandbox box;
    WriteBytes(box.Dir() / "m.krs", GoodDump());
    WriteBytes(box.Dir() / "s.krs", GoodDump());
    const std::set<std::string> before = Listing(box.Dir());
    // 100 blocks of 512 bytes: the dumps fit, an image of 116 sectors does not.
    const e2e::RunResult run = box.RunProgram(
        "/bin/sh", {"-c", std::string("ulimit -f 100; trap '' XFSZ; exec ") + KRSDRIVE_BIN +
                              " import new --mirror m.krs --smbr s.krs"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "krsdrive: cannot make a sparse image of 59392 bytes: new/disk.img: File too large\n");
    EXPECT_EQ(Listing(box.Dir()), before);
}

// A FIFO or a folder given as a dump is refused at once, not read from or waited on.
TEST(DumpImportTest, OnlyRegularFilesAreRead) {
    e2e::Sandbox box;
    WriteBytes(box.Dir() / "m.krs", GoodDump());
    ASSERT_EQ(mkfifo((box.Dir() / "fifo.krs").c_str(), 0600), 0);
    fs::create_directory(box.Dir() / "folder.krs");
    for (const char* bad : {"fifo.krs", "folder.krs"}) {
        const e2e::RunResult run =
            box.RunProgram(KRSDRIVE_BIN, {"import", "new", "--mirror", "m.krs", "--smbr", bad});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, std::string("krsdrive: import refused: SMBR dump ") + bad + ": not a regular file\n");
    }
    EXPECT_FALSE(fs::exists(box.Dir() / "new"));
}

TEST(DumpImportTest, CommandLineMistakesShowTheUsage) {
    e2e::Sandbox box;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"import", "new", "--mirror", "m.krs"},
             {"import", "--mirror", "m.krs", "--smbr", "s.krs"},
             {"import", "new", "--mirror", "m.krs", "--smbr", "s.krs", "--mirror", "n.krs"},
             {"import", "new", "--mirror", "m.krs", "--smbr"},
             {"import", "new", "other", "--mirror", "m.krs", "--smbr", "s.krs"},
         }) {
        const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, args);
        EXPECT_EQ(run.exitCode, 2) << args.size();
        EXPECT_NE(run.err.find("Try 'krsdrive --help'."), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(box.Dir() / "new"));
}

// ---- imports that must succeed: the target as given, the image limit, a directory sector given ----

struct Accepted {
    std::string name;
    Bytes mirror;
    std::string target;
    std::vector<std::string> options;
    uint64_t mirrorDirSector;     // as drive.json must hold it
    uint64_t diskBytes;           // disk.img's length
};

void PrintTo(const Accepted& row, std::ostream* os) { *os << row.name; }

Bytes WithEntry0Wrong() { return WithSecStart(GoodDump(), 0, kCopyStart + 5); }

std::vector<Accepted> AcceptedImports() {
    const uint64_t normalEnd = (kCopyStart + 16) * kSector;
    return {
        {"TargetWithATrailingSlash", GoodDump(), "new/", {}, kCopyStart + kDirInFile, normalEnd},
        {"CopyEndingAtTheImageLimit", GoodDump(kLimitSectors - 16), "new", {}, kLimitSectors - 16 + kDirInFile,
         kLimitSectors * kSector},
        // Entry 0 names another sector (the search finds nothing): the directory stays where it is,
        // and its wrong entry 0 comes along for the check to find.
        {"DirectorySectorGivenForAWrongEntry0", WithEntry0Wrong(), "new", {"--mirror-dir-sector", "2"},
         kCopyStart + kDirInFile, normalEnd},
        {"DirectorySectorGivenAsFound", GoodDump(), "new", {"--mirror-dir-sector", "2", "--smbr-dir-sector", "2"},
         kCopyStart + kDirInFile, normalEnd},
    };
}

class ImportAcceptedTest : public testing::TestWithParam<Accepted> {};

TEST_P(ImportAcceptedTest, WritesTheDriveAndNothingElse) {
    const Accepted& row = GetParam();
    e2e::Sandbox box;
    WriteBytes(box.Dir() / "m.krs", row.mirror);
    WriteBytes(box.Dir() / "s.krs", WithSize(GoodDump(), 3, 500));
    std::vector<std::string> args = {"import", row.target, "--mirror", "m.krs", "--smbr", "s.krs"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::set<std::string> before = Listing(box.Dir());

    const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::ifstream config(box.Dir() / "new" / "drive.json");
    EXPECT_EQ(nlohmann::json::parse(config),
              (nlohmann::json{{"mirrorDirSector", row.mirrorDirSector}, {"smbrDirSector", kCopyStart + kDirInFile}}));
    EXPECT_EQ(fs::file_size(box.Dir() / "new" / "disk.img"), row.diskBytes);
    std::set<std::string> after = Listing(box.Dir());
    for (const char* file : {"new", "new/drive.json", "new/disk.img", "new/smbr.img"}) EXPECT_EQ(after.erase(file), 1u);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Dumps, ImportAcceptedTest, testing::ValuesIn(AcceptedImports()),
                         [](const testing::TestParamInfo<Accepted>& info) { return info.param.name; });

// The drive support must reproduce: the SMBR copy's entry 0 names a key file's sector. Its dump
// cannot be found by the search; with the directory's sector given, the imported drive gives the
// check what the customer's drive gives it.
TEST(DumpImportTest, ACopyWithAWrongEntry0IsImportedAtTheGivenSectorAndCheckedOffline) {
    e2e::Sandbox box;
    krsdrive::DriveSpec demo = krsdrive::DemoDrive();
    const uint64_t smbrDir = demo.config.at("smbrDirSector");
    Bytes& smbr = demo.smbr.Bytes();
    PutLittleEndian(smbr, smbrDir * kSector + 12, 12, 8);  // entry 0's secStart: ABOOT001DBK's sector
    box.WriteDrive(demo);
    ASSERT_EQ(box.Run({"--dumpKRS"}).OutLines().front(), "Please collect dump file with extension of .krs!");

    const std::vector<std::string> args = {"import", "imported", "--mirror", "dumpKRS_Mirror.krs", "--smbr",
                                           "dumpKRS_SMBR.krs", "--ds", "dumpKRS_DS.krs"};
    const e2e::RunResult searched = box.RunProgram(KRSDRIVE_BIN, args);
    EXPECT_EQ(searched.exitCode, 1);
    EXPECT_NE(searched.err.find("SMBR dump dumpKRS_SMBR.krs: no KRS directory found"), std::string::npos)
        << searched.err;

    std::vector<std::string> given = args;
    given.insert(given.end(), {"--smbr-dir-sector", "0"});
    const e2e::RunResult import = box.RunProgram(KRSDRIVE_BIN, given);
    ASSERT_EQ(import.exitCode, 0) << import.err;
    EXPECT_NE(import.out.find("SMBR directory at sector 0x" + HexText(smbrDir)), std::string::npos);

    const Lines onDrive = MaskAddresses(box.Run({"-v"}).OutLines());
    EXPECT_EQ(MaskAddresses(box.Run({"-v"}, {{"KR_DRIVE", "imported"}}).OutLines()), onDrive);
    EXPECT_EQ(onDrive.back(), box.Run({}).OutLines().back());
}

TEST(DumpImportTest, WarnsWhenBothDumpsHoldTheSameBytes) {
    e2e::Sandbox box;
    WriteBytes(box.Dir() / "m.krs", GoodDump());
    WriteBytes(box.Dir() / "s.krs", GoodDump());
    const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"import", "new", "--mirror", "m.krs", "--smbr", "s.krs"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "krsdrive: warning: the mirror and SMBR dumps hold the same bytes; were both taken from one copy?\n");
    EXPECT_TRUE(fs::exists(box.Dir() / "new" / "drive.json"));
}

// File names and file contents quoted in a message reach the terminal as text only.
TEST(DumpImportTest, MessagesEscapeControlBytes) {
    e2e::Sandbox box;
    WriteBytes(box.Dir() / "s.krs", GoodDump());
    fs::create_directory(box.Dir() / "drive");
    std::ofstream(box.Dir() / "drive" / "drive.json") << "{\"mirrorDirSector\": \x1b[2J\x7f";
    const std::string bad = "m\x1b]0;owned\x07\n.krs";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"import", "new", "--mirror", bad, "--smbr", "s.krs"}, {"show", "drive"}, {"demo", "drive\x1b[2J"}}) {
        if (args[0] == "demo") std::ofstream(box.Dir() / ("drive\x1b[2J")) << "taken";
        const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, args);
        EXPECT_EQ(run.exitCode, 1) << args[0];
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        for (const char c : run.err.substr(0, run.err.size() - 1)) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << args[0] << ": byte " << int(static_cast<unsigned char>(c));
        }
    }
}

// ---- an import that is stopped, or whose dump changes under it ----

// Starts krsdrive in dir without waiting for it; its output goes nowhere.
pid_t Start(const fs::path& dir, const std::vector<std::string>& args, const std::string& shellPrefix = "") {
    std::string command = shellPrefix + "exec " + KRSDRIVE_BIN;
    for (const std::string& arg : args) command += " '" + arg + "'";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        signal(SIGXFSZ, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The names in dir that start with prefix.
std::vector<std::string> Named(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// Waits (up to 20 s) until test holds; false when it never did.
template <typename Test>
bool WaitFor(Test test) {
    for (int i = 0; i < 20000; ++i) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A dump whose copy takes a while: 2 GiB, all but its directory a hole, so reading it takes
// long enough to stop the import half-way.
void WriteLongDump(const fs::path& file) {
    constexpr uint64_t kBytes = uint64_t{1} << 31;
    Bytes head(kSector);
    PutEntry(head, 0, 0, {0x80, "KRS     DIR", 0, 2 * 32, {}});
    PutEntry(head, 0, 1, {0x80, "KRS     IMG", 0, static_cast<uint32_t>(kBytes), {}});
    WriteBytes(file, head);
    fs::resize_file(file, kBytes);
}

int WaitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(DumpImportTest, AStoppedImportLeavesNothing) {
    e2e::Sandbox box;
    WriteLongDump(box.Dir() / "m.krs");
    WriteBytes(box.Dir() / "s.krs", GoodDump());
    const std::vector<std::string> args = {"import", "new", "--mirror", "m.krs", "--smbr", "s.krs"};
    const std::set<std::string> before = Listing(box.Dir());

    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const pid_t pid = Start(box.Dir(), args);
        ASSERT_TRUE(WaitFor([&] { return !Named(box.Dir(), ".new.import-").empty(); }));
        kill(pid, sig);
        const int status = WaitStatus(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(Listing(box.Dir()), before);
    }

    // A killed import cannot clean up; the next one in the same folder clears what it left.
    const pid_t killed = Start(box.Dir(), args);
    ASSERT_TRUE(WaitFor([&] { return !Named(box.Dir(), ".new.import-").empty(); }));
    kill(killed, SIGKILL);
    WaitStatus(killed);
    ASSERT_EQ(Named(box.Dir(), ".new.import-").size(), 1u);
    WriteBytes(box.Dir() / "s2.krs", WithSize(GoodDump(), 3, 500));
    const e2e::RunResult next = box.RunProgram(KRSDRIVE_BIN, {"import", "other", "--mirror", "s2.krs", "--smbr", "s.krs"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(Named(box.Dir(), ".new.import-").size(), 0u);

    // A file size limit makes the write fail, rather than killing the import half-way.
    const pid_t limited = Start(box.Dir(), {"import", "new", "--mirror", "s2.krs", "--smbr", "s.krs"}, "ulimit -f 100; ");
    const int status = WaitStatus(limited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(fs::exists(box.Dir() / "new"));
    EXPECT_EQ(Named(box.Dir(), ".new.import-").size(), 0u);
}

// The dump a search checked is the one copied: renaming another file over its name, or growing it,
// while the import runs changes nothing in the drive. The SMBR dump's search is made slow (its
// directory sits at its end) and the mirror dump is changed during it, once the import has the
// SMBR dump open.
TEST(DumpImportTest, ADumpChangedDuringTheImportIsNotImported) {
    const auto holdsOpen = [](pid_t pid, const fs::path& file) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            if (fs::read_symlink(fd.path(), ec) == file) return true;
        }
        return false;
    };
    for (const bool rename : {true, false}) {
        SCOPED_TRACE(rename ? "renamed over" : "grown");
        e2e::Sandbox box;
        const Bytes good = GoodDump();
        WriteBytes(box.Dir() / "m.krs", good);
        // Another mirror dump of the same length, to tell the two apart in the drive.
        WriteBytes(box.Dir() / "swap.krs", WithSize(GoodDump(), 3, 500));
        // 256 MiB, mostly a hole, its directory in its last sector.
        constexpr uint64_t kSectors = (uint64_t{1} << 28) / kSector;
        Bytes tail(kSector);
        PutEntry(tail, 0, 0, {0x80, "KRS     DIR", kSectors - 1, 2 * 32, {}});
        PutEntry(tail, 0, 1, {0x80, "KRS     IMG", 0, static_cast<uint32_t>(kSectors * kSector), {}});
        {
            WriteBytes(box.Dir() / "s.krs", {});
            std::fstream out(box.Dir() / "s.krs", std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>((kSectors - 1) * kSector));
            out.write(reinterpret_cast<const char*>(tail.data()), kSector);
        }
        const pid_t pid = Start(box.Dir(), {"import", "new", "--mirror", "m.krs", "--smbr", "s.krs"});
        ASSERT_TRUE(WaitFor([&] { return holdsOpen(pid, box.Dir() / "s.krs"); }));
        if (rename) {
            fs::rename(box.Dir() / "swap.krs", box.Dir() / "m.krs");
        } else {
            std::ofstream(box.Dir() / "m.krs", std::ios::binary | std::ios::app) << std::string(kSector, 'x');
        }
        const int status = WaitStatus(pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (rename) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            const Bytes disk = box.ReadFile("new/disk.img");
            EXPECT_TRUE(std::equal(good.begin(), good.end(), disk.begin() + kCopyStart * kSector));
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_FALSE(fs::exists(box.Dir() / "new"));
        }
        EXPECT_EQ(Named(box.Dir(), ".new.import-").size(), 0u);
    }
}

// ---- the search on dumps where many sectors look like directories ----

// A dump of sectors sectors in which every sector holds a directory that places itself there,
// each walk running on to the file's end over entries in use: copyStart(s) is the copy start
// sector s gives. The last entry of the file points outside every copy.
Bytes CandidateDump(uint64_t sectors, const std::function<uint64_t(uint64_t)>& copyStart) {
    Bytes file(sectors * kSector);
    for (uint64_t s = 0; s < sectors; ++s) {
        PutEntry(file, s, 0, {0x80, "KRS     DIR", copyStart(s) + s, static_cast<uint32_t>((sectors - s) * kSector), {}});
        PutEntry(file, s, 1, {0x80, "KRS     IMG", copyStart(s), static_cast<uint32_t>(sectors * kSector), {}});
        for (uint32_t i = 2; i < kSector / 32; ++i) PutEntry(file, s, i, {0x80, "EMPTY   DBK", 0, 0, {}});
    }
    PutEntry(file, sectors - 1, kSector / 32 - 1, {0x80, "OUTSIDE DBK", 5, 512, {}});
    return file;
}

krsoffline::SearchWork SearchWorkFor(const e2e::Sandbox& box, const Bytes& dump) {
    WriteBytes(box.Dir() / "hostile.krs", dump);
    krsoffline::SearchWork work;
    EXPECT_THROW(krsoffline::LocateDumpedCopy(box.Dir() / "hostile.krs", "mirror", work), krsoffline::ImportRefused);
    return work;
}

// Each sector's walk would read the rest of the file: the search still reads each entry about
// once, so eight times the file costs about eight times the work (a walk per sector, 64 times).
TEST(DumpedCopySearchTest, WorkGrowsLinearlyWithAHostileDump) {
    const std::vector<std::pair<std::string, std::function<uint64_t(uint64_t)>>> kinds = {
        {"one copy start", [](uint64_t) { return uint64_t{1000}; }},
        // Each entry 1 lies outside the copy of the directory before it.
        {"a copy start each", [](uint64_t s) { return (uint64_t{1} << 20) - s; }},
    };
    e2e::Sandbox box;
    for (const auto& [kind, copyStart] : kinds) {
        SCOPED_TRACE(kind);
        const krsoffline::SearchWork small = SearchWorkFor(box, CandidateDump(256, copyStart));
        const krsoffline::SearchWork large = SearchWorkFor(box, CandidateDump(2048, copyStart));
        EXPECT_EQ(small.sectorsScanned, 256u);
        EXPECT_EQ(large.sectorsScanned, 2048u);
        EXPECT_LE(large.entriesChecked, 2048u * 16);
        EXPECT_LE(large.entriesChecked, 10 * small.entriesChecked);
    }
}

// The refusal still tells of the first directory found and the entry that fails its walk.
TEST(DumpedCopySearchTest, AHostileDumpIsRefusedForItsFirstDirectory) {
    e2e::Sandbox box;
    WriteBytes(box.Dir() / "hostile.krs", CandidateDump(64, [](uint64_t) { return uint64_t{1000}; }));
    try {
        krsoffline::LocateDumpedCopy(box.Dir() / "hostile.krs", "mirror");
        FAIL() << "accepted";
    } catch (const krsoffline::ImportRefused& e) {
        EXPECT_EQ(std::string(e.what()),
                  "mirror dump " + (box.Dir() / "hostile.krs").string() +
                      ": the directory at sector 0x0 of the file (drive sector 0x3e8): entry 1023 (OUTSIDE DBK) points "
                      "outside the copy: 0x200 bytes at sector 0x5, while the file holds sectors 0x3e8 to 0x427");
    }
}

// Directories whose walks cover one another: the first whose own walk meets no entry outside
// its copy wins, as if each were walked alone.
struct SharedWalk {
    std::string name;
    std::function<void(Bytes&)> change;
    uint64_t winner;  // sector of the file
};

void PrintTo(const SharedWalk& row, std::ostream* os) { *os << row.name; }

class SharedWalkTest : public testing::TestWithParam<SharedWalk> {};

constexpr uint64_t kSharedSectors = 64;
constexpr uint64_t kSharedCopy = 1000;

void PutOutside(Bytes& file, uint64_t sector, uint32_t index) {
    PutEntry(file, sector, index, {0x80, "OUTSIDE DBK", kSharedCopy + kSharedSectors, 1, {}});
}

TEST_P(SharedWalkTest, TheFirstDirectoryWhoseOwnWalkPassesWins) {
    Bytes file = CandidateDump(kSharedSectors, [](uint64_t) { return kSharedCopy; });
    PutEntry(file, kSharedSectors - 1, kSector / 32 - 1, {0x80, "LAST    DBK", kSharedCopy, 512, {}});
    GetParam().change(file);
    e2e::Sandbox box;
    WriteBytes(box.Dir() / "m.krs", file);
    const krsoffline::DumpedCopy copy = krsoffline::LocateDumpedCopy(box.Dir() / "m.krs", "mirror");
    EXPECT_EQ(copy.dirSector, kSharedCopy + GetParam().winner);
    EXPECT_EQ(copy.copyStart, kSharedCopy);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, SharedWalkTest,
    testing::Values(
        SharedWalk{"AllPass", [](Bytes&) {}, 0},
        SharedWalk{"PastABadEntry", [](Bytes& f) { PutOutside(f, 10, 5); }, 11},
        // Directory 4 ends before the bad entry; 0 to 3 reach it.
        SharedWalk{"EndingBeforeABadEntry",
                   [](Bytes& f) {
                       PutOutside(f, 10, 5);
                       PutEntry(f, 4, 0, {0x80, "KRS     DIR", kSharedCopy + 4, 6 * kSector, {}});
                   },
                   4},
        // Directories 0 to 2 reach the bad entry; 3's walk ends at a free entry before the end.
        SharedWalk{"StoppingAtAFreeEntry",
                   [](Bytes& f) {
                       PutOutside(f, 2, 5);
                       PutEntry(f, 10, 3, {0x00, "FREE    DBK", 0, 0, {}});
                   },
                   3},
        // The same with a free entry that still points outside the copy: a walk never looks past it.
        SharedWalk{"StoppingAtAFreeEntryThatPointsOutside",
                   [](Bytes& f) {
                       PutOutside(f, 2, 5);
                       PutEntry(f, 10, 3, {0x00, "GONE    DBK", kSharedCopy + kSharedSectors, 512, {}});
                   },
                   3},
        // Directory 0's entry 1 is not in use: its walk ends there.
        SharedWalk{"FreeEntry1", [](Bytes& f) {
                       PutOutside(f, 10, 5);
                       PutEntry(f, 0, 1, {0x00, "KRS     IMG", kSharedCopy, kSharedSectors * kSector, {}});
                   },
                   0},
        // Directory 5 is of another copy: directories 0 to 4 stop at its entry 0, it stops at 6's
        // entry 0, and 6 walks on to the end.
        SharedWalk{"AnotherCopyBetween",
                   [](Bytes& f) {
                       PutEntry(f, 5, 0, {0x80, "KRS     DIR", 2005, (kSharedSectors - 5) * kSector, {}});
                       PutEntry(f, 5, 1, {0x80, "KRS     IMG", 2000, kSharedSectors * kSector, {}});
                   },
                   6}),
    [](const testing::TestParamInfo<SharedWalk>& info) { return info.param.name; });

// A file longer than entry 1's 32-bit size can describe is refused before a sector of it is read,
// however long it is; the longest file that can be a dump is still searched.
TEST(DumpedCopySearchTest, AFileLongerThanAnyDumpIsRefusedUnread) {
    e2e::Sandbox box;
    const fs::path file = box.Dir() / "sparse.krs";
    Bytes first(kSector);
    PutEntry(first, 0, 0, {0x80, "KRS     DIR", 100, 64, {}});
    PutEntry(first, 0, 1, {0x80, "KRS     IMG", 100, 0xFFFFFFFFu, {}});
    WriteBytes(file, first);
    for (const uint64_t sectors : {krsoffline::kMaxDumpSectors + 1, uint64_t{20} << 21}) {
        fs::resize_file(file, sectors * kSector);
        krsoffline::SearchWork work;
        try {
            krsoffline::LocateDumpedCopy(file, "SMBR", work);
            ADD_FAILURE() << "accepted";
        } catch (const krsoffline::ImportRefused& e) {
            EXPECT_EQ(std::string(e.what()), "SMBR dump " + file.string() + ": the file's length, " +
                                                 std::to_string(sectors * kSector) +
                                                 " bytes, is more than a dump can hold: entry 1's size is 32 bits, "
                                                 "so a copy's whole sectors come to at most 4294966784 bytes");
        }
        EXPECT_EQ(work.sectorsScanned, 0u);
    }
    fs::resize_file(file, krsoffline::kMaxDumpSectors * kSector);
    krsoffline::SearchWork work;
    const krsoffline::DumpedCopy copy = krsoffline::LocateDumpedCopy(file, "SMBR", work);
    EXPECT_EQ(copy.fileSectors, 0x7FFFFFu);
    EXPECT_EQ(copy.dirSector, 100u);
    EXPECT_EQ(work.sectorsScanned, 1u);
}

}  // namespace
