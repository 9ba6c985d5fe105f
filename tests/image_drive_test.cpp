// The drive services served from an image-drive folder, called in-process.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/drive_access.h"
#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/folder_source.h"
#include "platform/image_drive/image_drive.h"
#include "platform/image_drive/image_drive_config.h"
#include "platform/image_drive/image_store.h"
#include "platform/image_drive/json_object_text.h"
#include "platform/image_drive/serve_drive.h"
#include "platform/image_drive/test_hooks.h"
#include "platform/log_service.h"
#include "tests/support/pattern.h"
#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test image is eight 512-byte sectors, 4096 bytes, so sector kSectors is the first one past
// the end, and the range and directory cases below are built around that edge.
constexpr uint32_t kSectors = 8;  // size of the small test images

// Reads the whole file as raw bytes. If the file cannot be opened, nothing is streamed and the
// result is an empty string, so a log or trace that was never written reads as no lines.
std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on '\n' only. A final newline adds no empty last line, and any '\r' stays part of its
// line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using e2e::Pattern;

// A drive of two small images with distinct contents, its directories at sector 0.
krsdrive::DriveSpec SmallDrive() {
    // Both directories are placed at sector 0 and tracing is on. The two images get different
    // Pattern seeds (1 and 101), so a read that reaches the wrong image shows up as a byte
    // mismatch. PutEntry writes entry 0 of sector 0 in each image, and its size is left at the
    // EntrySpec default, which the growing-directory test takes to be 0.
    krsdrive::DriveSpec drive;
    drive.config = json{{"mirrorDirSector", 0}, {"smbrDirSector", 0}, {"trace", true}};
    drive.disk = krsdrive::KrsImage(kSectors * 512);
    drive.smbr = krsdrive::KrsImage(kSectors * 512);
    drive.disk.Bytes() = Pattern(kSectors * 512, 1);
    drive.smbr.Bytes() = Pattern(kSectors * 512, 101);
    krsdrive::EntrySpec dirEntry;
    dirEntry.name = "KRS     DIR";
    drive.disk.PutEntry(0, 0, dirEntry);
    drive.smbr.PutEntry(0, 0, dirEntry);
    return drive;
}

// Each test runs in its own working folder, so ./drive and CheckKRS.log are its own.
class ImageDriveTest : public ::testing::Test {
protected:
    // Order matters here. The working folder is entered first, so the relative "drive" and
    // "CheckKRS.log" land in this test's sandbox. KR_DRIVE is cleared before Reset because Reset
    // picks the folder from it. The log is opened last, inside that folder.
    void SetUp() override {
        here_.emplace(root_);
        unsetenv("KR_DRIVE");
        Reset();
        ASSERT_EQ(TsLogInit("CheckKRS.log", 9, 1, 0, nullptr), 0);
    }

    // This undoes SetUp in reverse order. Drives are released, closing their image files, while
    // the working folder is still current, and only then is the folder left.
    void TearDown() override {
        TsLogTerm();
        ReleaseDrives();
        unsetenv("KR_DRIVE");
        here_.reset();
    }

    // The path is relative, so it resolves against the working folder entered in SetUp. It is the
    // same folder that ImageDriveFolder() picks when KR_DRIVE is unset or empty.
    static fs::path Folder() { return "drive"; }

    // The services forward to a fresh drive on source (the folder's drive by default). Earlier
    // drives live on until the test ends, as the tool's one drive lives until the process ends.
    void Serve(imagedrive::DriveSource source) {
        // The old ServeDrive is dropped before the new drive is added, so the services never
        // forward to two drives at once. Holding each drive through a unique_ptr keeps its address
        // fixed while drives_ grows.
        serving_.reset();
        drives_.push_back(std::make_unique<imagedrive::ImageDrive>(std::move(source)));
        serving_.emplace(*drives_.back());
    }
    // ImageDriveFolder() is evaluated on every call, so a change to KR_DRIVE takes effect only at
    // the next Reset. FolderContentsFromKrDrive depends on this.
    void Reset() { Serve(imagedrive::FolderSource(imagedrive::ImageDriveFolder())); }
    // Closes every drive's images.
    void ReleaseDrives() {
        // serving_ goes first, so the services stop forwarding before the drives they point at are
        // destroyed.
        serving_.reset();
        drives_.clear();
    }

    // The files are written first and a fresh drive is built over them. The new drive starts
    // uninitialised, so callers still need InitBoth.
    void Write(const krsdrive::DriveSpec& drive) {
        krsdrive::WriteDrive(Folder(), drive);
        Reset();
    }

    // The change edits a copy of SmallDrive before anything is written, for example by setting a
    // config key or adding a datastore or reserve file.
    void WriteWith(const std::function<void(krsdrive::DriveSpec&)>& change) {
        krsdrive::DriveSpec drive = SmallDrive();
        change(drive);
        Write(drive);
    }

    // The disk init comes first because InitKRTokiDLL returns kDriveNotInitialised until the disk
    // init has succeeded, as ServicesFailBeforeTheirInit shows.
    static void InitBoth() {
        ASSERT_EQ(InitKRDiskDLL(), 0u);
        ASSERT_EQ(InitKRTokiDLL(), 0u);
    }

    // Level-2 messages of the log, time stamps dropped.
    static std::vector<std::string> Failures() {
        // Only level-2 lines carry the " [2] " tag. Everything up to and including the tag's five
        // characters is dropped, so "<stamp> [2] Image drive: drive: folder not found" becomes
        // "Image drive: drive: folder not found".
        std::vector<std::string> messages;
        for (const std::string& line : Lines(ReadText("CheckKRS.log"))) {
            const size_t tag = line.find(" [2] ");
            if (tag != std::string::npos) messages.push_back(line.substr(tag + 5));
        }
        return messages;
    }

    // calls.log is written only when drive.json sets "trace" to true. Without it this yields no
    // lines.
    static std::vector<std::string> Trace() { return Lines(ReadText(Folder() / "calls.log")); }
    // Reads the image as it stands on disk now. Tests compare it with the bytes SmallDrive
    // produces to prove that a refused call changed nothing.
    static std::vector<uint8_t> Image(const char* name) {
        return krsdrive::ReadFileBytes(Folder() / name);
    }

    // sandbox_ is declared before root_, so it is constructed first and root_ can be initialised
    // from its directory. Member initialisation follows declaration order.
    e2e::Sandbox sandbox_;
    const fs::path root_ = sandbox_.Dir();
    // An optional, so SetUp and TearDown decide exactly when the working folder is entered and
    // left.
    std::optional<e2e::WorkingFolder> here_;
    // drives_ is declared before serving_, so on destruction serving_ is destroyed first and never
    // outlives the drive it forwards to.
    std::vector<std::unique_ptr<imagedrive::ImageDrive>> drives_;
    std::optional<imagedrive::ServeDrive> serving_;
};

// ---- loading the folder ----

struct BadDrive {
    // The name shown through SCOPED_TRACE when a case fails.
    const char* label;
    std::function<void()> spoil;  // run after a good drive was written
    // The status that both InitKRDiskDLL and InitKRTokiDLL must return for this spoiled folder.
    uint32_t status;
    std::string message;  // after "Image drive: "
};

// Writes the text verbatim over drive.json. This is used for content that json::dump cannot
// produce, such as invalid JSON, 1.0, 1e400 or a repeated key.
void PutConfig(const std::string& text) { std::ofstream(fs::path("drive") / "drive.json") << text; }

// Merges changes onto the minimal good config. A null value removes the key instead of setting it,
// so {"smbrDirSector": null} yields a config without that required key.
void PutConfig(const json& changes) {
    json config = {{"mirrorDirSector", 0}, {"smbrDirSector", 0}, {"trace", true}};
    for (const auto& item : changes.items()) {
        if (item.value().is_null()) {
            config.erase(item.key());
        } else {
            config[item.key()] = item.value();
        }
    }
    PutConfig(config.dump());
}

// Wraps the single fault object in a one-element "faults" array on top of the minimal config.
void PutFault(const json& fault) { PutConfig(json{{"faults", json::array({fault})}}); }

