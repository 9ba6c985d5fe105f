// The drive services on top of an image-drive folder. One thread calls them, one at a time.

#include "platform/image_drive/image_drive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/drive_access.h"
#include "platform/input_file.h"
#include "platform/printable_text.h"
#include "platform/image_drive/drive_faults.h"
#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/drive_trace.h"
#include "platform/image_drive/image_drive_config.h"
#include "platform/image_drive/image_file_io.h"
#include "platform/log_service.h"
#include "platform/image_drive/reserve_store.h"
#include "platform/image_drive/test_hooks.h"

namespace {

using imagedrive::FaultableService;

constexpr uint64_t kSector = 512;

struct Image {
    int fd = -1;
    uint64_t dirSector = 0;
};

struct DriveState {
    bool loaded = false;
    uint32_t loadStatus = 0;       // non-zero: the folder could not be used
    std::string loadProblem;       // file and problem, for the inits' log line
    std::filesystem::path folder;
    imagedrive::DriveConfig config;
    int diskFd = -1;
    int smbrFd = -1;
    bool diskReady = false;        // InitKRDiskDLL succeeded
    bool tokiReady = false;        // InitKRTokiDLL succeeded
    imagedrive::FaultInjector faults;
    imagedrive::CallTrace trace;
    std::set<int32_t> sessions;
    int32_t nextSession = 1;

    ~DriveState() {
        if (diskFd >= 0) close(diskFd);
        if (smbrFd >= 0) close(smbrFd);
    }
};

std::unique_ptr<DriveState>& StateSlot() {
    static std::unique_ptr<DriveState> state;
    return state;
}

// Directory buffers must stay valid until the process ends; they are owned here and never
// released earlier, not even by ResetImageDriveForTests.
std::vector<std::unique_ptr<uint8_t[]>>& DirectoryBuffers() {
    static std::vector<std::unique_ptr<uint8_t[]>> buffers;
    return buffers;
}

void Fail(DriveState& state, uint32_t status, const std::filesystem::path& path,
          const std::string& problem) {
    state.loadStatus = status;
    state.loadProblem = path.string() + ": " + problem;
}

// Opens an image for reading and writing, or for reading only when that is all the file allows
// (its writes then fail one by one).
int OpenImage(DriveState& state, const char* name) {
    const std::filesystem::path path = state.folder / name;
    InputFile image = OpenInputFile(path.c_str(), InputAccess::kReadWriteIfAllowed);
    if (image.fd < 0) Fail(state, kDriveImageInvalid, path, image.problem);
    return image.fd;
}

void Load(DriveState& state) {
    state.folder = ImageDriveFolder();

    struct stat info {};
    if (stat(state.folder.c_str(), &info) != 0) {
        Fail(state, kDriveFolderInvalid, state.folder,
             errno == ENOENT ? std::string("folder not found") : imagedrive::SystemProblem("cannot be examined"));
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        Fail(state, kDriveFolderInvalid, state.folder, "is not a folder");
        return;
    }

    const std::filesystem::path configFile = state.folder / "drive.json";
    std::string text;
    std::string problem;
    switch (imagedrive::ReadSmallTextFile(configFile, text, problem)) {
        case imagedrive::TextFileResult::Missing:
            Fail(state, kDriveConfigInvalid, configFile, "file not found");
            return;
        case imagedrive::TextFileResult::Failed:
            Fail(state, kDriveConfigInvalid, configFile, problem);
            return;
        case imagedrive::TextFileResult::Ok:
            break;
    }
    if (!imagedrive::ParseDriveConfig(text, state.config, problem)) {
        Fail(state, kDriveConfigInvalid, configFile, problem);
        return;
    }

    state.diskFd = OpenImage(state, "disk.img");
    if (state.diskFd < 0) return;
    state.smbrFd = OpenImage(state, "smbr.img");
    if (state.smbrFd < 0) return;

    state.faults = imagedrive::FaultInjector(state.config.faults);
    if (state.config.trace) state.trace.Start(state.folder / "calls.log");
}

DriveState& Drive() {
    std::unique_ptr<DriveState>& slot = StateSlot();
    if (!slot) slot = std::make_unique<DriveState>();
    if (!slot->loaded) {
        slot->loaded = true;
        Load(*slot);
    }
    return *slot;
}

// The injected status of this call, or 0 when no rule makes it fail.
uint32_t InjectedStatus(DriveState& state, FaultableService service,
                        std::optional<uint16_t> disk = std::nullopt) {
    const imagedrive::FaultRule* rule = state.faults.OnCall(service, disk);
    return rule ? rule->status : 0;
}

// The image a disk id addresses for the directory and sector services.
bool SelectImage(const DriveState& state, uint16_t diskId, Image& image) {
    if (diskId == state.config.bootDiskNumber) {
        image = {state.diskFd, state.config.mirrorDirSector};
        return true;
    }
    if (diskId == state.config.BootSedId()) {
        image = {state.smbrFd, state.config.smbrDirSector};
        return true;
    }
    return false;
}

bool ImageSize(int fd, uint64_t& size) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

// Reads count sectors from sector, only when all of them lie inside the image.
uint32_t ReadSectors(int fd, void* buffer, uint64_t sector, uint64_t count) {
    uint64_t size = 0;
    if (!ImageSize(fd, size)) return kDriveIoError;
    if (!imagedrive::SectorsFit(size, sector, count)) return kDriveOutOfRange;
    return imagedrive::ReadFully(fd, buffer, count * kSector, sector * kSector) ? 0 : kDriveIoError;
}

uint32_t ReadDirectory(const Image& image, uint8_t** dir) {
    uint8_t first[kSector];
    if (const uint32_t status = ReadSectors(image.fd, first, image.dirSector, 1)) return status;
    const uint32_t length = static_cast<uint32_t>(first[20]) | static_cast<uint32_t>(first[21]) << 8 |
                            static_cast<uint32_t>(first[22]) << 16 |
                            static_cast<uint32_t>(first[23]) << 24;
    uint64_t sectors = (static_cast<uint64_t>(length) + kSector - 1) / kSector;
    if (sectors == 0) sectors = 1;

    uint64_t size = 0;
    if (!ImageSize(image.fd, size)) return kDriveIoError;
    if (!imagedrive::SectorsFit(size, image.dirSector, sectors)) return kDriveOutOfRange;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[sectors * kSector]);
    if (!buffer) return kDriveNoMemory;
    if (const uint32_t status = ReadSectors(image.fd, buffer.get(), image.dirSector, sectors)) {
        return status;
    }
    auto& buffers = DirectoryBuffers();
    buffers.push_back(std::move(buffer));
    *dir = buffers.back().get();
    return 0;
}

