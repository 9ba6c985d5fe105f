// The image drive held in memory: the same drive run in memory and on files must make the same
// calls, log the same lines and leave the same images, since only the file I/O differs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <utility>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attr/attribute_tool.h"
#include "check/check_and_sync.h"
#include "dump/dump_files.h"
#include "platform/drive_access.h"
#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/folder_source.h"
#include "platform/image_drive/image_drive.h"
#include "platform/image_drive/memory_source.h"
#include "platform/image_drive/serve_drive.h"
#include "platform/log_service.h"
#include "tests/support/sandbox.h"
#include "tools/drive_builder/drive_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// A file that cannot be opened leaves the stream failed, so the loop never runs and the result is
// empty rather than an error.
Lines ReadLines(const fs::path& file) {
    Lines lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What one run leaves behind.
struct Outcome {
    // The status the run function returned.
    uint32_t status = 0;
    Lines log;  // messages with their level, time stamps dropped
    Lines trace;
    // Image bytes after the run; the in-memory side gives an empty datastore when it had none, to
    // match what reading a missing file gives on the folder side.
    Bytes disk, smbr, datastore;
    // Left empty when the run ends with no reserve.json, so a drive without one compares equal
    // only to another without one.
    std::optional<json> reserve;
    // The three dump files in a fixed order: mirror, SMBR, DataStore.
    std::vector<Bytes> dumps;
};

// Both runs use relative paths such as "drive", "CheckKRS.log" and the dump names, all resolved in
// the folder the fixture sets up for each test.
class InMemoryDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        here_.emplace(sandbox_.Dir());
        // KR_DRIVE names the drive folder (the front-end tests show its value in the
        // folder-not-found line), so it is cleared to keep a value from the environment out of
        // these runs.
        unsetenv("KR_DRIVE");
    }

    void TearDown() override { here_.reset(); }

    // Runs run with a fresh log and returns its status and log lines.
    static uint32_t Logged(const std::function<uint32_t()>& run, Lines& log) {
        // Removing the old log makes the lines read back below belong to this run alone.
        fs::remove("CheckKRS.log");
        // Level 9 is the highest level the verbosity tests expect, so every line either run writes
        // is kept for comparison.
        TsLogInit("CheckKRS.log", 9, 1, 0, nullptr);
        const uint32_t status = run();
        TsLogTerm();
        for (const std::string& line : ReadLines("CheckKRS.log")) {
            // Everything before the first " [" is dropped, so two runs at different times still
            // compare equal; a line without " [" is kept whole.
            const size_t tag = line.find(" [");
            log.push_back(tag == std::string::npos ? line : line.substr(tag + 1));
        }
        return status;
    }

    // Each dump is removed once read, so a later run that writes none cannot show an earlier run's
    // file.
    static std::vector<Bytes> Dumps() {
        std::vector<Bytes> dumps;
        for (const char* name : {"dumpKRS_Mirror.krs", "dumpKRS_SMBR.krs", "dumpKRS_DS.krs"}) {
            dumps.push_back(krsdrive::ReadFileBytes(name));
            fs::remove(name);
        }
        return dumps;
    }

    // The folder is rebuilt from the layout each time, so the two runs of a scenario start from
    // identical bytes.
    static Outcome OnFiles(const krsdrive::DriveSpec& layout, const std::function<uint32_t()>& run) {
        fs::remove_all("drive");
        krsdrive::WriteDrive("drive", layout);
        Outcome outcome;
        {
            imagedrive::ImageDrive drive(imagedrive::FolderSource(imagedrive::ImageDriveFolder()));
            const imagedrive::ServeDrive serve(drive);
            outcome.status = Logged(run, outcome.log);
        }
        outcome.trace = ReadLines("drive/calls.log");
        outcome.disk = krsdrive::ReadFileBytes("drive/disk.img");
        outcome.smbr = krsdrive::ReadFileBytes("drive/smbr.img");
        outcome.datastore = krsdrive::ReadFileBytes("drive/datastore.img");
        if (fs::exists("drive/reserve.json")) {
            outcome.reserve = json::parse(std::ifstream("drive/reserve.json"));
        }
        outcome.dumps = Dumps();
        // The folder is removed again, so the in-memory run that follows can check that it never
        // created one.
        fs::remove_all("drive");
        return outcome;
    }

    // The run reads and writes through the DriveFiles copy, and its trace, images and reserve are
    // taken from that struct afterwards.
    static Outcome InMemory(const krsdrive::DriveSpec& layout, const std::function<uint32_t()>& run) {
        imagedrive::DriveFiles files;
        files.config = layout.config.dump();
        files.disk = layout.disk.Bytes();
        files.smbr = layout.smbr.Bytes();
        files.datastore = layout.datastore;
        if (layout.reserve) files.reserve = layout.reserve->dump();
        Outcome outcome;
        {
            imagedrive::ImageDrive drive(imagedrive::MemorySource(files, imagedrive::ImageDriveFolder()));
            const imagedrive::ServeDrive serve(drive);
            outcome.status = Logged(run, outcome.log);
        }
        outcome.trace = files.trace;
        outcome.disk = files.disk;
        outcome.smbr = files.smbr;
        outcome.datastore = files.datastore.value_or(Bytes{});
        if (files.reserve) outcome.reserve = json::parse(*files.reserve);
        outcome.dumps = Dumps();
        EXPECT_FALSE(fs::exists("drive")) << "the in-memory drive touched the folder";
        return outcome;
    }

    e2e::Sandbox sandbox_;
    std::optional<e2e::WorkingFolder> here_;
};

