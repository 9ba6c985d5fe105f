// Entries by name, the first of each name winning: how the check pairs a mirror entry with its
// SMBR entry, and how anything that explains the check must pair them too.
#pragma once

#include <string_view>
#include <unordered_map>

#include "krs/krs_entry.h"

template <typename Value>
class EntryNameIndex {
public:
    // Keeps value for name unless the name is already known. name must outlive the index.
    void Add(const uint8_t* name, Value value) { first_.try_emplace(Key(name), value); }
    const Value* Find(const uint8_t* name) const {
        const auto found = first_.find(Key(name));
        return found == first_.end() ? nullptr : &found->second;
    }

private:
    static std::string_view Key(const uint8_t* name) {
        return std::string_view(reinterpret_cast<const char*>(name), kKrsNameLength);
    }
    std::unordered_map<std::string_view, Value> first_;
};