uint32_t OpenDataStore(const DriveState& state, int& fd) {
    const InputFile dataStore = OpenInputFile((state.folder / "datastore.img").c_str(), InputAccess::kReadOnly);
    fd = dataStore.fd;
    if (fd < 0) return dataStore.error == ENOENT ? kDriveNoDataStore : kDriveIoError;
    return 0;
}

// The two Opal reads share their checks; dataStore picks the DataStore table over the shadow MBR.
uint32_t OpalRead(DriveState& state, bool dataStore, uint16_t bootDiskNo, void* buffer,
                  uint32_t secStart, uint32_t secCount, uint8_t write) {
    const FaultableService service = dataStore ? FaultableService::OPAL_SectorReadWriteDS
                                               : FaultableService::OPAL_SectorReadWrite;
    if (const uint32_t injected = InjectedStatus(state, service, bootDiskNo)) return injected;
    if (!state.tokiReady) return kDriveNotInitialised;
    if (write != 0) return kDriveWriteNotSupported;
    if (!buffer) return kDriveBadArgument;
    if (bootDiskNo != state.config.BootDiskNo()) return kDriveUnknownDisk;
    if (!dataStore) return ReadSectors(state.smbrFd, buffer, secStart, secCount);
    int fd = -1;
    if (const uint32_t status = OpenDataStore(state, fd)) return status;
    const uint32_t status = ReadSectors(fd, buffer, secStart, secCount);
    close(fd);
    return status;
}

uint32_t InitFailure(DriveState& state) {
    // The line quotes a path from KR_DRIVE and keys from drive.json.
    TsLogAudit(2, "Image drive: %s", EscapeControls(state.loadProblem).c_str());
    return state.loadStatus;
}

}  // namespace

std::filesystem::path ImageDriveFolder() {
    const char* folder = std::getenv("KR_DRIVE");
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path("drive");
}

