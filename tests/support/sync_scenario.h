// The harness of the check-and-sync scenarios: a drive built from two lists of directory entries,
// the console, log and trace lines a run must show, and a run read back to compare with them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/pattern.h"
#include "platform/format_text.h"
#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace syncscenario {

using krsdrive::EntrySpec;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint64_t kSector = 512;
constexpr uint64_t kImageSectors = 64;
// The two directories sit at different sectors: secStart is never compared between the copies.
constexpr uint64_t kMirrorDirSector = 4;
constexpr uint64_t kSmbrDirSector = 2;
constexpr uint16_t kDiskId = 0x0;  // addresses disk.img (the mirror)
constexpr uint16_t kSedId = 0xC0;  // addresses smbr.img (the SMBR copy)

inline Lines Cat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---- the drive: a pair of directories built from lists of entries ----

enum class Side { Mirror, Smbr };

inline uint64_t DirSector(Side side) { return side == Side::Mirror ? kMirrorDirSector : kSmbrDirSector; }

// One directory entry and the data its sectors hold in its own image (none when empty).
struct Item {
    EntrySpec entry;
    Bytes data;
};

struct Pair {
    std::vector<Item> mirror;  // entry 0 first
    std::vector<Item> smbr;
};

inline Item Plain(const EntrySpec& entry) { return {entry, {}}; }
inline Item Kf(const EntrySpec& entry, Bytes data) { return {entry, std::move(data)}; }

inline EntrySpec Head(Side side, uint32_t length) { return {0x80, "KRS     DIR", DirSector(side), length, {}}; }
inline EntrySpec Whole(Side side) {
    return {0x80, "KRS     IMG", DirSector(side), static_cast<uint32_t>(kImageSectors * kSector), {}};
}

// A directory whose entry 0 says it holds exactly its entries: entry 0, entry 1 (the whole copy),
// then items.
inline std::vector<Item> Directory(Side side, std::vector<Item> items) {
    std::vector<Item> dir{Plain(Head(side, static_cast<uint32_t>(32 * (items.size() + 2)))), Plain(Whole(side))};
    dir.insert(dir.end(), items.begin(), items.end());
    return dir;
}

// The same with entry 0 given in full.
inline std::vector<Item> DirectoryWithHead(Side side, const EntrySpec& head, std::vector<Item> items) {
    std::vector<Item> dir{Plain(head), Plain(Whole(side))};
    dir.insert(dir.end(), items.begin(), items.end());
    return dir;
}

inline krsdrive::KrsImage BuildImage(Side side, const std::vector<Item>& dir) {
    krsdrive::KrsImage image(kImageSectors * kSector);
    for (uint32_t i = 0; i < dir.size(); ++i) {
        image.PutEntry(DirSector(side), i, dir[i].entry);
        if (!dir[i].data.empty()) image.PutSectorData(dir[i].entry.secStart, dir[i].data);
    }
    return image;
}

inline krsdrive::DriveSpec BuildDrive(const Pair& pair, const std::vector<nlohmann::json>& faults,
                               const nlohmann::json& settings) {
    krsdrive::DriveSpec built;
    built.config = nlohmann::json{
        {"mirrorDirSector", kMirrorDirSector}, {"smbrDirSector", kSmbrDirSector}, {"trace", true}, {"faults", faults}};
    built.config.update(settings);
    built.disk = BuildImage(Side::Mirror, pair.mirror);
    built.smbr = BuildImage(Side::Smbr, pair.smbr);
    return built;
}

inline nlohmann::json Fault(const char* op, uint32_t status, std::optional<int> call = std::nullopt,
                     std::optional<int> disk = std::nullopt) {
    nlohmann::json fault{{"op", op}, {"status", status}};
    if (call) fault["call"] = *call;
    if (disk) fault["disk"] = *disk;
    return fault;
}

inline nlohmann::json NullDirectory(int call) { return {{"op", "ReadKRDir"}, {"call", call}, {"null", true}}; }

using e2e::Pattern;

inline Bytes Flip(Bytes bytes, std::initializer_list<size_t> at) {
    for (size_t i : at) bytes[i] ^= 0xFF;
    return bytes;
}

