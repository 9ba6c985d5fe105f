// krsdrive show: both directories of a drive side by side, with a verdict per name reached the
// way the check reaches it; as a table for people and as JSON for scripts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/pattern.h"
#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

using krsdrive::EntrySpec;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSector = 512;
constexpr uint64_t kMirrorDir = 2;
constexpr uint64_t kSmbrDir = 3;

using e2e::Pattern;

Bytes Flip(Bytes bytes, size_t at) {
    bytes[at] ^= 0xFF;
    return bytes;
}

// Every verdict once, the SMBR copy in another order, and entries past each walk's end that
// must not show: after the mirror's first free entry, and past the SMBR directory's length.
krsdrive::DriveSpec EveryVerdictDrive() {
    krsdrive::DriveSpec drive;
    drive.config = {{"mirrorDirSector", kMirrorDir}, {"smbrDirSector", kSmbrDir}};
    drive.disk = krsdrive::KrsImage(40 * kSector);
    drive.smbr = krsdrive::KrsImage(40 * kSector);

    const std::vector<EntrySpec> mirror = {
        {0x80, "KRS     DIR", kMirrorDir, 11 * 32, {}},
        {0x80, "KRS     IMG", 0, 40 * kSector, {}},
        {0x84, "ABOOT001DBK", 10, 600, {}},
        {0x80, "USER0001DBK", 12, 0x40, {}},
        {0x84, "USER0002DBK", 13, 0x100, {}},
        {0x80, "USER0003DBK", 14, 0x100, {}},
        {0x84, "USER0004DBK", 15, 0x200, {}},
        {0x80, "BOOTCFG DAT", 16, 0x10, {}},
        {0x80, "MIRRONLYDBK", 17, 0x20, {}},
        {0x00, "", 0, 0, {}},
        {0x80, "HIDDEN01DBK", 18, 0x20, {}},
    };
    for (uint32_t i = 0; i < mirror.size(); ++i) drive.disk.PutEntry(kMirrorDir, i, mirror[i]);
    const Bytes aboot = Pattern(600, 0x11);
    drive.disk.PutSectorData(10, aboot);
    drive.disk.PutSectorData(13, Pattern(0x100, 0x22));
    drive.disk.PutSectorData(14, Pattern(0x100, 0x33));

    const std::vector<EntrySpec> smbr = {
        {0x80, "KRS     DIR", kSmbrDir, 11 * 32, {}},
        {0x80, "KRS     IMG", 0, 40 * kSector, {}},
        {0x84, "USER0002DBK", 23, 0x100, {}},
        {0x84, "ABOOT001DBK", 20, 600, {}},
        {0x80, "USER0001DBK", 22, 0x60, {}},
        {0x84, "USER0003DBK", 24, 0x100, {}},
        {0x84, "USER0004DBK", 0x1000, 0x200, {}},
        {0x80, "BOOTCFG DAT", 26, 0x20, {}},
        {0x80, "SMBRONLYDBK", 27, 0x20, {}},
        {0x80, "USER0001DBK", 28, 0x40, {}},
        {0x80, "NOTES   TXT", 29, 0x30, {}},
        {0x80, "PASTLENGDBK", 30, 0x20, {}},
    };
    for (uint32_t i = 0; i < smbr.size(); ++i) drive.smbr.PutEntry(kSmbrDir, i, smbr[i]);
    // Only the first size bytes count: the rest of the last sector may differ.
    Bytes abootSector = aboot;
    abootSector.resize(2 * kSector, 0xEE);
    drive.smbr.PutSectorData(20, abootSector);
    drive.smbr.PutSectorData(23, Flip(Pattern(0x100, 0x22), 0xFF));
    drive.smbr.PutSectorData(24, Flip(Pattern(0x100, 0x33), 0));
    return drive;
}

