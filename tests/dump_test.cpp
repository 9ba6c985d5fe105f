// End-to-end tests of --dumpKRS on image drives: file contents against the image bytes of each
// extent, the chunk reads in the call trace, failures of reads and of the dump files themselves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/krs_pair.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using krsdrive::DriveSpec;
using krsdrive::EntrySpec;
using krsdrive::KrsImage;
using nlohmann::json;

constexpr uint64_t kSector = 512;
// Non-default identifiers, so a read sent with the wrong id fails instead of passing by chance.
constexpr uint16_t kBootDiskNumber = 3;  // bootDiskId, addresses disk.img
constexpr uint16_t kBootDisk = 2;        // bootDiskNo 1, bootSedId 0xC1
constexpr uint64_t kMirrorDirSector = 1;
constexpr uint64_t kSmbrDirSector = 2;

const std::vector<std::string> kSuccessOut = {"Please collect dump file with extension of .krs!",
                                              "Exit with no error!"};

// Bytes that differ from sector to sector and between seeds, so a chunk read from the wrong place
// or written twice shows up in a comparison.
std::vector<uint8_t> Noise(size_t length, uint32_t seed) { return e2e::KeyBytes(length, seed); }

struct Extent {
    uint64_t secStart;
    uint32_t size;  // bytes, as entry 1 gives it
};

// One KRS copy: noise everywhere, a directory whose entry 1 gives the copy's extent.
KrsImage CopyImage(uint64_t dirSector, Extent extent, uint32_t seed) {
    uint64_t sectors = std::max<uint64_t>(64, extent.secStart + extent.size / kSector + 8);
    KrsImage image(0);
    image.Bytes() = Noise(sectors * kSector, seed);
    image.PutSectorData(dirSector, std::vector<uint8_t>(kSector, 0));
    image.PutEntry(dirSector, 0, EntrySpec{0x80, "KRS     DIR", dirSector, 0x200, {}});
    image.PutEntry(dirSector, 1, EntrySpec{0x80, "KRS     IMG", extent.secStart, extent.size, {}});
    return image;
}

DriveSpec DumpDrive(Extent mirror, Extent smbr, const json& faults = json::array()) {
    DriveSpec layout;
    layout.config = json{{"bootDiskNumber", kBootDiskNumber},
                       {"bootDisk", kBootDisk},
                       {"mirrorDirSector", kMirrorDirSector},
                       {"smbrDirSector", kSmbrDirSector},
                       {"trace", true},
                       {"faults", faults}};
    layout.disk = CopyImage(kMirrorDirSector, mirror, 1);
    layout.smbr = CopyImage(kSmbrDirSector, smbr, 2);
    // Longer than what is dumped: only the first 0x100000 bytes belong in the file.
    layout.datastore = Noise(0x180000, 3);
    return layout;
}

// The whole sectors of an extent, as they stand in the image.
std::vector<uint8_t> ExtentBytes(const KrsImage& image, Extent extent) {
    auto begin = image.Bytes().begin() + static_cast<std::ptrdiff_t>(extent.secStart * kSector);
    return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(extent.size / kSector * kSector));
}

std::vector<uint8_t> DataStoreBytes(const DriveSpec& layout) {
    return std::vector<uint8_t>(layout.datastore->begin(), layout.datastore->begin() + 0x100000);
}

// Trace lines of the three sector reads the dump makes, in call order.
std::vector<std::string> ReadTrace(const e2e::Sandbox& box) {
    std::vector<std::string> reads;
    for (const auto& line : box.Trace()) {
        if (line.rfind("SectorRead ", 0) == 0 || line.rfind("OPAL_SectorReadWrite ", 0) == 0 ||
            line.rfind("OPAL_SectorReadWriteDS ", 0) == 0)
            reads.push_back(line);
    }
    return reads;
}

std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string ReadLine(const std::string& op, uint64_t disk, uint64_t sector, uint64_t count, uint64_t result = 0) {
    return op + " disk=" + Hex(disk) + " sector=" + Hex(sector) + " count=" + Hex(count) + " -> " + Hex(result);
}

