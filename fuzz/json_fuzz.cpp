// The two JSON files of an image drive, from their text: drive.json through ParseDriveConfig and
// reserve.json through the attribute read and write on text. The input is the file's text. Neither
// may throw or crash on any text; what they accept must be what the drive can use:
//   - an accepted drive.json has two distinct disk ids, directory sectors up to 2^63, and faults
//     that each fail with a non-zero status or hand back no directory (ReadKRDir only), limited
//     to a disk only for a service that takes one, from call 1 on;
//   - a refused text always says why;
//   - a reserve.json read answers 0, "not set" or "invalid"; a write to a valid text keeps every
//     other attribute, reads back the value written and leaves a text that is valid again; a
//     write to an invalid text leaves it as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image_drive/drive_status.h"
#include "platform/image_drive/image_drive_config.h"
#include "platform/image_drive/reserve_store.h"

namespace {

using namespace imagedrive;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "json_fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

void CheckDriveConfig(std::string_view text) {
    DriveConfig config;
    config.mirrorDirSector = 77;  // a refused text must leave the config as it was
    std::string problem;
    if (!ParseDriveConfig(text, config, problem)) {
        if (problem.empty()) Fail("drive.json refused without a reason");
        if (config.mirrorDirSector != 77 || !config.faults.empty()) Fail("a refused drive.json changed the config");
        return;
    }
    if (config.bootDiskNumber == config.BootSedId()) Fail("both images on one disk id");
    if (config.mirrorDirSector > (uint64_t{1} << 63) || config.smbrDirSector > (uint64_t{1} << 63))
        Fail("directory sector past 2^63");
    for (const FaultRule& rule : config.faults) {
        if (rule.nullDir ? (rule.status != 0 || rule.service != FaultableService::ReadKRDir) : rule.status == 0)
            Fail("a fault that neither fails nor hands back no directory");
        if (rule.disk && !TakesDisk(rule.service)) Fail("a disk given to a service that takes none");
        if (rule.call && *rule.call == 0) Fail("a fault on call 0");
        if (std::string_view(ServiceName(rule.service)) == "?") Fail("a fault on an unknown service");
    }
}

void CheckReserve(const std::string& text, uint32_t attr, int32_t value) {
    const std::optional<std::string> original = text;
    int32_t before = 0;
    std::string problem;
    const uint32_t read = ReadReserveAttributeText(original, attr, before, problem);
    if (read != 0 && read != kDriveAttributeNotSet && read != kDriveReserveInvalid) Fail("read answered " + std::to_string(read));
    if (read == kDriveReserveInvalid && problem.empty()) Fail("invalid reserve.json without a reason");

    // Another attribute, to see that a write keeps it.
    const uint32_t other = attr ^ 1;
    int32_t otherBefore = 0;
    std::string ignored;
    const uint32_t otherRead = ReadReserveAttributeText(original, other, otherBefore, ignored);

    std::optional<std::string> written = text;
    problem.clear();
    const uint32_t write = WriteReserveAttributeText(written, attr, value, problem);
    if (read == kDriveReserveInvalid) {
        if (write != kDriveReserveInvalid || written != original) Fail("a write to an invalid reserve.json");
        return;
    }
    if (write != 0 || !written) Fail("a write to a valid reserve.json failed: " + problem);
    int32_t after = 0;
    if (ReadReserveAttributeText(written, attr, after, problem) != 0 || after != value) Fail("the value written does not read back");
    int32_t otherAfter = 0;
    const uint32_t otherReadAfter = ReadReserveAttributeText(written, other, otherAfter, problem);
    if (otherReadAfter != otherRead || (otherRead == 0 && otherAfter != otherBefore)) Fail("a write lost another attribute");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        CheckDriveConfig(text);
        // Attribute numbers at the edges and one taken from the text, so keys in it get hit.
        const uint32_t fromText = size >= 4 ? static_cast<uint32_t>(std::strtoul(text.c_str() + size / 2, nullptr, 10)) : 7;
        for (const uint32_t attr : {uint32_t{0}, uint32_t{7}, UINT32_MAX, fromText})
            CheckReserve(text, attr, attr == 7 ? -1 : static_cast<int32_t>(attr));
    } catch (const std::exception& error) {
        Fail(std::string("exception: ") + error.what());
    } catch (...) {
        Fail("unknown exception");
    }
    return 0;
}
