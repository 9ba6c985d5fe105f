/*
 * Checks the drive builder from the bytes outward. The helpers at the top decode 32-byte directory
 * entries and file data straight from an image, without the builder's own code. The tests cover
 * entry encoding, the fixed size of an image, and how WriteDrive replaces a folder's contents.
 * They also check the demo drive's two directory copies, mirror and smbr, which differ on purpose
 * in some files. The last tests run the krsdrive program, or call WriteNewDrive, to show that a
 * demo drive is never written into a non-empty folder, a file, a link or another user's folder,
 * even when a link is planted mid-write.
 */
#include "tools/drive_builder/drive_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#include "tools/drive_builder/new_drive_folder.h"

namespace {

namespace fs = std::filesystem;
using krsdrive::DriveSpec;
using krsdrive::EntrySpec;
using krsdrive::KrsImage;

// Reads width bytes with the least significant byte first, walking from the highest address down
// and shifting left. For example, the bytes 08 07 06 05 04 03 02 01 read with width 8 give
// 0x0102030405060708.
uint64_t LittleEndian(const uint8_t* at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// An entry as the tool reads it back from image bytes.
struct Decoded {
    uint8_t flags;
    std::string name;
    uint64_t secStart;
    uint32_t size;
};

// An entry starts 32 * index bytes into its 512-byte directory sector: flags at byte 0, an 11-byte
// name at 1, secStart at 12 (8 bytes) and size at 20 (4 bytes). For example, sector 1, index 15
// starts at byte 992 and ends exactly at 1024. There is no bounds check, so the caller must stay
// inside the image.
Decoded DecodeAt(const std::vector<uint8_t>& image, uint64_t dirSector, uint32_t index) {
    const uint8_t* e = image.data() + dirSector * 512 + 32 * index;
    return {e[0], std::string(reinterpret_cast<const char*>(e + 1), 11), LittleEndian(e + 12, 8),
            static_cast<uint32_t>(LittleEndian(e + 20, 4))};
}

// Returns the entry's data, which starts at byte secStart * 512 and runs for size bytes. This is
// unchecked, like DecodeAt.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& image, const Decoded& entry) {
    auto begin = image.begin() + static_cast<std::ptrdiff_t>(entry.secStart * 512);
    return std::vector<uint8_t>(begin, begin + entry.size);
}

TEST(DriveBuilderTest, EntryIsLittleEndianWithSecStartAtByte12) {
    EntrySpec entry;
    entry.flags = 0x84;
    entry.name = "AB";
    entry.secStart = 0x0102030405060708ull;
    entry.size = 0xA1B2C3D4u;
    entry.tail = {1, 2, 3, 4, 5, 6, 7, 8};
    // The short name is padded with spaces to 11 bytes, both numbers are stored low byte first,
    // and the tail fills bytes 24 to 31.
    const std::array<uint8_t, 32> expected = {
        0x84, 'A',  'B',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ', ' ', 0x08, 0x07, 0x06, 0x05,
        0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 1,    2,    3,   4,   5,    6,    7,    8};
    EXPECT_EQ(krsdrive::EncodeEntry(entry), expected);

    // A longer name is cut to its first 11 bytes, not refused.
    entry.name = "ABOOT001DBKXYZ";  // too long: only 11 bytes fit
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(krsdrive::EncodeEntry(entry).data() + 1), 11), "ABOOT001DBK");
}

TEST(DriveBuilderTest, ImageNeverGrows) {
    KrsImage image(2 * 512);
    // Index 15 of sector 1 is the last slot that fits in 1024 bytes, so index 16 and a 2-byte
    // write at 1023 both run past the end.
    image.PutEntry(1, 15, EntrySpec{0x80, "LASTONE DBK", 7, 9, {}});  // ends on the image's last byte
    EXPECT_EQ(DecodeAt(image.Bytes(), 1, 15).name, "LASTONE DBK");
    EXPECT_THROW(image.PutEntry(1, 16, EntrySpec{}), std::out_of_range);
    EXPECT_THROW(image.PutBytes(1023, {1, 2}), std::out_of_range);
    // Offset plus length wraps past 2^64 here, so a bounds check that only adds the two would let
    // this through.
    EXPECT_THROW(image.PutBytes(~0ull - 1, {1, 2, 3}), std::out_of_range);
    // After the refused writes, the image still has its first size.
    EXPECT_EQ(image.Bytes().size(), 1024u);
}

