/*
 * Reads and writes the fields of a 32-byte directory entry at fixed byte offsets, little-endian
 * whatever the host. It converts between the in-place view, a decoded record and the name's text
 * forms. Every multi-byte field goes through a byte copy, so no field needs alignment. Only flags,
 * name, secStart and size are touched; bytes 24..31 never are.
 */
#include "krs/krs_entry.h"

#include <cstring>

namespace {

constexpr size_t kNameOffset = 1;
constexpr size_t kSecStartOffset = 12;
constexpr size_t kSizeOffset = 20;

// The entry bytes are little-endian on every host; memcpy keeps the unaligned reads defined.
template <typename T>
T LoadLittleEndian(const uint8_t* at) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, at, sizeof(T));
    T value = 0;
    // Builds the value from the highest byte down: bytes 01 02 03 04 give 0x04030201 for a
    // uint32_t.
    for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | raw[i]);
    return value;
}

template <typename T>
void StoreLittleEndian(uint8_t* at, T value) {
    uint8_t raw[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Lowest byte first: 0x04030201 is stored as 01 02 03 04.
        raw[i] = static_cast<uint8_t>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
    std::memcpy(at, raw, sizeof(T));
}

}  // namespace

void KrsEntry::SetName(const KrsName& name) const { std::memcpy(bytes_ + kNameOffset, name.data(), kKrsNameLength); }

uint64_t KrsEntry::SecStart() const { return LoadLittleEndian<uint64_t>(bytes_ + kSecStartOffset); }

void KrsEntry::SetSecStart(uint64_t secStart) const { StoreLittleEndian<uint64_t>(bytes_ + kSecStartOffset, secStart); }

uint32_t KrsEntry::Size() const { return LoadLittleEndian<uint32_t>(bytes_ + kSizeOffset); }

void KrsEntry::SetSize(uint32_t size) const { StoreLittleEndian<uint32_t>(bytes_ + kSizeOffset, size); }

// All 11 name bytes must match. The literal has exactly 11 characters, so its terminating zero is
// never compared.
bool KrsEntry::IsAutoBoot() const { return std::memcmp(Name(), "ABOOT001DBK", kKrsNameLength) == 0; }

bool KrsEntry::SameName(const KrsEntry& other) const {
    return std::memcmp(Name(), other.Name(), kKrsNameLength) == 0;
}

KrsEntryRecord DecodeKrsEntry(const uint8_t* bytes, uint32_t index) {
    // The view only reads through its pointer; the record holds copies.
    const KrsEntry view(const_cast<uint8_t*>(bytes));
    KrsEntryRecord record;
    record.index = index;
    record.flags = view.Flags();
    std::memcpy(record.name.data(), view.Name(), kKrsNameLength);
    record.secStart = view.SecStart();
    record.size = view.Size();
    return record;
}

void EncodeKrsEntry(uint8_t* out, uint8_t flags, const KrsName& name, uint64_t secStart, uint32_t size) {
    const KrsEntry entry(out);
    entry.SetFlags(flags);
    entry.SetName(name);
    entry.SetSecStart(secStart);
    entry.SetSize(size);
}

KrsName KrsNameFromText(const std::string& text) {
    KrsName name;
    // Text past 11 characters is cut off; "KEY" becomes "KEY" followed by eight blanks.
    for (size_t i = 0; i < kKrsNameLength; ++i) name[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
    return name;
}

std::string PrintableName(const uint8_t* name) {
    std::string text(kKrsNameLength, '.');
    for (size_t i = 0; i < kKrsNameLength; ++i) {
        // Any byte outside printable ASCII keeps the '.' the text was filled with.
        if (name[i] >= 0x20 && name[i] <= 0x7E) text[i] = static_cast<char>(name[i]);
    }
    return text;
}