void ResetImageDriveForTests() { StateSlot().reset(); }

// ---- disk-access library ----

uint32_t InitKRDiskDLL() {
    DriveState& state = Drive();
    if (state.loadStatus) return InitFailure(state);
    const uint32_t result = InjectedStatus(state, FaultableService::InitKRDiskDLL);
    if (!result) state.diskReady = true;
    state.trace.Record("InitKRDiskDLL", {}, result);
    return result;
}

uint16_t GetBootDiskNumber() {
    DriveState& state = Drive();
    const uint16_t number = state.diskReady ? state.config.bootDiskNumber : 0;
    state.trace.Record("GetBootDiskNumber", {}, number);
    return number;
}

uint16_t GetBootDisk() {
    DriveState& state = Drive();
    const uint16_t disk = state.diskReady ? state.config.bootDisk : 0;
    state.trace.Record("GetBootDisk", {}, disk);
    return disk;
}

uint32_t ReadKRDir(uint16_t diskId, uint8_t** dir) {
    DriveState& state = Drive();
    const uint32_t result = [&]() -> uint32_t {
        if (const auto* rule = state.faults.OnCall(FaultableService::ReadKRDir, diskId)) {
            if (rule->nullDir && dir) *dir = nullptr;
            return rule->status;  // 0 for a null directory
        }
        if (!state.diskReady) return kDriveNotInitialised;
        if (!dir) return kDriveBadArgument;
        Image image;
        if (!SelectImage(state, diskId, image)) return kDriveUnknownDisk;
        return ReadDirectory(image, dir);
    }();
    state.trace.Record("ReadKRDir", {{"disk", diskId}}, result);
    return result;
}

uint32_t SectorRead(uint16_t diskId, void* buffer, uint64_t secStart, uint32_t secCount,
                    uint16_t /*flag: always 1, no meaning here*/) {
    DriveState& state = Drive();
    const uint32_t result = [&]() -> uint32_t {
        if (const uint32_t injected = InjectedStatus(state, FaultableService::SectorRead, diskId)) {
            return injected;
        }
        if (!state.diskReady) return kDriveNotInitialised;
        if (!buffer) return kDriveBadArgument;
        Image image;
        if (!SelectImage(state, diskId, image)) return kDriveUnknownDisk;
        return ReadSectors(image.fd, buffer, secStart, secCount);
    }();
    state.trace.Record("SectorRead", {{"disk", diskId}, {"sector", secStart}, {"count", secCount}},
                       result);
    return result;
}

uint32_t SectorWrite(uint16_t diskId, const void* buffer, uint64_t secStart, uint32_t secCount) {
    DriveState& state = Drive();
    const uint32_t result = [&]() -> uint32_t {
        if (const uint32_t injected = InjectedStatus(state, FaultableService::SectorWrite, diskId)) {
            return injected;
        }
        if (!state.diskReady) return kDriveNotInitialised;
        if (!buffer) return kDriveBadArgument;
        Image image;
        if (!SelectImage(state, diskId, image)) return kDriveUnknownDisk;
        uint64_t size = 0;
        if (!ImageSize(image.fd, size)) return kDriveIoError;
        // Checked before any byte moves, so a write never extends or half-fills an image.
        if (!imagedrive::SectorsFit(size, secStart, secCount)) return kDriveOutOfRange;
        if (!imagedrive::WriteFully(image.fd, buffer, uint64_t{secCount} * kSector,
                                    secStart * kSector)) {
            return kDriveIoError;
        }
        // Success is only reported once the bytes are on the disk.
        return fdatasync(image.fd) == 0 ? 0 : kDriveIoError;
    }();
    state.trace.Record("SectorWrite", {{"disk", diskId}, {"sector", secStart}, {"count", secCount}},
                       result);
    return result;
}

