// The drive services on top of an image-drive folder. One thread calls them, one at a time.

#include "platform/image_drive/image_drive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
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
#include "platform/image_drive/image_store.h"
#include "platform/log_service.h"
#include "platform/image_drive/reserve_store.h"
#include "platform/image_drive/test_hooks.h"

namespace {

using imagedrive::FaultableService;

constexpr uint64_t kSector = 512;

struct Image {
    imagedrive::ImageStore* store = nullptr;
    uint64_t dirSector = 0;
};

// The files of a drive held in memory (tests and fuzzing), when there is one.
struct MemoryFolder {
    InMemoryDrive drive;
    std::vector<std::string> trace;
};

std::optional<MemoryFolder>& MemoryDrive() {
    static std::optional<MemoryFolder> memory;
    return memory;
}

std::function<void()>& DirectoryReadHook() {
    static std::function<void()> hook;
    return hook;
}

struct DriveState {
    bool loaded = false;
    uint32_t loadStatus = 0;       // non-zero: the folder could not be used
    std::string loadProblem;       // file and problem, for the inits' log line
    std::filesystem::path folder;
    imagedrive::DriveConfig config;
    int diskFd = -1;
    int smbrFd = -1;
    MemoryFolder* memory = nullptr;  // set when the drive is held in memory
    std::unique_ptr<imagedrive::ImageStore> disk;
    std::unique_ptr<imagedrive::ImageStore> smbr;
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

// datastore.img is optional, but one that is there must be a regular file (or a link to one).
// stat, not open, so that a FIFO in its place cannot block the load.
bool CheckDataStore(DriveState& state) {
    const std::filesystem::path path = state.folder / "datastore.img";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        Fail(state, kDriveImageInvalid, path, imagedrive::SystemProblem("cannot be examined"));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        Fail(state, kDriveImageInvalid, path, "is not a regular file");
        return false;
    }
    return true;
}

// A drive held in memory goes through the same checks of drive.json as one on files.
void LoadFromMemory(DriveState& state, MemoryFolder& memory) {
    std::string problem;
    if (!imagedrive::ParseDriveConfig(memory.drive.config, state.config, problem)) {
        Fail(state, kDriveConfigInvalid, state.folder / "drive.json", problem);
        return;
    }
    state.memory = &memory;
    state.disk = std::make_unique<imagedrive::MemoryImageStore>(memory.drive.disk);
    state.smbr = std::make_unique<imagedrive::MemoryImageStore>(memory.drive.smbr);
    state.faults = imagedrive::FaultInjector(state.config.faults);
    if (state.config.trace) state.trace.StartInMemory(memory.trace);
}

void Load(DriveState& state) {
    state.folder = ImageDriveFolder();
    if (std::optional<MemoryFolder>& memory = MemoryDrive()) {
        LoadFromMemory(state, *memory);
        return;
    }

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
    if (!CheckDataStore(state)) return;
    state.disk = std::make_unique<imagedrive::FileImageStore>(state.diskFd);
    state.smbr = std::make_unique<imagedrive::FileImageStore>(state.smbrFd);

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
        image = {state.disk.get(), state.config.mirrorDirSector};
        return true;
    }
    if (diskId == state.config.BootSedId()) {
        image = {state.smbr.get(), state.config.smbrDirSector};
        return true;
    }
    return false;
}

// Reads count sectors from sector, only when all of them lie inside the image.
uint32_t ReadSectors(imagedrive::ImageStore& store, void* buffer, uint64_t sector, uint64_t count) {
    uint64_t size = 0;
    if (!store.Size(size)) return kDriveIoError;
    if (!imagedrive::SectorsFit(size, sector, count)) return kDriveOutOfRange;
    return store.Read(buffer, count * kSector, sector * kSector) ? 0 : kDriveIoError;
}

// The sectors a directory takes by the size of its entry 0 (at least one).
uint64_t DirectorySectors(const uint8_t* firstSector) {
    const uint32_t length = static_cast<uint32_t>(firstSector[20]) |
                            static_cast<uint32_t>(firstSector[21]) << 8 |
                            static_cast<uint32_t>(firstSector[22]) << 16 |
                            static_cast<uint32_t>(firstSector[23]) << 24;
    const uint64_t sectors = (static_cast<uint64_t>(length) + kSector - 1) / kSector;
    return sectors == 0 ? 1 : sectors;
}

