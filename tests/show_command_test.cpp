// krsdrive show over several folders, over hostile names, and over a large directory: each folder
// in the order given, an unreadable one said and the others still shown; nothing a directory or
// folder name holds reaches the terminal as a control; time and memory that grow with the rows.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

namespace fs = std::filesystem;
using krsdrive::EntrySpec;

constexpr uint64_t kSector = 512;

// Printable ASCII and line ends only: nothing a terminal acts on.
bool TerminalSafe(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c != '\n' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

// No C0 control but the line end, no DEL.
bool FreeOfC0Controls(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c != '\n' && (byte < 0x20 || byte == 0x7F)) return false;
    }
    return true;
}

// A drive whose two copies each hold the given names, all alike, after the directory's own entries.
krsdrive::DriveSpec DriveWithNames(const std::vector<std::string>& names) {
    krsdrive::DriveSpec drive;
    drive.config = {{"mirrorDirSector", 2}, {"smbrDirSector", 2}};
    const auto length = static_cast<uint32_t>((names.size() + 2) * 32);
    for (krsdrive::KrsImage* image : {&drive.disk, &drive.smbr}) {
        image->PutEntry(2, 0, {0x80, "KRS     DIR", 2, length, {}});
        image->PutEntry(2, 1, {0x80, "KRS     IMG", 0, 64 * kSector, {}});
        for (uint32_t i = 0; i < names.size(); ++i) image->PutEntry(2, i + 2, {0x80, names[i], 20, 0x10, {}});
    }
    return drive;
}

TEST(ShowCommandTest, SeveralFoldersInTheOrderGivenAnUnreadableOneAmongThem) {
    e2e::Sandbox box;
    krsdrive::WriteDrive(box.Dir() / "first", DriveWithNames({"USER0001DBK"}));
    krsdrive::WriteDrive(box.Dir() / "third", DriveWithNames({"USER0001DBK", "USER0002DBK"}));

    // JSON Lines: one document per folder, the unreadable one as an error record.
    e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"show", "--json", "first", "absent", "third"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = run.OutLines();
    ASSERT_EQ(lines.size(), 3u) << run.out;
    const nlohmann::json first = nlohmann::json::parse(lines[0]);
    const nlohmann::json absent = nlohmann::json::parse(lines[1]);
    const nlohmann::json third = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(first["drive"], "first");
    EXPECT_EQ(first["rows"].size(), 3u);
    EXPECT_EQ(absent, (nlohmann::json{{"version", 1}, {"drive", "absent"}, {"error", "absent: folder not found"}}));
    EXPECT_EQ(third["drive"], "third");
    EXPECT_EQ(third["rows"].size(), 4u);
    EXPECT_EQ(third["version"], 1);

    // Tables: a heading above each folder shown, the failure on standard error.
    run = box.RunProgram(KRSDRIVE_BIN, {"show", "first", "absent", "third"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "krsdrive: absent: folder not found\n");
    std::vector<std::string> headings;
    for (const std::string& line : run.OutLines()) {
        if (line.rfind("==>", 0) == 0) headings.push_back(line);
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"==> first <==", "==> third <=="}));

    // All readable: exit 0. One folder: no heading, as before.
    EXPECT_EQ(box.RunProgram(KRSDRIVE_BIN, {"show", "--json", "first", "third"}).exitCode, 0);
    run = box.RunProgram(KRSDRIVE_BIN, {"show", "first"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.find("==>"), std::string::npos);
}

