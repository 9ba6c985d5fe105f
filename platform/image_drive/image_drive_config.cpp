/*
 * Parses drive.json text strictly into a DriveConfig. Unknown keys, non-integer numbers and values
 * out of range are refused with a one-line problem naming the key. ParseDriveConfig checks the
 * top-level keys first, then reads the integer fields through ReadInteger, the trace flag, and
 * each fault rule through ParseFault. Last, it requires the boot disk number to differ from the
 * SMBR disk id. config is replaced only when the whole text is accepted. kServiceNames ties each
 * faultable service to the name used both in "op" and by ServiceName.
 */
#include "platform/image_drive/image_drive_config.h"

#include <array>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/image_drive/json_object_text.h"

namespace imagedrive {
namespace {

using nlohmann::json;

// Searched linearly in both directions. A service left out here cannot be named in "op" and prints
// as "?".
constexpr std::array<std::pair<FaultableService, const char*>, 10> kServiceNames{{
    {FaultableService::InitKRDiskDLL, "InitKRDiskDLL"},
    {FaultableService::InitKRTokiDLL, "InitKRTokiDLL"},
    {FaultableService::InitTTOKI, "InitTTOKI"},
    {FaultableService::KR_HWEIdentify, "KR_HWEIdentify"},
    {FaultableService::ReadKRDir, "ReadKRDir"},
    {FaultableService::SectorRead, "SectorRead"},
    {FaultableService::SectorWrite, "SectorWrite"},
    {FaultableService::OPAL_SectorReadWrite, "OPAL_SectorReadWrite"},
    {FaultableService::OPAL_SectorReadWriteDS, "OPAL_SectorReadWriteDS"},
    {FaultableService::ReadWriteAttInReserve, "ReadWriteAttInReserve"},
}};

// Directory sectors may go up to 2^63; a larger value in drive.json is refused as out of range.
constexpr uint64_t kMaxDirSector = uint64_t{1} << 63;

// Only JSON integers count: 1.0, "1" and true are refused so a typo never passes as a number.
// Values are taken through get_ptr, which cannot throw, whatever the JSON holds.
bool ReadInteger(const json& value, uint64_t min, uint64_t max, uint64_t& out) {
    // nlohmann's parser stores non-negative integer literals as unsigned and negative ones as
    // signed. A value such as -1 is therefore refused here rather than wrapping to 2^64-1.
    if (const auto* unsignedValue = value.get_ptr<const json::number_unsigned_t*>()) {
        out = *unsignedValue;
    } else if (const auto* signedValue = value.get_ptr<const json::number_integer_t*>()) {
        if (*signedValue < 0) return false;
        out = static_cast<uint64_t>(*signedValue);
    } else {
        return false;
    }
    // min and max are both inclusive. For "status" (1 to 4294967295), 0 fails and 4294967295
    // passes.
    return out >= min && out <= max;
}

std::string RangeProblem(const std::string& key, uint64_t min, uint64_t max) {
    return "key \"" + key + "\" must be an integer from " + std::to_string(min) + " to " +
           std::to_string(max);
}

bool ParseFault(const json& entry, size_t index, FaultRule& rule, std::string& problem) {
    // Every problem is prefixed with the rule's position, so the third entry reports as
    // "faults[2]: ...".
    const std::string where = "faults[" + std::to_string(index) + "]: ";
    if (!entry.is_object()) {
        problem = where + "must be a JSON object";
        return false;
    }
    // Unknown keys are caught before any value is read, so a misspelt key is the one reported even
    // when other values are also wrong.
    for (const auto& item : entry.items()) {
        const std::string& key = item.key();
        if (key != "op" && key != "call" && key != "disk" && key != "status" && key != "null") {
            problem = where + "unknown key \"" + key + "\"";
            return false;
        }
    }

    const auto op = entry.find("op");
    if (op == entry.end()) {
        problem = where + "required key \"op\" is missing";
        return false;
    }
    bool known = false;
    if (const auto* opName = op->get_ptr<const json::string_t*>()) {
        // The loop does not stop at a match, but the names in kServiceNames are distinct, so at
        // most one assignment happens. A non-string "op" leaves known false and gets the same
        // message as an unknown name.
        for (const auto& [service, name] : kServiceNames) {
            if (*opName == name) {
                rule.service = service;
                known = true;
            }
        }
    }
    if (!known) {
        problem = where + "key \"op\" must name one of the drive services";
        return false;
    }

    // number is shared by the call, disk and status reads; each successful read overwrites it
    // before it is used.
    uint64_t number = 0;
    if (const auto call = entry.find("call"); call != entry.end()) {
        // call must be at least 1, so "call": 0 is refused.
        if (!ReadInteger(*call, 1, UINT64_MAX, number)) {
            problem = where + RangeProblem("call", 1, UINT64_MAX);
            return false;
        }
        rule.call = number;
    }
    if (const auto disk = entry.find("disk"); disk != entry.end()) {
        // disk is checked against the service already read from "op". It is accepted only for the
        // six services that TakesDisk lists.
        if (!TakesDisk(rule.service)) {
            problem = where + "key \"disk\" is not allowed for " + ServiceName(rule.service) +
                      ", which takes no disk";
            return false;
        }
        if (!ReadInteger(*disk, 0, UINT16_MAX, number)) {
            problem = where + RangeProblem("disk", 0, UINT16_MAX);
            return false;
        }
        rule.disk = static_cast<uint16_t>(number);
    }

    const auto status = entry.find("status");
    const auto null = entry.find("null");
    // Both keys present or both absent compare equal and fail. A rule with only "op" and "call" is
    // refused, and so is one with both "status" and "null".
    if ((status == entry.end()) == (null == entry.end())) {
        problem = where + "needs exactly one of the keys \"status\" and \"null\"";
        return false;
    }
    if (status != entry.end()) {
        // A status of 0 is refused; Serve returns rule.status as the call's result in place of the
        // service's own.
        if (!ReadInteger(*status, 1, UINT32_MAX, number)) {
            problem = where + RangeProblem("status", 1, UINT32_MAX);
            return false;
        }
        rule.status = static_cast<uint32_t>(number);
    } else {
        if (rule.service != FaultableService::ReadKRDir) {
            problem = where + "key \"null\" is allowed only for ReadKRDir";
            return false;
        }
        // Only the literal true passes; false, 1 and "true" are all refused.
        if (const auto* isNull = null->get_ptr<const json::boolean_t*>(); !isNull || !*isNull) {
            problem = where + "key \"null\" must be true";
            return false;
        }
        rule.nullDir = true;
    }
    return true;
}

}  // namespace

const char* ServiceName(FaultableService service) {
    for (const auto& [known, name] : kServiceNames) {
        if (known == service) return name;
    }
    // Reached only for a value that has no entry in kServiceNames.
    return "?";
}

// Lists the services whose calls name a disk, which a fault's "disk" key can then match.
// InitKRDiskDLL, InitKRTokiDLL, InitTTOKI and ReadWriteAttInReserve fall to the default.
bool TakesDisk(FaultableService service) {
    switch (service) {
        case FaultableService::KR_HWEIdentify:
        case FaultableService::ReadKRDir:
        case FaultableService::SectorRead:
        case FaultableService::SectorWrite:
        case FaultableService::OPAL_SectorReadWrite:
        case FaultableService::OPAL_SectorReadWriteDS:
            return true;
        default:
            return false;
    }
}

bool ParseDriveConfig(std::string_view text, DriveConfig& config, std::string& problem) {
    json root;
    if (!ParseJsonObject(text, root, problem)) return false;

    static constexpr const char* kKnownKeys[] = {"bootDiskNumber", "bootDisk",        "hweDevice",
                                                 "hweStatus",      "mirrorDirSector", "smbrDirSector",
                                                 "faults",         "trace"};
    // Only top-level keys are checked here; keys inside fault entries are checked by ParseFault.
    for (const auto& item : root.items()) {
        bool known = false;
        for (const char* name : kKnownKeys) known = known || item.key() == name;
        if (!known) {
            problem = "unknown key \"" + item.key() + "\"";
            return false;
        }
    }

    // Fields are read into a local DriveConfig, so a failure part way leaves the caller's config
    // untouched.
    DriveConfig parsed;
    // A missing optional key leaves the field at parsed's default. A missing required key sets
    // problem and returns false. The cast goes to the field's own type, with max given to match
    // it.
    const auto readInteger = [&](const char* name, uint64_t max, bool required, auto& field) {
        const auto found = root.find(name);
        if (found == root.end()) {
            if (required) problem = std::string("required key \"") + name + "\" is missing";
            return !required;
        }
        uint64_t number = 0;
        if (!ReadInteger(*found, 0, max, number)) {
            problem = RangeProblem(name, 0, max);
            return false;
        }
        field = static_cast<std::remove_reference_t<decltype(field)>>(number);
        return true;
    };
    // Keys are checked in this order, and the first failure stops the chain, so only one problem
    // is reported.
    if (!readInteger("bootDiskNumber", UINT16_MAX, false, parsed.bootDiskNumber) ||
        !readInteger("bootDisk", UINT16_MAX, false, parsed.bootDisk) ||
        !readInteger("hweDevice", UINT32_MAX, false, parsed.hweDevice) ||
        !readInteger("hweStatus", UINT32_MAX, false, parsed.hweStatus) ||
        !readInteger("mirrorDirSector", kMaxDirSector, true, parsed.mirrorDirSector) ||
        !readInteger("smbrDirSector", kMaxDirSector, true, parsed.smbrDirSector)) {
        return false;
    }

    if (const auto trace = root.find("trace"); trace != root.end()) {
        const auto* on = trace->get_ptr<const json::boolean_t*>();
        if (!on) {
            problem = "key \"trace\" must be true or false";
            return false;
        }
        parsed.trace = *on;
    }

    if (const auto faults = root.find("faults"); faults != root.end()) {
        if (!faults->is_array()) {
            problem = "key \"faults\" must be an array";
            return false;
        }
        size_t index = 0;
        // Rules keep their order from the file; index counts every entry, so the position in a
        // problem matches the array.
        for (const json& entry : *faults) {
            FaultRule rule;
            if (!ParseFault(entry, index++, rule, problem)) return false;
            parsed.faults.push_back(rule);
        }
    }

    // The two images would otherwise share one disk id and the SMBR copy could not be reached.
    if (parsed.bootDiskNumber == parsed.BootSedId()) {
        problem = "key \"bootDiskNumber\" must differ from the SMBR disk id, (bootDisk - 1) OR 0xC0 = " +
                  std::to_string(parsed.BootSedId());
        return false;
    }

    config = std::move(parsed);
    return true;
}

}  // namespace imagedrive
