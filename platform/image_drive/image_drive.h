// The image drive: the drive services of platform/drive_access.h served from a source of files
// (drive_source.h), loaded at the first service call. The shipped tool serves one drive, built
// from its folder (served_drive.h); tests and fuzzers build their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/image_drive/drive_faults.h"
#include "platform/image_drive/drive_source.h"
#include "platform/image_drive/drive_trace.h"
#include "platform/image_drive/image_drive_config.h"

// Notes on the services as served here (platform/image_drive/drive_status.h lists the status codes):
// - GetBootDiskNumber and GetBootDisk return 0 until InitKRDiskDLL has succeeded.
// - InitTTOKI hands out handles 1, 2, ...; KRC_C_CloseSession of any other handle fails.
// - The flag of SectorRead and the reserved arguments of the Opal reads are ignored.
// - A directory buffer stays valid and writable as long as its drive.

namespace imagedrive {

class ImageDrive {
public:
    explicit ImageDrive(DriveSource source);
    ImageDrive(const ImageDrive&) = delete;
    ImageDrive& operator=(const ImageDrive&) = delete;

    // ---- disk-access library ----
    uint32_t InitKRDiskDLL();
    uint16_t GetBootDiskNumber();
    uint16_t GetBootDisk();
    uint32_t ReadKRDir(uint16_t diskId, uint8_t** dir);
    uint32_t SectorRead(uint16_t diskId, void* buffer, uint64_t secStart, uint32_t secCount);
    uint32_t SectorWrite(uint16_t diskId, const void* buffer, uint64_t secStart, uint32_t secCount);
    uint32_t ReadWriteAttInReserve(uint32_t attr, int32_t* value, uint32_t* size, uint8_t write);

    // ---- crypto and Opal library ----
    uint32_t InitKRTokiDLL();
    uint32_t InitTTOKI(uint32_t code, int32_t* session);
    uint32_t KRC_C_CloseSession(int32_t session);
    uint32_t KR_HWEIdentify(uint16_t bootDiskNo, uint32_t* HWEDevice, uint32_t* HWEStatus);
    // dataStore picks OPAL_SectorReadWriteDS over OPAL_SectorReadWrite.
    uint32_t OpalRead(bool dataStore, uint16_t bootDiskNo, void* buffer, uint32_t secStart,
                      uint32_t secCount, uint8_t write);

private:
    enum class Needs { Nothing, DiskInit, TokiInit };
    // How one service is served: its name in the trace, the fault that drive.json can inject
    // into it (none: it cannot be made to fail), the init it needs.
    struct Service {
        const char* name;
        std::optional<FaultableService> faultable;
        Needs needs;
    };
    // One image as the directory and sector services address it.
    struct Image {
        ImageStore* store = nullptr;
        const char* file = "";
        uint64_t dirSector = 0;
    };

    void Load();
    bool Loaded();
    uint32_t InitFailure();
    // Serves one call: the injected fault (disk: the disk the call names, for faults limited to
    // one), then the init check, then body; traces the call with the arguments that trace gives
    // once the call is done. onFault runs when a fault fires, before its status is returned.
    uint32_t Serve(const Service& service, std::optional<uint16_t> disk,
                   const std::function<uint32_t()>& body, const std::function<TraceArgs()>& trace,
                   const std::function<void(const FaultRule&)>& onFault = nullptr);
    bool SelectImage(uint16_t diskId, Image& image);
    uint32_t ReadDirectory(const Image& image, uint8_t** dir);
    // Logs what the system failed on a file of the drive, when it failed, and passes status on.
    uint32_t Logged(const char* file, uint32_t status, const std::string& problem);

    DriveSource source_;
    bool loaded_ = false;
    LoadFailure loadFailure_;      // status non-zero: the drive cannot be used
    DriveConfig config_;
    DriveImages images_;
    bool diskReady_ = false;       // InitKRDiskDLL succeeded
    bool tokiReady_ = false;       // InitKRTokiDLL succeeded
    bool tracing_ = false;
    FaultInjector faults_;
    std::set<int32_t> sessions_;
    int32_t nextSession_ = 1;
    std::vector<std::unique_ptr<uint8_t[]>> directoryBuffers_;
};

}  // namespace imagedrive
