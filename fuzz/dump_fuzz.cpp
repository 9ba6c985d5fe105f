// The dump mode, whole, on an in-memory drive decoded from the input (fuzz_drive.h), its files
// made in a private folder. After each run:
//   - nothing was written to either image;
//   - a run that reports success left three files: each copy's file holds exactly the image
//     sectors of its extent (entry 1 of its directory: secStart, size >> 9 sectors, read in
//     chunks of 2048 sectors; an SMBR chunk must lie within 32-bit sector numbers), and the
//     DataStore file the DataStore's first 0x100000 bytes;
//   - a run that could read all of that, with no fault injected, reports success.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dump/dump_files.h"
#include "fuzz/fuzz_drive.h"
#include "platform/image_drive/folder_source.h"
#include "platform/image_drive/image_drive.h"
#include "platform/image_drive/memory_source.h"
#include "platform/image_drive/serve_drive.h"
#include "platform/log_service.h"

namespace {

using namespace fuzzdrive;
namespace fs = std::filesystem;

constexpr const char* kTarget = "dump_fuzz";
constexpr uint64_t kChunkSectors = 0x800;
constexpr uint64_t kDataStoreBytes = 0x100000;
constexpr const char* kFiles[3] = {"dumpKRS_Mirror.krs", "dumpKRS_SMBR.krs", "dumpKRS_DS.krs"};

[[noreturn]] void Fail(const std::string& what) { fuzzdrive::Fail(kTarget, what); }

std::optional<std::vector<uint8_t>> ReadFile(const fs::path& file) {
    std::error_code error;
    const uintmax_t size = fs::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    return bytes;
}

// What a dump of a copy must hold: the sectors of entry 1's extent, chunk by chunk; nothing when
// a chunk lies outside the image, or for the shadow MBR past 32-bit sector numbers (the dump must
// then report an error).
std::optional<std::vector<uint8_t>> ExpectedCopy(const std::vector<uint8_t>& image, uint64_t dirSector, bool sectors32Bits) {
    const std::optional<Directory> dir = ReadDirectory(image, dirSector);
    if (!dir) return std::nullopt;
    const Entry whole = dir->At(1);
    std::vector<uint8_t> bytes;
    uint64_t sector = whole.secStart;
    uint64_t left = whole.size >> 9;
    while (left != 0) {
        const uint64_t count = std::min(left, kChunkSectors);
        if (sectors32Bits && (sector > UINT32_MAX || sector + count - 1 > UINT32_MAX)) return std::nullopt;
        const std::optional<std::vector<uint8_t>> chunk = Sectors(image, sector, count);
        if (!chunk) return std::nullopt;
        bytes.insert(bytes.end(), chunk->begin(), chunk->end());
        sector += count;
        left -= count;
    }
    return bytes;
}

// Whether the probe can pass on this drive: drive.json valid, an activated Opal SED that is no
// eDrive, both directories inside their images.
bool ProbePasses(const FuzzDrive& fuzz) {
    constexpr uint64_t kMaxDirSector = uint64_t{1} << 63;
    if (fuzz.bootDiskNumber == fuzz.BootSedId()) return false;
    if (fuzz.mirrorDirSector > kMaxDirSector || fuzz.smbrDirSector > kMaxDirSector) return false;
    if ((fuzz.hweDevice & 0x8000) != 0 || (fuzz.hweDevice & 0x200) == 0 || (fuzz.hweStatus & 0x10) == 0) return false;
    return ReadDirectory(fuzz.drive.disk, fuzz.mirrorDirSector) && ReadDirectory(fuzz.drive.smbr, fuzz.smbrDirSector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzDrive fuzz = DriveFromInput(data, size, true);
    const fs::path folder = ScratchFolder();
    for (const char* name : kFiles) fs::remove(folder / name);

    imagedrive::DriveFiles files = fuzz.drive;
    std::optional<imagedrive::ImageDrive> drive(std::in_place, imagedrive::MemorySource(files, imagedrive::ImageDriveFolder()));
    std::optional<imagedrive::ServeDrive> serve(std::in_place, *drive);
    const std::string logFile = (folder / "CheckKRS.log").string();
    if (fuzz.log && TsLogInit(logFile.c_str(), 9, 1, 0, nullptr) != 0) Fail("cannot open the log");
    // The dump makes its files in the working folder; the fuzzer's own folder is given back at once.
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(folder.c_str()) != 0) Fail("cannot enter the scratch folder");
    const uint32_t status = RunDump();
    if (fchdir(here) != 0) Fail("cannot leave the scratch folder");
    close(here);
    if (fuzz.log) {
        TsLogTerm();
        unlink(logFile.c_str());
    }
    // The drive goes, and its directory buffers with it, before the checks.
    serve.reset();
    drive.reset();
    const std::vector<uint8_t>& disk = files.disk;
    const std::vector<uint8_t>& smbr = files.smbr;
    const std::vector<std::string>& trace = files.trace;

    std::vector<TracedWrite> writes;
    if (!TracedWrites(trace, writes)) Fail("unreadable trace");
    if (!writes.empty() || disk != fuzz.drive.disk || smbr != fuzz.drive.smbr) Fail("the dump wrote to an image");

    const std::optional<std::vector<uint8_t>> mirrorCopy = ExpectedCopy(fuzz.drive.disk, fuzz.mirrorDirSector, false);
    const std::optional<std::vector<uint8_t>> smbrCopy = ExpectedCopy(fuzz.drive.smbr, fuzz.smbrDirSector, true);
    const bool dataStore = fuzz.drive.datastore && fuzz.drive.datastore->size() >= kDataStoreBytes;
    if (status != 0) {
        if (!fuzz.faulted && ProbePasses(fuzz) && mirrorCopy && smbrCopy && dataStore)
            Fail("a dump that could read everything reported status " + std::to_string(status));
        return 0;
    }

    if (!mirrorCopy || !smbrCopy || !dataStore) Fail("a dump that could not read everything reported success");
    const std::vector<uint8_t> firstMiB(fuzz.drive.datastore->begin(),
                                        fuzz.drive.datastore->begin() + static_cast<ptrdiff_t>(kDataStoreBytes));
    const std::vector<uint8_t>* expected[3] = {&*mirrorCopy, &*smbrCopy, &firstMiB};
    for (size_t i = 0; i < 3; ++i) {
        const std::optional<std::vector<uint8_t>> file = ReadFile(folder / kFiles[i]);
        if (!file) Fail(std::string(kFiles[i]) + " missing after a successful dump");
        if (*file != *expected[i])
            Fail(std::string(kFiles[i]) + " holds " + std::to_string(file->size()) + " bytes, not the " +
                 std::to_string(expected[i]->size()) + " of its extent");
    }
    return 0;
}
