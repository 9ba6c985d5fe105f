// drive.json: the identity and test settings of an image drive, read and checked in full before
// any service uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imagedrive {

// The services a fault can be injected into.
enum class FaultableService {
    InitKRDiskDLL,
    InitKRTokiDLL,
    InitTTOKI,
    KR_HWEIdentify,
    ReadKRDir,
    SectorRead,
    SectorWrite,
    OPAL_SectorReadWrite,
    OPAL_SectorReadWriteDS,
    ReadWriteAttInReserve,
};

const char* ServiceName(FaultableService service);
// Whether the service takes a disk id or drive number, so a fault may be limited to one disk.
bool TakesDisk(FaultableService service);

struct FaultRule {
    FaultableService service = FaultableService::InitKRDiskDLL;
    std::optional<uint64_t> call;   // which call fails, from 1; absent: every call
    std::optional<uint16_t> disk;   // only calls for this disk count and fail
    uint32_t status = 0;            // non-zero; 0 when nullDir is set
    bool nullDir = false;           // ReadKRDir only: succeed and hand back no buffer
};

struct DriveConfig {
    uint16_t bootDiskNumber = 0;
    uint16_t bootDisk = 1;
    uint32_t hweDevice = 0x200;
    uint32_t hweStatus = 0x10;
    uint64_t mirrorDirSector = 0;
    uint64_t smbrDirSector = 0;
    std::vector<FaultRule> faults;
    bool trace = false;

    uint16_t BootDiskNo() const { return static_cast<uint16_t>(bootDisk - 1); }
    uint16_t BootSedId() const { return static_cast<uint16_t>(BootDiskNo() | 0xC0); }
};

// Parses the text of drive.json. On failure returns false and sets problem to a short phrase
// that says what is wrong (the caller adds the file's name).
bool ParseDriveConfig(std::string_view text, DriveConfig& config, std::string& problem);

}  // namespace imagedrive