// Expected trace of one copy's reads: chunks of the given sector counts, back to back from start.
void AddChunkReads(std::vector<std::string>& lines, const std::string& op, uint64_t disk, uint64_t start,
                   const std::vector<uint32_t>& chunks, bool low32 = false) {
    uint64_t sector = start;
    for (uint32_t count : chunks) {
        lines.push_back(ReadLine(op, disk, low32 ? (sector & 0xFFFFFFFFu) : sector, count));
        sector += count;
    }
}

const std::string kDataStoreRead = ReadLine("OPAL_SectorReadWriteDS", 1, 0, 0x800);

mode_t Permissions(const fs::path& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void ExpectDumpFile(const e2e::Sandbox& box, const char* name, const std::vector<uint8_t>& expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(box.Dir() / name));
    std::vector<uint8_t> actual = box.ReadFile(name);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "contents differ from the image bytes";
    EXPECT_EQ(Permissions(box.Dir() / name), 0600u);
}

// ---- contents and chunking ----

struct ExtentCase {
    uint32_t mirrorSize;
    uint32_t smbrSize;
    std::vector<uint32_t> mirrorChunks;  // sector counts of the reads
    std::vector<uint32_t> smbrChunks;
};

void PrintTo(const ExtentCase& c, std::ostream* os) { *os << "mirror " << c.mirrorSize << ", smbr " << c.smbrSize; }

class DumpExtentTest : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(DumpExtentTest, FilesHoldTheImageBytesReadInChunks) {
    const ExtentCase& c = GetParam();
    // The two copies lie at different sectors with different sizes: each file follows its own entry 1.
    const Extent mirror{0x10, c.mirrorSize};
    const Extent smbr{0x25, c.smbrSize};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, smbr);
    box.WriteDrive(layout);

    e2e::RunResult run = box.Run({"--dumpKRS"});

    EXPECT_EQ(run.OutLines(), kSuccessOut);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(box.LogMessages(2), std::vector<std::string>{});
    ExpectDumpFile(box, "dumpKRS_Mirror.krs", ExtentBytes(layout.disk, mirror));
    ExpectDumpFile(box, "dumpKRS_SMBR.krs", ExtentBytes(layout.smbr, smbr));
    ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));

    std::vector<std::string> expected;
    AddChunkReads(expected, "SectorRead", kBootDiskNumber, mirror.secStart, c.mirrorChunks);
    AddChunkReads(expected, "OPAL_SectorReadWrite", 1, smbr.secStart, c.smbrChunks);
    expected.push_back(kDataStoreRead);
    EXPECT_EQ(ReadTrace(box), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DumpExtentTest,
                         ::testing::Values(
                             // Each size appears once on each side.
                             ExtentCase{0, 0x100200, {}, {0x800, 1}},
                             ExtentCase{0x1FF, 0x300000, {}, {0x800, 0x800, 0x800}},
                             ExtentCase{0x3FF, 0x100000, {1}, {0x800}},
                             ExtentCase{0x100000, 0x3FF, {0x800}, {1}},
                             ExtentCase{0x100200, 0x1FF, {0x800, 1}, {}},
                             ExtentCase{0x300000, 0, {0x800, 0x800, 0x800}, {}}),
                         [](const auto& info) {
                             return "Mirror" + Hex(info.param.mirrorSize) + "Smbr" + Hex(info.param.smbrSize);
                         });