TEST_F(ImageDriveTest, UnusableFolderFailsBothInitsWithOneLogLineEach) {
    const std::string range16 = "must be an integer from 0 to 65535";
    const std::string range32 = "must be an integer from 0 to 4294967295";
    // The directory-sector bound is 2^63, one above INT64_MAX. (1<<63)+1 just misses it, while
    // LargestDirectorySectorIsAcceptedAndReadsOutOfRange loads exactly 1<<63.
    const std::string rangeDir = "must be an integer from 0 to 9223372036854775808";
    // Byte positions in the JSON errors count from 1. The 15-byte text {"bootDisk": 1, fails at
    // byte 16, just past its end, and the empty file fails at byte 1. In the collision case,
    // bootDisk 3 gives (3 - 1) OR 0xC0 = 0xC2 = 194, which equals the given bootDiskNumber.
    const BadDrive cases[] = {
        {"no folder", [] { fs::remove_all("drive"); }, kDriveFolderInvalid, "drive: folder not found"},
        {"folder is a file", [] { fs::remove_all("drive"); std::ofstream("drive") << "x"; },
         kDriveFolderInvalid, "drive: is not a folder"},
        {"no drive.json", [] { fs::remove("drive/drive.json"); }, kDriveConfigInvalid,
         "drive/drive.json: file not found"},
        {"drive.json is a folder", [] { fs::remove("drive/drive.json"); fs::create_directory("drive/drive.json"); },
         kDriveConfigInvalid, "drive/drive.json: is not a regular file"},
        {"not JSON", [] { PutConfig(std::string("{\"bootDisk\": 1,")); }, kDriveConfigInvalid,
         "drive/drive.json: is not valid JSON (error at byte 16)"},
        {"empty", [] { PutConfig(std::string()); }, kDriveConfigInvalid,
         "drive/drive.json: is not valid JSON (error at byte 1)"},
        {"array", [] { PutConfig(std::string("[1]")); }, kDriveConfigInvalid,
         "drive/drive.json: must be a JSON object"},
        {"unknown key", [] { PutConfig(json{{"bootdisk", 1}}); }, kDriveConfigInvalid,
         "drive/drive.json: unknown key \"bootdisk\""},
        {"missing key", [] { PutConfig(json{{"smbrDirSector", nullptr}}); }, kDriveConfigInvalid,
         "drive/drive.json: required key \"smbrDirSector\" is missing"},
        {"32-bit overflow", [] { PutConfig(json{{"hweDevice", 4294967296ull}}); }, kDriveConfigInvalid,
         "drive/drive.json: key \"hweDevice\" " + range32},
        {"negative", [] { PutConfig(json{{"hweStatus", -1}}); }, kDriveConfigInvalid,
         "drive/drive.json: key \"hweStatus\" " + range32},
        {"float", [] { PutConfig(std::string(R"({"mirrorDirSector":0,"smbrDirSector":0,"bootDisk":1.0})")); },
         kDriveConfigInvalid, "drive/drive.json: key \"bootDisk\" " + range16},
        {"string", [] { PutConfig(json{{"bootDiskNumber", "0"}}); }, kDriveConfigInvalid,
         "drive/drive.json: key \"bootDiskNumber\" " + range16},
        {"bool as number", [] { PutConfig(json{{"bootDisk", true}}); }, kDriveConfigInvalid,
         "drive/drive.json: key \"bootDisk\" " + range16},
        {"16-bit overflow", [] { PutConfig(json{{"bootDisk", 65536}}); }, kDriveConfigInvalid,
         "drive/drive.json: key \"bootDisk\" " + range16},
        {"dir sector past 2^63", [] { PutConfig(json{{"mirrorDirSector", (1ull << 63) + 1}}); },
         kDriveConfigInvalid, "drive/drive.json: key \"mirrorDirSector\" " + rangeDir},
        {"dir sector past 2^64", [] { PutConfig(std::string(R"({"mirrorDirSector":0,"smbrDirSector":18446744073709551616})")); },
         kDriveConfigInvalid, "drive/drive.json: key \"smbrDirSector\" " + rangeDir},
        {"trace not a bool", [] { PutConfig(json{{"trace", 1}}); }, kDriveConfigInvalid,
         "drive/drive.json: key \"trace\" must be true or false"},
        {"disk ids collide", [] { PutConfig(json{{"bootDisk", 3}, {"bootDiskNumber", 0xC2}}); },
         kDriveConfigInvalid,
         "drive/drive.json: key \"bootDiskNumber\" must differ from the SMBR disk id, (bootDisk - 1) OR 0xC0 = 194"},
        {"faults not a list", [] { PutConfig(json{{"faults", json::object()}}); }, kDriveConfigInvalid,
         "drive/drive.json: key \"faults\" must be an array"},
        {"fault not an object", [] { PutConfig(json{{"faults", json::array({1})}}); }, kDriveConfigInvalid,
         "drive/drive.json: faults[0]: must be a JSON object"},
        {"fault unknown op", [] { PutFault({{"op", "SectorWrites"}, {"status", 1}}); }, kDriveConfigInvalid,
         "drive/drive.json: faults[0]: key \"op\" must name one of the drive services"},
        {"fault unknown key", [] { PutFault({{"op", "SectorRead"}, {"status", 1}, {"calls", 1}}); },
         kDriveConfigInvalid, "drive/drive.json: faults[0]: unknown key \"calls\""},
        {"fault call 0", [] { PutFault({{"op", "SectorRead"}, {"status", 1}, {"call", 0}}); },
         kDriveConfigInvalid,
         "drive/drive.json: faults[0]: key \"call\" must be an integer from 1 to 18446744073709551615"},
        {"fault status 0", [] { PutFault({{"op", "SectorRead"}, {"status", 0}}); }, kDriveConfigInvalid,
         "drive/drive.json: faults[0]: key \"status\" must be an integer from 1 to 4294967295"},
        {"fault disk out of range", [] { PutFault({{"op", "SectorRead"}, {"status", 1}, {"disk", 65536}}); },
         kDriveConfigInvalid, "drive/drive.json: faults[0]: key \"disk\" " + range16},
        {"fault disk on a service without one",
         [] { PutFault({{"op", "ReadWriteAttInReserve"}, {"status", 1}, {"disk", 0}}); }, kDriveConfigInvalid,
         "drive/drive.json: faults[0]: key \"disk\" is not allowed for ReadWriteAttInReserve, which takes no disk"},
        {"fault with neither", [] { PutFault({{"op", "SectorRead"}}); }, kDriveConfigInvalid,
         "drive/drive.json: faults[0]: needs exactly one of the keys \"status\" and \"null\""},
        {"fault with both", [] { PutFault({{"op", "ReadKRDir"}, {"status", 1}, {"null", true}}); },
         kDriveConfigInvalid, "drive/drive.json: faults[0]: needs exactly one of the keys \"status\" and \"null\""},
        {"null fault elsewhere", [] { PutFault({{"op", "SectorRead"}, {"null", true}}); }, kDriveConfigInvalid,
         "drive/drive.json: faults[0]: key \"null\" is allowed only for ReadKRDir"},
        {"null false", [] { PutFault({{"op", "ReadKRDir"}, {"null", false}}); }, kDriveConfigInvalid,
         "drive/drive.json: faults[0]: key \"null\" must be true"},
        {"no disk.img", [] { fs::remove("drive/disk.img"); }, kDriveImageInvalid,
         "drive/disk.img: cannot be opened (No such file or directory)"},
        {"smbr.img is a folder", [] { fs::remove("drive/smbr.img"); fs::create_directory("drive/smbr.img"); },
         kDriveImageInvalid, "drive/smbr.img: is not a regular file"},
        // Numbers beyond a double and repeated keys, wherever they sit.
        {"number past a double", [] { PutConfig(std::string(R"({"mirrorDirSector":0,"smbrDirSector":1e400})")); },
         kDriveConfigInvalid, "drive/drive.json: holds a number out of range"},
        {"negative number past a double", [] { PutConfig(std::string(R"({"mirrorDirSector":-1e999,"smbrDirSector":0})")); },
         kDriveConfigInvalid, "drive/drive.json: holds a number out of range"},
        {"number past a double under an unknown key",
         [] { PutConfig(std::string(R"({"mirrorDirSector":0,"smbrDirSector":0,"x":[1e400]})")); },
         kDriveConfigInvalid, "drive/drive.json: holds a number out of range"},
        {"repeated key", [] { PutConfig(std::string(R"({"mirrorDirSector":0,"smbrDirSector":0,"mirrorDirSector":1})")); },
         kDriveConfigInvalid, "drive/drive.json: key \"mirrorDirSector\" appears twice"},
        {"repeated key in a fault",
         [] { PutConfig(std::string(R"({"mirrorDirSector":0,"smbrDirSector":0,"faults":[{"op":"SectorRead","status":1,"status":2}]})")); },
         kDriveConfigInvalid, "drive/drive.json: key \"status\" appears twice"},
        // An optional image that is there must still be a regular file; a FIFO must not block.
        {"datastore.img is a folder", [] { fs::create_directory("drive/datastore.img"); }, kDriveImageInvalid,
         "drive/datastore.img: is not a regular file"},
        {"datastore.img is a FIFO", [] { ASSERT_EQ(mkfifo("drive/datastore.img", 0600), 0); }, kDriveImageInvalid,
         "drive/datastore.img: is not a regular file"},
    };
    // Each case starts from a freshly written good folder, so only its own spoil differs. The
    // spoil runs after Write has already built the drive, so the folder must be read at init time,
    // not when the drive is constructed.
    for (const BadDrive& bad : cases) {
        SCOPED_TRACE(bad.label);
        fs::remove_all("drive");
        Write(SmallDrive());
        bad.spoil();
        // This counts the level-2 lines already in the shared log, so only lines added by this
        // case are compared below.
        const size_t logged = Failures().size();

        int32_t session = -1;
        uint8_t context[8] = {};
        EXPECT_EQ(InitTTOKI(0x81, &session, context), 0u);  // the inits report the folder
        EXPECT_NE(session, -1);
        // Both inits fail with the same status and each adds its own line, so a failed load is
        // reported again on every init attempt.
        EXPECT_EQ(InitKRDiskDLL(), bad.status);
        EXPECT_EQ(InitKRTokiDLL(), bad.status);
        uint8_t* dir = nullptr;
        // After both inits failed, the disk services still report not initialised rather than
        // trying the folder.
        EXPECT_EQ(ReadKRDir(0, &dir), kDriveNotInitialised);

        const std::vector<std::string> all = Failures();
        // The lines appended since the count taken before the calls. Exactly two are expected, one
        // per init, each with the same message.
        const std::vector<std::string> fresh(all.begin() + static_cast<long>(logged), all.end());
        const std::string line = "Image drive: " + bad.message;
        EXPECT_EQ(fresh, (std::vector<std::string>{line, line}));
        EXPECT_FALSE(fs::exists("drive/calls.log"));  // no trustworthy trace setting
    }
}

