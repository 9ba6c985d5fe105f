#include "krs/smbr_name_index.h"

#include "krs/krs_directory.h"

namespace {

constexpr size_t kNameLength = 11;

std::string_view NameOf(const KrsEntry& entry) {
    return std::string_view(reinterpret_cast<const char*>(entry.Name()), kNameLength);
}

}  // namespace

SmbrNameIndex::SmbrNameIndex(uint8_t* dir, uint32_t length) {
    WalkDirectory(dir, length, [this](KrsEntry entry) {
        first_.try_emplace(NameOf(entry), entry.Bytes());  // a later duplicate never replaces the first
        return WalkStep::Continue;
    });
}

std::optional<KrsEntry> SmbrNameIndex::Find(const KrsEntry& sought) const {
    const auto found = first_.find(NameOf(sought));
    if (found == first_.end()) return std::nullopt;
    return KrsEntry(found->second);
}
