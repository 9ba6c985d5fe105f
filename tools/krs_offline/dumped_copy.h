// One KRS copy as a dump file holds it: the copy's sectors from its first sector (entry 1's
// secStart) on, with no header. The directory is found inside the file by its own first two
// entries: entry 0's secStart is the directory's sector and entry 1's the file's first sector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "krs/krs_sectors.h"

namespace krsoffline {

class ImageFile;

// A dump that cannot be turned into an image drive; what() names the file and the reason.
class ImportRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DumpedCopy {
    std::filesystem::path file;
    uint64_t fileSectors = 0;
    uint64_t copyStart = 0;  // entry 1's secStart: where the file's first sector belongs
    uint64_t dirSector = 0;  // where the directory starts: entry 0's secStart, unless a sector was given
    uint32_t dirLength = 0;  // entry 0's size
};

// The most sectors a dump can hold: entry 1's size is 32 bits and the dump keeps only its whole
// sectors. A longer file cannot be a dump and is refused before it is read.
constexpr uint64_t kMaxDumpSectors = UINT32_MAX / kSectorSize;

// Finds and checks the copy in file: a directory must lie in it whose entry 0 (in use) and entry 1 place
// it at its own position in the file, whose entry 1 gives the file's length in sectors, and whose
// entries (but entry 1, the copy itself) all lie inside the file. The first such sector wins.
// Throws ImportRefused otherwise; what names the copy ("mirror", "SMBR") and the file.
// The work is linear in the file's size, however many sectors look like directories.
DumpedCopy LocateDumpedCopy(const std::filesystem::path& file, const std::string& what);
// The same for a file already open, so what is copied later is what was checked.
DumpedCopy LocateDumpedCopy(const ImageFile& dump, const std::string& what);

// For a copy whose entry 0 is wrong (it names another sector than the directory's), where the
// search finds nothing: takes the directory at sectorInFile of the file (the copy's sector
// sectorInFile) without a search, and checks it as LocateDumpedCopy does otherwise. The copy's
// dirSector is where the directory really lies, not what entry 0 says.
DumpedCopy CheckDumpedCopyAt(const ImageFile& dump, const std::string& what, uint64_t sectorInFile);

// What one search did, for those who measure it: sectors looked at as possible directories, and
// entries read to decide whether a directory's entries lie inside its copy.
struct SearchWork {
    uint64_t sectorsScanned = 0;
    uint64_t entriesChecked = 0;
};
DumpedCopy LocateDumpedCopy(const std::filesystem::path& file, const std::string& what, SearchWork& work);
DumpedCopy LocateDumpedCopy(const ImageFile& dump, const std::string& what, SearchWork& work);

}  // namespace krsoffline
