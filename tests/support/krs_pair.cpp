/*
 * Builds two-copy test drives. LayOutCopy writes a directory of entry 0 (its own length), entry 1
 * (the image from the directory sector on) and one entry per item, then puts each item's data in
 * consecutive sector runs. LayOutPair lays out both copies in images of the same size and wraps
 * them in a DriveSpec, while KeyBytes and EntryName give filler bytes and padded names.
 */
#include "tests/support/krs_pair.h"

#include <stdexcept>

namespace e2e {

namespace {

// Rounds up, so 0 bytes take 0 sectors, 512 take 1 and 513 take 2.
uint64_t SectorsFor(uint64_t bytes) { return (bytes + kSectorBytes - 1) / kSectorBytes; }

}  // namespace

LaidOutCopy LayOutCopy(uint64_t imageSectors, uint64_t dirSector, const std::vector<CopyItem>& items, uint64_t gap) {
    LaidOutCopy copy;
    copy.image = krsdrive::KrsImage(imageSectors * kSectorBytes);
    copy.dirSector = dirSector;
    // Holds the two fixed entries plus one per item, at 32 bytes each; three items give 160 bytes,
    // one sector.
    const uint32_t dirLength = static_cast<uint32_t>(32 * (items.size() + 2));
    copy.dirSectors = SectorsFor(dirLength);
    copy.image.PutEntry(dirSector, 0, {0x80, "KRS     DIR", dirSector, dirLength, {}});
    copy.image.PutEntry(dirSector, 1,
                        {0x80, "KRS     IMG", dirSector, static_cast<uint32_t>((imageSectors - dirSector) * kSectorBytes), {}});
    // With dirSector 4, one directory sector and gap 1, the first item starts at sector 6. An item
    // of size 0 takes no sectors, so the next item shares its start.
    uint64_t next = dirSector + copy.dirSectors + gap;
    for (size_t i = 0; i < items.size(); ++i) {
        const CopyItem& item = items[i];
        const Extent extent{next, SectorsFor(item.size)};
        // Checked per item, so an exception can come after earlier items were already written into
        // the discarded copy.
        if (extent.sector + extent.count > imageSectors) throw std::out_of_range("copy does not fit its image");
        copy.image.PutEntry(dirSector, static_cast<uint32_t>(i + 2), {item.flags, item.name, extent.sector, item.size, {}});
        if (!item.data.empty()) copy.image.PutSectorData(extent.sector, item.data);
        copy.itemExtents.push_back(extent);
        next += extent.count;
    }
    return copy;
}

LaidOutPair LayOutPair(uint64_t imageSectors, uint64_t mirrorDirSector, const std::vector<CopyItem>& mirror,
                       uint64_t smbrDirSector, const std::vector<CopyItem>& smbr) {
    LaidOutPair pair;
    pair.mirror = LayOutCopy(imageSectors, mirrorDirSector, mirror);
    pair.smbr = LayOutCopy(imageSectors, smbrDirSector, smbr);
    pair.drive.config = nlohmann::json{{"mirrorDirSector", mirrorDirSector}, {"smbrDirSector", smbrDirSector}, {"trace", true}};
    pair.drive.disk = pair.mirror.image;
    pair.drive.smbr = pair.smbr.image;
    pair.drive.datastore = KeyBytes(1 << 20, 99);
    pair.drive.reserve = nlohmann::json{{"attributes", {{"7", 5}}}};
    return pair;
}

// Each byte is the low byte of a 32-bit state shifted and xored three times per step, starting
// from a value derived from seed.
Bytes KeyBytes(size_t length, uint32_t seed) {
    Bytes bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Longer parts are cut, so ("ABOOTXXXXX", "D") gives "ABOOTXXXD  ".
std::string EntryName(const std::string& base, const std::string& extension) {
    std::string name = base;
    name.resize(8, ' ');
    std::string ext = extension;
    ext.resize(3, ' ');
    return name + ext;
}

}  // namespace e2e