TEST_F(InMemoryDriveTest, SameDriveInMemoryAndOnFilesLeavesTheSameOutcome) {
    struct Scenario {
        const char* label;
        std::function<void(krsdrive::DriveSpec&)> change;
        std::function<uint32_t()> run;
        bool changesImages;
    };
    // Shared by the scenarios that differ only in the drive they change, not in the run.
    const auto syncToSmbr = [] { return RunCheckAndSync(true, 0, false); };
    const Scenario scenarios[] = {
        {"sync mirror to SMBR", [](krsdrive::DriveSpec&) {}, syncToSmbr, true},
        {"sync SMBR to mirror", [](krsdrive::DriveSpec&) {}, [] { return RunCheckAndSync(true, 1, true); }, true},
        {"injected write failure",
         [](krsdrive::DriveSpec& drive) {
             drive.config["faults"] = json::array({{{"op", "SectorWrite"}, {"call", 1}, {"status", 0x55}}});
         },
         syncToSmbr, true},  // the later writes land
        {"directory past the end",
         [](krsdrive::DriveSpec& drive) { drive.config["smbrDirSector"] = drive.smbr.Bytes().size() / 512; },
         syncToSmbr, false},
        {"reserve attribute written and read",
         [](krsdrive::DriveSpec&) {},
         [] { return RunAttributeTool(4, true, 44) | RunAttributeTool(4, false, 0) | RunAttributeTool(9, false, 0); },
         false},
        {"invalid reserve.json",
         [](krsdrive::DriveSpec& drive) { drive.reserve = json{{"attributes", {{"7", "x"}}}}; },
         [] { return RunAttributeTool(7, true, 1); }, false},
        {"dump with its DataStore", [](krsdrive::DriveSpec&) {}, [] { return RunDump(); }, false},
        {"invalid drive.json",
         [](krsdrive::DriveSpec& drive) { drive.config["smbrDirSector"] = 1.5; }, syncToSmbr, false},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.label);
        krsdrive::DriveSpec layout = krsdrive::DemoDrive();
        layout.config["trace"] = true;
        scenario.change(layout);

        const Outcome files = OnFiles(layout, scenario.run);
        const Outcome memory = InMemory(layout, scenario.run);
        EXPECT_EQ(memory.status, files.status);
        EXPECT_EQ(memory.log, files.log);
        EXPECT_EQ(memory.trace, files.trace);
        // An empty trace passes only for an invalid drive.json; any other run that called no
        // service would make the equal-trace check meaningless.
        EXPECT_FALSE(files.trace.empty() && files.status != kDriveConfigInvalid);
        EXPECT_EQ(memory.disk, files.disk);
        EXPECT_EQ(memory.smbr, files.smbr);
        EXPECT_EQ(memory.datastore, files.datastore);
        EXPECT_EQ(memory.reserve, files.reserve);
        EXPECT_EQ(memory.dumps, files.dumps);
        // The comparison means something only when the run did change the images.
        EXPECT_EQ(files.disk != layout.disk.Bytes() || files.smbr != layout.smbr.Bytes(),
                  scenario.changesImages);
    }
}

