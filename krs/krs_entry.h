// One 32-byte entry of a KRS directory, in place in its buffer: little-endian, no alignment
// between fields. Access goes through memcpy so the unaligned 64-bit field is read safely.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kKrsEntrySize = 32;
constexpr uint32_t kSectorSize = 512;

constexpr uint8_t kFlagInUse = 0x80;
constexpr uint8_t kFlagsKeyFile = 0x84;

// A view of one entry; changes through it change the buffer.
class KrsEntry {
public:
    explicit KrsEntry(uint8_t* bytes) : bytes_(bytes) {}

    uint8_t* Bytes() const { return bytes_; }

    uint8_t Flags() const { return bytes_[0]; }
    void SetFlags(uint8_t flags) const { bytes_[0] = flags; }
    // The 11 name bytes (8 base + 3 extension), not zero-terminated.
    const uint8_t* Name() const { return bytes_ + 1; }
    uint64_t SecStart() const;
    uint32_t Size() const;
    void SetSize(uint32_t size) const;

    bool InUse() const { return (Flags() & kFlagInUse) != 0; }
    bool IsKeyFile() const { return Flags() == kFlagsKeyFile; }
    bool HasDbkExtension() const;
    bool IsAutoBoot() const;            // name is exactly "ABOOT001DBK"
    bool SameName(const KrsEntry& other) const;

private:
    uint8_t* bytes_;
};

// Sectors that cover size bytes, rounded up. Computed in 64 bits: a size within 511 of 2^32
// needs 0x800000 sectors, and a 32-bit sum would wrap to none.
uint64_t SectorsCovering(uint32_t size);