uint32_t ReadWriteAttInReserve(uint32_t attr, int32_t* value, uint32_t* size, uint8_t write) {
    DriveState& state = Drive();
    const uint32_t result = [&]() -> uint32_t {
        if (const uint32_t injected = InjectedStatus(state, FaultableService::ReadWriteAttInReserve)) {
            return injected;
        }
        if (!state.tokiReady) return kDriveNotInitialised;
        if (!value || !size || *size != sizeof(int32_t) || write > 1) return kDriveBadArgument;
        const std::filesystem::path file = state.folder / "reserve.json";
        std::string problem;
        const uint32_t status = write ? imagedrive::WriteReserveAttribute(file, attr, *value, problem)
                                      : imagedrive::ReadReserveAttribute(file, attr, *value, problem);
        if (!problem.empty()) {
            TsLogAudit(2, "Image drive: %s: %s", EscapeControls(file.string()).c_str(),
                       EscapeControls(problem).c_str());
        }
        return status;
    }();
    const uint32_t shownValue = value ? static_cast<uint32_t>(*value) : 0;
    state.trace.Record("ReadWriteAttInReserve",
                       {{"attr", attr}, {"value", shownValue}, {"write", write}}, result);
    return result;
}

// ---- crypto and Opal library ----

uint32_t InitKRTokiDLL() {
    DriveState& state = Drive();
    if (state.loadStatus) return InitFailure(state);
    const uint32_t result = [&]() -> uint32_t {
        if (const uint32_t injected = InjectedStatus(state, FaultableService::InitKRTokiDLL)) {
            return injected;
        }
        if (!state.diskReady) return kDriveNotInitialised;
        state.tokiReady = true;
        return 0;
    }();
    state.trace.Record("InitKRTokiDLL", {}, result);
    return result;
}

uint32_t InitTTOKI(uint32_t code, int32_t* session, uint8_t* /*context*/) {
    // Needs no init and works even on a drive folder that cannot be used; that failure is
    // reported by the inits that follow.
    DriveState& state = Drive();
    const uint32_t result = [&]() -> uint32_t {
        if (const uint32_t injected = InjectedStatus(state, FaultableService::InitTTOKI)) {
            return injected;
        }
        if (!session) return kDriveBadArgument;
        *session = state.nextSession;
        state.sessions.insert(state.nextSession);
        // Handles stay positive, never -1, the caller's "no session".
        state.nextSession = state.nextSession == INT32_MAX ? 1 : state.nextSession + 1;
        return 0;
    }();
    state.trace.Record("InitTTOKI", {{"code", code}}, result);
    return result;
}

uint32_t KRC_C_CloseSession(int32_t session) {
    DriveState& state = Drive();
    const uint32_t result = state.sessions.erase(session) ? 0 : kDriveNoSession;
    state.trace.Record("KRC_C_CloseSession", {{"session", static_cast<uint32_t>(session)}}, result);
    return result;
}

uint32_t KR_HWEIdentify(uint16_t bootDiskNo, uint32_t* HWEDevice, uint32_t* HWEStatus) {
    DriveState& state = Drive();
    const uint32_t result = [&]() -> uint32_t {
        if (const uint32_t injected =
                InjectedStatus(state, FaultableService::KR_HWEIdentify, bootDiskNo)) {
            return injected;
        }
        if (!state.tokiReady) return kDriveNotInitialised;
        if (!HWEDevice || !HWEStatus) return kDriveBadArgument;
        if (bootDiskNo != state.config.BootDiskNo()) return kDriveUnknownDisk;
        *HWEDevice = state.config.hweDevice;
        *HWEStatus = state.config.hweStatus;
        return 0;
    }();
    state.trace.Record("KR_HWEIdentify", {{"disk", bootDiskNo}}, result);
    return result;
}

uint32_t OPAL_SectorReadWrite(uint16_t bootDiskNo, void* buffer, uint32_t secStart,
                              uint32_t secCount, void* /*reserved*/, uint8_t write) {
    DriveState& state = Drive();
    const uint32_t result = OpalRead(state, false, bootDiskNo, buffer, secStart, secCount, write);
    state.trace.Record("OPAL_SectorReadWrite",
                       {{"disk", bootDiskNo}, {"sector", secStart}, {"count", secCount}}, result);
    return result;
}

uint32_t OPAL_SectorReadWriteDS(uint16_t bootDiskNo, void* buffer, uint32_t secStart,
                                uint32_t secCount, void* /*reserved*/, uint8_t write) {
    DriveState& state = Drive();
    const uint32_t result = OpalRead(state, true, bootDiskNo, buffer, secStart, secCount, write);
    state.trace.Record("OPAL_SectorReadWriteDS",
                       {{"disk", bootDiskNo}, {"sector", secStart}, {"count", secCount}}, result);
    return result;
}
