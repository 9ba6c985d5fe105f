#include "krs/krs_entry.h"

#include <cstring>

namespace {

constexpr size_t kSecStartOffset = 12;
constexpr size_t kSizeOffset = 20;
constexpr size_t kNameLength = 11;
constexpr size_t kBaseLength = 8;

// The entry bytes are little-endian on every host; memcpy keeps the unaligned reads defined.
template <typename T>
T LoadLittleEndian(const uint8_t* at) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, at, sizeof(T));
    T value = 0;
    for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | raw[i]);
    return value;
}

template <typename T>
void StoreLittleEndian(uint8_t* at, T value) {
    uint8_t raw[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        raw[i] = static_cast<uint8_t>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
    std::memcpy(at, raw, sizeof(T));
}

}  // namespace

uint64_t KrsEntry::SecStart() const { return LoadLittleEndian<uint64_t>(bytes_ + kSecStartOffset); }

uint32_t KrsEntry::Size() const { return LoadLittleEndian<uint32_t>(bytes_ + kSizeOffset); }

void KrsEntry::SetSize(uint32_t size) const { StoreLittleEndian<uint32_t>(bytes_ + kSizeOffset, size); }

bool KrsEntry::HasDbkExtension() const { return std::memcmp(Name() + kBaseLength, "DBK", 3) == 0; }

bool KrsEntry::IsAutoBoot() const { return std::memcmp(Name(), "ABOOT001DBK", kNameLength) == 0; }

bool KrsEntry::SameName(const KrsEntry& other) const {
    return std::memcmp(Name(), other.Name(), kNameLength) == 0;
}

uint64_t SectorsCovering(uint32_t size) { return (uint64_t{size} + kSectorSize - 1) / kSectorSize; }