// The parser refuses a repeated key only when both copies sit in the same object. The same key may
// appear nested, or in sibling objects and array elements. The empty key counts like any other.
TEST(JsonObjectText, RepeatedKeysAreRefusedWithinOneObjectOnly) {
    struct KeyCase {
        const char* text;
        std::string problem;  // empty: accepted
    };
    const KeyCase cases[] = {
        {R"({"a": {"a": 1}})", ""},
        {R"({"f": [{"b": 1}, {"b": 2}]})", ""},
        {R"({"a": {"b": 1}, "c": {"b": 2}})", ""},
        {R"({"a": {"b": {"c": 1, "c": 2}}})", "key \"c\" appears twice"},
        {R"({"a": 1, "b": {"a": 0}, "a": 2})", "key \"a\" appears twice"},
        {R"({"": 1, "": 2})", "key \"\" appears twice"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        json root;
        std::string problem;
        // The call must return true exactly when no problem is expected, and it must leave problem
        // empty on success.
        EXPECT_EQ(imagedrive::ParseJsonObject(c.text, root, problem), c.problem.empty());
        EXPECT_EQ(problem, c.problem);
    }
}

// The link target is relative, so it resolves from the link's folder "drive" to elsewhere.img in
// the working folder. The datastore read must follow the link to that file's bytes.
TEST_F(ImageDriveTest, DataStoreMayBeALinkToARegularFile) {
    Write(SmallDrive());
    std::ofstream("elsewhere.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(Pattern(512, 4).data()), 512);
    fs::create_symlink("../elsewhere.img", "drive/datastore.img");
    InitBoth();
    std::vector<uint8_t> sector(512);
    // The final 0 asks for a read. BadArgumentsFailWithoutTouchingAnything shows that 1 there is
    // refused.
    ASSERT_EQ(OPAL_SectorReadWriteDS(0, sector.data(), 0, 1, nullptr, 0), 0u);
    EXPECT_EQ(sector, Pattern(512, 4));
}

// The folder path contains a space and lies outside the working folder, so the drive must take
// KR_DRIVE exactly as given.
TEST_F(ImageDriveTest, FolderComesFromKrDriveUnlessEmpty) {
    const fs::path elsewhere = root_ / "other place";
    krsdrive::WriteDrive(elsewhere, SmallDrive());
    setenv("KR_DRIVE", elsewhere.c_str(), 1);
    Reset();
    EXPECT_EQ(InitKRDiskDLL(), 0u);

    // Each setenv is followed by Reset because the folder is chosen when the drive is built.
    setenv("KR_DRIVE", "", 1);  // empty: ./drive, which does not exist here
    Reset();
    EXPECT_EQ(InitKRDiskDLL(), kDriveFolderInvalid);
    EXPECT_EQ(Failures().back(), "Image drive: drive: folder not found");
}

// 1<<63 is the largest accepted directory sector. The drive loads, but reading the directory there
// is out of range for an 8-sector image and leaves dir null.
TEST_F(ImageDriveTest, LargestDirectorySectorIsAcceptedAndReadsOutOfRange) {
    WriteWith([](krsdrive::DriveSpec& drive) { drive.config["mirrorDirSector"] = 1ull << 63; });
    InitBoth();
    uint8_t* dir = nullptr;
    EXPECT_EQ(ReadKRDir(0, &dir), kDriveOutOfRange);
    EXPECT_EQ(dir, nullptr);
}

// ---- identity and disk ids ----

TEST_F(ImageDriveTest, IdentityFollowsDriveJsonAndOtherIdsFail) {
    // number and disk are what GetBootDiskNumber and GetBootDisk return. diskNo is the id used for
    // KR_HWEIdentify and OPAL_SectorReadWrite, and sedId reaches smbr.img through SectorRead. The
    // cases bear out diskNo = bootDisk - 1 and sedId = diskNo OR 0xC0. With bootDisk 3 they are 2
    // and 0xC2. With bootDisk 0 the subtraction wraps in 16 bits to 0xFFFF, and 0xFFFF OR 0xC0
    // stays 0xFFFF.
    struct Identity {
        json config;
        uint16_t number, disk, diskNo, sedId;
        uint32_t device, status;
    };
    const Identity cases[] = {
        {json::object(), 0, 1, 0, 0xC0, 0x200, 0x10},
        {{{"bootDiskNumber", 3}, {"bootDisk", 3}, {"hweDevice", 0x8200}, {"hweStatus", 0xF}},
         3, 3, 2, 0xC2, 0x8200, 0xF},
        {{{"bootDisk", 0}, {"hweDevice", 0xFFFFFFFFu}}, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0x10},
    };
    for (const Identity& id : cases) {
        SCOPED_TRACE(id.config.dump());
        // update merges the case's keys over the SmallDrive config, so keys the case does not name
        // keep their defaults.
        WriteWith([&](krsdrive::DriveSpec& drive) { drive.config.update(id.config); });
        // Each Write builds a fresh drive, so this check sees the uninitialised state every round,
        // not the values from the previous case.
        EXPECT_EQ(GetBootDiskNumber(), 0);  // nothing is known before the init
        InitBoth();
        EXPECT_EQ(GetBootDiskNumber(), id.number);
        EXPECT_EQ(GetBootDisk(), id.disk);

        uint32_t device = 0, status = 0;
        EXPECT_EQ(KR_HWEIdentify(id.diskNo, &device, &status), 0u);
        EXPECT_EQ(device, id.device);
        EXPECT_EQ(status, id.status);
        device = status = 0;
        // diskNo + 1 is never a valid id in these cases. The call must fail and must not write to
        // device.
        EXPECT_EQ(KR_HWEIdentify(static_cast<uint16_t>(id.diskNo + 1), &device, &status), kDriveUnknownDisk);
        EXPECT_EQ(device, 0u);

        // Each id reaches its own image.
        uint8_t sector[512];
        // Sector 1 is compared against the file's own bytes, so a read that reached the other
        // image or the wrong offset would fail the memcmp.
        ASSERT_EQ(SectorRead(id.number, sector, 1, 1, 1), 0u);
        EXPECT_EQ(0, std::memcmp(sector, Image("disk.img").data() + 512, 512));
        ASSERT_EQ(SectorRead(id.sedId, sector, 1, 1, 1), 0u);
        EXPECT_EQ(0, std::memcmp(sector, Image("smbr.img").data() + 512, 512));
        // OPAL_SectorReadWrite with diskNo reaches smbr.img. Sector 2 is read from byte 1024.
        ASSERT_EQ(OPAL_SectorReadWrite(id.diskNo, sector, 2, 1, nullptr, 0), 0u);
        EXPECT_EQ(0, std::memcmp(sector, Image("smbr.img").data() + 1024, 512));

        // sedId - 1 is 0xBF, 0xC1 and 0xFFFE in the three cases. None of these equals that case's
        // number or sedId, so every disk service must refuse it.
        const uint16_t stranger = static_cast<uint16_t>(id.sedId - 1);
        uint8_t* dir = nullptr;
        EXPECT_EQ(ReadKRDir(stranger, &dir), kDriveUnknownDisk);
        EXPECT_EQ(SectorRead(stranger, sector, 0, 1, 1), kDriveUnknownDisk);
        EXPECT_EQ(SectorWrite(stranger, sector, 0, 1), kDriveUnknownDisk);
        EXPECT_EQ(OPAL_SectorReadWrite(static_cast<uint16_t>(id.diskNo + 1), sector, 0, 1, nullptr, 0),
                  kDriveUnknownDisk);
    }
}

TEST_F(ImageDriveTest, ServicesFailBeforeTheirInit) {
    Write(SmallDrive());
    uint8_t buffer[512] = {};
    uint8_t* dir = nullptr;
    uint32_t device = 0, status = 0, size = 4;
    int32_t value = 0;
    // The calls are wrapped in lambdas so the same set can be rerun and compared after each init
    // step.
    const auto diskServices = [&] {
        return std::vector<uint32_t>{ReadKRDir(0, &dir), SectorRead(0, buffer, 0, 1, 1),
                                     SectorWrite(0xC0, buffer, 0, 1)};
    };
    const auto tokiServices = [&] {
        return std::vector<uint32_t>{KR_HWEIdentify(0, &device, &status),
                                     OPAL_SectorReadWrite(0, buffer, 0, 1, nullptr, 0),
                                     OPAL_SectorReadWriteDS(0, buffer, 0, 1, nullptr, 0),
                                     ReadWriteAttInReserve(7, &value, &size, 1)};
    };
    // Three disk services and four toki services, matching the lengths of the vectors the two
    // lambdas return.
    const std::vector<uint32_t> notReady3(3, kDriveNotInitialised), notReady4(4, kDriveNotInitialised);

    EXPECT_EQ(diskServices(), notReady3);
    EXPECT_EQ(tokiServices(), notReady4);
    EXPECT_EQ(InitKRTokiDLL(), kDriveNotInitialised);  // it needs the disk init first
    EXPECT_EQ(Image("smbr.img"), SmallDrive().smbr.Bytes());  // the early write moved nothing
    EXPECT_FALSE(fs::exists("drive/reserve.json"));
    ASSERT_EQ(InitKRDiskDLL(), 0u);
    // After the disk init the disk services succeed. The SectorWrite here puts the zeroed buffer
    // into sector 0 of smbr.img.
    EXPECT_EQ(diskServices(), std::vector<uint32_t>(3, 0u));
    // The toki services stay unavailable until their own init, even though the disk init has
    // succeeded.
    EXPECT_EQ(tokiServices(), notReady4);
    ASSERT_EQ(InitKRTokiDLL(), 0u);
    EXPECT_EQ(KR_HWEIdentify(0, &device, &status), 0u);
}

// ---- transfers ----

TEST_F(ImageDriveTest, TransfersReachingPastTheEndMoveNoByte) {
    // The extra 100 bytes make disk.img 4196 bytes. It must still be treated as 8 sectors, like
    // smbr.img and the 8-sector datastore.
    WriteWith([](krsdrive::DriveSpec& drive) {
        drive.disk.Bytes().resize(kSectors * 512 + 100);  // a trailing partial sector is unusable
        drive.datastore = Pattern(kSectors * 512, 55);
    });
    InitBoth();
    struct Range {
        uint64_t sector;
        uint32_t count;
        uint32_t status;
    };
    // A range is accepted only when sector + count does not exceed kSectors, so a count of 0 at
    // sector 8 passes but one at sector 9 does not. Products that overflow must not pass either.
    // For example, ((UINT64_MAX / 512) + 1) * 512 is exactly 2^64, which wraps to 0.
    const Range ranges[] = {
        {kSectors - 1, 1, 0},
        {0, kSectors, 0},
        {kSectors, 0, 0},
        {kSectors - 1, 2, kDriveOutOfRange},
        {kSectors, 1, kDriveOutOfRange},
        {kSectors + 1, 0, kDriveOutOfRange},
        {1ull << 55, 1, kDriveOutOfRange},  // 2^55 * 512 wraps to 0 in 64 bits
        {UINT64_MAX, 1, kDriveOutOfRange},
        {(UINT64_MAX / 512) + 1, 0, kDriveOutOfRange},
        {1, UINT32_MAX, kDriveOutOfRange},
    };
    // These are the images before any write in the loop. Refused writes are compared against them,
    // so they must stay unchanged across all rounds.
    const std::vector<uint8_t> disk = Image("disk.img");
    const std::vector<uint8_t> smbr = Image("smbr.img");
    std::vector<uint8_t> source = Pattern(kSectors * 512, 200);
    source.resize(kSectors * 512 + 512);  // never read past by a refused transfer
    for (const Range& range : ranges) {
        SCOPED_TRACE("sector " + std::to_string(range.sector) + " count " + std::to_string(range.count));
        // Clamped so count * 512 stays within the buffer. Only the successful ranges use it, and
        // their counts never exceed kSectors.
        const uint32_t count = std::min<uint32_t>(range.count, kSectors);
        // The buffer is one sector larger than the image and filled with 0xEE, so any byte written
        // past the requested count shows up in the spare sector.
        std::vector<uint8_t> buffer(kSectors * 512 + 512, 0xEE);
        const std::vector<uint8_t> untouched = buffer;

        // Id 0 reads disk.img and 0xC0 reads smbr.img, so each range is checked against both
        // images with the same limits.
        for (const uint16_t diskId : {uint16_t{0}, uint16_t{0xC0}}) {
            const std::vector<uint8_t>& image = diskId == 0 ? disk : smbr;
            buffer = untouched;
            ASSERT_EQ(SectorRead(diskId, buffer.data(), range.sector, range.count, 1), range.status);
            if (range.status == 0) {
                EXPECT_EQ(0, std::memcmp(buffer.data(), image.data() + range.sector * 512, count * 512));
                EXPECT_EQ(0, std::memcmp(buffer.data() + count * 512, untouched.data(), 512));
            } else {
                EXPECT_EQ(buffer, untouched);
            }
        }
        // The OPAL services take a 32-bit sector, so only ranges whose sector fits are tried
        // there. Their datastore has the same 8 sectors, so the expected statuses carry over.
        if (range.sector <= UINT32_MAX) {
            const auto sector32 = static_cast<uint32_t>(range.sector);
            buffer = untouched;
            ASSERT_EQ(OPAL_SectorReadWrite(0, buffer.data(), sector32, range.count, nullptr, 0), range.status);
            if (range.status) {
                EXPECT_EQ(buffer, untouched);
            }
            ASSERT_EQ(OPAL_SectorReadWriteDS(0, buffer.data(), sector32, range.count, nullptr, 0), range.status);
            if (range.status) {
                EXPECT_EQ(buffer, untouched);
            }
        }
        // Only refused ranges are written. Any accepted write would change the images that the
        // later rounds compare against.
        if (range.status) {
            EXPECT_EQ(SectorWrite(0xC0, source.data(), range.sector, range.count), range.status);
            EXPECT_EQ(SectorWrite(0, source.data(), range.sector, range.count), range.status);
            EXPECT_EQ(Image("smbr.img"), smbr);  // same bytes, same size
            EXPECT_EQ(Image("disk.img"), disk);
        }
    }
    const uint32_t opal32Max = UINT32_MAX;
    uint8_t sector[512];
    // This edge is checked apart from the table because UINT32_MAX is also the highest sector the
    // 32-bit argument can hold.
    EXPECT_EQ(OPAL_SectorReadWrite(0, sector, opal32Max, 1, nullptr, 0), kDriveOutOfRange);
}

// Two sectors written at sector 3 must land at byte 1536 of smbr.img, and every other byte of both
// images must stay as SmallDrive made them.
TEST_F(ImageDriveTest, WritesLandExactlyAndReadBack) {
    Write(SmallDrive());
    InitBoth();
    const std::vector<uint8_t> data = Pattern(2 * 512, 9);
    ASSERT_EQ(SectorWrite(0xC0, data.data(), 3, 2), 0u);
    std::vector<uint8_t> expected = SmallDrive().smbr.Bytes();
    std::copy(data.begin(), data.end(), expected.begin() + 3 * 512);
    EXPECT_EQ(Image("smbr.img"), expected);
    EXPECT_EQ(Image("disk.img"), SmallDrive().disk.Bytes());

    std::vector<uint8_t> back(2 * 512);
    ASSERT_EQ(SectorRead(0xC0, back.data(), 3, 2, 1), 0u);
    EXPECT_EQ(back, data);
}

// Each refused call must leave both images as they were. The datastore here is a single patterned
// sector so any stray write would show.
TEST_F(ImageDriveTest, BadArgumentsFailWithoutTouchingAnything) {
    WriteWith([](krsdrive::DriveSpec& drive) { drive.datastore = Pattern(512, 1); });
    InitBoth();
    uint8_t buffer[512] = {};
    uint32_t word = 0;
    EXPECT_EQ(ReadKRDir(0, nullptr), kDriveBadArgument);
    EXPECT_EQ(SectorRead(0, nullptr, 0, 1, 1), kDriveBadArgument);
    EXPECT_EQ(SectorWrite(0, nullptr, 0, 1), kDriveBadArgument);
    EXPECT_EQ(KR_HWEIdentify(0, nullptr, &word), kDriveBadArgument);
    EXPECT_EQ(OPAL_SectorReadWrite(0, nullptr, 0, 1, nullptr, 0), kDriveBadArgument);
    // A non-zero last argument requests a write, which both OPAL services refuse.
    EXPECT_EQ(OPAL_SectorReadWrite(0, buffer, 0, 1, nullptr, 1), kDriveWriteNotSupported);
    EXPECT_EQ(OPAL_SectorReadWriteDS(0, buffer, 0, 1, nullptr, 1), kDriveWriteNotSupported);
    EXPECT_EQ(Image("smbr.img"), SmallDrive().smbr.Bytes());
    EXPECT_EQ(Image("datastore.img"), Pattern(512, 1));

    // The datastore is removed after the inits, so its absence is found when the call runs, not
    // when the folder was loaded.
    fs::remove("drive/datastore.img");
    EXPECT_EQ(OPAL_SectorReadWriteDS(0, buffer, 0, 1, nullptr, 0), kDriveNoDataStore);
}

// ---- directories ----

TEST_F(ImageDriveTest, DirectoryBufferCoversEntryZerosSizeInWholeSectors) {
    // The buffer covers entry 0's size rounded up to whole sectors, and at least one sector when
    // the size is 0. For example, 513 bytes becomes 1024. With the directory at sector 2, six
    // sectors remain, so (kSectors - 2) * 512 fits exactly and one more byte would need sector 8.
    struct DirCase {
        uint64_t dirSector;
        uint32_t size;
        uint32_t status;
        uint32_t bufferBytes;
    };
    const DirCase cases[] = {
        {0, 0, 0, 512},
        {2, 1, 0, 512},
        {2, 512, 0, 512},
        {2, 513, 0, 1024},
        {2, (kSectors - 2) * 512, 0, (kSectors - 2) * 512},
        {2, (kSectors - 2) * 512 + 1, kDriveOutOfRange, 0},
        {kSectors - 1, 0, 0, 512},
        {kSectors, 0, kDriveOutOfRange, 0},
        {1, UINT32_MAX, kDriveOutOfRange, 0},  // rounding up would wrap in 32 bits
    };
    for (const DirCase& c : cases) {
        SCOPED_TRACE("dir sector " + std::to_string(c.dirSector) + " size " + std::to_string(c.size));
        WriteWith([&](krsdrive::DriveSpec& drive) {
            drive.config["smbrDirSector"] = c.dirSector;
            // When the directory sector lies past the image, no entry is written and the config
            // alone points outside it.
            if (c.dirSector < kSectors) {
                krsdrive::EntrySpec entry;
                entry.name = "KRS     DIR";
                entry.secStart = c.dirSector;
                entry.size = c.size;
                drive.smbr.PutEntry(c.dirSector, 0, entry);
            }
        });
        InitBoth();
        uint8_t* dir = nullptr;
        ASSERT_EQ(ReadKRDir(0xC0, &dir), c.status);
        // On every refusal the pointer must stay null. The remaining checks apply only to a buffer
        // that was handed out.
        if (c.status) {
            EXPECT_EQ(dir, nullptr);
            continue;
        }
        ASSERT_NE(dir, nullptr);
        // Every byte of the promised length is there (AddressSanitizer checks the bound).
        const std::vector<uint8_t> smbr = Image("smbr.img");
        EXPECT_EQ(0, std::memcmp(dir, smbr.data() + c.dirSector * 512, c.bufferBytes));
        dir[c.bufferBytes - 1] ^= 0xFF;  // and writable
    }
}

// The hook runs between the directory's first-sector read and the read of the full size. Sizes
// that now need more than one sector are refused, while 512 or 0 still fit the sector already
// read.
TEST_F(ImageDriveTest, DirectoryThatGrowsBetweenItsTwoReadsIsNotHandedOut) {
    struct Change {
        uint32_t size;  // entry 0's size once the first sector has been read (it was 0)
        uint32_t status;
    };
    const Change changes[] = {
        {513, kDriveOutOfRange},
        {kSectors * 512, kDriveOutOfRange},
        {512, 0},
        {0, 0},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE("new size " + std::to_string(change.size));
        Write(SmallDrive());
        // Serve replaces the drive that Write built with one whose directory read calls the hook.
        // Only ReadKRDir on 0xC0 below triggers it.
        Serve(imagedrive::WithDirectoryReadHook(imagedrive::FolderSource(Folder()), [&] {
            // The size is stored least significant byte first at offset 20, where this test places
            // entry 0's size. For example, 513 is written as the bytes 01 02 00 00.
            std::fstream image("drive/smbr.img", std::ios::in | std::ios::out | std::ios::binary);
            image.seekp(20);
            for (int shift = 0; shift < 32; shift += 8) image.put(static_cast<char>(change.size >> shift));
        }));
        InitBoth();
        uint8_t* dir = nullptr;
        ASSERT_EQ(ReadKRDir(0xC0, &dir), change.status);
        if (change.status) {
            EXPECT_EQ(dir, nullptr);
        } else {
            ASSERT_NE(dir, nullptr);
            EXPECT_EQ(0, std::memcmp(dir, Image("smbr.img").data(), 512));  // read after the change
        }
    }
}

// The buffers must stay readable after Reset has replaced the served drive, and the mirror and
// SMBR directories must come in separate buffers.
TEST_F(ImageDriveTest, DirectoryBuffersOutliveAReset) {
    Write(SmallDrive());
    InitBoth();
    uint8_t* mirror = nullptr;
    uint8_t* smbr = nullptr;
    ASSERT_EQ(ReadKRDir(0, &mirror), 0u);
    ASSERT_EQ(ReadKRDir(0xC0, &smbr), 0u);
    ASSERT_NE(mirror, smbr);
    Reset();
    EXPECT_EQ(0, std::memcmp(mirror, SmallDrive().disk.Bytes().data(), 512));
    EXPECT_EQ(0, std::memcmp(smbr, SmallDrive().smbr.Bytes().data(), 512));
}

// ---- faults ----

TEST_F(ImageDriveTest, FaultFailsTheChosenCallOnlyAndMovesNothing) {
    // The first rule has a call but no disk, so it fails the second SectorWrite on any disk. The
    // second has a disk but no call, so it fails every SectorRead of 0xC0.
    WriteWith([](krsdrive::DriveSpec& drive) {
        drive.config["faults"] = json::array({
            {{"op", "SectorWrite"}, {"call", 2}, {"status", 0x1234}},
            {{"op", "SectorRead"}, {"disk", 0xC0}, {"status", 0xBEEF}},
        });
    });
    InitBoth();
    const std::vector<uint8_t> data = Pattern(512, 77);
    EXPECT_EQ(SectorWrite(0, data.data(), 1, 1), 0u);
    EXPECT_EQ(SectorWrite(0xC0, data.data(), 1, 1), 0x1234u);  // second call, whatever the disk
    EXPECT_EQ(SectorWrite(0xC0, data.data(), 2, 1), 0u);
    std::vector<uint8_t> expected = SmallDrive().smbr.Bytes();
    std::copy(data.begin(), data.end(), expected.begin() + 2 * 512);
    // Only sector 2 differs from SmallDrive, which shows the faulted write to sector 1 moved
    // nothing.
    EXPECT_EQ(Image("smbr.img"), expected);

    std::vector<uint8_t> buffer(512, 0xEE);
    EXPECT_EQ(SectorRead(0xC0, buffer.data(), 0, 1, 1), 0xBEEFu);  // every call of that disk
    EXPECT_EQ(SectorRead(0xC0, buffer.data(), 0, 1, 1), 0xBEEFu);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(SectorRead(0, buffer.data(), 0, 1, 1), 0u);
}

// A rule with a disk counts only that disk's calls. A rule without one counts calls on every disk.
TEST_F(ImageDriveTest, DiskLimitedFaultCountsOnlyThatDisksCalls) {
    WriteWith([](krsdrive::DriveSpec& drive) {
        drive.config["faults"] = json::array({{{"op", "ReadKRDir"}, {"call", 2}, {"disk", 0xC0}, {"null", true}},
                                             {{"op", "ReadKRDir"}, {"call", 1}, {"status", 9}}});
    });
    InitBoth();
    uint8_t* dir = nullptr;
    EXPECT_EQ(ReadKRDir(0, &dir), 9u);  // the second rule counts every disk
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(ReadKRDir(0xC0, &dir), 0u);  // first call of 0xC0
    EXPECT_NE(dir, nullptr);
    EXPECT_EQ(ReadKRDir(0, &dir), 0u);
    // With "null" set, the call reports success but hands back no directory, setting dir to
    // nullptr.
    EXPECT_EQ(ReadKRDir(0xC0, &dir), 0u);  // second call of 0xC0: success without a buffer
    EXPECT_EQ(dir, nullptr);
}

// Each call-1 rule fails only the first call, so the later InitBoth and the second InitTTOKI
// succeed. The KR_HWEIdentify rule has no call and so fails every call.
TEST_F(ImageDriveTest, FaultedInitsAndSessionsHaveNoEffect) {
    WriteWith([](krsdrive::DriveSpec& drive) {
        drive.config["faults"] = json::array({{{"op", "InitKRDiskDLL"}, {"call", 1}, {"status", 7}},
                                             {{"op", "InitTTOKI"}, {"call", 1}, {"status", 8}},
                                             {{"op", "KR_HWEIdentify"}, {"status", 6}},
                                             {{"op", "ReadWriteAttInReserve"}, {"call", 1}, {"status", 5}}});
        drive.reserve = json{{"attributes", {{"7", 5}}}};
    });
    int32_t session = -1;
    uint8_t context[8] = {};
    EXPECT_EQ(InitTTOKI(0x81, &session, context), 8u);
    EXPECT_EQ(session, -1);
    EXPECT_EQ(InitKRDiskDLL(), 7u);
    uint8_t* dir = nullptr;
    // A faulted init counts as not done, so the disk services still refuse.
    EXPECT_EQ(ReadKRDir(0, &dir), kDriveNotInitialised);  // the failed init counts as not done
    InitBoth();
    uint32_t device = 1, status = 1;
    EXPECT_EQ(KR_HWEIdentify(0, &device, &status), 6u);
    EXPECT_EQ(device, 1u);
    int32_t value = 99;
    uint32_t size = 4;
    EXPECT_EQ(ReadWriteAttInReserve(7, &value, &size, 1), 5u);
    // This read is the second call, so the call-1 rule no longer applies. It returns the 5 stored
    // in reserve.json.
    EXPECT_EQ(ReadWriteAttInReserve(7, &value, &size, 0), 0u);
    EXPECT_EQ(value, 5);  // the faulted write stored nothing

    EXPECT_EQ(InitTTOKI(0x81, &session, context), 0u);
    EXPECT_NE(session, -1);
    EXPECT_EQ(KRC_C_CloseSession(session), 0u);
    // Closing a session again is refused, so a session closes only once.
    EXPECT_EQ(KRC_C_CloseSession(session), kDriveNoSession);
}

// ---- trace ----

TEST_F(ImageDriveTest, TraceHasOneLinePerCallInOrder) {
    WriteWith([](krsdrive::DriveSpec& drive) {
        drive.datastore = Pattern(4 * 512, 3);
        drive.config["faults"] = json::array({{{"op", "SectorRead"}, {"call", 2}, {"status", 0xABC}}});
    });
    // The old line stays first in the expected trace, so the drive appends to calls.log rather
    // than replacing it.
    std::ofstream("drive/calls.log") << "earlier run\n";
    int32_t session = -1;
    uint8_t context[8] = {};
    uint8_t buffer[4 * 512] = {};
    uint8_t* dir = nullptr;
    uint32_t device = 0, status = 0, size = 4;
    int32_t value = -5;
    InitTTOKI(0x81, &session, context);
    InitBoth();
    GetBootDiskNumber();
    GetBootDisk();
    KR_HWEIdentify(0, &device, &status);
    ReadKRDir(0, &dir);
    ReadKRDir(0xC0, &dir);
    SectorRead(0, buffer, 5, 2, 1);
    SectorRead(0, buffer, 5, 2, 1);
    SectorWrite(0xC0, buffer, 0, 1);
    SectorWrite(0xC0, buffer, UINT64_MAX, 1);
    OPAL_SectorReadWrite(0, buffer, 2, 1, nullptr, 0);
    OPAL_SectorReadWriteDS(0, buffer, 0, 4, nullptr, 0);
    // value -5 is traced as its 32-bit pattern 0xfffffffb. The read of the same attribute is also
    // traced with 0xfffffffb although value was set to 0 first, so the traced value is the one
    // after the call. The unset attribute 8 leaves it at -5.
    ReadWriteAttInReserve(0xFFFFFFFF, &value, &size, 1);
    value = 0;
    ReadWriteAttInReserve(0xFFFFFFFF, &value, &size, 0);
    ReadWriteAttInReserve(8, &value, &size, 0);
    KRC_C_CloseSession(session);
    KRC_C_CloseSession(-1);

    // Every call appears once, in call order, with its arguments and result in lowercase hex,
    // including refused calls and the faulted second SectorRead. The session opened here is traced
    // as 0x1.
    EXPECT_EQ(Trace(), (std::vector<std::string>{
                           "earlier run",
                           "InitTTOKI code=0x81 -> 0x0",
                           "InitKRDiskDLL -> 0x0",
                           "InitKRTokiDLL -> 0x0",
                           "GetBootDiskNumber -> 0x0",
                           "GetBootDisk -> 0x1",
                           "KR_HWEIdentify disk=0x0 -> 0x0",
                           "ReadKRDir disk=0x0 -> 0x0",
                           "ReadKRDir disk=0xc0 -> 0x0",
                           "SectorRead disk=0x0 sector=0x5 count=0x2 -> 0x0",
                           "SectorRead disk=0x0 sector=0x5 count=0x2 -> 0xabc",
                           "SectorWrite disk=0xc0 sector=0x0 count=0x1 -> 0x0",
                           "SectorWrite disk=0xc0 sector=0xffffffffffffffff count=0x1 -> 0xd006",
                           "OPAL_SectorReadWrite disk=0x0 sector=0x2 count=0x1 -> 0x0",
                           "OPAL_SectorReadWriteDS disk=0x0 sector=0x0 count=0x4 -> 0x0",
                           "ReadWriteAttInReserve attr=0xffffffff value=0xfffffffb write=0x1 -> 0x0",
                           "ReadWriteAttInReserve attr=0xffffffff value=0xfffffffb write=0x0 -> 0x0",
                           "ReadWriteAttInReserve attr=0x8 value=0xfffffffb write=0x0 -> 0xd00b",
                           "KRC_C_CloseSession session=0x1 -> 0x0",
                           "KRC_C_CloseSession session=0xffffffff -> 0xd00e",
                       }));
}

TEST_F(ImageDriveTest, NoTraceUnlessAsked) {
    // Without the "trace" key no calls.log appears, so tracing is off unless drive.json turns it
    // on.
    WriteWith([](krsdrive::DriveSpec& drive) { drive.config.erase("trace"); });
    InitBoth();
    EXPECT_EQ(GetBootDisk(), 1);
    EXPECT_FALSE(fs::exists("drive/calls.log"));
}

// ---- reserve attributes ----

TEST_F(ImageDriveTest, ReserveAttributesAreWrittenWholeAndReadBack) {
    // Values are stored as decimal string keys under "attributes". Writing 7 twice keeps only the
    // last value, and 0, 7 and 4294967295 sit side by side.
    Write(SmallDrive());
    InitBoth();
    uint32_t size = 4;
    int32_t value = 42;
    // Without reserve.json, a read reports the attribute as not set and leaves value unchanged.
    EXPECT_EQ(ReadWriteAttInReserve(7, &value, &size, 0), kDriveAttributeNotSet);  // no file yet
    EXPECT_EQ(value, 42);

    value = 5;
    ASSERT_EQ(ReadWriteAttInReserve(7, &value, &size, 1), 0u);
    value = -1;
    ASSERT_EQ(ReadWriteAttInReserve(0xFFFFFFFF, &value, &size, 1), 0u);
    value = INT32_MIN;
    ASSERT_EQ(ReadWriteAttInReserve(0, &value, &size, 1), 0u);
    value = 6;
    ASSERT_EQ(ReadWriteAttInReserve(7, &value, &size, 1), 0u);
    EXPECT_EQ(json::parse(ReadText("drive/reserve.json")),
              (json{{"attributes", {{"0", INT32_MIN}, {"7", 6}, {"4294967295", -1}}}}));
    // No file starting with "reserve.json." may remain after the writes.
    for (const auto& entry : fs::directory_iterator("drive")) {
        EXPECT_EQ(entry.path().filename().string().find("reserve.json."), std::string::npos)
            << "temporary file left: " << entry.path();
    }

    value = 0;
    EXPECT_EQ(ReadWriteAttInReserve(0xFFFFFFFF, &value, &size, 0), 0u);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(ReadWriteAttInReserve(8, &value, &size, 0), kDriveAttributeNotSet);
    EXPECT_EQ(value, -1);

    // size must be 4, both pointers must be present, and the last argument accepts only 0 or 1.
    size = 8;
    EXPECT_EQ(ReadWriteAttInReserve(7, &value, &size, 0), kDriveBadArgument);
    size = 4;
    EXPECT_EQ(ReadWriteAttInReserve(7, nullptr, &size, 0), kDriveBadArgument);
    EXPECT_EQ(ReadWriteAttInReserve(7, &value, nullptr, 0), kDriveBadArgument);
    EXPECT_EQ(ReadWriteAttInReserve(7, &value, &size, 2), kDriveBadArgument);
    // Neither a missing attribute nor a bad argument adds a level-2 line to the log.
    EXPECT_TRUE(Failures().empty());
}

// A file that fails to parse refuses both reads and writes, leaves value and the file's text
// untouched, and logs one line per call. The unclosed text in the first case is 23 bytes long and
// fails at byte 24, just past its end.
TEST_F(ImageDriveTest, InvalidReserveFileIsReportedAndNeverOverwritten) {
    struct BadReserve {
        std::string text;
        std::string problem;
    };
    // Attribute keys must be plain decimal within 32 unsigned bits, so a leading zero as in "07"
    // is refused. Values must be 32-bit signed integers, so 5.0 and "5" are refused too.
    const std::string valueRange = "must be an integer from -2147483648 to 2147483647";
    const std::string keyRange = "must be a decimal number from 0 to 4294967295";
    const BadReserve cases[] = {
        {"{\"attributes\": {\"7\": 5}", "is not valid JSON (error at byte 24)"},
        {"[]", "must be a JSON object"},
        {"{}", "required key \"attributes\" is missing"},
        {R"({"attributes": {}, "extra": 1})", "unknown key \"extra\""},
        {R"({"attributes": [5]})", "key \"attributes\" must be a JSON object"},
        {R"({"attributes": {"07": 5}})", "attribute key \"07\" " + keyRange},
        {R"({"attributes": {"-1": 5}})", "attribute key \"-1\" " + keyRange},
        {R"({"attributes": {"4294967296": 5}})", "attribute key \"4294967296\" " + keyRange},
        {R"({"attributes": {"7": 2147483648}})", "attribute \"7\" " + valueRange},
        {R"({"attributes": {"7": -2147483649}})", "attribute \"7\" " + valueRange},
        {R"({"attributes": {"7": 5.0}})", "attribute \"7\" " + valueRange},
        {R"({"attributes": {"7": "5"}})", "attribute \"7\" " + valueRange},
        {R"({"attributes": {"7": 1e400}})", "holds a number out of range"},
        {R"({"attributes": {}, "x": -1e999})", "holds a number out of range"},
        {R"({"attributes": {"7": 5, "7": 6}})", "key \"7\" appears twice"},
        {R"({"attributes": {}, "attributes": {"7": 5}})", "key \"attributes\" appears twice"},
    };
    Write(SmallDrive());
    InitBoth();
    uint32_t size = 4;
    for (const BadReserve& bad : cases) {
        SCOPED_TRACE(bad.text);
        std::ofstream("drive/reserve.json") << bad.text;
        const size_t logged = Failures().size();
        int32_t value = 11;
        EXPECT_EQ(ReadWriteAttInReserve(7, &value, &size, 0), kDriveReserveInvalid);
        EXPECT_EQ(ReadWriteAttInReserve(7, &value, &size, 1), kDriveReserveInvalid);
        EXPECT_EQ(value, 11);
        EXPECT_EQ(ReadText("drive/reserve.json"), bad.text);
        const std::vector<std::string> all = Failures();
        const std::string line = "Image drive: drive/reserve.json: " + bad.problem;
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(logged), all.end()),
                  (std::vector<std::string>{line, line}));
    }
}

