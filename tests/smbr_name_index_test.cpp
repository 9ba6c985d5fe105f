// The SMBR name index must answer exactly as the linear search does, on any directory the drive
// can hand out.

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krs/krs_directory.h"
#include "krs/krs_entry.h"
#include "krs/smbr_name_index.h"

namespace {

// A small pool, so that names repeat; the last two never appear in a directory.
const std::vector<std::string> kNames = {"ABOOT001DBK", "ABOOT002DBK", "USER0001DBK", "KRS     DIR",
                                         "KRS     IMG", "README  TXT", "aboot001dbk", std::string("ABOOT\0\0\0DBK", 11),
                                         "NEVER001DBK", "ABOOT001DBL"};
constexpr size_t kPresentNames = 8;

struct Generated {
    std::vector<uint8_t> dir;
    uint32_t length;
};

// Entries from the pool with a few free ones among them (flags with bit 7 clear), and a length
// that may end anywhere: before, inside or after the entries, not on an entry boundary.
Generated Generate(std::mt19937& random, uint32_t entries, uint32_t length) {
    const uint64_t bytes = std::max<uint64_t>(DirectoryBufferSectors(length) * kSectorSize, uint64_t{entries} * 32);
    Generated g{std::vector<uint8_t>(bytes, 0), length};
    std::uniform_int_distribution<size_t> name(0, kPresentNames - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    for (uint32_t i = 0; i < entries; ++i) {
        KrsEntry entry(g.dir.data() + 32 * i);
        const int roll = percent(random);
        entry.SetFlags(roll < 3 ? 0x04 : roll < 5 ? 0x00 : roll < 60 ? 0x80 : 0x84);
        std::memcpy(entry.Bytes() + 1, kNames[name(random)].data(), 11);
        entry.SetSize(static_cast<uint32_t>(random()));
    }
    return g;
}

struct Tally {
    int found = 0;
    int missing = 0;
};

void ExpectSameAnswers(Generated& g, const std::string& what, Tally& tally) {
    const SmbrNameIndex index(g.dir.data(), g.length);
    for (const std::string& name : kNames) {
        std::vector<uint8_t> sought(32, 0);
        sought[0] = 0x80;
        std::memcpy(sought.data() + 1, name.data(), 11);
        const std::optional<KrsEntry> linear = FindSmbrEntry(g.dir.data(), g.length, KrsEntry(sought.data()));
        const std::optional<KrsEntry> indexed = index.Find(KrsEntry(sought.data()));
        ASSERT_EQ(indexed.has_value(), linear.has_value()) << what << " name " << name;
        if (linear) {
            EXPECT_EQ(indexed->Bytes(), linear->Bytes()) << what << " name " << name;
            ++tally.found;
        } else {
            ++tally.missing;
        }
    }
}

TEST(SmbrNameIndexTest, AnswersAsTheLinearSearchOnGeneratedDirectories) {
    std::mt19937 random(20261212);
    // Lengths on, off and short of entry boundaries, and past the entries written.
    const uint32_t fixedLengths[] = {0, 1, 20, 31, 32, 33, 63, 64, 65, 511, 512, 513};
    Tally tally;
    for (uint32_t entries : {1u, 2u, 3u, 16u, 17u, 40u, 300u}) {
        std::vector<uint32_t> lengths(std::begin(fixedLengths), std::end(fixedLengths));
        std::uniform_int_distribution<uint32_t> any(0, entries * 32 + 100);
        for (int i = 0; i < 6; ++i) lengths.push_back(any(random));
        lengths.push_back(entries * 32);
        lengths.push_back(entries * 32 - 7);
        for (uint32_t length : lengths) {
            for (int trial = 0; trial < 8; ++trial) {
                Generated g = Generate(random, entries, length);
                ExpectSameAnswers(g, "entries " + std::to_string(entries) + " length " + std::to_string(length),
                                  tally);
            }
        }
    }
    // Both answers were given often, so neither side of the comparison went untried.
    EXPECT_GT(tally.found, 1000);
    EXPECT_GT(tally.missing, 1000);
}

// What a sync does to the SMBR directory (new flags with bit 7 set, new sizes, in found entries)
// leaves the index built before it right.
TEST(SmbrNameIndexTest, StaysRightWhenASyncChangesFoundEntries) {
    std::mt19937 random(7);
    Generated g = Generate(random, 64, 64 * 32);
    const SmbrNameIndex index(g.dir.data(), g.length);
    for (size_t i = 0; i < kPresentNames; ++i) {
        std::vector<uint8_t> sought(32, 0);
        std::memcpy(sought.data() + 1, kNames[i].data(), 11);
        if (std::optional<KrsEntry> found = index.Find(KrsEntry(sought.data()))) {
            found->SetFlags(static_cast<uint8_t>(0x80 | random()));
            found->SetSize(static_cast<uint32_t>(random()));
        }
    }
    Tally tally;
    ExpectSameAnswers(g, "after sync-like changes", tally);
}

TEST(SmbrNameIndexTest, FirstOfTwoEqualNamesAndNothingPastAFreeEntry) {
    std::vector<uint8_t> dir(512, 0);
    auto put = [&](uint32_t i, uint8_t flags, const char* name) {
        dir[32 * i] = flags;
        std::memcpy(dir.data() + 32 * i + 1, name, 11);
    };
    put(0, 0x80, "KRS     DIR");
    put(1, 0x84, "ABOOT001DBK");
    put(2, 0x80, "ABOOT001DBK");
    put(3, 0x04, "USER0001DBK");
    put(4, 0x80, "USER0002DBK");
    const SmbrNameIndex index(dir.data(), 512);
    std::vector<uint8_t> sought(32, 0);
    std::memcpy(sought.data() + 1, "ABOOT001DBK", 11);
    ASSERT_TRUE(index.Find(KrsEntry(sought.data())).has_value());
    EXPECT_EQ(index.Find(KrsEntry(sought.data()))->Bytes(), dir.data() + 32);
    std::memcpy(sought.data() + 1, "USER0002DBK", 11);
    EXPECT_FALSE(index.Find(KrsEntry(sought.data())).has_value());
    EXPECT_FALSE(SmbrNameIndex(nullptr, 512).Find(KrsEntry(sought.data())).has_value());
}

}  // namespace
