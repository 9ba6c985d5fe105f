/*
 * Builds the drive.json object from DriveConfigKeys. Both directory sectors are always written,
 * and each optional key only when it is set. The faults array is written only when there is at
 * least one rule.
 */
#include "platform/image_drive/drive_config_writer.h"

namespace imagedrive {

namespace {

nlohmann::json FaultJson(const FaultRule& rule) {
    nlohmann::json fault{{"op", ServiceName(rule.service)}};
    if (rule.call) fault["call"] = *rule.call;
    if (rule.disk) fault["disk"] = *rule.disk;
    // nullDir writes "null": true in place of the status, so each fault object carries one key or
    // the other, never both.
    if (rule.nullDir) {
        fault["null"] = true;
    } else {
        fault["status"] = rule.status;
    }
    return fault;
}

}  // namespace

nlohmann::json DriveConfigJson(const DriveConfigKeys& keys) {
    nlohmann::json config{{"mirrorDirSector", keys.mirrorDirSector}, {"smbrDirSector", keys.smbrDirSector}};
    if (keys.bootDiskNumber) config["bootDiskNumber"] = *keys.bootDiskNumber;
    if (keys.bootDisk) config["bootDisk"] = *keys.bootDisk;
    if (keys.hweDevice) config["hweDevice"] = *keys.hweDevice;
    if (keys.hweStatus) config["hweStatus"] = *keys.hweStatus;
    if (keys.trace) config["trace"] = *keys.trace;
    if (!keys.faults.empty()) {
        nlohmann::json faults = nlohmann::json::array();
        for (const FaultRule& rule : keys.faults) faults.push_back(FaultJson(rule));
        config["faults"] = faults;
    }
    return config;
}

// dump(2) indents by two, and the added newline ends the file's last line.
std::string DriveConfigText(const DriveConfigKeys& keys) { return DriveConfigJson(keys).dump(2) + "\n"; }

}  // namespace imagedrive