// ---- nothing crashes ----

TEST_F(ImageDriveTest, MangledDriveJsonNeverCrashes) {
    // Every key and one fault are present, so edits have something to hit in each part of the
    // parser.
    const std::string good = R"({"bootDiskNumber": 0, "bootDisk": 1, "hweDevice": 512, "hweStatus": 16,)"
                             R"( "mirrorDirSector": 0, "smbrDirSector": 0, "trace": false,)"
                             R"( "faults": [{"op": "ReadKRDir", "call": 1, "disk": 192, "null": true}]})";
    imagedrive::DriveConfig config;
    std::string problem;
    ASSERT_TRUE(imagedrive::ParseDriveConfig(good, config, problem)) << problem;

    // The fixed seed makes the 3000 mangled texts the same on every run. Each text gets one to
    // four edits that replace, erase up to eight bytes, or insert a character that tends to keep
    // it close to JSON.
    std::mt19937 random(12345);
    const std::string alphabet = "{}[]\":,-.0123456789eE truefalsnul\\";
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        // The emptiness check guards the modulo below, since erasing can shorten the text to
        // nothing.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
                case 0: text[at] = alphabet[random() % alphabet.size()]; break;
                case 1: text.erase(at, 1 + random() % 8); break;
                default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            }
        }
        problem.clear();
        // The parser may accept or refuse a mangled text, but a refusal must always come with a
        // problem text.
        if (!imagedrive::ParseDriveConfig(text, config, problem)) {
            EXPECT_FALSE(problem.empty()) << text;
        }
    }
    // 200000 nested brackets at the top level and as the faults value must both be refused.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(imagedrive::ParseDriveConfig(deep, config, problem));
    const std::string deepValue = R"({"mirrorDirSector":0,"smbrDirSector":0,"faults":)" + deep + "}";
    EXPECT_FALSE(imagedrive::ParseDriveConfig(deepValue, config, problem));
}