// Writes bytes at offset of an existing image, leaving a hole before them.
void WriteSparse(const fs::path& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The shadow MBR is addressed with 32-bit sector numbers. A chunk whose first or last sector does
// not fit is not read (the read would get the sectors at the low 32 bits, other bytes than the
// copy's): it fails like a read with 0x9404, ending the SMBR file after the chunks before it.
struct SmbrHighCase {
    const char* label;
    uint64_t secStart;           // entry 1 of the SMBR directory; its size is 0x200000 (two chunks)
    size_t chunksRead;           // chunks read before the one refused, or 2: all
    std::string refusal;         // the level-2 line, or empty
};

void PrintTo(const SmbrHighCase& c, std::ostream* os) { *os << c.label; }

class DumpSmbrHighSectorTest : public ::testing::TestWithParam<SmbrHighCase> {};

TEST_P(DumpSmbrHighSectorTest, ChunksBeyond32BitSectorsAreNotRead) {
    const SmbrHighCase& c = GetParam();
    const Extent mirror{0x10, 0x400};
    const Extent smbr{c.secStart, 0x200000};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, Extent{0, 0});
    layout.smbr.PutEntry(kSmbrDirSector, 1, EntrySpec{0x80, "KRS     IMG", smbr.secStart, smbr.size, {}});
    box.WriteDrive(layout);
    // The copy's bytes where a 64-bit address finds them (within the image's reach), and other
    // bytes at the low 32 bits of its sectors.
    const std::vector<uint8_t> copy = Noise(smbr.size, 9);
    if (smbr.secStart < (uint64_t{1} << 40)) WriteSparse(box.DrivePath() / "smbr.img", smbr.secStart * kSector, copy);
    if (smbr.secStart > 0xFFFFFFFFu)
        WriteSparse(box.DrivePath() / "smbr.img", (smbr.secStart & 0xFFFFFFFFu) * kSector, Noise(smbr.size, 10));

    e2e::RunResult run = box.Run({"--dumpKRS"});

    const bool whole = c.refusal.empty();
    EXPECT_EQ(run.OutLines(), whole ? kSuccessOut : std::vector<std::string>{"Exit error status: 0x9404"});
    EXPECT_EQ(box.LogMessages(2), whole ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
    ExpectDumpFile(box, "dumpKRS_SMBR.krs",
                   std::vector<uint8_t>(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(c.chunksRead * 0x100000)));
    std::vector<std::string> expected;
    AddChunkReads(expected, "SectorRead", kBootDiskNumber, mirror.secStart, {2});
    AddChunkReads(expected, "OPAL_SectorReadWrite", 1, smbr.secStart, std::vector<uint32_t>(c.chunksRead, 0x800));
    expected.push_back(kDataStoreRead);
    EXPECT_EQ(ReadTrace(box), expected);
    ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));
}