uint32_t ReadDirectory(const Image& image, uint8_t** dir) {
    uint8_t first[kSector];
    if (const uint32_t status = ReadSectors(*image.store, first, image.dirSector, 1)) return status;
    const uint64_t sectors = DirectorySectors(first);

    uint64_t size = 0;
    if (!image.store->Size(size)) return kDriveIoError;
    if (!imagedrive::SectorsFit(size, image.dirSector, sectors)) return kDriveOutOfRange;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[sectors * kSector]);
    if (!buffer) return kDriveNoMemory;
    if (const std::function<void()>& hook = DirectoryReadHook()) hook();
    if (const uint32_t status = ReadSectors(*image.store, buffer.get(), image.dirSector, sectors)) {
        return status;
    }
    // The image may have changed since the first read. The caller walks the buffer by the size
    // in its own entry 0, so a buffer that holds less than that is never handed out.
    if (DirectorySectors(buffer.get()) > sectors) return kDriveOutOfRange;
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
    if (!dataStore) return ReadSectors(*state.smbr, buffer, secStart, secCount);
    if (state.memory) {
        if (!state.memory->drive.datastore) return kDriveNoDataStore;
        imagedrive::MemoryImageStore store(*state.memory->drive.datastore);
        return ReadSectors(store, buffer, secStart, secCount);
    }
    int fd = -1;
    if (const uint32_t status = OpenDataStore(state, fd)) return status;
    imagedrive::FileImageStore store(fd);
    const uint32_t status = ReadSectors(store, buffer, secStart, secCount);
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

void ResetImageDriveForTests() {
    StateSlot().reset();
    DirectoryReadHook() = nullptr;
}

void ReleaseDirectoryBuffersForTests() {
    std::vector<std::unique_ptr<uint8_t[]>>().swap(DirectoryBuffers());
}

void SetDirectoryReadHookForTests(std::function<void()> hook) { DirectoryReadHook() = std::move(hook); }

void UseInMemoryDrive(InMemoryDrive drive) {
    // The loaded state points into the memory drive it replaces.
    ResetImageDriveForTests();
    MemoryDrive().emplace(MemoryFolder{std::move(drive), {}});
}

void UseFileDrive() {
    ResetImageDriveForTests();
    MemoryDrive().reset();
}

const std::vector<uint8_t>& InMemoryImage(InMemoryFile which) {
    static const std::vector<uint8_t> none;
    const std::optional<MemoryFolder>& memory = MemoryDrive();
    if (!memory) return none;
    switch (which) {
        case InMemoryFile::Disk:
            return memory->drive.disk;
        case InMemoryFile::Smbr:
            return memory->drive.smbr;
        case InMemoryFile::DataStore:
            return memory->drive.datastore ? *memory->drive.datastore : none;
    }
    return none;
}

const std::optional<std::string>& InMemoryReserve() {
    static const std::optional<std::string> none;
    const std::optional<MemoryFolder>& memory = MemoryDrive();
    return memory ? memory->drive.reserve : none;
}

const std::vector<std::string>& InMemoryTrace() {
    static const std::vector<std::string> none;
    const std::optional<MemoryFolder>& memory = MemoryDrive();
    return memory ? memory->trace : none;
}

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
        return ReadSectors(*image.store, buffer, secStart, secCount);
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
        if (!image.store->Size(size)) return kDriveIoError;
        // Checked before any byte moves, so a write never extends or half-fills an image.
        if (!imagedrive::SectorsFit(size, secStart, secCount)) return kDriveOutOfRange;
        // The store reserves the range first, so a full disk fails the write before any byte
        // lands, and reports success only once the bytes are on the disk.
        return image.store->Write(buffer, uint64_t{secCount} * kSector, secStart * kSector)
                   ? 0
                   : kDriveIoError;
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
        uint32_t status;
        if (state.memory) {
            std::optional<std::string>& text = state.memory->drive.reserve;
            status = write ? imagedrive::WriteReserveAttributeText(text, attr, *value, problem)
                           : imagedrive::ReadReserveAttributeText(text, attr, *value, problem);
        } else {
            status = write ? imagedrive::WriteReserveAttribute(file, attr, *value, problem)
                           : imagedrive::ReadReserveAttribute(file, attr, *value, problem);
        }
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