// ---- the system failing an image ----

// An image whose every transfer the system fails with error, or whose size it cannot take.
class FailingStore final : public imagedrive::ImageStore {
public:
    // Size always reports kSectors * 512 and succeeds unless sizeFails is set. Read and Write
    // always fail, each leaving error in errno for the drive to report.
    FailingStore(int error, bool sizeFails) : error_(error), sizeFails_(sizeFails) {}
    bool Size(uint64_t& size) override {
        size = kSectors * 512;
        return Fail(!sizeFails_);
    }
    bool Read(void*, uint64_t, uint64_t) override { return Fail(false); }
    bool Write(const void*, uint64_t, uint64_t) override { return Fail(false); }

private:
    // errno is set only on failure, so a successful Size leaves it as it was.
    bool Fail(bool ok) const {
        if (!ok) errno = error_;
        return ok;
    }
    int error_;
    bool sizeFails_;
};

// The folder's drive with its images swapped after they were opened.
imagedrive::DriveSource SwappedImages(std::function<void(imagedrive::DriveImages&)> swap) {
    // The original openImages is copied into the capture, so the new function calls the folder's
    // opener rather than itself. Images are swapped only after that opener succeeded.
    imagedrive::DriveSource source = imagedrive::FolderSource("drive");
    source.openImages = [open = source.openImages, swap](imagedrive::DriveImages& images,
                                                        imagedrive::LoadFailure& failure) {
        if (!open(images, failure)) return false;
        swap(images);
        return true;
    };
    return source;
}

