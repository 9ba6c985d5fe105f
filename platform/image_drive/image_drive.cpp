// The drive services on top of a drive source. One thread calls them, one at a time.

#include "platform/image_drive/image_drive.h"

#include <cstdint>
#include <new>
#include <utility>

#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/image_sectors.h"
#include "platform/log_service.h"
#include "platform/printable_text.h"

namespace imagedrive {
namespace {

using FS = FaultableService;

}  // namespace

ImageDrive::ImageDrive(DriveSource source) : source_(std::move(source)) {}

// ---- loading ----

void ImageDrive::Load() {
    std::string text;
    if (!source_.readConfig(text, loadFailure_)) return;
    std::string problem;
    if (!ParseDriveConfig(text, config_, problem)) {
        loadFailure_ = {kDriveConfigInvalid, source_.folder / "drive.json", problem};
        return;
    }
    if (!source_.openImages(images_, loadFailure_)) return;
    faults_ = FaultInjector(config_.faults);
    tracing_ = config_.trace;
}

bool ImageDrive::Loaded() {
    if (!loaded_) {
        loaded_ = true;
        Load();
    }
    return loadFailure_.status == 0;
}

uint32_t ImageDrive::InitFailure() {
    // The line quotes a path from KR_DRIVE and keys from drive.json.
    const std::string what = loadFailure_.file.string() + ": " + loadFailure_.problem;
    TsLogAudit(2, "Image drive: %s", EscapeControls(what).c_str());
    return loadFailure_.status;
}

// ---- the one way a call is served ----

uint32_t ImageDrive::Serve(const Service& service, std::optional<uint16_t> disk,
                           const std::function<uint32_t()>& body,
                           const std::function<TraceArgs()>& trace,
                           const std::function<void(const FaultRule&)>& onFault) {
    Loaded();  // a drive that cannot be used has no faults, no trace and no init
    const uint32_t result = [&]() -> uint32_t {
        if (service.faultable) {
            if (const FaultRule* rule = faults_.OnCall(*service.faultable, disk)) {
                if (onFault) onFault(*rule);
                return rule->status;
            }
        }
        if (service.needs != Needs::Nothing && !diskReady_) return kDriveNotInitialised;
        if (service.needs == Needs::TokiInit && !tokiReady_) return kDriveNotInitialised;
        return body();
    }();
    if (tracing_) source_.trace(TraceLine(service.name, trace(), result));
    return result;
}

uint32_t ImageDrive::Logged(const char* file, uint32_t status, const std::string& problem) {
    if (!problem.empty()) {
        TsLogAudit(2, "Image drive: %s: %s", EscapeControls((source_.folder / file).string()).c_str(),
                   EscapeControls(problem).c_str());
    }
    return status;
}

// ---- images and directories ----

bool ImageDrive::SelectImage(uint16_t diskId, Image& image) {
    if (diskId == config_.bootDiskNumber) {
        image = {images_.disk.get(), "disk.img", config_.mirrorDirSector};
        return true;
    }
    if (diskId == config_.BootSedId()) {
        image = {images_.smbr.get(), "smbr.img", config_.smbrDirSector};
        return true;
    }
    return false;
}

uint32_t ImageDrive::ReadDirectory(const Image& image, uint8_t** dir) {
    std::string problem;
    uint8_t first[kSectorBytes];
    if (const uint32_t status = ReadSectors(*image.store, first, image.dirSector, 1, problem)) {
        return Logged(image.file, status, problem);
    }
    const uint64_t sectors = DirectorySectors(first);
    // Checked before the buffer is made, so a length near 2^32 past the image costs nothing.
    if (const uint32_t status = CheckSectors(*image.store, image.dirSector, sectors, problem)) {
        return Logged(image.file, status, problem);
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[sectors * kSectorBytes]);
    if (!buffer) return kDriveNoMemory;
    if (const uint32_t status = ReadSectors(*image.store, buffer.get(), image.dirSector, sectors, problem)) {
        return Logged(image.file, status, problem);
    }
    // The image may have changed since the first read. The caller walks the buffer by the size
    // in its own entry 0, so a buffer that holds less than that is never handed out.
    if (DirectorySectors(buffer.get()) > sectors) return kDriveOutOfRange;
    directoryBuffers_.push_back(std::move(buffer));
    *dir = directoryBuffers_.back().get();
    return 0;
}

// ---- disk-access library ----

uint32_t ImageDrive::InitKRDiskDLL() {
    // A drive that cannot be used fails both inits untraced: its drive.json, trace setting
    // included, cannot be trusted.
    if (!Loaded()) return InitFailure();
    return Serve({"InitKRDiskDLL", FS::InitKRDiskDLL, Needs::Nothing}, std::nullopt,
                 [&] { diskReady_ = true; return 0u; },
                 [] { return TraceArgs{}; });
}

uint16_t ImageDrive::GetBootDiskNumber() {
    // Cannot fail: 0 until the disk init has succeeded.
    return static_cast<uint16_t>(Serve({"GetBootDiskNumber", std::nullopt, Needs::Nothing}, std::nullopt,
                                       [&] { return diskReady_ ? uint32_t{config_.bootDiskNumber} : 0u; },
                                       [] { return TraceArgs{}; }));
}

uint16_t ImageDrive::GetBootDisk() {
    return static_cast<uint16_t>(Serve({"GetBootDisk", std::nullopt, Needs::Nothing}, std::nullopt,
                                       [&] { return diskReady_ ? uint32_t{config_.bootDisk} : 0u; },
                                       [] { return TraceArgs{}; }));
}

uint32_t ImageDrive::ReadKRDir(uint16_t diskId, uint8_t** dir) {
    return Serve(
        {"ReadKRDir", FS::ReadKRDir, Needs::DiskInit}, diskId,
        [&]() -> uint32_t {
            if (!dir) return kDriveBadArgument;
            Image image;
            if (!SelectImage(diskId, image)) return kDriveUnknownDisk;
            return ReadDirectory(image, dir);
        },
        [&] { return TraceArgs{{"disk", diskId}}; },
        // The null-directory fault succeeds (status 0) and hands back no buffer.
        [&](const FaultRule& rule) {
            if (rule.nullDir && dir) *dir = nullptr;
        });
}

uint32_t ImageDrive::SectorRead(uint16_t diskId, void* buffer, uint64_t secStart, uint32_t secCount) {
    return Serve(
        {"SectorRead", FS::SectorRead, Needs::DiskInit}, diskId,
        [&]() -> uint32_t {
            if (!buffer) return kDriveBadArgument;
            Image image;
            if (!SelectImage(diskId, image)) return kDriveUnknownDisk;
            std::string problem;
            return Logged(image.file, ReadSectors(*image.store, buffer, secStart, secCount, problem), problem);
        },
        [&] { return TraceArgs{{"disk", diskId}, {"sector", secStart}, {"count", secCount}}; });
}

uint32_t ImageDrive::SectorWrite(uint16_t diskId, const void* buffer, uint64_t secStart, uint32_t secCount) {
    return Serve(
        {"SectorWrite", FS::SectorWrite, Needs::DiskInit}, diskId,
        [&]() -> uint32_t {
            if (!buffer) return kDriveBadArgument;
            Image image;
            if (!SelectImage(diskId, image)) return kDriveUnknownDisk;
            std::string problem;
            return Logged(image.file, WriteSectors(*image.store, buffer, secStart, secCount, problem), problem);
        },
        [&] { return TraceArgs{{"disk", diskId}, {"sector", secStart}, {"count", secCount}}; });
}

uint32_t ImageDrive::ReadWriteAttInReserve(uint32_t attr, int32_t* value, uint32_t* size, uint8_t write) {
    return Serve(
        {"ReadWriteAttInReserve", FS::ReadWriteAttInReserve, Needs::TokiInit}, std::nullopt,
        [&]() -> uint32_t {
            if (!value || !size || *size != sizeof(int32_t) || write > 1) return kDriveBadArgument;
            std::string problem;
            const uint32_t status = write ? source_.writeReserve(attr, *value, problem)
                                          : source_.readReserve(attr, *value, problem);
            return Logged("reserve.json", status, problem);
        },
        // The value as it stands after the call: the one written, or the one read back.
        [&] {
            return TraceArgs{{"attr", attr}, {"value", value ? static_cast<uint32_t>(*value) : 0u}, {"write", write}};
        });
}

// ---- crypto and Opal library ----

uint32_t ImageDrive::InitKRTokiDLL() {
    if (!Loaded()) return InitFailure();  // untraced, as for InitKRDiskDLL
    return Serve({"InitKRTokiDLL", FS::InitKRTokiDLL, Needs::DiskInit}, std::nullopt,
                 [&] { tokiReady_ = true; return 0u; },
                 [] { return TraceArgs{}; });
}

uint32_t ImageDrive::InitTTOKI(uint32_t code, int32_t* session) {
    // Needs no init and works even on a drive that cannot be used; that failure is reported by
    // the inits that follow.
    return Serve(
        {"InitTTOKI", FS::InitTTOKI, Needs::Nothing}, std::nullopt,
        [&]() -> uint32_t {
            if (!session) return kDriveBadArgument;
            *session = nextSession_;
            sessions_.insert(nextSession_);
            // Handles stay positive, never -1, the caller's "no session".
            nextSession_ = nextSession_ == INT32_MAX ? 1 : nextSession_ + 1;
            return 0;
        },
        [&] { return TraceArgs{{"code", code}}; });
}

uint32_t ImageDrive::KRC_C_CloseSession(int32_t session) {
    // No fault can be injected: closing is what the tool does on every way out.
    return Serve({"KRC_C_CloseSession", std::nullopt, Needs::Nothing}, std::nullopt,
                 [&] { return sessions_.erase(session) ? 0u : kDriveNoSession; },
                 [&] { return TraceArgs{{"session", static_cast<uint32_t>(session)}}; });
}

uint32_t ImageDrive::KR_HWEIdentify(uint16_t bootDiskNo, uint32_t* HWEDevice, uint32_t* HWEStatus) {
    return Serve(
        {"KR_HWEIdentify", FS::KR_HWEIdentify, Needs::TokiInit}, bootDiskNo,
        [&]() -> uint32_t {
            if (!HWEDevice || !HWEStatus) return kDriveBadArgument;
            if (bootDiskNo != config_.BootDiskNo()) return kDriveUnknownDisk;
            *HWEDevice = config_.hweDevice;
            *HWEStatus = config_.hweStatus;
            return 0;
        },
        [&] { return TraceArgs{{"disk", bootDiskNo}}; });
}

uint32_t ImageDrive::OpalRead(bool dataStore, uint16_t bootDiskNo, void* buffer, uint32_t secStart,
                              uint32_t secCount, uint8_t write) {
    const Service service = dataStore
                                ? Service{"OPAL_SectorReadWriteDS", FS::OPAL_SectorReadWriteDS, Needs::TokiInit}
                                : Service{"OPAL_SectorReadWrite", FS::OPAL_SectorReadWrite, Needs::TokiInit};
    return Serve(
        service, bootDiskNo,
        [&]() -> uint32_t {
            if (write != 0) return kDriveWriteNotSupported;
            if (!buffer) return kDriveBadArgument;
            if (bootDiskNo != config_.BootDiskNo()) return kDriveUnknownDisk;
            std::string problem;
            if (dataStore) {
                return Logged("datastore.img", source_.readDataStore(buffer, secStart, secCount, problem), problem);
            }
            return Logged("smbr.img", ReadSectors(*images_.smbr, buffer, secStart, secCount, problem), problem);
        },
        [&] { return TraceArgs{{"disk", bootDiskNo}, {"sector", secStart}, {"count", secCount}}; });
}

}  // namespace imagedrive
