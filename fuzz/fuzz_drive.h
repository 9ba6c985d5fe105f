// An image drive decoded from a fuzzer's input, for the targets that run a whole mode on it, and
// the few facts about KRS directories that their checks recompute on their own (they must not
// borrow the tool's code for what they check the tool against).
//
// The input, every field read as 0 once the input runs out:
//   byte 0      bit 0 sync requested, bit 1 verbose console, bit 2 log at level 9,
//               bits 3-4 datastore.img: none, 2048 sectors, 2047 sectors, 2049 sectors
//   byte 1      the sync option's value, as a signed byte
//   byte 2      identity: bits 0-1 bootDiskNumber {0, 1, 0x80, 0xC1}, bits 2-3 bootDisk
//               {1, 2, 0, 0x42}, bits 4-5 hweDevice {0x200, 0x8200, 0, 0xFFFFFFFF},
//               bit 6 hweStatus 0 instead of 0x10
//   bytes 3, 4  sectors of disk.img and of smbr.img (0..255)
//   bytes 5, 6  mirrorDirSector and smbrDirSector: below 0xF0 the sector itself, else one of
//               sixteen far values (2^32, 2^63, past 2^63, ...)
//   bytes 7-9   one injected fault: byte 7 mod 16 picks the service (10 and up: no fault),
//               byte 8 the call that fails (0: every call), byte 9 bit 0 ReadKRDir hands back
//               no buffer instead of failing, bit 1 the fault counts the SMBR disk id only
//   byte 10     what both images hold before anything is put in them: 0 zeros, else a pattern
//               of each byte's position mixed with this value
//   then the mirror directory and the SMBR directory, each: a count of entries (0..255), then
//   per entry
//     flags     one byte, as stored
//     name      one byte: below 0x80 one of eight names (ABOOT001DBK, KEYFILE1DBK, ...);
//               else the 11 raw name bytes follow
//     secStart  one byte: below 0xFE the sector; 0xFE the directory's own sector; 0xFF 8 raw
//               bytes follow (little-endian)
//     size      one byte k: below 0xFD k * 16; 0xFD 2 raw bytes follow; 0xFE 2^32 - 1 - the
//               next byte; 0xFF 4 raw bytes follow
//   entry 0's size is the directory's length, so lengths past the image or near 2^32 come from
//   the same field. The entries are written at the directory's sector, cut at the image's end;
//   bytes 24..31 of each entry hold a pattern of the entry's position.
//   the rest: records that change the images afterwards, each starting with a byte t whose low
//   two bits give its kind:
//     0 bytes:  image t>>2 & 1 (0 disk, 1 smbr), sector, length; the bytes follow, written at
//               the sector plus (t >> 3) * 16
//     1 copy:   from image t>>2 & 1 to image t>>3 & 1: first sector, target sector, sectors
//     2 fill:   image t>>2 & 1, sector, sectors, value
//     3 store:  datastore.img byte (t >> 2) of every eighth sector from sector 8 * next byte
//   Everything is cut at the images' ends; the decoding is a pure function of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/image_drive/memory_source.h"

namespace fuzzdrive {

constexpr uint32_t kSector = 512;

struct FuzzDrive {
    imagedrive::DriveFiles drive;   // with "trace": true and the injected fault, if any
    std::string configWithoutFaults;
    bool syncRequested = false;
    int32_t syncValue = 0;
    bool verbose = false;
    bool log = false;
    bool faulted = false;           // a fault is injected
    // The identity as drive.json states it (whether drive.json is valid is the drive's call).
    uint16_t bootDiskNumber = 0;    // addresses disk.img
    uint16_t bootDisk = 1;
    uint32_t hweDevice = 0x200;
    uint32_t hweStatus = 0x10;
    uint64_t mirrorDirSector = 0;
    uint64_t smbrDirSector = 0;

    uint16_t BootDiskNo() const { return static_cast<uint16_t>(bootDisk - 1); }
    uint16_t BootSedId() const { return static_cast<uint16_t>(BootDiskNo() | 0xC0); }
};

// Decodes the input; withDataStore false leaves datastore.img out whatever the input says (the
// check never reads it).
FuzzDrive DriveFromInput(const uint8_t* data, size_t size, bool withDataStore);

// One 32-byte entry read from bytes.
struct Entry {
    uint8_t flags = 0;
    uint8_t name[11] = {};
    uint64_t secStart = 0;
    uint32_t size = 0;

    bool InUse() const { return (flags & 0x80) != 0; }
    bool KeyFile() const { return flags == 0x84; }
    bool Dbk() const { return name[8] == 'D' && name[9] == 'B' && name[10] == 'K'; }
    bool SameName(const Entry& other) const;
};
Entry EntryFrom(const uint8_t* bytes);

// Sectors covering size bytes, in 64 bits.
inline uint64_t Covering(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

// A run of sectors, [start, start + count); a run that would pass 2^64 counts as reaching the top.
struct Run {
    uint64_t start = 0;
    uint64_t count = 0;
    uint64_t End() const { return count > UINT64_MAX - start ? UINT64_MAX : start + count; }
    bool Wraps() const { return count > UINT64_MAX - start; }
};
bool Overlap(Run a, Run b);
bool Inside(Run inner, Run outer);

// A directory as ReadKRDir hands it out: the sectors from dirSector on that entry 0's size covers
// (at least one), when they all lie inside the image.
struct Directory {
    std::vector<uint8_t> bytes;
    uint32_t length = 0;

    Entry At(size_t index) const { return EntryFrom(bytes.data() + 32 * index); }
    // Entries the walk and the search see: from entry 0, while they start before the length and
    // are in use.
    size_t UsedEntries() const;
    uint64_t Sectors() const { return bytes.size() / kSector; }
};
std::optional<Directory> ReadDirectory(const std::vector<uint8_t>& image, uint64_t dirSector);

// Bytes [sector * 512, + count * 512) of an image, or nothing when they do not all lie inside it.
std::optional<std::vector<uint8_t>> Sectors(const std::vector<uint8_t>& image, uint64_t sector, uint64_t count);

// One SectorWrite line of the drive's call trace.
struct TracedWrite {
    uint64_t disk = 0;
    uint64_t sector = 0;
    uint64_t count = 0;
    uint64_t result = 0;
};
// The SectorWrite lines of a trace; false when a line of that service cannot be read.
bool TracedWrites(const std::vector<std::string>& trace, std::vector<TracedWrite>& writes);

// Standard output of one run, taken from file descriptor 1 into memory and given back.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // Ends the capture (at most once) and returns what was printed, as lines.
    std::vector<std::string> Lines();

private:
    int saved_ = -1;
    std::vector<std::string> lines_;
    bool done_ = false;
};

// A private folder for the run's files (the log, dump files), made once per process and removed
// at its end.
const std::string& ScratchFolder();

[[noreturn]] void Fail(const char* target, const std::string& what);

}  // namespace fuzzdrive