// A fuzzer's loop: many drives in one process, each its own, its buffers released with it.
TEST_F(InMemoryDriveTest, DrivesRunInTurnStartFresh) {
    // Each round builds new DriveFiles from the same layout and writes a sector filled with round
    // + 1. Leftover state from an earlier round would show as an extra trace line or as an earlier
    // fill value.
    krsdrive::DriveSpec layout = krsdrive::DemoDrive();
    layout.config["trace"] = true;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        imagedrive::DriveFiles files;
        files.config = layout.config.dump();
        files.disk = layout.disk.Bytes();
        files.smbr = layout.smbr.Bytes();
        imagedrive::ImageDrive drive(imagedrive::MemorySource(files, imagedrive::ImageDriveFolder()));
        const imagedrive::ServeDrive serve(drive);
        EXPECT_EQ(InitKRDiskDLL(), 0u);
        uint8_t* dir = nullptr;
        ASSERT_EQ(ReadKRDir(0xC0, &dir), 0u);
        const Bytes sector(512, static_cast<uint8_t>(round + 1));
        ASSERT_EQ(SectorWrite(0xC0, sector.data(), 1, 1), 0u);
        EXPECT_EQ(files.trace, (Lines{"InitKRDiskDLL -> 0x0", "ReadKRDir disk=0xc0 -> 0x0",
                                          "SectorWrite disk=0xc0 sector=0x1 count=0x1 -> 0x0"}));
        Bytes expected = layout.smbr.Bytes();
        // Sector 1 is bytes 512 to 1023; only these may differ from the laid-out SMBR image.
        std::copy(sector.begin(), sector.end(), expected.begin() + 512);
        EXPECT_EQ(files.smbr, expected);  // only this round's write
        // No datastore was supplied, so none may appear.
        EXPECT_FALSE(files.datastore);
    }
    // Back on the folder, which is not there.
    EXPECT_EQ(InitKRDiskDLL(), kDriveFolderInvalid);
}

// A dry run: a folder's drive read into memory and run there, the folder left exactly as it was.
TEST_F(InMemoryDriveTest, FolderReadIntoMemoryRunsThereAlone) {
    krsdrive::DriveSpec layout = krsdrive::DemoDrive();
    layout.config["trace"] = true;
    layout.reserve = json{{"attributes", {{"7", 5}}}};
    // The folder is written with a reserve.json as well, so ReadDriveFiles has to carry all four
    // files.
    krsdrive::WriteDrive("drive", layout);
    const auto folderBytes = [] {
        std::vector<std::pair<std::string, Bytes>> files;
        for (const auto& entry : fs::directory_iterator("drive"))
            files.emplace_back(entry.path().filename().string(), krsdrive::ReadFileBytes(entry.path()));
        std::sort(files.begin(), files.end());
        return files;
    };
    // A sorted list of names and bytes, so the later check also catches an added or removed file.
    const auto before = folderBytes();

    imagedrive::DriveFiles files;
    std::string problem;
    ASSERT_EQ(imagedrive::ReadDriveFiles("drive", files, problem), 0u) << problem;
    EXPECT_EQ(json::parse(files.config), layout.config);
    // The images are held as image files, not as copied byte vectors, so their contents are
    // checked through Bytes().
    ASSERT_TRUE(files.diskFile && files.smbrFile && files.datastoreFile);
    EXPECT_EQ(files.diskFile->Bytes(), layout.disk.Bytes());
    EXPECT_EQ(files.smbrFile->Bytes(), layout.smbr.Bytes());
    EXPECT_EQ(files.datastoreFile->Bytes(), layout.datastore);
    ASSERT_TRUE(files.reserve);
    EXPECT_EQ(json::parse(*files.reserve), *layout.reserve);

    Outcome onFiles = OnFiles(layout, [] { return RunCheckAndSync(true, 0, false); });
    // OnFiles removes "drive" when it ends, so the folder is written again here with the same
    // layout; the snapshot taken before must still match after the in-memory run.
    krsdrive::WriteDrive("drive", layout);
    {
        imagedrive::ImageDrive drive(imagedrive::MemorySource(files, "drive"));
        const imagedrive::ServeDrive serve(drive);
        EXPECT_EQ(RunCheckAndSync(true, 0, false), onFiles.status);
    }
    EXPECT_EQ(files.trace, onFiles.trace);
    EXPECT_EQ(files.smbrFile->Bytes(), onFiles.smbr);
    // The sync did change the held SMBR image, yet the last check shows the folder untouched.
    EXPECT_NE(files.smbrFile->Bytes(), layout.smbr.Bytes());
    EXPECT_EQ(folderBytes(), before);
}

