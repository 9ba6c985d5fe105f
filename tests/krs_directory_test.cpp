/*
 * Checks the KrsEntry view over 32-byte directory entries and the directory routines built on it.
 * The entry tests pin the byte layout: flags at 0, name at 1 to 11, a 64-bit start at 12 and a
 * 32-bit size at 20, all little-endian and readable at odd addresses. They also pin which flag
 * values count, how names compare and how sizes round up to sectors. The directory tests build
 * zero-filled buffers with MakeDirectory, where entry 0's size is the directory length. They check
 * that walking a buffer and walking through an entry reader visit the same entries, that search
 * returns the first match, and that both hand out entries in place so changes reach the buffer.
 */
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krs/krs_directory.h"
#include "krs/krs_entry.h"

namespace {

// One entry to write. name is copied as exactly 11 bytes, so it must be at least that long, and
// size is ignored for entry 0.
struct EntryBytes {
    uint8_t flags;
    std::string name;  // 11 bytes
    uint32_t size = 0;
};

// A directory buffer of whole sectors; entry 0's size is set to length.
std::vector<uint8_t> MakeDirectory(const std::vector<EntryBytes>& entries, uint32_t length) {
    // 1024 zero bytes: every slot past the given entries has flags 0, which is not in use and so
    // ends any walk.
    std::vector<uint8_t> dir(1024, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* at = dir.data() + kKrsEntrySize * i;
        at[0] = entries[i].flags;
        std::memcpy(at + 1, entries[i].name.data(), 11);
        KrsEntry(at).SetSize(entries[i].size);
    }
    // Written after the loop, so it replaces entries[0].size; the walk test accordingly expects
    // c.length from entry 0.
    KrsEntry(dir.data()).SetSize(length);
    return dir;
}

// A 32-byte in-use entry holding only a name, used as the sought entry in searches and name
// comparisons.
std::vector<uint8_t> NameOnly(const std::string& name) {
    std::vector<uint8_t> bytes(32, 0);
    bytes[0] = kFlagInUse;
    std::memcpy(bytes.data() + 1, name.data(), 11);
    return bytes;
}

TEST(KrsEntryTest, FieldsAreLittleEndianAtTheirOffsetsEvenUnaligned) {
    // Entry placed at an odd address so the 64-bit field at byte 12 is misaligned.
    std::vector<uint8_t> storage(1 + 32);
    uint8_t* raw = storage.data() + 1;
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(0xA0 + i);
    raw[0] = 0x84;
    // Top bytes 0xF8 and 0x84 set the highest bit, so only an unsigned read of the right width and
    // byte order gives the expected values.
    const uint8_t secStart[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    std::memcpy(raw + 12, secStart, 8);
    const uint8_t size[4] = {0x11, 0x22, 0x33, 0x84};
    std::memcpy(raw + 20, size, 4);

    KrsEntry entry(raw);
    EXPECT_EQ(entry.Flags(), 0x84);
    EXPECT_EQ(entry.Name(), raw + 1);
    EXPECT_EQ(entry.SecStart(), 0xF807060504030201ull);
    EXPECT_EQ(entry.Size(), 0x84332211u);

    const std::vector<uint8_t> before = storage;
    entry.SetSize(0xDEADBEEF);
    EXPECT_EQ(entry.Size(), 0xDEADBEEFu);
    const uint8_t written[4] = {0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(0, std::memcmp(raw + 20, written, 4));
    // Nothing but bytes 20..23 changes: the uninterpreted tail survives a size change.
    for (size_t i = 0; i < storage.size(); ++i) {
        // storage is raw shifted by one, so storage bytes 21 to 24 are raw bytes 20 to 23, the
        // size field.
        if (i >= 21 && i < 25) continue;
        EXPECT_EQ(storage[i], before[i]) << "byte " << i;
    }
}

TEST(KrsEntryTest, OnlyBitSevenAndTheValue0x84AreInterpreted) {
    struct Case {
        uint8_t flags;
        bool inUse;
        bool keyFile;
    };
    // In use means bit 7 set (0x80, 0xC4, 0xFF); key file means flags exactly 0x84, so 0x85 and
    // 0xC4 are in use but not key files, and 0x04 is neither.
    const Case cases[] = {
        {0x80, true, false}, {0x84, true, true},   {0x85, true, false}, {0xC4, true, false},
        {0xFF, true, false}, {0x04, false, false}, {0x00, false, false}, {0x7F, false, false},
    };
    for (const Case& c : cases) {
        uint8_t raw[32] = {};
        KrsEntry entry(raw);
        entry.SetFlags(c.flags);
        EXPECT_EQ(entry.InUse(), c.inUse) << std::hex << int(c.flags);
        EXPECT_EQ(entry.IsKeyFile(), c.keyFile) << std::hex << int(c.flags);
    }
}

TEST(KrsEntryTest, NamesAreElevenRawBytes) {
    struct Case {
        std::string name;
        bool dbk;
        bool autoBoot;
        bool sameAsAutoBoot;
    };
    // Comparison is byte for byte over all 11 bytes: case counts, a space is not skipped, and a
    // NUL in place of the last K fails the DBK test; only ABOOT001DBK is the autoboot name.
    const Case cases[] = {
        {"ABOOT001DBK", true, true, true},
        {"aboot001dbk", false, false, false},
        {"ABOOT001dbk", false, false, false},
        {"ABOOT002DBK", true, false, false},
        {"ABOOT01 DBK", true, false, false},
        {"KEYS    DBk", false, false, false},
        {"DBK     KEY", false, false, false},
        {std::string("ABOOT001DB\0", 11), false, false, false},
    };
    std::vector<uint8_t> autoBoot = NameOnly("ABOOT001DBK");
    for (const Case& c : cases) {
        std::vector<uint8_t> raw = NameOnly(c.name);
        KrsEntry entry(raw.data());
        EXPECT_EQ(entry.HasDbkExtension(), c.dbk) << c.name;
        EXPECT_EQ(entry.IsAutoBoot(), c.autoBoot) << c.name;
        EXPECT_EQ(entry.SameName(KrsEntry(autoBoot.data())), c.sameAsAutoBoot) << c.name;
        // Both orders are checked, so SameName must be symmetric.
        EXPECT_EQ(KrsEntry(autoBoot.data()).SameName(entry), c.sameAsAutoBoot) << c.name;
    }
    // Flags and the fields after the name play no part in name equality.
    std::vector<uint8_t> a = NameOnly("ABOOT001DBK");
    std::vector<uint8_t> b = NameOnly("ABOOT001DBK");
    // b differs from a in flags, byte 12 and byte 31, all outside the name.
    b[0] = 0x84;
    b[12] = 0x55;
    b[31] = 0x66;
    EXPECT_TRUE(KrsEntry(a.data()).SameName(KrsEntry(b.data())));
}

TEST(KrsEntryTest, SectorCountsRoundUpWithoutWrapping) {
    struct Case {
        uint32_t size;
        uint64_t sectors;        // SectorsCovering
        uint64_t bufferSectors;  // DirectoryBufferSectors: what ReadKRDir hands out for this length
    };
    // SectorsCovering rounds up in 64 bits, so 0x201 = 513 bytes needs 2 sectors;
    // DirectoryBufferSectors matches it except that a length of 0 still gets a one-sector buffer.
    const Case cases[] = {
        {0, 0, 1},          {1, 1, 1},          {0x1FF, 1, 1}, {0x200, 1, 1}, {0x201, 2, 2}, {0x400, 2, 2},
        {0xFFFFFE00, 0x7FFFFF, 0x7FFFFF},
        // Within 511 of 2^32 a 32-bit sum would wrap to no sector at all.
        {0xFFFFFE01, 0x800000, 0x800000}, {0xFFFFFFFF, 0x800000, 0x800000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SectorsCovering(c.size), c.sectors) << std::hex << c.size;
        EXPECT_EQ(DirectoryBufferSectors(c.size), c.bufferSectors) << std::hex << c.size;
    }
}

TEST(KrsDirectoryTest, LengthAndSectorCountComeFromEntryZero) {
    // Entry 0's size is the directory length: 0x200 fills one sector and one byte more needs two;
    // EntryAt(i) lies i * 32 bytes into the buffer.
    std::vector<uint8_t> dir = MakeDirectory({{0x80, "KRSDIR     "}}, 0x200);
    EXPECT_EQ(DirectoryLength(dir.data()), 0x200u);
    EXPECT_EQ(DirectorySectorCount(dir.data()), 1u);
    KrsEntry(dir.data()).SetSize(0x201);
    EXPECT_EQ(DirectoryLength(dir.data()), 0x201u);
    EXPECT_EQ(DirectorySectorCount(dir.data()), 2u);
    EXPECT_EQ(EntryAt(dir.data(), 3).Bytes(), dir.data() + 96);
}

struct WalkCase {
    const char* what;
    std::vector<EntryBytes> entries;
    uint32_t length;
    std::string sought;
    std::vector<uint32_t> visited;  // entry indices handed to the visitor
    int found;                      // index FindSmbrEntry returns, -1 for none
};

// Makes gtest print a case by its what text instead of the struct's raw bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.what; }

class WalkAndSearchTest : public testing::TestWithParam<WalkCase> {};

TEST_P(WalkAndSearchTest, VisitsAndFindsWithinTheUsedPart) {
    const WalkCase& c = GetParam();
    std::vector<uint8_t> dir = MakeDirectory(c.entries, c.length);
    const uint32_t length = DirectoryLength(dir.data());

    std::vector<uint32_t> visited;
    WalkDirectory(dir.data(), length, [&](KrsEntry entry) {
        // The index comes from the entry's offset in dir, which only works because the visitor
        // gets views into the buffer, not copies.
        const auto index = static_cast<uint32_t>((entry.Bytes() - dir.data()) / kKrsEntrySize);
        visited.push_back(index);
        // Every visited entry is read whole, even one that straddles the length.
        EXPECT_EQ(entry.Size(), index == 0 ? c.length : c.entries[index].size) << index;
        return WalkStep::Continue;
    });
    EXPECT_EQ(visited, c.visited);

    // The same walk over entries read one by one sees the same entries.
    std::vector<uint32_t> read;
    // Serves entries straight from dir and returns false for any index whose 32 bytes lie past its
    // 1024 bytes; the product is taken in 64 bits so a large index cannot wrap.
    const EntryReader reader = [&dir](uint32_t index, uint8_t* out) {
        if (uint64_t{index} * kKrsEntrySize + kKrsEntrySize > dir.size()) return false;
        std::memcpy(out, dir.data() + uint64_t{index} * kKrsEntrySize, kKrsEntrySize);
        return true;
    };
    // WalkEntries returns true here because every read succeeds; the records carry index and size
    // as decoded fields.
    EXPECT_TRUE(WalkEntries(reader, [&](const KrsEntryRecord& entry) {
        read.push_back(entry.index);
        EXPECT_EQ(entry.size, entry.index == 0 ? c.length : c.entries[entry.index].size) << entry.index;
        return WalkStep::Continue;
    }));
    EXPECT_EQ(read, c.visited);

    std::vector<uint8_t> sought = NameOnly(c.sought);
    // The search is bounded by the same length and free entry as the walk and returns a view of
    // the first match.
    std::optional<KrsEntry> found = FindSmbrEntry(dir.data(), length, KrsEntry(sought.data()));
    if (c.found < 0) {
        EXPECT_FALSE(found.has_value());
    } else {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->Bytes(), dir.data() + kKrsEntrySize * c.found);
    }
}

const EntryBytes kDir{0x80, "KRSDIR     "};
const EntryBytes kAll{0x80, "KRSALL     ", 0x00A1B2C3};
const EntryBytes kAboot{0x84, "ABOOT001DBK", 0x400};
const EntryBytes kKeys{0x85, "KEYS0001DBK"};
const EntryBytes kOther{0x80, "README  TXT"};

// Entry i starts at byte 32 * i and is visited only if that start is below the length. So lengths
// 20 and 32 see entry 0 alone, while 33 reaches entry 1 at byte 32. An entry with bit 7 clear ends
// the walk, whereas 0x85 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkAndSearchTest,
    testing::Values(
        WalkCase{"LengthZeroHasNoEntry", {kDir, kAll, kAboot}, 0, "KRSDIR     ", {}, -1},
        WalkCase{"Length20SeesOnlyEntryZero", {kDir, kAll, kAboot}, 20, "KRSALL     ", {0}, -1},
        WalkCase{"Length32SeesOnlyEntryZero", {kDir, kAll, kAboot}, 32, "KRSDIR     ", {0}, 0},
        WalkCase{"Length33SeesEntryOne", {kDir, kAll, kAboot}, 33, "KRSALL     ", {0, 1}, 1},
        WalkCase{"EntryZeroFreeEndsAtOnce", {{0x00, "KRSDIR     "}, kAll, kAboot}, 512, "ABOOT001DBK", {}, -1},
        WalkCase{"Flags04EndsWalkAndSearch", {kDir, kAll, {0x04, "KEYS0001DBK"}, kAboot}, 512, "ABOOT001DBK",
                 {0, 1}, -1},
        WalkCase{"FirstFreeEntryEndsWalk", {kDir, kAll, kKeys, kAboot}, 512, "ABOOT001DBK", {0, 1, 2, 3}, 3},
        WalkCase{"LengthEndsBeforeFreeEntry", {kDir, kAll, kKeys, kAboot, kOther}, 96, "ABOOT001DBK", {0, 1, 2}, -1},
        WalkCase{"LowerCaseNameIsNotFound", {kDir, kAll, kAboot}, 512, "aboot001dbk", {0, 1, 2}, -1},
        WalkCase{"DuplicateNamesFirstWins", {kDir, kAll, kAboot, kKeys, {0x80, "ABOOT001DBK"}}, 512, "ABOOT001DBK",
                 {0, 1, 2, 3, 4}, 2},
        WalkCase{"EntriesZeroAndOneAreOrdinary", {kDir, kAll}, 64, "KRSDIR     ", {0, 1}, 0},
        // A length close to 2^32 is bounded by the first free entry, not by any wrapped offset.
        WalkCase{"HugeLengthStopsAtFreeEntry", {kDir, kAll, kAboot}, 0xFFFFFFFF, "KEYS0001DBK", {0, 1, 2}, -1}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.what); });