TEST(DriveBuilderTest, RewritingAFolderLeavesExactlyTheNewDrive) {
    e2e::Sandbox box;
    const fs::path folder = box.Dir() / "nested" / "drive";
    DriveSpec full;
    // Every file WriteDrive can produce is filled in, so the second write has something to remove.
    full.config = nlohmann::json{{"mirrorDirSector", 3}, {"smbrDirSector", 4}, {"trace", true}};
    full.disk.PutBytes(10, {0xDE, 0xAD});
    full.smbr.PutBytes(20, {0xBE, 0xEF});
    full.datastore = std::vector<uint8_t>{1, 2, 3};
    full.reserve = nlohmann::json{{"attributes", {{"7", 5}}}};
    krsdrive::WriteDrive(folder, full);
    // WriteDrive never creates calls.log; its absence later shows that a rewrite also removes
    // files it did not write.
    std::ofstream(folder / "calls.log") << "InitKRDiskDLL -> 0x0\n";

    std::ifstream config(folder / "drive.json");
    EXPECT_EQ(nlohmann::json::parse(config), full.config);
    EXPECT_EQ(krsdrive::ReadFileBytes(folder / "disk.img"), full.disk.Bytes());
    EXPECT_EQ(krsdrive::ReadFileBytes(folder / "smbr.img"), full.smbr.Bytes());
    EXPECT_EQ(krsdrive::ReadFileBytes(folder / "datastore.img"), *full.datastore);
    std::ifstream reserve(folder / "reserve.json");
    EXPECT_EQ(nlohmann::json::parse(reserve), *full.reserve);

    // A default DriveSpec has no datastore or reserve, so only the three files it always writes
    // may remain. The default disk is 64 zeroed sectors.
    krsdrive::WriteDrive(folder, DriveSpec{});
    std::vector<std::string> left;
    for (const auto& file : fs::directory_iterator(folder)) left.push_back(file.path().filename().string());
    // The directory iterator's order is unspecified, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"disk.img", "drive.json", "smbr.img"}));
    EXPECT_EQ(krsdrive::ReadFileBytes(folder / "disk.img"), std::vector<uint8_t>(64 * 512, 0));
}