TEST_F(ImageDriveTest, FailedImageTransferLogsTheSystemsReason) {
    struct Failure {
        const char* label;
        int error;
        bool sizeFails;
        std::function<uint32_t()> call;
        std::string message;
    };
    // Static so the captureless lambdas below can name it. A static local has static storage
    // duration, so it can be used without a capture.
    static uint8_t buffer[kSectors * 512];
    const Failure cases[] = {
        {"sector read", EIO, false, [] { return SectorRead(0, buffer, 1, 1, 1); },
         "Image drive: drive/disk.img: cannot be read (Input/output error)"},
        {"sector write", EROFS, false, [] { return SectorWrite(0xC0, buffer, 1, 1); },
         "Image drive: drive/smbr.img: cannot be written (Read-only file system)"},
        {"directory read", EIO, false, [] { uint8_t* dir = nullptr; return ReadKRDir(0xC0, &dir); },
         "Image drive: drive/smbr.img: cannot be read (Input/output error)"},
        {"shadow MBR read", EIO, false, [] { return OPAL_SectorReadWrite(0, buffer, 0, 1, nullptr, 0); },
         "Image drive: drive/smbr.img: cannot be read (Input/output error)"},
        {"size not taken", EACCES, true, [] { return SectorWrite(0, buffer, 0, 1); },
         "Image drive: drive/disk.img: cannot be examined (Permission denied)"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.label);
        Write(SmallDrive());
        Serve(SwappedImages([&](imagedrive::DriveImages& images) {
            // Both images are replaced, so the case's call fails whichever image it reaches. The
            // logged reason is strerror of the case's errno.
            images.disk = std::make_unique<FailingStore>(c.error, c.sizeFails);
            images.smbr = std::make_unique<FailingStore>(c.error, c.sizeFails);
        }));
        InitBoth();
        const size_t logged = Failures().size();
        EXPECT_EQ(c.call(), kDriveIoError);
        const std::vector<std::string> all = Failures();
        // A failed transfer adds exactly one line, and the message says what failed: reading,
        // writing, or examining the size.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(logged), all.end()),
                  std::vector<std::string>{c.message});
    }
}