// A failing read ends the walk with false after visiting only the entries before it: none when
// entry 0 fails, entries 0 and 1 when entry 2 fails.
TEST(KrsDirectoryTest, ReaderWalkReportsAnEntryItCannotRead) {
    const std::vector<uint8_t> dir = MakeDirectory({kDir, kAll, kAboot, kKeys}, 512);
    for (const uint32_t failing : {0u, 2u}) {
        std::vector<uint32_t> seen;
        const bool read = WalkEntries(
            [&](uint32_t index, uint8_t* out) {
                if (index == failing) return false;
                std::memcpy(out, dir.data() + index * kKrsEntrySize, kKrsEntrySize);
                return true;
            },
            [&](const KrsEntryRecord& entry) {
                seen.push_back(entry.index);
                return WalkStep::Continue;
            });
        EXPECT_FALSE(read) << failing;
        EXPECT_EQ(seen.size(), failing) << "entries before the unreadable one are visited";
    }
}

TEST(KrsEntryTest, EncodedEntryDecodesToItsFieldsAndKeepsTheTail) {
    // Prefilled with 0xEE so untouched bytes stay recognisable: storage[0] before the entry and
    // the tail from kKrsTailOffset on.
    std::vector<uint8_t> storage(1 + 32, 0xEE);
    uint8_t* raw = storage.data() + 1;  // unaligned, as entries are in a buffer
    const KrsName name = KrsNameFromText("ABOOT001DBK");
    EncodeKrsEntry(raw, 0x84, name, 0xF807060504030201ull, 0xFFFFFFFFu);
    const KrsEntryRecord record = DecodeKrsEntry(raw, 7);
    EXPECT_EQ(record.index, 7u);
    EXPECT_EQ(record.flags, 0x84);
    EXPECT_EQ(record.name, name);
    EXPECT_EQ(record.secStart, 0xF807060504030201ull);
    EXPECT_EQ(record.size, 0xFFFFFFFFu);
    EXPECT_TRUE(record.IsKeyFile() && record.IsDbk() && record.InUse());
    for (size_t i = kKrsTailOffset; i < kKrsEntrySize; ++i) EXPECT_EQ(raw[i], 0xEE) << "byte " << i;
    EXPECT_EQ(storage[0], 0xEE);
    // Short text is padded with spaces to 11 bytes, so KRS alone and KRS followed by eight spaces
    // make the same name.
    EXPECT_EQ(KrsNameFromText("KRS"), KrsNameFromText("KRS        "));
}