TEST(DriveComparisonTest, TableShowsEveryVerdictAlignedWithASummary) {
    e2e::Sandbox box;
    box.WriteDrive(EveryVerdictDrive());
    const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"show", "drive"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> expected = {
        "mirror: directory at sector 0x2 of disk.img, 0x160 bytes",
        "SMBR:   directory at sector 0x3 of smbr.img, 0x160 bytes",
        "Sectors and sizes in hex. A verdict in brackets: not a DBK entry; the check skips it.",
        "",
        "                           mirror        SMBR",
        "M   S  name         flags  sector  size  sector  size  verdict",
        "0   0  KRS     DIR  80 80       2   160       3   160  (same)",
        "1   1  KRS     IMG  80 80       0  5000       0  5000  (same)",
        "2   3  ABOOT001DBK  84 84       a   258      14   258  same",
        "3   4  USER0001DBK  80 80       c    40      16    60  directory differs",
        "4   2  USER0002DBK  84 84       d   100      17   100  data differ",
        "5   5  USER0003DBK  80 84       e   100      18   100  directory+data differ",
        "6   6  USER0004DBK  84 84       f   200    1000   200  data unreadable",
        "7   7  BOOTCFG DAT  80 80      10    10      1a    20  (directory differs)",
        "8   -  MIRRONLYDBK  80 --      11    20       -     -  only in mirror",
        "-   8  SMBRONLYDBK  -- 80       -     -      1b    20  only in SMBR",
        "-   9  USER0001DBK  -- 80       -     -      1c    40  SMBR duplicate",
        "-  10  NOTES   TXT  -- 80       -     -      1d    30  (only in SMBR)",
        "",
        "6 entries the check compares: 1 same, 1 directory differs, 1 data differ, 1 directory+data differ, "
        "1 data unreadable, 1 only in mirror",
        "6 other rows: 2 same, 1 directory differs, 2 only in SMBR, 1 SMBR duplicate",
    };
    EXPECT_EQ(run.OutLines(), expected);
}

TEST(DriveComparisonTest, JsonHoldsTheSameRows) {
    e2e::Sandbox box;
    box.WriteDrive(EveryVerdictDrive());
    const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"show", "drive", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // One document on one line.
    ASSERT_EQ(run.OutLines().size(), 1u);
    const nlohmann::json doc = nlohmann::json::parse(run.out);

    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["drive"], "drive");
    EXPECT_EQ(doc["mirror"], (nlohmann::json{{"image", "disk.img"}, {"dirSector", 2}, {"dirLength", 0x160}}));
    EXPECT_EQ(doc["smbr"], (nlohmann::json{{"image", "smbr.img"}, {"dirSector", 3}, {"dirLength", 0x160}}));
    std::vector<std::string> names, verdicts;
    for (const auto& row : doc["rows"]) {
        names.push_back(row["name"]);
        verdicts.push_back(row["verdict"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"KRS     DIR", "KRS     IMG", "ABOOT001DBK", "USER0001DBK", "USER0002DBK",
                                               "USER0003DBK", "USER0004DBK", "BOOTCFG DAT", "MIRRONLYDBK", "SMBRONLYDBK",
                                               "USER0001DBK", "NOTES   TXT"}));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"same", "same", "same", "directory differs", "data differ",
                                                  "directory+data differ", "data unreadable", "directory differs",
                                                  "only in mirror", "only in SMBR", "SMBR duplicate", "only in SMBR"}));
    const nlohmann::json& userThree = doc["rows"][5];
    EXPECT_EQ(userThree, (nlohmann::json{{"name", "USER0003DBK"},
                                         {"nameHex", "555345523030303344424b"},
                                         {"dbk", true},
                                         {"compared", true},
                                         {"verdict", "directory+data differ"},
                                         {"mirror", {{"index", 5}, {"flags", 0x80}, {"secStart", 14}, {"size", 0x100}}},
                                         {"smbr", {{"index", 5}, {"flags", 0x84}, {"secStart", 24}, {"size", 0x100}}}}));
    EXPECT_TRUE(doc["rows"][8]["smbr"].is_null());
    EXPECT_FALSE(doc["rows"][7]["dbk"]);
    // A DBK entry only the SMBR copy has is never met by the check's walk.
    EXPECT_TRUE(doc["rows"][9]["dbk"]);
    EXPECT_FALSE(doc["rows"][9]["compared"]);

    // Every verdict, those of no row included: all rows, and the rows the check compares.
    EXPECT_EQ(doc["summary"], (nlohmann::json{{"same", 3},
                                              {"directory differs", 2},
                                              {"data differ", 1},
                                              {"directory+data differ", 1},
                                              {"data unreadable", 1},
                                              {"only in mirror", 1},
                                              {"only in SMBR", 2},
                                              {"SMBR duplicate", 1}}));
    EXPECT_EQ(doc["compared"], (nlohmann::json{{"same", 1},
                                               {"directory differs", 1},
                                               {"data differ", 1},
                                               {"directory+data differ", 1},
                                               {"data unreadable", 1},
                                               {"only in mirror", 1},
                                               {"only in SMBR", 0},
                                               {"SMBR duplicate", 0}}));
}