// An image the drive could open for reading only (a read-only file or file system): its writes
// fail one by one, each with the reason the system gave for not opening it for writing, and its
// reads still work.
TEST_F(ImageDriveTest, WriteToAnImageOpenForReadingOnlyLogsWhy) {
    Write(SmallDrive());
    // The SMBR store gets a read-only descriptor and EROFS as the reason it reports. The other
    // images stay as the folder opened them.
    Serve(SwappedImages([](imagedrive::DriveImages& images) {
        const int fd = open("drive/smbr.img", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        images.smbr = std::make_unique<imagedrive::FileImageStore>(fd, EROFS);
    }));
    InitBoth();
    const std::vector<uint8_t> data = Pattern(512, 9);
    EXPECT_EQ(SectorWrite(0xC0, data.data(), 1, 1), kDriveIoError);
    EXPECT_EQ(Failures(), std::vector<std::string>{"Image drive: drive/smbr.img: cannot be written (Read-only file system)"});
    // The refused write left smbr.img byte for byte as written.
    EXPECT_EQ(Image("smbr.img"), SmallDrive().smbr.Bytes());
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(SectorRead(0xC0, sector.data(), 1, 1, 1), 0u);
    // The read that follows the refused write succeeds and is traced like any other call.
    EXPECT_EQ(Trace().back(), "SectorRead disk=0xc0 sector=0x1 count=0x1 -> 0x0");
}

// ---- a full file system ----

// A small tmpfs of its own, so that a write can find no room. Needs root and a system that allows
// the mount; skipped otherwise.
class FullFileSystemTest : public ImageDriveTest {
protected:
    // The base SetUp runs first, and a fatal failure there ends this one. mounted_ is set only
    // after a successful mount, so TearDown never unmounts something it did not mount.
    void SetUp() override {
        ImageDriveTest::SetUp();
        if (HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        mountPoint_ = root_ / "small";
        fs::create_directory(mountPoint_);
        if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
    }

    void TearDown() override {
        // The drives are released before the unmount because open files on the tmpfs would keep it
        // busy. If a plain umount still fails, MNT_DETACH detaches it lazily.
        ReleaseDrives();  // closes the images first
        if (mounted_ && umount(mountPoint_.c_str()) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        ImageDriveTest::TearDown();
    }

    fs::path mountPoint_;
    bool mounted_ = false;
};

TEST_F(FullFileSystemTest, WriteWithoutRoomFailsAndChangesNoByte) {
    const fs::path folder = mountPoint_ / "drive";
    krsdrive::DriveSpec drive = SmallDrive();
    // "trace" is erased so no calls.log is written onto the 64 KiB file system.
    drive.config.erase("trace");
    krsdrive::WriteDrive(folder, drive);
    // 1 MiB, sparse: it takes no room until written, so the file system can hold far less.
    fs::resize_file(folder / "smbr.img", 1 << 20);
    // KR_DRIVE points the fresh drive at the folder on the tmpfs. Reset must follow it for the
    // change to take effect.
    setenv("KR_DRIVE", folder.c_str(), 1);
    Reset();
    InitBoth();

    const std::vector<uint8_t> before = krsdrive::ReadFileBytes(folder / "smbr.img");
    // 128 sectors at sector 64 cover bytes 32768 to 98303, well inside the 1 MiB file but more
    // than the tmpfs has free.
    const std::vector<uint8_t> data = Pattern(128 * 512, 5);  // 64 KiB, more than there is room for
    EXPECT_EQ(SectorWrite(0xC0, data.data(), 64, 128), kDriveIoError);
    // The refused write must leave the whole file unchanged, including the part that would have
    // fit.
    EXPECT_EQ(krsdrive::ReadFileBytes(folder / "smbr.img"), before);
    EXPECT_EQ(Failures().back(), "Image drive: " + (folder / "smbr.img").string() +
                                     ": cannot be written (No space left on device)");

    // A write that fits still lands.
    ASSERT_EQ(SectorWrite(0xC0, data.data(), 64, 8), 0u);
    // Eight sectors, 4 KiB, fit. Only bytes 32768 to 36863 change.
    std::vector<uint8_t> expected = before;
    std::copy(data.begin(), data.begin() + 8 * 512, expected.begin() + 64 * 512);
    EXPECT_EQ(krsdrive::ReadFileBytes(folder / "smbr.img"), expected);
}

// ---- the real tool on a file it cannot read ----

TEST(ImageDriveEndToEnd, InvalidJsonEndsTheRunWithTheFilesStatus) {
    // Each case runs the tool in its own sandbox. A problem in drive.json or reserve.json must end
    // the run with exit code 0, nothing on stderr, a final status line, the problem among the
    // level-2 log messages, and the file left as it was.
    struct Run {
        const char* file;
        const char* text;
        std::vector<std::string> args;
        std::string problem;
        const char* exitLine;
    };
    const Run runs[] = {
        {"drive.json", R"({"mirrorDirSector": 0, "smbrDirSector": 1e400})", {},
         "Image drive: drive/drive.json: holds a number out of range", "Exit error status: 0xD003"},
        {"drive.json", R"({"mirrorDirSector": 0, "smbrDirSector": 0, "smbrDirSector": 1})", {},
         "Image drive: drive/drive.json: key \"smbrDirSector\" appears twice", "Exit error status: 0xD003"},
        {"reserve.json", R"({"attributes": {"7": 1e400}})", {"--modifyAttr=7"},
         "Image drive: drive/reserve.json: holds a number out of range", "Exit error status: 0xD00C"},
        {"reserve.json", R"({"attributes": {"7": 1, "7": 2}})", {"--modifyAttr=7", "--modifyValue=3"},
         "Image drive: drive/reserve.json: key \"7\" appears twice", "Exit error status: 0xD00C"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.text);
        e2e::Sandbox sandbox;
        sandbox.WriteDrive(SmallDrive());
        std::ofstream(sandbox.DrivePath() / r.file) << r.text;
        const e2e::RunResult run = sandbox.Run(r.args);
        // The exit code stays 0 even for these failures. The status is reported only through the
        // last output line.
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        ASSERT_FALSE(run.OutLines().empty());
        EXPECT_EQ(run.OutLines().back(), r.exitLine);
        const std::vector<std::string> failures = sandbox.LogMessages(2);
        EXPECT_NE(std::find(failures.begin(), failures.end(), r.problem), failures.end());
        EXPECT_EQ(ReadText(sandbox.DrivePath() / r.file), r.text);  // left as it was
    }
}

}  // namespace