TEST(KrsEntryTest, PrintableNameKeepsPrintableAsciiOnly) {
    const uint8_t name[kKrsNameLength] = {0x1F, 0x20, 'A', 0x7D, 0x7E, 0x7F, 0x80, 0xFF, 0x00, '.', 'z'};
    // Bytes 0x20 to 0x7E stay and all others become '.': 0x1F, 0x7F, 0x80, 0xFF and 0x00 each
    // print as a dot, beside the literal '.' from the input.
    EXPECT_EQ(PrintableName(name), ". A}~.....z");
}

TEST(KrsEntryTest, TheLargestKeyFileSizeStillHasA32BitBuffer) {
    // kLargestKeyFileSize is the largest size whose whole-sector buffer still fits in 32 bits; one
    // byte more needs a sector that crosses UINT32_MAX.
    EXPECT_LE(SectorsCovering(kLargestKeyFileSize) * kSectorSize, uint64_t{UINT32_MAX});
    EXPECT_GT(SectorsCovering(uint64_t{kLargestKeyFileSize} + 1) * kSectorSize, uint64_t{UINT32_MAX});
}

TEST(KrsDirectoryTest, WalkStopsWhenTheVisitorSaysSoAndHandsEntriesInPlace) {
    std::vector<uint8_t> dir = MakeDirectory({kDir, kAll, kAboot, kKeys}, 512);
    int seen = 0;
    // The visitor stops at ABOOT001DBK, the third entry, after writing its size through the view;
    // Stop ends the walk there and the change lands in dir.
    WalkDirectory(dir.data(), 512, [&](KrsEntry entry) {
        ++seen;
        if (entry.IsAutoBoot()) {
            entry.SetSize(0x1234);
            return WalkStep::Stop;
        }
        return WalkStep::Continue;
    });
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(EntryAt(dir.data(), 2).Size(), 0x1234u);
}

TEST(KrsDirectoryTest, FoundEntryChangesTheBuffer) {
    std::vector<uint8_t> dir = MakeDirectory({kDir, kAll, kAboot}, 512);
    std::vector<uint8_t> sought = NameOnly("ABOOT001DBK");
    std::optional<KrsEntry> found = FindSmbrEntry(dir.data(), 512, KrsEntry(sought.data()));
    ASSERT_TRUE(found.has_value());
    found->SetFlags(0x80);
    found->SetSize(7);
    // dir[64] is the flag byte of entry 2, the one found.
    EXPECT_EQ(dir[64], 0x80);
    EXPECT_EQ(EntryAt(dir.data(), 2).Size(), 7u);
}

TEST(KrsDirectoryTest, NoBufferMeansNoEntry) {
    int seen = 0;
    // A null buffer yields no entries, even with a length of 512.
    WalkDirectory(nullptr, 512, [&](KrsEntry) {
        ++seen;
        return WalkStep::Continue;
    });
    EXPECT_EQ(seen, 0);
    std::vector<uint8_t> sought = NameOnly("ABOOT001DBK");
    EXPECT_FALSE(FindSmbrEntry(nullptr, 512, KrsEntry(sought.data())).has_value());
}

}  // namespace