// Fields at the ends of the address space: a sector whose byte offset passes 2^64 would wrap to
// the image's first bytes, a size whose whole sectors pass 2^32 is one the check refuses to read.
// Each is judged or reported, never read from where the wrapped offset points.
TEST(DriveComparisonTest, FieldsPastTheAddressSpaceAreNeverRead) {
    constexpr uint64_t kWrapsToZero = uint64_t{1} << 55;  // times 512 is 2^64
    constexpr uint64_t kKeySector = 10;
    struct Case {
        const char* what;
        uint64_t mirrorKeySector, smbrKeySector;
        uint32_t size;
        uint64_t mirrorDirSector, smbrDirSector;
        uint64_t imageBytes;    // both images made this long (sparse), 0: as built
        std::string verdict;    // of USER0001DBK, or empty when the drive is refused
        std::string error;      // the JSON error record's reason
    };
    const uint64_t past4GiB = kKeySector * kSector + 0x100000000;
    const std::vector<Case> cases = {
        {"SMBR key file at sector 2^55", kKeySector, kWrapsToZero, 0x100, kMirrorDir, kSmbrDir, 0,
         "data unreadable", ""},
        {"mirror key file at sector 2^55", kWrapsToZero, kKeySector, 0x100, kMirrorDir, kSmbrDir, 0,
         "data unreadable", ""},
        // Both images hold the whole rounded-up size: only the size rule stops the read.
        {"key-file size 0xFFFFFE01", kKeySector, kKeySector, 0xFFFFFE01, kMirrorDir, kSmbrDir, past4GiB,
         "data unreadable", ""},
        {"mirror directory at sector 2^55", kKeySector, kKeySector, 0x100, kWrapsToZero, kSmbrDir, 0, "",
         "drive/disk.img: no directory at sector 0x80000000000000: the image is shorter"},
        {"SMBR directory at sector 2^55", kKeySector, kKeySector, 0x100, kMirrorDir, kWrapsToZero, 0, "",
         "drive/smbr.img: no directory at sector 0x80000000000000: the image is shorter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Sandbox box;
        krsdrive::DriveSpec drive;
        drive.config = {{"mirrorDirSector", c.mirrorDirSector}, {"smbrDirSector", c.smbrDirSector}};
        drive.disk = krsdrive::KrsImage(40 * kSector);
        drive.smbr = krsdrive::KrsImage(40 * kSector);
        // Directories where the wrapped offset would find them, at sector 0, as well as where they
        // are: a read through a wrapped offset finds something to compare.
        for (const uint64_t at : {uint64_t{0}, kMirrorDir, kSmbrDir}) {
            krsdrive::KrsImage& image = at == kSmbrDir ? drive.smbr : drive.disk;
            for (krsdrive::KrsImage* both : {&drive.disk, &drive.smbr}) {
                if (at != 0 && both != &image) continue;
                both->PutEntry(at, 0, {0x80, "KRS     DIR", at, 3 * 32, {}});
                both->PutEntry(at, 1, {0x80, "KRS     IMG", 0, 40 * kSector, {}});
                const bool smbr = both == &drive.smbr;
                both->PutEntry(at, 2, {uint8_t{0x84}, "USER0001DBK",
                                       smbr ? c.smbrKeySector : c.mirrorKeySector, c.size, {}});
            }
        }
        drive.disk.PutSectorData(kKeySector, Pattern(0x100, 0x22));
        drive.smbr.PutSectorData(kKeySector, Pattern(0x100, 0x44));
        box.WriteDrive(drive);
        if (c.imageBytes != 0) {
            std::filesystem::resize_file(box.DrivePath() / "disk.img", c.imageBytes);
            std::filesystem::resize_file(box.DrivePath() / "smbr.img", c.imageBytes);
        }

        const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"show", "drive", "--json"});
        const nlohmann::json doc = nlohmann::json::parse(run.out);
        if (!c.error.empty()) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(doc["error"], c.error);
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::string verdict;
        for (const auto& row : doc["rows"]) {
            if (row["name"] == "USER0001DBK") verdict = row["verdict"];
        }
        EXPECT_EQ(verdict, c.verdict);
    }
}

// What cannot be shown is said on stderr, with the file, and a non-zero exit code.
TEST(DriveComparisonTest, UnusableDrivesAreReported) {
    e2e::Sandbox box;
    auto show = [&](const std::string& folder) { return box.RunProgram(KRSDRIVE_BIN, {"show", folder}); };

    e2e::RunResult run = show("absent");
    EXPECT_EQ(run.exitCode, 1);
    // Refused as the drive refuses it.
    EXPECT_EQ(run.err, "krsdrive: absent: folder not found\n");

    krsdrive::DriveSpec drive = EveryVerdictDrive();
    drive.config = {{"mirrorDirSector", 2}, {"smbrDirSector", 39}};
    drive.smbr.PutEntry(39, 0, {0x80, "KRS     DIR", 39, 0x400, {}});  // two sectors from the last one
    box.WriteDrive(drive);
    run = show("drive");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "krsdrive: drive/smbr.img: the directory at sector 0x27 runs past the end of the image\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
