// The tool's own status words. The drive layer's codes never take these values.
#pragma once

#include <cstdint>

constexpr uint32_t kStatusNoMemory = 0x7008;          // a data buffer could not be allocated
constexpr uint32_t kStatusNotActivatedSed = 0x9002;   // boot drive is not an activated Opal SED
constexpr uint32_t kStatusNoDirectory = 0x9401;       // no directory buffer, or a DBK entry missing in SMBR
constexpr uint32_t kStatusEDrive = 0xA029;            // boot drive is provisioned as an eDrive
// A directory write back would cover more sectors than the buffer the directory was read into.
constexpr uint32_t kStatusDirWriteTooLong = 0x9402;
// A sync write was not made: it would have been empty, reached outside its copy's extent,
// overlapped its directory, or carried key-file data read from outside the source copy or from
// its directory; or its copy's directory lies outside the copy or was not found where entry 0
// says (or it followed a refused directory write of the same copy).
constexpr uint32_t kStatusSyncWriteOutsideCopy = 0x9403;
// A dump chunk of the SMBR copy lies (in part) beyond the shadow MBR's 32-bit sector numbers; not
// read, since the read would get the sectors at the number's low 32 bits.
constexpr uint32_t kStatusSmbrSectorBeyond32Bits = 0x9404;