inline Bytes Prefix(const Bytes& bytes, size_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

inline EntrySpec With(EntrySpec entry, uint8_t flags, uint32_t size) {
    entry.flags = flags;
    entry.size = size;
    return entry;
}

// ---- what a run must show ----

const std::string kMatch = "KRS matches, sync is not needed!";
const std::string kSlotsMatch = "AutoBoot Slots match!";
const std::string kSlotsAlert = "Alert - AutoBoot Slots do not match!";
const std::string kNoError = "Exit with no error!";
inline std::string Alert(int ret) { return FormatText("Alert - KRS mis-match has been found, ret = %d", ret); }
inline std::string SyncedToSmbr(uint32_t status) {
    return FormatText("KRS has been synced from mirror to SMBR, status 0x%x", status);
}
inline std::string SyncedToMirror(uint32_t status) {
    return FormatText("KRS has been synced from SMBR to mirror, status 0x%x", status);
}
inline std::string ExitError(uint32_t status) { return FormatText("Exit error status: 0x%X", status); }

// Console dump of one entry, its memory addresses masked (they change from run to run).
inline Lines ConsoleDump(const EntrySpec& entry) {
    const auto bytes = krsdrive::EncodeEntry(entry);
    Lines lines{"Dumping address 0x########, len=32=0x20 "};
    for (size_t line = 0; line < 2; ++line) {
        std::string hex, text;
        for (size_t i = 16 * line; i < 16 * line + 16; ++i) {
            hex += FormatText("%02X ", bytes[i]);
            text += (bytes[i] >= 0x20 && bytes[i] <= 0x7D) ? static_cast<char>(bytes[i]) : '.';
        }
        lines.push_back(std::string(31, ' ') + "######## " + hex + " " + text);
    }
    return lines;
}

inline Lines DirMismatch(const EntrySpec& mirror, const EntrySpec& smbr) {
    return Cat({{"mis-match in DIR:"}, ConsoleDump(mirror), ConsoleDump(smbr)});
}
inline Lines DataMismatch(const EntrySpec& mirror, const EntrySpec& smbr) {
    return Cat({{"mis-match in DATA:"}, ConsoleDump(mirror), ConsoleDump(smbr)});
}

// A log hex dump, as the runner folds its lines back into bytes.
inline std::string Dump(const Bytes& bytes) {
    std::string text = FormatText("dump[%zu]:", bytes.size());
    for (uint8_t b : bytes) text += FormatText("%02X", b);
    return text;
}
inline std::string Dump(const EntrySpec& entry) {
    const auto bytes = krsdrive::EncodeEntry(entry);
    return Dump(Bytes(bytes.begin(), bytes.end()));
}

inline Lines DirLog(const EntrySpec& mirror, const EntrySpec& smbr) {
    return {"Mis-match found in DIR:", Dump(mirror), Dump(smbr)};
}
inline Lines DataLog(uint32_t mirrorSize, const Bytes& mirrorDump, uint32_t smbrSize, const Bytes& smbrDump) {
    return {"Mis-match found in DATA:", FormatText("KF from KRS-mirror: 0x%x bytes", mirrorSize), Dump(mirrorDump),
            FormatText("KF from KRS-SMBR: 0x%x bytes", smbrSize), Dump(smbrDump)};
}
inline Lines MissingLog(const EntrySpec& mirror) { return {"Fail to find entry in KRS in SMBR:", Dump(mirror)}; }

// One sync write as the trace and the level-5 log show it.
struct Write {
    bool keyFile;
    uint16_t disk;
    uint64_t sector;
    uint32_t count;
    uint32_t result = 0;
};
inline Write DirWrite(uint16_t disk, uint64_t sector, uint32_t count, uint32_t result = 0) {
    return {false, disk, sector, count, result};
}
inline Write KfWrite(uint16_t disk, uint64_t sector, uint32_t count, uint32_t result = 0) {
    return {true, disk, sector, count, result};
}
inline std::string TraceOf(const Write& w) {
    return FormatText("SectorWrite disk=0x%x sector=0x%llx count=0x%x -> 0x%x", w.disk,
                  static_cast<unsigned long long>(w.sector), w.count, w.result);
}
inline std::string LogOf(const Write& w) {
    return FormatText("%s(%s:%x, secStart:0x%llx secCount:0x%x) status 0x%x", w.keyFile ? "SectorWrite_KF" : "SectorWrite",
                  w.disk == kSedId ? "bootSedId" : "bootDiskId", w.disk, static_cast<unsigned long long>(w.sector),
                  w.count, w.result);
}
inline std::string Read(uint16_t disk, uint64_t sector, uint32_t count, uint32_t result = 0) {
    return FormatText("SectorRead disk=0x%x sector=0x%llx count=0x%x -> 0x%x", disk,
                  static_cast<unsigned long long>(sector), count, result);
}

// The target's first entry of this name takes these flags and size.
struct Edit {
    Side side;
    std::string name;
    uint8_t flags;
    uint32_t size;
};
// count sectors of key-file data from one image to the other.
struct DataCopy {
    Side to;
    uint64_t from;
    uint64_t toSector;
    uint32_t count;
};

struct Scenario {
    std::string name{};
    Pair drive{};
    Lines args{};
    std::vector<nlohmann::json> faults{};
    Lines out{};                     // standard output, the exit report included
    Lines log8{};                    // level 8 after the two directory logs (only under -vvv)
    Lines log2{};                    // every level-2 message
    std::vector<Write> writes{};     // every SectorWrite, in order
    std::optional<Lines> reads{};    // every SectorRead, when the row is about them
    std::vector<Edit> edits{};       // directory changes on disk; nothing else may change
    std::vector<DataCopy> copies{};  // key-file sectors written
};

inline void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// ---- reading a run back ----

inline bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Masks console dump addresses after checking them: the header gives the low 32 bits of the first
// line's address, and the second line follows 16 bytes on.
inline Lines MaskConsole(const Lines& lines) {
    Lines masked;
    uint64_t header = 0;
    uint64_t previous = 0;
    bool afterHeader = false;  // the next dump line is a dump's first
    const std::string lead(31, ' ');
    for (const std::string& line : lines) {
        if (line.rfind("Dumping address 0x", 0) == 0 && line.size() > 26) {
            header = std::strtoull(line.substr(18, 8).c_str(), nullptr, 16);
            afterHeader = true;
            masked.push_back("Dumping address 0x########" + line.substr(26));
            continue;
        }
        if (line.rfind(lead, 0) == 0 && line.size() > 32 && IsHex(line[31])) {
            const size_t end = line.find(' ', 31);
            const uint64_t address = std::strtoull(line.substr(31, end - 31).c_str(), nullptr, 16);
            if (afterHeader) {
                EXPECT_EQ(address & 0xFFFFFFFFu, header) << line;
            } else {
                EXPECT_EQ(address, previous + 16) << line;
            }
            afterHeader = false;
            previous = address;
            masked.push_back(lead + "########" + line.substr(end));
            continue;
        }
        masked.push_back(line);
    }
    return masked;
}

// Level-8 messages, each hex dump folded into one Dump() line (a dump restarts at offset 0).
inline Lines FoldedLog(const std::vector<e2e::LogLine>& log, int level) {
    Lines folded;
    Bytes dump;
    bool inDump = false;
    auto flush = [&] {
        if (inDump) folded.push_back(Dump(dump));
        dump.clear();
        inDump = false;
    };
    for (const e2e::LogLine& line : log) {
        if (line.level != level) continue;
        const std::string& m = line.message;
        const bool hexLine =
            m.size() >= 10 + 48 && std::all_of(m.begin(), m.begin() + 8, IsHex) && m.compare(8, 2, "  ") == 0;
        if (!hexLine) {
            flush();
            folded.push_back(m);
            continue;
        }
        if (std::strtoull(m.substr(0, 8).c_str(), nullptr, 16) == 0) flush();
        inDump = true;
        for (size_t slot = 0; slot < 16; ++slot) {
            const std::string pair = m.substr(10 + 3 * slot, 2);
            if (pair == "  ") break;
            dump.push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
        }
    }
    flush();
    return folded;
}

inline Lines StartingWith(const Lines& lines, const std::string& prefix) {
    Lines found;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

inline bool Has(const Lines& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The two directory logs every walk starts with: the length, and the directory's bytes over the
// length or 512, whichever is more.
inline Lines DirectoryLogs(const krsdrive::DriveSpec& built, const Pair& pair) {
    Lines logs;
    auto add = [&](const char* label, const Bytes& image, Side side, uint32_t length) {
        const size_t from = DirSector(side) * kSector;
        const size_t bytes = std::max<size_t>(length, 512);
        logs.push_back(FormatText("%s(DIR): 0x%x bytes", label, length));
        logs.push_back(Dump(Bytes(image.begin() + from, image.begin() + from + bytes)));
    };
    add("KRS_mirror", built.disk.Bytes(), Side::Mirror, pair.mirror[0].entry.size);
    add("KRS_SMBR", built.smbr.Bytes(), Side::Smbr, pair.smbr[0].entry.size);
    return logs;
}

inline void ApplyEdit(krsdrive::DriveSpec& built, const Pair& pair, const Edit& edit) {
    const std::vector<Item>& dir = edit.side == Side::Mirror ? pair.mirror : pair.smbr;
    Bytes& image = edit.side == Side::Mirror ? built.disk.Bytes() : built.smbr.Bytes();
    std::string name = edit.name;
    name.resize(11, ' ');
    for (size_t i = 0; i < dir.size(); ++i) {
        std::string entryName = dir[i].entry.name;
        entryName.resize(11, ' ');
        if (entryName != name) continue;
        const size_t at = DirSector(edit.side) * kSector + 32 * i;
        image[at] = edit.flags;
        for (size_t b = 0; b < 4; ++b) image[at + 20 + b] = static_cast<uint8_t>(edit.size >> (8 * b));
        return;
    }
    ADD_FAILURE() << "no entry " << edit.name;
}

}  // namespace syncscenario