TEST(DriveBuilderTest, DemoDriveHoldsTheMismatchesItPromises) {
    const DriveSpec demo = krsdrive::DemoDrive();
    const auto& mirror = demo.disk.Bytes();
    const auto& smbr = demo.smbr.Bytes();
    const uint64_t mirrorDir = demo.config.at("mirrorDirSector");
    const uint64_t smbrDir = demo.config.at("smbrDirSector");
    // The two copies must keep their directories at different sectors, each in an image of 1 MiB.
    ASSERT_NE(mirrorDir, smbrDir);
    ASSERT_EQ(mirror.size(), 1024u * 1024u);
    ASSERT_EQ(smbr.size(), 1024u * 1024u);

    const char* names[] = {"KRS     DIR", "KRS     IMG", "ABOOT001DBK", "USER0001DBK",
                           "USER0002DBK", "BOOTCFG DAT", "USER0003DBK"};
    for (uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(names[i]);
        const Decoded m = DecodeAt(mirror, mirrorDir, i);
        const Decoded s = DecodeAt(smbr, smbrDir, i);
        EXPECT_EQ(m.name, names[i]);
        EXPECT_EQ(s.name, names[i]);
        // Every entry lies inside its own copy, whose extent entry 1 gives.
        const Decoded mCopy = DecodeAt(mirror, mirrorDir, 1), sCopy = DecodeAt(smbr, smbrDir, 1);
        EXPECT_GE(m.secStart, mCopy.secStart);
        EXPECT_LE(m.secStart * 512 + m.size, mCopy.secStart * 512 + mCopy.size);
        EXPECT_GE(s.secStart, sCopy.secStart);
        EXPECT_LE(s.secStart * 512 + s.size, sCopy.secStart * 512 + sCopy.size);
        // Only entries from index 2 on are checked for separate data sectors.
        if (i >= 2) {
            EXPECT_NE(m.secStart, s.secStart);  // each copy has its own data sectors
        }
    }
    // Entry 0 points at its own directory sector and is one sector (0x200 bytes) long.
    EXPECT_EQ(DecodeAt(mirror, mirrorDir, 0).secStart, mirrorDir);
    EXPECT_EQ(DecodeAt(mirror, mirrorDir, 0).size, 0x200u);
    // The slot after the seven named entries has flag bit 0x80 clear in both copies.
    EXPECT_EQ(DecodeAt(mirror, mirrorDir, 7).flags & 0x80, 0);
    EXPECT_EQ(DecodeAt(smbr, smbrDir, 7).flags & 0x80, 0);

    const Decoded mAboot = DecodeAt(mirror, mirrorDir, 2), sAboot = DecodeAt(smbr, smbrDir, 2);
    EXPECT_EQ(sAboot.flags, 0x84);
    // The data sits at different sectors in each copy but has the same bytes.
    EXPECT_EQ(Slice(mirror, mAboot), Slice(smbr, sAboot));
    const Decoded mUser2 = DecodeAt(mirror, mirrorDir, 4), sUser2 = DecodeAt(smbr, smbrDir, 4);
    EXPECT_EQ(sUser2.flags, 0x84);
    EXPECT_EQ(mUser2.size, sUser2.size);
    // USER0002DBK has the same size in both copies but different contents. BOOTCFG DAT differs in
    // size, 1024 bytes against 1152.
    EXPECT_NE(Slice(mirror, mUser2), Slice(smbr, sUser2));
    EXPECT_EQ(DecodeAt(mirror, mirrorDir, 6).size, 0x400u);
    EXPECT_EQ(DecodeAt(smbr, smbrDir, 6).size, 0x480u);

    ASSERT_TRUE(demo.datastore.has_value());
    EXPECT_EQ(demo.datastore->size(), 1024u * 1024u);
    EXPECT_EQ(*demo.reserve, (nlohmann::json{{"attributes", {{"7", 5}}}}));
}

TEST(KrsdriveProgramTest, WritesTheDemoOnlyWhereNothingIsOverwritten) {
    e2e::Sandbox box;
    const auto run = [&](const std::vector<std::string>& args) { return box.RunProgram(KRSDRIVE_BIN, args); };

    // A path that does not exist yet is created, and the program prints one line on success.
    e2e::RunResult made = run({"demo", "fresh"});
    EXPECT_EQ(made.exitCode, 0);
    EXPECT_EQ(made.OutLines().size(), 1u);
    EXPECT_EQ(krsdrive::ReadFileBytes(box.Dir() / "fresh" / "disk.img"), krsdrive::DemoDrive().disk.Bytes());

    fs::create_directory(box.Dir() / "empty");
    EXPECT_EQ(run({"demo", "empty"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(box.Dir() / "empty" / "drive.json"));

    // A folder with anything in it, or a file, is left as it was.
    std::ofstream(box.Dir() / "file") << "keep";
    for (const char* target : {"fresh", "file"}) {
        SCOPED_TRACE(target);
        std::ofstream(box.Dir() / "fresh" / "disk.img", std::ios::trunc) << "mine";
        e2e::RunResult refused = run({"demo", target});
        EXPECT_NE(refused.exitCode, 0);
        // A refusal prints nothing on stdout and explains itself on stderr.
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err, "");
    }
    EXPECT_EQ(krsdrive::ReadFileBytes(box.Dir() / "fresh" / "disk.img"), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
    EXPECT_EQ(krsdrive::ReadFileBytes(box.Dir() / "file"), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));

    // These are, in order: no arguments, a missing target, an unknown command and an extra
    // argument. Each one is a usage error with exit code 2.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"demo"}, {"build", "x"}, {"demo", "x", "y"}}) {
        e2e::RunResult usage = run(args);
        EXPECT_EQ(usage.exitCode, 2);
        EXPECT_NE(usage.err.find("Try 'krsdrive --help'."), std::string::npos);
    }
    // A usage error never creates the target.
    EXPECT_FALSE(fs::exists(box.Dir() / "x"));
}