INSTANTIATE_TEST_SUITE_P(
    Sectors, DumpSmbrHighSectorTest,
    ::testing::Values(
        SmbrHighCase{"EndsOnTheLast32BitSector", 0xFFFFF000u, 2, ""},
        SmbrHighCase{"StartsPast32Bits", 0x100000008ull, 0,
                     "OPAL_SectorReadWrite(bootDiskNo:1, secStart:0x100000008, secNum:800) failed with status 0x9404."},
        SmbrHighCase{"SecondChunkEndsPast32Bits", 0xFFFFF400u, 1,
                     "OPAL_SectorReadWrite(bootDiskNo:1, secStart:0xfffffc00, secNum:800) failed with status 0x9404."},
        // The chunk's last sector wraps past 2^64 to a small number: still not read.
        SmbrHighCase{"LastSectorWrapsPast64Bits", 0xFFFFFFFFFFFFFC00ull, 0,
                     "OPAL_SectorReadWrite(bootDiskNo:1, secStart:0xfffffffffffffc00, secNum:800) failed with status "
                     "0x9404."}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- failing reads ----

struct ReadFailureCase {
    const char* label;
    json faults;
    std::vector<std::string> out;
    std::vector<std::string> errors;  // level-2 log lines
    size_t mirrorBytes;               // bytes kept in the mirror file
    size_t smbrBytes;
};

void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.label; }

class DumpReadFailureTest : public ::testing::TestWithParam<ReadFailureCase> {};

// A failed copy read ends that file only, keeps the chunks before it and makes the mode fail
// with the first failure; the files after it are still made.
TEST_P(DumpReadFailureTest, FileKeepsEarlierChunksAndDumpGoesOn) {
    const ReadFailureCase& c = GetParam();
    const Extent mirror{0x10, 0x300000};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, Extent{0x20, 0x300000}, c.faults);
    box.WriteDrive(layout);

    e2e::RunResult run = box.Run({"--dumpKRS"});

    EXPECT_EQ(run.OutLines(), c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(box.LogMessages(2), c.errors);
    std::vector<uint8_t> mirrorBytes = ExtentBytes(layout.disk, mirror);
    mirrorBytes.resize(c.mirrorBytes);
    std::vector<uint8_t> smbrBytes = ExtentBytes(layout.smbr, Extent{0x20, 0x300000});
    smbrBytes.resize(c.smbrBytes);
    ExpectDumpFile(box, "dumpKRS_Mirror.krs", mirrorBytes);
    ExpectDumpFile(box, "dumpKRS_SMBR.krs", smbrBytes);
    ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, DumpReadFailureTest,
    ::testing::Values(
        ReadFailureCase{"MirrorSecondChunk",
                        json::array({{{"op", "SectorRead"}, {"call", 2}, {"status", 0x5151}}}),
                        {"Exit error status: 0x5151"},
                        {"SectorRead(bootDiskId:3, secStart:0x810, secNum:800) failed with status 0x5151."},
                        0x100000,
                        0x300000},
        ReadFailureCase{"SmbrSecondChunk",
                        json::array({{{"op", "OPAL_SectorReadWrite"}, {"call", 2}, {"status", 0x5252}}}),
                        {"Exit error status: 0x5252"},
                        {"OPAL_SectorReadWrite(bootDiskNo:1, secStart:0x820, secNum:800) failed with status 0x5252."},
                        0x300000,
                        0x100000},
        ReadFailureCase{"BothFirstChunks",
                        json::array({{{"op", "SectorRead"}, {"call", 1}, {"status", 0x51}},
                                     {{"op", "OPAL_SectorReadWrite"}, {"call", 1}, {"status", 0x52}}}),
                        {"Exit error status: 0x51"},
                        {"SectorRead(bootDiskId:3, secStart:0x10, secNum:800) failed with status 0x51.",
                         "OPAL_SectorReadWrite(bootDiskNo:1, secStart:0x20, secNum:800) failed with status 0x52."},
                        0,
                        0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DumpTest, FailedChunkReadIsTheLastReadOfItsFile) {
    e2e::Sandbox box;
    box.WriteDrive(DumpDrive(Extent{0x10, 0x300000}, Extent{0x20, 0x200},
                             json::array({{{"op", "SectorRead"}, {"call", 2}, {"status", 0x5151}}})));

    box.Run({"--dumpKRS"});

    std::vector<std::string> expected{ReadLine("SectorRead", kBootDiskNumber, 0x10, 0x800),
                                      ReadLine("SectorRead", kBootDiskNumber, 0x810, 0x800, 0x5151),
                                      ReadLine("OPAL_SectorReadWrite", 1, 0x20, 1), kDataStoreRead};
    EXPECT_EQ(ReadTrace(box), expected);
}

struct DataStoreFailureCase {
    const char* label;
    json faults;
    std::vector<std::string> errors;
    std::string out;
};

void PrintTo(const DataStoreFailureCase& c, std::ostream* os) { *os << c.label; }

class DumpDataStoreFailureTest : public ::testing::TestWithParam<DataStoreFailureCase> {};

// A failed DataStore read ends the mode with its status, even after an earlier failure; its
// file exists and is empty; the copies' files are complete.
TEST_P(DumpDataStoreFailureTest, StatusEndsTheModeAndFileStaysEmpty) {
    const DataStoreFailureCase& c = GetParam();
    const Extent mirror{0x10, 0x100200};
    const Extent smbr{0x20, 0x800};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, smbr, c.faults);
    box.WriteDrive(layout);

    e2e::RunResult run = box.Run({"--dumpKRS"});

    EXPECT_EQ(run.OutLines(), std::vector<std::string>{c.out});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.LogMessages(2), c.errors);
    ExpectDumpFile(box, "dumpKRS_SMBR.krs", ExtentBytes(layout.smbr, smbr));
    ExpectDumpFile(box, "dumpKRS_DS.krs", {});
}

INSTANTIATE_TEST_SUITE_P(
    DataStore, DumpDataStoreFailureTest,
    ::testing::Values(
        DataStoreFailureCase{"Alone",
                             json::array({{{"op", "OPAL_SectorReadWriteDS"}, {"status", 0x7777}}}),
                             {"OPAL_SectorReadWriteDS(bootSedId:1, secStart:0, secNum:800) failed with status 0x7777."},
                             "Exit error status: 0x7777"},
        DataStoreFailureCase{"AfterAMirrorReadFailed",
                             json::array({{{"op", "SectorRead"}, {"call", 2}, {"status", 0x51}},
                                          {{"op", "OPAL_SectorReadWriteDS"}, {"status", 0x7777}}}),
                             {"SectorRead(bootDiskId:3, secStart:0x810, secNum:1) failed with status 0x51.",
                              "OPAL_SectorReadWriteDS(bootSedId:1, secStart:0, secNum:800) failed with status 0x7777."},
                             "Exit error status: 0x7777"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DumpTest, ProbeFailureMakesNoFile) {
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(Extent{0x10, 0x400}, Extent{0x20, 0x400});
    layout.config["hweStatus"] = 0x0F;  // an Opal SED the product has not activated
    box.WriteDrive(layout);

    e2e::RunResult run = box.Run({"--dumpKRS"});

    EXPECT_EQ(run.OutLines(), std::vector<std::string>{"Exit error status: 0x9002"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadTrace(box), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(box.Dir()))
        EXPECT_EQ(entry.path().filename().string().rfind("dumpKRS_", 0), std::string::npos) << entry.path();
}

// ---- failing dump files ----

class DumpBlockedFileTest : public ::testing::TestWithParam<const char*> {};

// A folder in the way of one file: the failure is logged once and becomes the status; every read
// is still made and the other files are complete.
TEST_P(DumpBlockedFileTest, OtherFilesAreMadeAndStatusFails) {
    const std::string blocked = GetParam();
    const Extent mirror{0x10, 0x100200};
    const Extent smbr{0x20, 0x600};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, smbr);
    box.WriteDrive(layout);
    fs::create_directory(box.Dir() / blocked);

    e2e::RunResult run = box.Run({"--dumpKRS"});

    EXPECT_EQ(run.OutLines(), std::vector<std::string>{"Exit error status: 0xF003"});
    EXPECT_EQ(box.LogMessages(2),
              std::vector<std::string>{"TsFile::Open(" + blocked + ") failed with status 0xf003 (Is a directory)."});
    EXPECT_TRUE(fs::is_directory(box.Dir() / blocked));
    std::vector<std::string> reads;
    AddChunkReads(reads, "SectorRead", kBootDiskNumber, mirror.secStart, {0x800, 1});
    AddChunkReads(reads, "OPAL_SectorReadWrite", 1, smbr.secStart, {3});
    reads.push_back(kDataStoreRead);
    EXPECT_EQ(ReadTrace(box), reads);
    if (blocked != "dumpKRS_Mirror.krs") ExpectDumpFile(box, "dumpKRS_Mirror.krs", ExtentBytes(layout.disk, mirror));
    if (blocked != "dumpKRS_SMBR.krs") ExpectDumpFile(box, "dumpKRS_SMBR.krs", ExtentBytes(layout.smbr, smbr));
    if (blocked != "dumpKRS_DS.krs") ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));
}

INSTANTIATE_TEST_SUITE_P(Files, DumpBlockedFileTest,
                         ::testing::Values("dumpKRS_Mirror.krs", "dumpKRS_SMBR.krs", "dumpKRS_DS.krs"),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// A file that fills up (a file-size limit of 1.5 MiB for the process) fails on its second chunk:
// one log line for the file although its last two chunks could not go in, and the file is cut back
// to the whole chunk before the failure. The tool itself turns the limit's signal into a failed
// write: the run starts with SIGXFSZ at its default.
TEST(DumpTest, WriteFailureIsLoggedOnceAndFailsTheMode) {
    const Extent mirror{0x10, 0x300000};
    const Extent smbr{0x20, 0x100000};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, smbr);
    box.WriteDrive(layout);

    e2e::RunOptions limited;
    limited.fileSizeLimit = 0x180000;
    e2e::RunResult run = box.RunWith({"--dumpKRS"}, limited);

    EXPECT_EQ(run.OutLines(), std::vector<std::string>{"Exit error status: 0xF005"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(box.LogMessages(2),
              std::vector<std::string>{"TsFile::Write(dumpKRS_Mirror.krs) failed with status 0xf005 (File too large)."});
    std::vector<uint8_t> mirrorBytes = ExtentBytes(layout.disk, mirror);
    mirrorBytes.resize(0x100000);
    ExpectDumpFile(box, "dumpKRS_Mirror.krs", mirrorBytes);
    ExpectDumpFile(box, "dumpKRS_SMBR.krs", ExtentBytes(layout.smbr, smbr));
    ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));
}

// Writes an earlier file of the given length, readable by all, and opens it for reading, as
// someone else could have; returns the descriptor.
int EarlierFileOpenForReading(const fs::path& file, size_t length, uint8_t fill) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fchmod(fd, 0644), 0);  // readable by others, whatever the umask
    std::vector<uint8_t> old(length, fill);
    EXPECT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    ::close(fd);
    return ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

