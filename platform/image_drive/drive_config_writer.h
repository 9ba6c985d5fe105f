// Writes drive.json: the one place outside the parser that knows its key names. A key left
// unset is not written, so the drive takes its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/image_drive/image_drive_config.h"

namespace imagedrive {

struct DriveConfigKeys {
    std::optional<uint16_t> bootDiskNumber;
    std::optional<uint16_t> bootDisk;
    std::optional<uint32_t> hweDevice;
    std::optional<uint32_t> hweStatus;
    uint64_t mirrorDirSector = 0;
    uint64_t smbrDirSector = 0;
    std::vector<FaultRule> faults;  // none: no "faults" key
    std::optional<bool> trace;
};

nlohmann::json DriveConfigJson(const DriveConfigKeys& keys);
// The file's text: the object indented by two, with a final newline.
std::string DriveConfigText(const DriveConfigKeys& keys);

}  // namespace imagedrive
