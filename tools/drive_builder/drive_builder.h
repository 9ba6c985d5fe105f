// Builds image drives: the folder of drive.json, disk.img, smbr.img and, optionally,
// datastore.img and reserve.json that the drive layer reads. Used by krsdrive and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace krsdrive {

// One 32-byte directory entry. name is up to 11 bytes (8 base + 3 extension, no dot); shorter
// names are filled with blanks.
struct EntrySpec {
    uint8_t flags = 0x80;
    std::string name;
    uint64_t secStart = 0;
    uint32_t size = 0;
    std::array<uint8_t, 8> tail{};  // bytes 24..31
};

std::array<uint8_t, 32> EncodeEntry(const EntrySpec& entry);

// One KRS copy laid out in an image: a directory at dirSector, entries from index 0, and data.
class KrsImage {
public:
    explicit KrsImage(uint64_t sizeBytes) : bytes_(sizeBytes, 0) {}

    std::vector<uint8_t>& Bytes() { return bytes_; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

    // Writes entry index of the directory that starts at dirSector.
    void PutEntry(uint64_t dirSector, uint32_t index, const EntrySpec& entry);
    // Copies data to the image at byte offset; grows nothing (throws std::out_of_range past the end).
    void PutBytes(uint64_t offset, const std::vector<uint8_t>& data);
    void PutSectorData(uint64_t sector, const std::vector<uint8_t>& data) { PutBytes(sector * 512, data); }

private:
    std::vector<uint8_t> bytes_;
};

// A whole drive, written to a folder by Write.
struct DriveSpec {
    // drive.json as written (any keys, so tests can write invalid ones). Defaults: the two
    // directory sectors only.
    nlohmann::json config = nlohmann::json{{"mirrorDirSector", 0}, {"smbrDirSector", 0}};
    KrsImage disk{64 * 512};
    KrsImage smbr{64 * 512};
    std::optional<std::vector<uint8_t>> datastore;   // absent: no datastore.img
    std::optional<nlohmann::json> reserve;           // absent: no reserve.json
};

// Creates folder (and parents) and writes every file of layout into it, replacing older ones.
void WriteDrive(const std::filesystem::path& folder, const DriveSpec& layout);

// Writes layout as a new drive at folder, which must not exist or be an empty folder of this
// user's own: built in a temporary folder beside it and renamed into place, so no file or link
// already there is written through. Throws std::runtime_error (folder refused, or the system
// failed) or StoppedBySignal; nothing is left behind either way.
void WriteNewDrive(const std::filesystem::path& folder, const DriveSpec& layout);

// The demo drive: both copies hold several DBK entries, ABOOT001DBK with key-file data (0x84),
// one non-DBK entry, one directory mismatch and one key-file mismatch; a 1 MiB DataStore and
// one reserve attribute.
DriveSpec DemoDrive();

// Bytes of a whole file (empty when it does not exist).
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& file);

}  // namespace krsdrive