// Everything a descriptor reads from the file's start.
std::vector<uint8_t> ReadThrough(int fd) {
    std::vector<uint8_t> bytes(0x400000);
    const ssize_t length = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(static_cast<size_t>(std::max<ssize_t>(length, 0)));
    return bytes;
}

const char* const kDumpFiles[] = {"dumpKRS_Mirror.krs", "dumpKRS_SMBR.krs", "dumpKRS_DS.krs"};

// No ".part" file is left in the folder.
void ExpectNoPartFiles(const e2e::Sandbox& box) {
    for (const auto& entry : fs::directory_iterator(box.Dir()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

// Older, longer dump files that others could read are replaced by new owner-only files, so no old
// tail survives behind a shorter dump and no key material stays readable; the log, readable by
// others too, is set aside for a fresh one. Someone who opened any of them before the run reads
// through that descriptor exactly the earlier bytes and none of the new.
TEST(DumpTest, OlderFilesAreReplacedAndNoDescriptorOpenedBeforeSeesANewByte) {
    const Extent mirror{0x10, 0x3FF};
    const Extent smbr{0x20, 0};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, smbr);
    box.WriteDrive(layout);
    std::vector<int> readers;
    for (const char* name : kDumpFiles) readers.push_back(EarlierFileOpenForReading(box.Dir() / name, 0x200000, 0xEE));
    const int logReader = EarlierFileOpenForReading(box.Dir() / "CheckKRS.log", 0x100, 'L');

    // At level 8 the log holds both directories in hex.
    e2e::RunResult run = box.Run({"-vvv", "--dumpKRS"});

    EXPECT_EQ(run.OutLines(), kSuccessOut);
    ExpectDumpFile(box, "dumpKRS_Mirror.krs", ExtentBytes(layout.disk, mirror));
    ExpectDumpFile(box, "dumpKRS_SMBR.krs", {});
    ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_TRUE(ReadThrough(readers[i]) == std::vector<uint8_t>(0x200000, 0xEE)) << kDumpFiles[i];
        ::close(readers[i]);
    }
    const std::vector<uint8_t> earlierLog(0x100, 'L');
    EXPECT_TRUE(ReadThrough(logReader) == earlierLog);
    ::close(logReader);
    EXPECT_TRUE(box.ReadFile("CheckKRS.log.1") == earlierLog);
    const std::vector<e2e::LogLine> log = box.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].level, 4);
    EXPECT_EQ(log[0].message, "CheckKRS.log could be read or written by others: its earlier lines are kept in "
                              "CheckKRS.log.1, and this log starts afresh, readable by its owner only.");
    EXPECT_EQ(Permissions(box.Dir() / "CheckKRS.log"), 0600u);
    ExpectNoPartFiles(box);
}

