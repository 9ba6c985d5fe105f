// One 32-byte entry of a KRS directory: flags (byte 0), name (bytes 1..11, 8 base + 3 extension),
// secStart (bytes 12..19), size (bytes 20..23), bytes 24..31 kept as they are. Little-endian, no
// alignment between fields; access goes through memcpy so the unaligned 64-bit field is safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "krs/krs_sectors.h"

constexpr uint32_t kKrsEntrySize = 32;
constexpr size_t kKrsNameLength = 11;
constexpr size_t kKrsTailOffset = 24;  // bytes 24..31: neither compared nor copied

constexpr uint8_t kFlagInUse = 0x80;
constexpr uint8_t kFlagsKeyFile = 0x84;

using KrsName = std::array<uint8_t, kKrsNameLength>;  // compared raw, never as text

// The rules on an entry's own bytes, one place for the view and the decoded record.
constexpr bool FlagsInUse(uint8_t flags) { return (flags & kFlagInUse) != 0; }
constexpr bool FlagsKeyFile(uint8_t flags) { return flags == kFlagsKeyFile; }
// The extension is "DBK", upper case: only such entries are compared by the check.
constexpr bool NameIsDbk(const uint8_t* name) { return name[8] == 'D' && name[9] == 'B' && name[10] == 'K'; }

// A view of one entry; changes through it change the buffer.
class KrsEntry {
public:
    explicit KrsEntry(uint8_t* bytes) : bytes_(bytes) {}

    uint8_t* Bytes() const { return bytes_; }

    uint8_t Flags() const { return bytes_[0]; }
    void SetFlags(uint8_t flags) const { bytes_[0] = flags; }
    // The 11 name bytes (8 base + 3 extension), not zero-terminated.
    const uint8_t* Name() const { return bytes_ + 1; }
    void SetName(const KrsName& name) const;
    uint64_t SecStart() const;
    void SetSecStart(uint64_t secStart) const;
    uint32_t Size() const;
    void SetSize(uint32_t size) const;

    bool InUse() const { return FlagsInUse(Flags()); }
    bool IsKeyFile() const { return FlagsKeyFile(Flags()); }
    bool HasDbkExtension() const { return NameIsDbk(Name()); }
    bool IsAutoBoot() const;            // name is exactly "ABOOT001DBK"
    bool SameName(const KrsEntry& other) const;

private:
    uint8_t* bytes_;
};

// An entry decoded into its own storage, with its position in its directory: for readers that
// take entries out of a file rather than viewing them in a drive buffer.
struct KrsEntryRecord {
    uint32_t index = 0;
    uint8_t flags = 0;
    KrsName name{};
    uint64_t secStart = 0;
    uint32_t size = 0;

    bool InUse() const { return FlagsInUse(flags); }
    bool IsKeyFile() const { return FlagsKeyFile(flags); }
    bool IsDbk() const { return NameIsDbk(name.data()); }
};

KrsEntryRecord DecodeKrsEntry(const uint8_t* bytes, uint32_t index);

// Writes flags, name, secStart and size into the 32 bytes at out; bytes 24..31 are left alone.
void EncodeKrsEntry(uint8_t* out, uint8_t flags, const KrsName& name, uint64_t secStart, uint32_t size);

// A name from text: up to 11 characters, shorter names filled with blanks.
KrsName KrsNameFromText(const std::string& text);
// The name for people: printable ASCII (0x20..0x7E) as it is, any other byte as '.'.
std::string PrintableName(const uint8_t* name);
inline std::string PrintableName(const KrsName& name) { return PrintableName(name.data()); }
