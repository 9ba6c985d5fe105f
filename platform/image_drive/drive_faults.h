// Injected failures of the image drive: each rule of drive.json "faults" counts the calls of its
// service (of its disk, when it names one) and makes the chosen call, or every call, fail.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/image_drive/image_drive_config.h"

namespace imagedrive {

class FaultInjector {
public:
    FaultInjector() = default;
    explicit FaultInjector(std::vector<FaultRule> rules)
        : rules_(std::move(rules)), counts_(rules_.size(), 0) {}

    // Counts one call of service (disk: the id or number it was given, for services that take
    // one) against every rule it matches, and returns the first rule that makes it fail.
    const FaultRule* OnCall(FaultableService service, std::optional<uint16_t> disk = std::nullopt);

private:
    std::vector<FaultRule> rules_;
    std::vector<uint64_t> counts_;
};

}  // namespace imagedrive
