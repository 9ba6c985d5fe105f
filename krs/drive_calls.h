// Drive service calls that more than one mode makes, each logging its failure in the one form the
// log has for it.
#pragma once

#include <cstdint>

// InitKRDiskDLL, then InitKRTokiDLL. Returns 0, or the status of the first that failed (logged at
// level 2 as "InitKRDiskDLL() failed with status 0x%x.").
uint32_t InitDriveServices();

// The copy a sector read is for: the mirror on the boot disk, or the SMBR copy on the SED.
enum class CopyRead { Mirror, Smbr };

// SectorRead of secNum sectors from secStart on diskId. A failure is logged at level 2 as
// "SectorRead(bootDiskId:%x, secStart:0x%llx, secNum:%x) failed with status 0x%x." for the
// mirror, "SectorRead_SED(bootSedId:%x, ...)" for the SMBR copy, and its status returned.
uint32_t ReadCopySectors(CopyRead copy, uint16_t diskId, void* buffer, uint64_t secStart, uint32_t secNum);