// The test build of CheckKRS that fails or stops on request (tests/fault_injection/).
e2e::RunResult RunWithFault(const e2e::Sandbox& box, const std::vector<std::string>& args, const std::string& fault,
                            const std::string& file) {
    return box.RunProgram(CHECKKRS_FAULTS_BIN, args, {{fault, file}});
}

struct FlushFailureCase {
    const char* label;
    const char* fault;  // the variable of tests/fault_injection/
    const char* file;
};

void PrintTo(const FlushFailureCase& c, std::ostream* os) { *os << c.label; }

class DumpFlushFailureTest : public ::testing::TestWithParam<FlushFailureCase> {};

// A file whose flush or close fails does not count as written: the dump fails with 0xF006 and no
// collect line. Its bytes are in place all the same (the name holds this run's dump, not an older
// one), and the other files are made.
TEST_P(DumpFlushFailureTest, FailsTheDumpWithoutACollectLine) {
    const FlushFailureCase& c = GetParam();
    const Extent mirror{0x10, 0x100200};
    const Extent smbr{0x20, 0x600};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, smbr);
    box.WriteDrive(layout);

    const e2e::RunResult run = RunWithFault(box, {"--dumpKRS"}, c.fault, c.file);

    EXPECT_EQ(run.OutLines(), std::vector<std::string>{"Exit error status: 0xF006"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(box.LogMessages(2), std::vector<std::string>{"TsFile::Close(" + std::string(c.file) +
                                                           ") failed with status 0xf006 (Input/output error)."});
    ExpectDumpFile(box, "dumpKRS_Mirror.krs", ExtentBytes(layout.disk, mirror));
    ExpectDumpFile(box, "dumpKRS_SMBR.krs", ExtentBytes(layout.smbr, smbr));
    ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));
    ExpectNoPartFiles(box);
}

