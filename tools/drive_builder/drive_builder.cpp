#include "tools/drive_builder/drive_builder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "krs/krs_entry.h"
#include "platform/image_drive/drive_config_writer.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/read_all.h"
#include "tools/drive_builder/new_drive_folder.h"

namespace krsdrive {

namespace {

constexpr uint64_t kSector = kSectorSize;

// Writes the whole buffer to file, replacing any older contents by a rename, so that a reader of
// the older file never sees these bytes. Made as every output file is: owner-only, never through
// a link or over another user's file.
void WriteWholeFile(const std::filesystem::path& file, const void* data, size_t length) {
    ReplacementFile output;
    if (!output.Create(file.c_str())) {
        throw std::system_error(output.Error(), std::generic_category(), "cannot create " + file.string());
    }
    if (!WriteAll(output.Fd(), data, length)) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
    }
    if (!output.Finish(false)) {
        throw std::system_error(output.Error(), std::generic_category(), "cannot write " + file.string());
    }
}

void WriteWholeFile(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    WriteWholeFile(file, bytes.data(), bytes.size());
}

void WriteWholeFile(const std::filesystem::path& file, const std::string& text) {
    WriteWholeFile(file, text.data(), text.size());
}

// Deterministic filler so each data block is recognisable in a hex dump.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Where one copy keeps its directory and each entry's data, in sectors of its own image.
struct CopyLayout {
    uint64_t dirSector;
    uint64_t abootData;
    uint64_t user1Data;
    uint64_t user2Data;
    uint64_t bootCfgData;
    uint64_t user3Data;
};

constexpr uint32_t kCopyLength = 64 * 1024;
constexpr uint64_t kImageLength = 1024 * 1024;

void LayOutCopy(KrsImage& image, const CopyLayout& at, bool smbrSide) {
    const uint64_t dir = at.dirSector;
    const std::vector<uint8_t> aboot = Pattern(600, 0x11);
    const std::vector<uint8_t> user1 = Pattern(0x100, 0x22);
    std::vector<uint8_t> user2 = Pattern(300, 0x33);
    if (smbrSide) {
        // A few bytes that differ, spread over the block, so the key-file comparison fails.
        user2[0] ^= 0xFF;
        user2[150] ^= 0x5A;
        user2[299] ^= 0x01;
    }
    const uint32_t bootCfgSize = smbrSide ? 0x60 : 0x40;
    const uint32_t user3Size = smbrSide ? 0x480 : 0x400;

    std::array<uint8_t, 8> tail{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    const EntrySpec entries[] = {
        {0x80, "KRS     DIR", dir, 0x200, {}},
        {0x80, "KRS     IMG", dir, kCopyLength, {}},
        {0x84, "ABOOT001DBK", at.abootData, static_cast<uint32_t>(aboot.size()), tail},
        {0x80, "USER0001DBK", at.user1Data, static_cast<uint32_t>(user1.size()), {}},
        {0x84, "USER0002DBK", at.user2Data, static_cast<uint32_t>(user2.size()), {}},
        {0x80, "BOOTCFG DAT", at.bootCfgData, bootCfgSize, {}},
        {0x80, "USER0003DBK", at.user3Data, user3Size, {}},
    };
    uint32_t index = 0;
    for (const EntrySpec& entry : entries) {
        image.PutEntry(dir, index++, entry);
    }
    // Entry 7 stays all zero: the free entry that ends the directory.

    image.PutSectorData(at.abootData, aboot);
    image.PutSectorData(at.user1Data, user1);
    image.PutSectorData(at.user2Data, user2);
    image.PutSectorData(at.bootCfgData, Pattern(bootCfgSize, 0x44));
    image.PutSectorData(at.user3Data, Pattern(user3Size, 0x55));
}

}  // namespace

std::array<uint8_t, 32> EncodeEntry(const EntrySpec& entry) {
    std::array<uint8_t, 32> out{};
    EncodeKrsEntry(out.data(), entry.flags, KrsNameFromText(entry.name), entry.secStart, entry.size);
    std::memcpy(&out[kKrsTailOffset], entry.tail.data(), entry.tail.size());
    return out;
}

void KrsImage::PutEntry(uint64_t dirSector, uint32_t index, const EntrySpec& entry) {
    const std::array<uint8_t, 32> encoded = EncodeEntry(entry);
    PutBytes(dirSector * kSector + uint64_t{32} * index,
             std::vector<uint8_t>(encoded.begin(), encoded.end()));
}

void KrsImage::PutBytes(uint64_t offset, const std::vector<uint8_t>& data) {
    if (offset > bytes_.size() || data.size() > bytes_.size() - offset) {
        throw std::out_of_range("KrsImage::PutBytes past the end of the image");
    }
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void WriteDrive(const std::filesystem::path& folder, const DriveSpec& layout) {
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder / "drive.json", layout.config.dump(2) + "\n");
    WriteWholeFile(folder / "disk.img", layout.disk.Bytes());
    WriteWholeFile(folder / "smbr.img", layout.smbr.Bytes());

    // Files that an older drive in the same folder may have left must not leak into this one.
    std::filesystem::remove(folder / "calls.log");
    if (layout.datastore) {
        WriteWholeFile(folder / "datastore.img", *layout.datastore);
    } else {
        std::filesystem::remove(folder / "datastore.img");
    }
    if (layout.reserve) {
        WriteWholeFile(folder / "reserve.json", layout.reserve->dump(2) + "\n");
    } else {
        std::filesystem::remove(folder / "reserve.json");
    }
}

void WriteNewDrive(const std::filesystem::path& folder, const DriveSpec& layout) {
    const std::filesystem::path target = WithoutTrailingSlash(folder);
    const std::string problem = NewDriveTargetProblem(target);
    if (!problem.empty()) throw std::runtime_error(problem);
    StopSignals stop;
    NewDriveFolder building(target, "demo");
    WriteDrive(building.Path(), layout);
    stop.ThrowIfStopped();
    building.MoveIntoPlace();
}

DriveSpec DemoDrive() {
    DriveSpec layout;
    // The two directories sit at different sectors on purpose: secStart is never compared
    // between the copies.
    const CopyLayout mirror{8, 16, 20, 24, 28, 32};
    const CopyLayout smbr{2, 12, 18, 22, 40, 50};
    imagedrive::DriveConfigKeys config;
    config.bootDiskNumber = 0;
    config.bootDisk = 1;
    config.mirrorDirSector = mirror.dirSector;
    config.smbrDirSector = smbr.dirSector;
    config.trace = false;
    layout.config = imagedrive::DriveConfigJson(config);
    layout.disk = KrsImage(kImageLength);
    layout.smbr = KrsImage(kImageLength);
    LayOutCopy(layout.disk, mirror, false);
    LayOutCopy(layout.smbr, smbr, true);

    std::vector<uint8_t> datastore(kImageLength);
    for (size_t i = 0; i < datastore.size(); ++i) {
        // Each 512-byte sector starts with its own number, the rest counts up.
        datastore[i] = (i % kSector < 4) ? static_cast<uint8_t>((i / kSector) >> (8 * (i % kSector)))
                                         : static_cast<uint8_t>(i);
    }
    layout.datastore = std::move(datastore);
    layout.reserve = nlohmann::json{{"attributes", {{"7", 5}}}};
    return layout;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& file) {
    std::vector<uint8_t> bytes;
    const InputFile input = OpenInputFile(file.c_str(), InputAccess::kReadOnly);
    if (input.fd < 0) return bytes;
    bytes.resize(static_cast<size_t>(input.size));
    if (!ReadAll(input.fd, bytes.data(), bytes.size(), 0)) bytes.clear();
    ::close(input.fd);
    return bytes;
}

}  // namespace krsdrive
