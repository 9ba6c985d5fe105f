#include "platform/image_drive/drive_faults.h"

namespace imagedrive {

const FaultRule* FaultInjector::OnCall(FaultableService service, std::optional<uint16_t> disk) {
    const FaultRule* firing = nullptr;
    for (size_t i = 0; i < rules_.size(); ++i) {
        const FaultRule& rule = rules_[i];
        if (rule.service != service) continue;
        if (rule.disk && rule.disk != disk) continue;
        // Every matching rule counts the call, even when an earlier rule already fires, so each
        // rule's call numbers mean the same whatever other rules there are.
        const uint64_t callNumber = ++counts_[i];
        if (!firing && (!rule.call || *rule.call == callNumber)) firing = &rule;
    }
    return firing;
}

}  // namespace imagedrive