INSTANTIATE_TEST_SUITE_P(Files, DumpFlushFailureTest,
                         ::testing::Values(FlushFailureCase{"MirrorFsync", "FAULT_FSYNC", "dumpKRS_Mirror.krs"},
                                           FlushFailureCase{"SmbrClose", "FAULT_CLOSE", "dumpKRS_SMBR.krs"},
                                           FlushFailureCase{"DataStoreFsync", "FAULT_FSYNC", "dumpKRS_DS.krs"},
                                           FlushFailureCase{"DataStoreClose", "FAULT_CLOSE", "dumpKRS_DS.krs"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A dump killed after it wrote the SMBR file whole, before that file took its name: the earlier
// SMBR and DataStore files stay whole under their names (the mirror file, finished, is the new
// one). The next dump clears the file left behind and makes all three.
TEST(DumpTest, AKilledDumpLeavesTheEarlierFilesWholeAndTheNextDumpClearsWhatItLeft) {
    const Extent mirror{0x10, 0x100200};
    const Extent smbr{0x20, 0x100000};
    e2e::Sandbox box;
    DriveSpec layout = DumpDrive(mirror, smbr);
    box.WriteDrive(layout);
    for (const char* name : kDumpFiles) ::close(EarlierFileOpenForReading(box.Dir() / name, 0x1000, 0xEE));
    const std::vector<uint8_t> earlier(0x1000, 0xEE);

    const e2e::RunResult killed = RunWithFault(box, {"--dumpKRS"}, "FAULT_KILL_AT_FSYNC", "dumpKRS_SMBR.krs");

    ASSERT_EQ(killed.exitCode, 128 + SIGKILL);
    EXPECT_EQ(killed.out, "");
    ExpectDumpFile(box, "dumpKRS_Mirror.krs", ExtentBytes(layout.disk, mirror));
    EXPECT_TRUE(box.ReadFile("dumpKRS_SMBR.krs") == earlier);
    EXPECT_TRUE(box.ReadFile("dumpKRS_DS.krs") == earlier);
    EXPECT_TRUE(box.ReadFile("dumpKRS_SMBR.krs.part") == ExtentBytes(layout.smbr, smbr));

    const e2e::RunResult next = box.Run({"--dumpKRS"});

    EXPECT_EQ(next.OutLines(), kSuccessOut);
    ExpectDumpFile(box, "dumpKRS_Mirror.krs", ExtentBytes(layout.disk, mirror));
    ExpectDumpFile(box, "dumpKRS_SMBR.krs", ExtentBytes(layout.smbr, smbr));
    ExpectDumpFile(box, "dumpKRS_DS.krs", DataStoreBytes(layout));
    ExpectNoPartFiles(box);
}

}  // namespace