// Everything under dir, with the target of each link.
std::vector<std::string> Tree(const fs::path& dir) {
    std::vector<std::string> names;
    // The recursive iterator does not follow directory links by default, so a link to a folder is
    // listed once, with its target, and its contents are not listed.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) name += " -> " + fs::read_symlink(entry.path()).string();
        names.push_back(name);
    }
    // Sorting makes two listings of the same tree compare equal.
    std::sort(names.begin(), names.end());
    return names;
}

// The demo goes where another user, or a link, could redirect its files: it is refused there,
// and nothing is written through what is in the way.
TEST(KrsdriveProgramTest, TheDemoIsRefusedWhereOthersCouldRedirectIt) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& dir);
    };
    const Case cases[] = {
        {"LinkToAnEmptyFolder", [](const fs::path& dir) {
             fs::create_directory(dir / "empty");
             // The link target is relative, so it resolves next to the link, inside the sandbox.
             fs::create_directory_symlink("empty", dir / "demo");
         }},
        {"FolderHoldingALink", [](const fs::path& dir) {
             fs::create_directory(dir / "demo");
             fs::create_symlink("../victim", dir / "demo" / "drive.json");
         }},
        {"EmptyFolderOfAnotherUser", [](const fs::path& dir) {
             fs::create_directory(dir / "demo");
             if (chown((dir / "demo").c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing a folder's owner needs root, so this case is skipped for other users.
        if (std::string(c.name) == "EmptyFolderOfAnotherUser" && geteuid() != 0) continue;  // needs root
        e2e::Sandbox box;
        std::ofstream(box.Dir() / "victim") << "keep";
        c.prepare(box.Dir());
        const std::vector<std::string> before = Tree(box.Dir());
        const e2e::RunResult run = box.RunProgram(KRSDRIVE_BIN, {"demo", "demo"});
        // Exit code 1 separates a refusal from the usage errors, which exit 2.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("nothing written"), std::string::npos) << run.err;
        // Comparing the whole tree, links included, shows that nothing was created, removed or
        // redirected.
        EXPECT_EQ(Tree(box.Dir()), before);
        EXPECT_EQ(krsdrive::ReadFileBytes(box.Dir() / "victim"), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
    }
}

// The race: a link planted in the empty folder after it was checked. The drive is built elsewhere
// and renamed over the folder, which fails while the link is there; the link is never written
// through.
TEST(KrsdriveProgramTest, ALinkPlantedWhileTheDemoIsWrittenIsNeverWrittenThrough) {
    e2e::Sandbox box;
    const fs::path victim = box.Dir() / "victim";
    std::ofstream(victim) << "keep";
    const fs::path folder = box.Dir() / "demo";
    const fs::path planted = folder / "drive.json";
    std::atomic<bool> stop{false};
    // Creates the link again and again, then removes it. symlink fails while drive.json already
    // exists, and only a link is removed, so a real drive.json written by the builder is left
    // alone.
    std::thread planter([&] {
        while (!stop) {
            if (symlink(victim.c_str(), planted.c_str()) == 0) {
                std::this_thread::yield();
                std::error_code ec;
                if (fs::is_symlink(fs::symlink_status(planted, ec))) fs::remove(planted, ec);
            }
        }
    });
    int written = 0, refused = 0;
    for (int round = 0; round < 20; ++round) {
        std::error_code ec;
        // The error_code forms keep a failed cleanup from throwing between rounds.
        fs::remove_all(folder, ec);
        fs::create_directory(folder, ec);
        try {
            // Success and runtime_error are both acceptable outcomes. Any other exception escapes
            // and fails the test.
            krsdrive::WriteNewDrive(folder, krsdrive::DemoDrive());
            ++written;
        } catch (const std::runtime_error&) {
            ++refused;
        }
    }
    stop = true;
    planter.join();
    EXPECT_EQ(krsdrive::ReadFileBytes(victim), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
    for (const auto& entry : fs::directory_iterator(box.Dir())) {
        // No entry with ".demo-" in its name may be left in the sandbox, whatever the outcome of
        // each round.
        EXPECT_EQ(entry.path().filename().string().find(".demo-"), std::string::npos) << entry.path();
    }
    // Every round must end in exactly one of the two outcomes.
    EXPECT_EQ(written + refused, 20);
}

}  // namespace