// An image file held open answers every read as the file would after the writes made to it,
// however writes and reads fall across sectors, and never changes the file. Checked against a
// plain copy of the bytes, over random transfers of a file that ends in a partial sector.
TEST(HeldImageFileTest, ReadsAsTheFileUnderItsWritesAndLeavesTheFile) {
    e2e::Sandbox box;
    const fs::path path = box.Dir() / "image";
    // 64 whole sectors plus 100 bytes, so the file ends in a partial sector.
    const uint64_t size = 64 * 512 + 100;
    std::vector<uint8_t> model(size);
    // The byte pattern i * 7 + 3 varies from byte to byte, so a read from the wrong offset fails
    // the comparison.
    for (uint64_t i = 0; i < size; ++i) model[i] = static_cast<uint8_t>(i * 7 + 3);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(size));
    const std::vector<uint8_t> onFile = model;

    // The second argument is the errno a write fails with; 0 lets writes go to memory, and the
    // read-only case further down passes EROFS.
    imagedrive::HeldImageFile image(open(path.c_str(), O_RDONLY | O_CLOEXEC), 0);
    // A fixed seed makes every run use the same transfers.
    std::srand(12345);
    // Writes are short, so sectors never written stay between them; reads run any length.
    const auto range = [&](uint64_t& offset, uint64_t& length, uint64_t longest) {
        offset = static_cast<uint64_t>(std::rand()) % size;
        // The length is capped at the bytes left before the end, so no transfer here crosses it.
        // For example, at offset size - 10 with longest 700, length is 0 to 10.
        length = static_cast<uint64_t>(std::rand()) % (std::min(longest, size - offset) + 1);
    };
    std::optional<imagedrive::HeldImageFile> copy;
    std::vector<uint8_t> copyModel;
    for (int round = 0; round < 200; ++round) {
        uint64_t offset = 0, length = 0;
        range(offset, length, round % 2 == 0 ? 700 : size);
        // Even rounds write up to 700 bytes of the round number; odd rounds read a range of any
        // length and compare it with the model.
        if (round % 2 == 0) {
            std::vector<uint8_t> bytes(length, static_cast<uint8_t>(round));
            ASSERT_TRUE(image.Write(bytes.data(), length, offset));
            std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<long>(offset));
        } else {
            std::vector<uint8_t> bytes(length);
            ASSERT_TRUE(image.Read(bytes.data(), length, offset));
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), model.begin() + static_cast<long>(offset))) << round;
        }
        if (round == 100) {
            copy = image;  // takes the writes so far; later ones stay apart
            copyModel = model;
        }
    }
    EXPECT_EQ(image.Bytes(), model);
    // Writes made after round 100 must not reach the copy.
    EXPECT_EQ(copy->Bytes(), copyModel);
    EXPECT_EQ(krsdrive::ReadFileBytes(path), onFile);

    // Past the file's end nothing is read or written; a byte-less transfer at the end is fine.
    uint8_t byte = 0;
    errno = 0;
    // One byte at offset size lies wholly past the end and fails with EIO.
    EXPECT_FALSE(image.Read(&byte, 1, size));
    EXPECT_EQ(errno, EIO);
    // Two bytes starting at size - 1 cross the end and must fail, not be cut short.
    EXPECT_FALSE(image.Write(&byte, 2, size - 1));
    EXPECT_TRUE(image.Read(&byte, 0, size));

    // An image the drive could open for reading only fails its writes with the system's reason.
    imagedrive::HeldImageFile readOnly(open(path.c_str(), O_RDONLY | O_CLOEXEC), EROFS);
    errno = 0;
    EXPECT_FALSE(readOnly.Write(&byte, 1, 0));
    EXPECT_EQ(errno, EROFS);
    // A zero-length write succeeds even when writes are refused.
    EXPECT_TRUE(readOnly.Write(&byte, 0, 0));
    // The refused write counted no sector.
    EXPECT_EQ(readOnly.SectorsWritten(), 0u);
}

// Each case rebuilds the demo drive and then spoils one part, so every status and problem line
// comes from that one fault alone.
TEST_F(InMemoryDriveTest, FolderThatCannotBeReadIntoMemorySaysWhy) {
    struct Bad {
        const char* label;
        std::function<void()> spoil;
        uint32_t status;
        std::string problem;
    };
    const Bad cases[] = {
        {"no folder", [] { fs::remove_all("drive"); }, kDriveFolderInvalid, "drive: folder not found"},
        {"no drive.json", [] { fs::remove("drive/drive.json"); }, kDriveConfigInvalid,
         "drive/drive.json: file not found"},
        {"no smbr.img", [] { fs::remove("drive/smbr.img"); }, kDriveImageInvalid,
         "drive/smbr.img: cannot be opened (No such file or directory)"},
        {"datastore.img is a FIFO", [] { fs::remove("drive/datastore.img"); ASSERT_EQ(mkfifo("drive/datastore.img", 0600), 0); },
         kDriveImageInvalid, "drive/datastore.img: is not a regular file"},
        {"reserve.json is a folder", [] { fs::remove("drive/reserve.json"); fs::create_directory("drive/reserve.json"); }, kDriveReserveInvalid,
         "drive/reserve.json: is not a regular file"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.label);
        // Removing the folder first also clears the FIFO or directory the previous case left in
        // place of a file.
        fs::remove_all("drive");
        krsdrive::WriteDrive("drive", krsdrive::DemoDrive());
        bad.spoil();
        imagedrive::DriveFiles files;
        std::string problem;
        EXPECT_EQ(imagedrive::ReadDriveFiles("drive", files, problem), bad.status);
        EXPECT_EQ(problem, bad.problem);
    }
}

}  // namespace