// Directory names are whatever bytes a disk holds: escape sequences, C1 controls, bytes that are
// no UTF-8. The table shows them as dots, the JSON as exact hex beside the same printable form.
TEST(ShowCommandTest, HostileEntryNamesReachNoTerminal) {
    struct Case {
        const char* what;
        std::string name;  // 11 bytes
        std::string printable;
        std::string hex;
    };
    const std::vector<Case> cases = {
        {"ESC sequence", std::string("\x1b[2J\x1b]0;DBK"), ".[2J.]0;DBK", "1b5b324a1b5d303b44424b"},
        {"C0 controls", std::string("\r\n\a\b\t\x7f" "01DBK", 11), "......01DBK", "0d0a0708097f303144424b"},
        {"C1 CSI, raw and as UTF-8", std::string("\x9b" "31m\xc2\x9b" "0mDBK"), ".31m..0mDBK", "9b33316dc29b306d44424b"},
        {"not UTF-8", std::string("\xff\xfe\xc3(\xed\xa0\x80" "0DBK"), "...(...0DBK", "fffec328eda0803044424b"},
        // Printable, yet JSON's own quote and escape.
        {"quote and backslash", std::string("A\"B\\C\"\\\\DBK"), "A\"B\\C\"\\\\DBK", "4122425c43225c5c44424b"},
        {"NUL bytes", std::string("AB\0\0\0\0\0\0DBK", 11), "AB......DBK", "414200000000000044424b"},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) names.push_back(c.name);
    e2e::Sandbox box;
    box.WriteDrive(DriveWithNames(names));

    const e2e::RunResult table = box.RunProgram(KRSDRIVE_BIN, {"show", "drive"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_TRUE(TerminalSafe(table.out)) << table.out;
    const e2e::RunResult json = box.RunProgram(KRSDRIVE_BIN, {"show", "drive", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_TRUE(TerminalSafe(json.out));
    // The parser refuses text that is not UTF-8.
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_EQ(cases[i].name.size(), 11u);
        EXPECT_NE(table.out.find(cases[i].printable + "  80 80"), std::string::npos);
        const nlohmann::json& row = doc["rows"][i + 2];
        EXPECT_EQ(row["name"], cases[i].printable);
        EXPECT_EQ(row["nameHex"], cases[i].hex);
    }
}

// Folder names and the reasons a drive is refused quote the user's bytes: escaped on standard
// error, and in the JSON (valid UTF-8 whatever they hold) as JSON escapes.
TEST(ShowCommandTest, HostileFolderNamesAndReasonsAreEscaped) {
    e2e::Sandbox box;
    const std::string hostile = std::string("x\x1b[31m\r\xff");
    // A drive.json whose broken text the refusal quotes.
    krsdrive::DriveSpec drive = DriveWithNames({"USER0001DBK"});
    krsdrive::WriteDrive(box.Dir() / "broken", drive);
    {
        std::FILE* config = std::fopen((box.Dir() / "broken" / "drive.json").c_str(), "wb");
        ASSERT_NE(config, nullptr);
        std::fputs("{\"mirrorDirSector\": \x1b[2J\x07\xff", config);
        std::fclose(config);
    }
    krsdrive::WriteDrive(box.Dir() / hostile, drive);

    e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"show", hostile, "broken", hostile + "absent"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(FreeOfC0Controls(run.out)) << run.out;
    EXPECT_TRUE(FreeOfC0Controls(run.err)) << run.err;
    EXPECT_NE(run.out.find("==> x\\x1b[31m\\r"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("krsdrive: broken/drive.json"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("krsdrive: x\\x1b[31m\\r"), std::string::npos) << run.err;

    run = box.RunProgram(KRSDRIVE_BIN, {"show", "--json", hostile, "broken", hostile + "absent"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(TerminalSafe(run.out)) << run.out;
    const std::vector<std::string> lines = run.OutLines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string shown = "x\x1b[31m\r\xef\xbf\xbd";  // the byte that is no UTF-8 as U+FFFD
    EXPECT_EQ(nlohmann::json::parse(lines[0])["drive"], shown);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["drive"], "broken");
    EXPECT_TRUE(nlohmann::json::parse(lines[1]).contains("error"));
    EXPECT_EQ(nlohmann::json::parse(lines[2])["drive"], shown + "absent");
}

// Both directories of 65,536 entries each, a tenth of them differing: show pairs them through the
// same first-of-name index as the check, so it takes about the check's time, and writes its rows
// one by one, so the JSON document costs no more memory than the table.
TEST(ShowCommandTest, LargeDirectoryTakesAboutTheChecksTimeAndNoMoreMemoryAsJson) {
    constexpr uint32_t kEntries = 65536;
    constexpr uint64_t kDirSector = 2;
    const uint64_t dirLength = uint64_t{kEntries + 2} * 32;
    const uint64_t keySector = kDirSector + (dirLength + kSector - 1) / kSector;
    const uint64_t imageBytes = (keySector + 2) * kSector;
    krsdrive::DriveSpec drive;
    drive.config = {{"mirrorDirSector", kDirSector}, {"smbrDirSector", kDirSector}};
    drive.disk = krsdrive::KrsImage(imageBytes);
    drive.smbr = krsdrive::KrsImage(imageBytes);
    for (krsdrive::KrsImage* image : {&drive.disk, &drive.smbr}) {
        const bool smbr = image == &drive.smbr;
        image->PutEntry(kDirSector, 0, {0x80, "KRS     DIR", kDirSector, static_cast<uint32_t>(dirLength), {}});
        image->PutEntry(kDirSector, 1, {0x80, "KRS     IMG", 0, static_cast<uint32_t>(imageBytes), {}});
        for (uint32_t i = 0; i < kEntries; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "K%07uDBK", i);
            // Every key file in the same sector: the reads cost what distinct ones would.
            const uint32_t size = smbr && i % 10 == 0 ? 0x30 : 0x40;
            image->PutEntry(kDirSector, i + 2, {0x84, name, keySector + (smbr && i % 20 == 5 ? 1 : 0), size, {}});
        }
        image->PutSectorData(keySector, std::vector<uint8_t>(kSector, 0x5A));
    }
    e2e::Sandbox box;
    box.WriteDrive(drive);

    auto timed = [&](const std::string& program, const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        const e2e::RunResult run = box.RunProgram(program, args);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return std::make_pair(took.count(), run);
    };
    auto peakKiB = [] {
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        return usage.ru_maxrss;
    };

    const double check = timed(CHECKKRS_BIN, {}).first;
    const auto [table, tableRun] = timed(KRSDRIVE_BIN, {"show", "drive"});
    const long tablePeak = peakKiB();
    const auto [json, jsonRun] = timed(KRSDRIVE_BIN, {"show", "drive", "--json"});
    const long jsonPeak = peakKiB();  // the largest child so far: the JSON run's, if it is larger

    // A generous factor: what is caught is growth with the square of the entries, or a
    // per-entry cost many times the check's.
    std::printf("check %.2f s, show %.2f s, show --json %.2f s; peak %ld KiB, as JSON %ld KiB\n", check, table, json,
                tablePeak, jsonPeak);
    EXPECT_LT(table, 4 * check + 0.5) << "check " << check << " s";
    EXPECT_LT(json, 4 * check + 0.5) << "check " << check << " s";
    EXPECT_LT(jsonPeak, tablePeak * 3 / 2) << "table " << tablePeak << " KiB, JSON " << jsonPeak << " KiB";

    // Every tenth entry's size differs (6,554), every twentieth from the fifth its data (3,277).
    EXPECT_NE(tableRun.out.find("\n65536 entries the check compares: 55705 same, 6554 directory differs, 3277 data "
                                "differ\n2 other rows: 2 same\n"),
              std::string::npos);
    const nlohmann::json doc = nlohmann::json::parse(jsonRun.out);
    EXPECT_EQ(doc["rows"].size(), kEntries + 2);
    EXPECT_EQ(doc["compared"]["same"], 55705);
}

}  // namespace
